// hydnc: measuring days of every data format as CF-netCDF time series of
// drop size distributions with the standard parameters.  What the
// program's main routine needs: the command line and the run; and the
// readers of the files the command line names, for their tests and
// fuzzing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "day.h"
#include "radar_options.h"
#include "settings_files.h"
#include "windows_lookup.h"

namespace hydnc {

// The command line, resolved: the days, where their files go, and every
// setting of their products.
struct Options : nimbo::ProductSettings {
  std::vector<std::string> days;
  std::string out_dir;  // empty: beside each input
  int jobs = 0;         // 0: the number of processors
  bool csv = false, force = false;
  // The camera windows come from --windows; otherwise each day finds its
  // DROPLIST.SET (here, else beside the day).
  bool windows_given = false;
  // The program and its options, without the days, for the history
  // attribute (each file names its own day).
  std::string command_line;
  // --radar and its settings.
  RadarOptions radar;
  // The scattering tables of radar.settings.bands, computed by run()
  // before any day is read.
  std::shared_ptr<const std::vector<nimbo::scattering::ScatteringTable>> radar_tables;
};

enum class Parsed { kRun, kHelp, kVersion, kUsage, kFailed };
// Reads the command line into *o; the files it names (--param, --station)
// too, and checks the settings together.  kUsage / kFailed come with
// *error (a usage error, an unreadable or refused file); kHelp and
// kVersion ask for the texts below.
Parsed parse_command_line(int argc, char** argv, Options* o, std::string* error);
extern const char kUsage[];

// The files the options name (--param, --station) and the text of the
// products, read and written by the product library's rules.
inline constexpr size_t kMostOptionFileBytes = nimbo::kMostSettingsFileBytes;
using nimbo::parse_param;
using nimbo::parse_station;

using nimbo::windows_problem;

using nimbo::escape_name;
using nimbo::escape_text;
using nimbo::first_bad_text_byte;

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
