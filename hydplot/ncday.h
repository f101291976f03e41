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

struct Day {
  std::string processing_software;  // "hydnc VERSION"
  std::string station;              // "" when the file has no station_name
  int data_format = 0;              // 0 when the attribute is missing
  std::optional<double> velocity_tolerance;  // F of the band v_law(D)·(1 ± F)
  std::string coverage_start;       // time_coverage_start, for a day without steps

  // Per interval (size nt): both ends in seconds since 1970-01-01 UTC.
  std::vector<double> t_start, t_end;
  std::vector<double> R, P, Dm, Nw;  // NaN where hydnc wrote its fill
  std::vector<int64_t> N;

  // Diameter bins (nd) and velocity bins (nv): edges in mm and m/s.
  std::vector<double> d_lower, d_upper, d_center;
  std::vector<double> v_lower, v_upper;

  // drop_number_concentration, row-major [interval][diameter bin].
  std::vector<double> nd;
  // raw_drop_number summed over the day, row-major [diameter][velocity].
  std::vector<double> raw_dv;

  size_t nt() const { return t_start.size(); }
  size_t n_d() const { return d_center.size(); }
  size_t n_v() const { return v_lower.size(); }
};

// Reads `path`; throws ReadError for a file that netCDF cannot open, that
// hydnc did not write (no processing_software attribute starting with
// "hydnc") or whose variables are missing or have the wrong shape.
// netCDF-C is not safe to call from two threads at once, so every reader
// holds one lock for the whole file.  Call it from the main thread: HDF5
// silences its error printing for that thread only, and prints
// diagnostics for the attributes netCDF-C probes when called from others.
Day read_day(const std::string& path);

}  // namespace hydplot
