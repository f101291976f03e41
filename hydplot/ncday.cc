// Reading hydnc's netCDF file with netCDF-C.
#include "ncday.h"

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace hydplot {

namespace {

// Loads one hydnc netCDF file into a Day, holding this lock from open to close. read_day first
// checks that hydnc wrote the file, then takes the optional attributes and the station name, and
// then the sizes nt, nd and nv from three variables, against which the shapes of the other arrays
// are checked. Missing optional items leave defaults, while a missing variable, a wrong shape or a
// failed read throws ReadError. NcFile closes the file on both ways out.
std::mutex netcdf_lock;

// Closes the file however the reading ends.
struct NcFile {
  // A negative id means that nothing is open, and the destructor then leaves the library alone.
  int id = -1;
  ~NcFile() {
    if (id >= 0) nc_close(id);
  }
};

void check(int status, const std::string& what) {
  if (status != NC_NOERR) throw ReadError(what + ": " + nc_strerror(status));
}

// Gives nullopt when the attribute is absent, is not text or is an array of several strings. A
// failure while reading one that does exist throws instead.
std::optional<std::string> text_attribute(int nc, int var, const char* name) {
  nc_type type;
  size_t len;
  if (nc_inq_att(nc, var, name, &type, &len) != NC_NOERR) return std::nullopt;
  if (type == NC_CHAR) {
    // A character attribute comes with a length and need not end in a NUL, so the buffer is sized
    // by that length and any trailing NULs are stripped afterwards.
    std::string s(len, '\0');
    check(nc_get_att_text(nc, var, name, s.data()), std::string("attribute ") + name);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
  if (type == NC_STRING && len == 1) {
    char* p = nullptr;
    // The library allocates the string, so it is copied and then given back with nc_free_string.
    check(nc_get_att_string(nc, var, name, &p), std::string("attribute ") + name);
    std::string s = p ? p : "";
    nc_free_string(1, &p);
    return s;
  }
  return std::nullopt;
}

// Returns the first element of a numeric attribute. The buffer has room for all len elements
// because the library writes the whole attribute.
std::optional<double> number_attribute(int nc, const char* name) {
  nc_type type;
  size_t len;
  if (nc_inq_att(nc, NC_GLOBAL, name, &type, &len) != NC_NOERR || len < 1) return std::nullopt;
  if (type == NC_CHAR || type == NC_STRING) return std::nullopt;
  std::vector<double> v(len);
  if (nc_get_att_double(nc, NC_GLOBAL, name, v.data()) != NC_NOERR) return std::nullopt;
  return v[0];
}

struct Var {
  int id = -1;
  std::vector<size_t> shape;
};

// Looks a variable up by name and insists on its number of dimensions, so callers may index shape
// up to rank without a check.
Var variable(int nc, const char* name, size_t rank) {
  Var v;
  if (nc_inq_varid(nc, name, &v.id) != NC_NOERR) throw ReadError(std::string("no variable ") + name);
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

// A whole variable as doubles; its shape must be `shape`.
std::vector<double> doubles(int nc, const char* name, const std::vector<size_t>& shape) {
  Var v = variable(nc, name, shape.size());
  if (v.shape != shape) throw ReadError(std::string("variable ") + name + " has an unexpected shape");
  size_t n = 1;
  // A dimension of length 0 makes n zero; the result is then empty and nothing is read.
  for (size_t s : shape) n *= s;
  std::vector<double> out(n);
  if (n > 0) check(nc_get_var_double(nc, v.id, out.data()), std::string("reading ") + name);
  return out;
}

}  // namespace

Day read_day(const std::string& path) {
  std::lock_guard lock(netcdf_lock);
  NcFile f;
  int status = nc_open(path.c_str(), NC_NOWRITE, &f.id);
  if (status != NC_NOERR) {
    // The id is reset after a failed open so that the destructor does not try to close it.
    f.id = -1;
    throw ReadError(std::string("cannot be read as netCDF (") + nc_strerror(status) + ")");
  }
  int nc = f.id;

  Day day;
  auto software = text_attribute(nc, NC_GLOBAL, "processing_software");
  // rfind from position 0 tests the prefix alone, so any text after "hydnc" is accepted.
  if (!software || software->rfind("hydnc", 0) != 0)
    throw ReadError("not a hydnc file (it has no processing_software attribute naming hydnc)");
  day.processing_software = *software;
  if (auto v = number_attribute(nc, "data_format")) day.data_format = static_cast<int>(*v);
  day.velocity_tolerance = number_attribute(nc, "velocity_tolerance");
  day.coverage_start = text_attribute(nc, NC_GLOBAL, "time_coverage_start").value_or("");

  // The station's name is a scalar string variable when hydnc was given one.
  int station_id;
  // The name is optional: without the variable, or with one of another type or rank, station stays
  // empty.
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
  // nt may be 0, in which case the loops over intervals do nothing; a file without bins is refused
  // below.
  size_t nt = time.shape[0];
  Var dc = variable(nc, "diameter_bin_center", 1);
  Var vc = variable(nc, "velocity_bin_center", 1);
  size_t nd = dc.shape[0], nv = vc.shape[0];
  if (nd == 0 || nv == 0) throw ReadError("the file has no diameter or velocity bins");

  // The bounds lie in pairs, so interval 3 has its start at index 6 and its end at index 7.
  std::vector<double> bnds = doubles(nc, "time_bnds", {nt, 2});
  day.t_start.resize(nt);
  day.t_end.resize(nt);
  for (size_t i = 0; i < nt; ++i) {
    day.t_start[i] = bnds[2 * i];
    day.t_end[i] = bnds[2 * i + 1];
    if (!std::isfinite(day.t_start[i]) || !std::isfinite(day.t_end[i]) || day.t_end[i] <= day.t_start[i])
      throw ReadError("time_bnds holds an interval that does not run forwards");
    // Gaps between intervals are allowed and so are touching ends; an overlap is not.
    if (i > 0 && day.t_start[i] < day.t_end[i - 1])
      throw ReadError("time_bnds holds intervals out of order");
  }
  day.d_center = doubles(nc, "diameter_bin_center", {nd});
  day.d_lower = doubles(nc, "diameter_bin_lower", {nd});
  day.d_upper = doubles(nc, "diameter_bin_upper", {nd});
  day.v_lower = doubles(nc, "velocity_bin_lower", {nv});
  day.v_upper = doubles(nc, "velocity_bin_upper", {nv});
  // Written as a negated comparison so that a NaN edge is refused too.
  for (size_t i = 0; i < nd; ++i)
    if (!(day.d_upper[i] > day.d_lower[i])) throw ReadError("diameter bins with an upper edge not above the lower");
  for (size_t i = 0; i < nv; ++i)
    if (!(day.v_upper[i] > day.v_lower[i])) throw ReadError("velocity bins with an upper edge not above the lower");

  day.R = doubles(nc, "R", {nt});
  day.P = doubles(nc, "P", {nt});
  day.Dm = doubles(nc, "Dm", {nt});
  day.Nw = doubles(nc, "Nw", {nt});
  std::vector<double> n = doubles(nc, "N", {nt});
  day.N.resize(nt);
  // A missing count becomes 0, which the page treats as a dry interval.
  for (size_t i = 0; i < nt; ++i) day.N[i] = std::isfinite(n[i]) ? static_cast<int64_t>(n[i]) : 0;
  day.nd = doubles(nc, "drop_number_concentration", {nt, nd});

  // raw_drop_number is the largest array (1440 × 50 × 100 counts for a day
  // of minutes): read it a block of intervals at a time and sum.
  Var raw = variable(nc, "raw_drop_number", 3);
  if (raw.shape != std::vector<size_t>{nt, nd, nv}) throw ReadError("variable raw_drop_number has an unexpected shape");
  day.raw_dv.assign(nd * nv, 0.0);
  // With 50 × 100 bins a block of 64 intervals takes 320,000 doubles, about 2.6 MB, where a whole
  // day of 1440 would take about 58 MB.
  const size_t block = 64;
  std::vector<double> buf(block * nd * nv);
  for (size_t t0 = 0; t0 < nt; t0 += block) {
    // The last block may be shorter: 1440 intervals make 22 full blocks and one of 32.
    size_t count[3] = {std::min(block, nt - t0), nd, nv};
    size_t start[3] = {t0, 0, 0};
    check(nc_get_vara_double(nc, raw.id, start, count, buf.data()), "reading raw_drop_number");
    // The remainder drops the interval from the index. With 50 × 100 bins, k = 5203 is interval 1
    // and goes to cell 203, which is diameter 2 and velocity 3. The test for a positive count also
    // leaves out NaN.
    for (size_t k = 0; k < count[0] * nd * nv; ++k)
      if (buf[k] > 0) day.raw_dv[k % (nd * nv)] += buf[k];
  }
  return day;
}

}  // namespace hydplot
