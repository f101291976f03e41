// hydplot: the quicklook page of a day from hydnc's netCDF file.
#include <cstdio>
#include <string>
#include <vector>

#include "hydplot.h"
#include "temporary_files.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Ctrl-C leaves no half-written page behind.
  nimbo::remove_temporaries_on_signal();
  return hydplot::run(args, stdout, stderr);
}
