// Reading hydnc's netCDF file with netCDF-C, and the checks of what it held.
#include "ncday.h"

#include <netcdf.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "axis.h"

namespace hydplot {

namespace {

// A value as a message shows it: a whole number in its digits, any other
// in the shortest digits that give it back.
std::string shown(double v) {
  char buf[64];
  // The fixed form keeps large counts readable: 1e9 comes out as 1000000000, where the shortest
  // form would be 1e+09. NaN fails the first comparison and infinity is not below 1e15, so both
  // take the second branch and print as nan and inf.
  auto r = std::fabs(v) < 1e15 && v == std::floor(v) ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0)
                                                      : std::to_chars(buf, buf + sizeof buf, v);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("?");
}

// The bound is spelt out here by hand, so it has to change together with kMostCount.
const std::string kNotACount = " is not a count from 0 to 1000000000";

// "interval 3 (from 2026-06-15T10:03:00Z)", once the times are checked.
std::string interval_name(const Day& day, size_t t) {
  return "interval " + std::to_string(t) + " (from " + utc_time(day.t_start[t]) + ")";
}

void check_length(size_t have, size_t want, const char* name) {
  if (have != want)
    throw ReadError(std::string(name) + " has " + std::to_string(have) + " values where " + std::to_string(want) +
                    " were expected");
}

// n·m, refused when it does not fit.
size_t product_of(size_t n, size_t m, const char* name) {
  // Dividing instead of multiplying keeps the test itself from overflowing. The test of m comes
  // first because a zero m would divide by zero; the product is then simply 0.
  if (m != 0 && n > SIZE_MAX / m) throw ReadError(std::string(name) + " is too large");
  return n * m;
}

// Two passes: the first puts every bound in the allowed range, and only then does the second call
// interval_name, which turns a start time into a date. Merging them could format a time not yet
// checked. The negated comparisons also refuse NaN.
void check_times(const Day& day) {
  size_t nt = day.nt();
  check_length(day.t_end.size(), nt, "time_bnds");
  for (size_t t = 0; t < nt; ++t)
    for (double v : {day.t_start[t], day.t_end[t]})
      if (!(v >= kEarliestTime && v <= kLatestTime))
        throw ReadError("time_bnds: " + shown(v) + " at interval " + std::to_string(t) +
                        " is not a time in the years 1970 to 2100");
  for (size_t t = 0; t < nt; ++t) {
    if (!(day.t_end[t] > day.t_start[t]))
      throw ReadError("time_bnds: " + interval_name(day, t) + " does not end after it starts");
    // An interval may start exactly where the one before it ends, and gaps are allowed; only an
    // overlap is refused.
    if (t > 0 && day.t_start[t] < day.t_end[t - 1])
      throw ReadError("time_bnds: " + interval_name(day, t) + " starts before interval " + std::to_string(t - 1) +
                      " ends");
  }
}

// NaN fails the first comparison, infinity the second and 2.5 the third, so a value that passes is
// a finite whole number.
bool is_count(double v, double most) { return v >= 0 && v <= most && v == std::floor(v); }

// Needs check_times to have passed, since its message names the interval by its start time.
void check_counts(const Day& day) {
  check_length(day.N.size(), day.nt(), "N");
  for (size_t t = 0; t < day.nt(); ++t)
    if (!is_count(day.N[t], kMostCount)) throw ReadError("N: " + shown(day.N[t]) + " at " + interval_name(day, t) + kNotACount);
}

// Walks by the size of `lower` and reads `upper` at the same index, so the caller must have made
// sure that both have the same length.
void check_edges(const std::vector<double>& lower, const std::vector<double>& upper, const char* what) {
  for (size_t i = 0; i < lower.size(); ++i) {
    if (!std::isfinite(lower[i]) || !std::isfinite(upper[i]) || lower[i] < 0)
      throw ReadError(std::string(what) + " bin " + std::to_string(i) + " has the edges " + shown(lower[i]) + " and " +
                      shown(upper[i]) + ", not finite and at least 0");
    if (!(upper[i] > lower[i]))
      throw ReadError(std::string(what) + " bin " + std::to_string(i) + " has an upper edge not above the lower");
  }
}

}  // namespace

