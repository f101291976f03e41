// hydnc: measuring days as CF-netCDF drop size products.
#include <malloc.h>
#include <unistd.h>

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
  // A day's intervals and its chunks are large blocks of memory.  By
  // default the C library gives memory freed at the top of the heap back
  // to the system and maps large blocks afresh, so each chunk, and each
  // day a day process takes after another, would cost a round of page
  // faults and zeroed pages.  With these limits the same memory is used
  // again; the peak stays what the largest day needs.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // An interrupted batch leaves its finished days and no temporary file:
  // each process writing a day removes its own when the signal ends it.
  nimbo::remove_temporaries_on_signal();
  const hydnc::RunEnd end = hydnc::run(o, stdout, stderr);
  if (end.end_at_once) {
    // A failed write leaves the HDF5 layer unable to run its exit
    // handlers safely: the temporary files are gone, the report printed.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(end.status);
  }
  return end.status;
}
