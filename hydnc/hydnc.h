// hydnc: measuring days of every data format as CF-netCDF time series of
// drop size distributions with the standard parameters.  What the
// program's main routine needs: the command line and the run.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "day.h"

namespace hydnc {

// The command line, resolved: the days, where their files go, and every
// setting of their products.
struct Options : nimbo::ProductSettings {
  std::vector<std::string> days;
  std::string out_dir;  // empty: beside each input
  int jobs = 0;         // 0: the number of processors
  bool csv = false, force = false;
  bool windows_given = false;
  std::string command_line;  // for the history attribute
};

enum class Parsed { kRun, kHelp, kVersion, kUsage, kFailed };
// Reads the command line into *o; the files it names (--param, --station)
// too.  kUsage / kFailed come with *error (a usage error, an unreadable
// file); kHelp and kVersion ask for the texts below.
Parsed parse_command_line(int argc, char** argv, Options* o, std::string* error);
extern const char kUsage[];

// How a run ended.
struct RunEnd {
  int status = 0;  // 0 every day written or skipped, 1 any failed
  // A file failed while it was written in this process.  The HDF5 layer
  // under the netCDF library does not survive a failed close (a full
  // disk): the process must end at once, without its exit handlers.
  bool end_at_once = false;
};

// The command: every day of o, in parallel, with progress on `out` and the
// failures on `err`.
RunEnd run(const Options& o, FILE* out, FILE* err);

}  // namespace hydnc