// Lengths are compared before the elements they guard are read, and times come before counts
// because the messages for counts show times. R, P, Dm and Nw are checked for length alone: NaN is
// allowed there and stands for a fill value.
void check_day(const Day& day) {
  size_t nt = day.nt(), nd = day.n_d(), nv = day.n_v();
  check_times(day);
  check_length(day.recorded.size(), nt, "recorded");
  check_length(day.R.size(), nt, "R");
  check_length(day.P.size(), nt, "P");
  check_length(day.Dm.size(), nt, "Dm");
  check_length(day.Nw.size(), nt, "Nw");
  check_counts(day);
  if (nd == 0 || nv == 0) throw ReadError("the file has no diameter or velocity bins");
  // n_d() is the size of d_center and n_v() that of v_lower, so those two set the measure and only
  // the other bin arrays need comparing with it.
  check_length(day.d_lower.size(), nd, "diameter_bin_lower");
  check_length(day.d_upper.size(), nd, "diameter_bin_upper");
  check_length(day.v_upper.size(), nv, "velocity_bin_upper");
  check_length(day.nd.size(), product_of(nt, nd, "drop_number_concentration"), "drop_number_concentration");
  check_length(day.raw_dv.size(), product_of(nd, nv, "raw_drop_number"), "raw_drop_number");
  for (double c : day.d_center)
    if (!std::isfinite(c)) throw ReadError("diameter_bin_center holds " + shown(c));
  check_edges(day.d_lower, day.d_upper, "diameter");
  check_edges(day.v_lower, day.v_upper, "velocity");
  // The day's sum: at most the most of an interval in every interval.
  double most = kMostCount * static_cast<double>(nt);
  // k runs row by row over [diameter][velocity]: with 100 velocity bins, k = 205 is diameter bin
  // 2, velocity bin 5. For 1440 intervals the limit is 1.44e12, far below 2^53, so the sums are
  // exact whole numbers.
  for (size_t k = 0; k < day.raw_dv.size(); ++k)
    if (!is_count(day.raw_dv[k], most))
      throw ReadError("raw_drop_number: " + shown(day.raw_dv[k]) + " summed over the day in diameter bin " +
                      std::to_string(k / nv) + ", velocity bin " + std::to_string(k % nv) + " is not a count from 0 to " +
                      shown(most));
}

