// The hydplot command: one SVG page per hydnc netCDF file.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace hydplot {

// DAY.nc → DAY.svg beside it, or in `dir` when that is not empty.
std::string output_path(const std::string& input, const std::string& dir);

// Writes `bytes` to `path` under a temporary name in the same directory and
// renames it when whole, so that a reader never sees half a page and a
// failure leaves the old file as it was.  Throws std::runtime_error.
void write_atomically(const std::string& path, const std::string& bytes);

// The command line without the program name.  Messages go to `out` and
// `err`; the answer is the exit status: 0 when every page was written, 1
// when any file could not be drawn (each named), 2 for a usage error or
// for two inputs whose pages would be one file (nothing is drawn then).
int run(const std::vector<std::string>& args, FILE* out, FILE* err);

}  // namespace hydplot
