// hydnc: measuring days as CF-netCDF drop size products.
#include <cstdio>
#include <string>

#include "hydnc.h"
#include "temporary_files.h"
#include "usage.h"

int main(int argc, char** argv) {
  int status = 0;
  if (nimbo::answer_help_or_version(argc, argv, "hydnc", hydnc::kUsage, stdout, stderr, &status)) return status;
  hydnc::Options o;
  std::string error;
  switch (hydnc::parse_command_line(argc, argv, &o, &error)) {
    case hydnc::Parsed::kHelp:
      std::fputs(hydnc::kUsage, stdout);
      return 0;
    case hydnc::Parsed::kVersion:
      std::printf("hydnc (NIMBOSCAN day tools) %s\n", nimbo::kVersion);
      return 0;
    case hydnc::Parsed::kUsage:
      std::fprintf(stderr, "hydnc: %s\n%s", error.c_str(), hydnc::kUsage);
      return 2;
    case hydnc::Parsed::kFailed:
      std::fprintf(stderr, "hydnc: %s\n", error.c_str());
      return 1;
    case hydnc::Parsed::kRun:
      break;
  }
  // An interrupted batch leaves its finished days and no temporary file:
  // each process writing a day removes its own when the signal ends it.
  nimbo::remove_temporaries_on_signal();
  return hydnc::run(o, stdout, stderr);
}