namespace {

std::mutex netcdf_lock;

// Closes the file however the reading ends.
struct NcFile {
  // A negative id means that no file is open and the destructor has nothing to close.
  int id = -1;
  ~NcFile() {
    if (id >= 0) nc_close(id);
  }
};

void check(int status, const std::string& what) {
  if (status != NC_NOERR) throw ReadError(what + ": " + nc_strerror(status));
}

// An attribute that is absent, numeric or an array of several strings gives nullopt, which callers
// treat as missing. Only a failure while reading the text itself throws. Both ways of storing text
// are accepted: a character array and a single string.
std::optional<std::string> text_attribute(int nc, int var, const char* name) {
  nc_type type;
  size_t len;
  if (nc_inq_att(nc, var, name, &type, &len) != NC_NOERR) return std::nullopt;
  if (type == NC_CHAR) {
    std::string s(len, '\0');
    check(nc_get_att_text(nc, var, name, s.data()), std::string("attribute ") + name);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
  if (type == NC_STRING && len == 1) {
    char* p = nullptr;
    check(nc_get_att_string(nc, var, name, &p), std::string("attribute ") + name);
    std::string s = p ? p : "";
    // netCDF allocated the string, so it is copied first and then given back through the library's
    // own function.
    nc_free_string(1, &p);
    return s;
  }
  return std::nullopt;
}

std::optional<double> number_attribute(int nc, const char* name) {
  nc_type type;
  size_t len;
  if (nc_inq_att(nc, NC_GLOBAL, name, &type, &len) != NC_NOERR || len < 1) return std::nullopt;
  if (type == NC_CHAR || type == NC_STRING) return std::nullopt;
  // The library writes all `len` values, so the buffer must hold them all although only the first
  // is used.
  std::vector<double> v(len);
  if (nc_get_att_double(nc, NC_GLOBAL, name, v.data()) != NC_NOERR) return std::nullopt;
  return v[0];
}

struct Var {
  int id = -1;
  std::vector<size_t> shape;
};

// Absence is an answer here, for optional variables, but a variable that exists with the wrong
// number of dimensions throws. `variable` turns absence into an error as well.
std::optional<Var> find_variable(int nc, const char* name, size_t rank) {
  Var v;
  if (nc_inq_varid(nc, name, &v.id) != NC_NOERR) return std::nullopt;
  int ndims = 0;
  check(nc_inq_varndims(nc, v.id, &ndims), name);
  if (static_cast<size_t>(ndims) != rank)
    throw ReadError(std::string("variable ") + name + " has " + std::to_string(ndims) + " dimensions, not " +
                    std::to_string(rank));
  std::vector<int> dims(static_cast<size_t>(ndims));
  check(nc_inq_vardimid(nc, v.id, dims.data()), name);
  for (int d : dims) {
    size_t len = 0;
    check(nc_inq_dimlen(nc, d, &len), name);
    v.shape.push_back(len);
  }
  return v;
}

Var variable(int nc, const char* name, size_t rank) {
  std::optional<Var> v = find_variable(nc, name, rank);
  if (!v) throw ReadError(std::string("no variable ") + name);
  return *v;
}

std::vector<double> values(int nc, const char* name, const Var& v, const std::vector<size_t>& shape) {
  // This comparison must come before the read: nc_get_var_double fills the whole variable without
  // knowing how large the buffer is.
  if (v.shape != shape) throw ReadError(std::string("variable ") + name + " has an unexpected shape");
  size_t n = 1;
  for (size_t s : shape) n = product_of(n, s, name);
  std::vector<double> out(n);
  if (n > 0) check(nc_get_var_double(nc, v.id, out.data()), std::string("reading ") + name);
  return out;
}

// A whole variable as doubles; its shape must be `shape`.
std::vector<double> doubles(int nc, const char* name, const std::vector<size_t>& shape) {
  return values(nc, name, variable(nc, name, shape.size()), shape);
}

// The lower and upper edges of the bins: NAME_lower and NAME_upper, or
// NAME_bounds (bin, 2) where a file has only those.
void bin_edges(int nc, const std::string& name, size_t n, std::vector<double>* lower, std::vector<double>* upper) {
  std::string lo = name + "_lower", up = name + "_upper", bounds = name + "_bounds";
  int id;
  // The bounds variable is used only when NAME_lower is missing and NAME_bounds exists. With
  // neither, the reads below fail with a message naming NAME_lower.
  if (nc_inq_varid(nc, lo.c_str(), &id) != NC_NOERR && nc_inq_varid(nc, bounds.c_str(), &id) == NC_NOERR) {
    std::vector<double> b = doubles(nc, bounds.c_str(), {n, 2});
    lower->resize(n);
    upper->resize(n);
    for (size_t i = 0; i < n; ++i) (*lower)[i] = b[2 * i], (*upper)[i] = b[2 * i + 1];
    return;
  }
  *lower = doubles(nc, lo.c_str(), {n});
  *upper = doubles(nc, up.c_str(), {n});
}

}  // namespace

Day read_day(const std::string& path) {
  // Declared before the file handle so that it is destroyed after it: nc_close then still runs
  // under the lock, also when a check throws.
  std::lock_guard lock(netcdf_lock);
  NcFile f;
  int status = nc_open(path.c_str(), NC_NOWRITE, &f.id);
  if (status != NC_NOERR) {
    // A failed open leaves nothing to close, so the id is reset before the throw runs the
    // destructor.
    f.id = -1;
    throw ReadError(std::string("cannot be read as netCDF (") + nc_strerror(status) + ")");
  }
  int nc = f.id;

  Day day;
  day.file_name = std::filesystem::path(path).filename().string();
  auto software = text_attribute(nc, NC_GLOBAL, "processing_software");
  // rfind with position 0 matches at the start only, so the text must begin with "hydnc", not
  // merely contain it.
  if (!software || software->rfind("hydnc", 0) != 0)
    throw ReadError("not a hydnc file (it has no processing_software attribute naming hydnc)");
  day.processing_software = *software;
  day.title = text_attribute(nc, NC_GLOBAL, "title").value_or("");
  day.warnings = text_attribute(nc, NC_GLOBAL, "processing_warnings").value_or("");
  // Numbers the page shows or draws with: a value no hydnc wrote is left out.
  if (auto v = number_attribute(nc, "data_format"); v && *v >= 1 && *v <= 99 && *v == std::floor(*v))
    day.data_format = static_cast<int>(*v);
  if (auto v = number_attribute(nc, "velocity_tolerance"); v && std::isfinite(*v) && *v >= 0)
    day.velocity_tolerance = *v;
  day.coverage_start = text_attribute(nc, NC_GLOBAL, "time_coverage_start").value_or("");

  // The station's name is a scalar string variable when hydnc was given one.
  int station_id;
  if (nc_inq_varid(nc, "station_name", &station_id) == NC_NOERR) {
    nc_type type;
    int ndims = 0;
    check(nc_inq_var(nc, station_id, nullptr, &type, &ndims, nullptr, nullptr), "station_name");
    if (type == NC_STRING && ndims == 0) {
      char* p = nullptr;
      check(nc_get_var_string(nc, station_id, &p), "reading station_name");
      day.station = p ? p : "";
      nc_free_string(1, &p);
    }
  }

  Var time = variable(nc, "time", 1);
  size_t nt = time.shape[0];
  Var dc = variable(nc, "diameter_bin_center", 1);
  // Only the length of this variable is used, as the number of velocity bins; its values are never
  // read.
  Var vc = variable(nc, "velocity_bin_center", 1);
  size_t nd = dc.shape[0], nv = vc.shape[0];
  if (nd == 0 || nv == 0) throw ReadError("the file has no diameter or velocity bins");

  // The times first: every later message names an interval by its time.
  std::vector<double> bnds = doubles(nc, "time_bnds", {nt, 2});
  day.t_start.resize(nt);
  day.t_end.resize(nt);
  // Each row holds start and end: interval 3 takes elements 6 and 7.
  for (size_t i = 0; i < nt; ++i) day.t_start[i] = bnds[2 * i], day.t_end[i] = bnds[2 * i + 1];
  check_times(day);
  day.recorded.assign(nt, 1);
  if (std::optional<Var> rec = find_variable(nc, "recorded", 1)) {
    std::vector<double> r = values(nc, "recorded", *rec, {nt});
    // Exactly 1 means recorded; any other value, a fill value or NaN included, marks the interval
    // as not recorded.
    for (size_t i = 0; i < nt; ++i) day.recorded[i] = r[i] == 1;
  }
  day.N = doubles(nc, "N", {nt});
  check_counts(day);

  day.d_center = doubles(nc, "diameter_bin_center", {nd});
  bin_edges(nc, "diameter_bin", nd, &day.d_lower, &day.d_upper);
  bin_edges(nc, "velocity_bin", nv, &day.v_lower, &day.v_upper);
  check_edges(day.d_lower, day.d_upper, "diameter");
  check_edges(day.v_lower, day.v_upper, "velocity");

  day.R = doubles(nc, "R", {nt});
  day.P = doubles(nc, "P", {nt});
  day.Dm = doubles(nc, "Dm", {nt});
  day.Nw = doubles(nc, "Nw", {nt});
  day.nd = doubles(nc, "drop_number_concentration", {nt, nd});

  // raw_drop_number is the largest array (1440 × 50 × 100 counts for a day
  // of minutes): read it a block of intervals at a time, check and sum.
  Var raw = variable(nc, "raw_drop_number", 3);
  if (raw.shape != std::vector<size_t>{nt, nd, nv}) throw ReadError("variable raw_drop_number has an unexpected shape");
  size_t per_step = product_of(nd, nv, "raw_drop_number");
  day.raw_dv.assign(per_step, 0.0);
  const size_t block = 64;
  // With 50 × 100 bins the buffer holds 320,000 doubles, about 2.6 MB, where a whole day of 1440
  // intervals would take about 58 MB.
  std::vector<double> buf(product_of(block, per_step, "raw_drop_number"));
  for (size_t t0 = 0; t0 < nt; t0 += block) {
    // The last block may be shorter: 1440 intervals make 22 blocks of 64 and one of 32. The loops
    // below go by count[0], so values left in the buffer from the block before are not read again.
    size_t count[3] = {std::min(block, nt - t0), nd, nv};
    size_t start[3] = {t0, 0, 0};
    check(nc_get_vara_double(nc, raw.id, start, count, buf.data()), "reading raw_drop_number");
    for (size_t k = 0; k < count[0] * per_step; ++k) {
      // With 5000 cells per interval and t0 = 64, k = 12345 is interval 66, cell 2345, which is
      // diameter bin 23 and velocity bin 45.
      size_t t = t0 + k / per_step, cell = k % per_step;
      // Every interval is checked, also one not recorded, whose counts are then left out of the
      // sum.
      if (!is_count(buf[k], kMostCount))
        throw ReadError("raw_drop_number: " + shown(buf[k]) + " at " + interval_name(day, t) + ", diameter bin " +
                        std::to_string(cell / nv) + ", velocity bin " + std::to_string(cell % nv) + kNotACount);
      if (day.recorded[t]) day.raw_dv[cell] += buf[k];
    }
  }
  // Repeats the checks made on the way and adds those on the finished day, such as the summed
  // counts and the diameter bin centres.
  check_day(day);
  return day;
}

}  // namespace hydplot
