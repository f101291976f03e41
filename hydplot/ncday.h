// One day of hydnc's netCDF product, read into plain arrays: what the page
// draws and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hydplot {

// A file that cannot be drawn: the message names the reason (the caller
// adds the file name).
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The times a file may hold: from 1970-01-01 00:00 UTC to the end of the
// year 2100, in seconds since 1970-01-01 UTC.  Outside lie damaged clocks
// and crafted files, whose dates no page can show.
constexpr double kEarliestTime = 0;
constexpr double kLatestTime = 4133980800.0;  // 2101-01-01 00:00 UTC
// The most drops or particles one interval may count: a thousand times
// what the instrument can see in a minute of the heaviest rain, and exact
// as a double whatever a day adds up.
constexpr double kMostCount = 1e9;

struct Day {
  // Text as the file holds it, bytes that are not UTF-8 included: the page
  // makes it fit for XML (svg::escape).
  std::string file_name;            // the file's name, without its folder
  std::string processing_software;  // "hydnc VERSION"
  std::string title;                // the product's title attribute
  std::string warnings;             // processing_warnings, "" when none
  std::string station;              // "" when the file has no station_name
  int data_format = 0;              // 0 when the attribute is missing
  std::optional<double> velocity_tolerance;  // F of the band v_law(D)·(1 ± F)
  std::string coverage_start;       // time_coverage_start, for a day without steps

  // Per interval (size nt): both ends in seconds since 1970-01-01 UTC.
  std::vector<double> t_start, t_end;
  // 1 where the instrument was recording, 0 where not (the file's
  // `recorded`; a file written before hydnc wrote it records every
  // interval it holds).  An interval not recorded holds no measurement:
  // the page neither draws nor counts its values.
  std::vector<uint8_t> recorded;
  std::vector<double> R, P, Dm, Nw;  // NaN where hydnc wrote its fill
  std::vector<double> N;             // counted drops: whole numbers

  // Diameter bins (nd) and velocity bins (nv): edges in mm and m/s.
  std::vector<double> d_lower, d_upper, d_center;
  std::vector<double> v_lower, v_upper;

  // drop_number_concentration, row-major [interval][diameter bin].
  std::vector<double> nd;
  // raw_drop_number summed over the recorded intervals, row-major
  // [diameter][velocity].
  std::vector<double> raw_dv;

  size_t nt() const { return t_start.size(); }
  size_t n_d() const { return d_center.size(); }
  size_t n_v() const { return v_lower.size(); }
  bool is_recorded(size_t t) const { return recorded[t] != 0; }
};

// What the page needs of a day before it does any arithmetic on it; throws
// ReadError naming the variable and the place:
// - every array has the length of its dimensions, and there are bins;
// - every time bound is a time of the years 1970 to 2100, each interval
//   ends after it starts and none starts before the one before it ended;
// - the counts (N, and raw_drop_number summed over the day) are whole
//   numbers from 0 to kMostCount per interval;
// - the bin edges are finite, not negative, each upper edge above its
//   lower one.
// read_day checks each array as it comes; a day made in memory (a test, a
// fuzzer) goes through the same checks here.
void check_day(const Day& day);

// Reads `path` and checks it (check_day); throws ReadError for a file that
// netCDF cannot open, that hydnc did not write (no processing_software
// attribute starting with "hydnc"), whose variables are missing or have
// the wrong shape, or that fails a check.  Reads the products of every
// hydnc version: the time axis of the day's first to last particle or of
// the whole day with `recorded`, per-particle variables of any name (none
// is read), the bin edges as _lower/_upper or as _bounds.
// netCDF-C is not safe to call from two threads at once, so every reader
// holds one lock for the whole file.  Call it from the main thread: HDF5
// silences its error printing for that thread only, and prints
// diagnostics for the attributes netCDF-C probes when called from others.
Day read_day(const std::string& path);

}  // namespace hydplot
