// hydplot: the quicklook page of a day from hydnc's netCDF file.
#include <cstdio>
#include <string>
#include <vector>

#include "hydplot.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return hydplot::run(args, stdout, stderr);
}
