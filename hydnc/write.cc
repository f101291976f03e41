// Writing a day: the netCDF file (CF-1.10, ACDD-1.3) and the CSV table.
//
// Both go to a temporary file in the target directory, renamed onto the
// final name only when complete, so that a failure leaves no partial file
// and never touches an existing one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hydnc.h"
#include "netcdf_library.h"
#include "particle_stream.h"
#include "time_chunks.h"
#include "temporary_files.h"
#include "whole_file.h"
#include "threads.h"
#include "usage.h"

namespace hydnc {

namespace {

constexpr double kFill = dsd::kNaN;
const char kTimeUnits[] = "seconds since 1970-01-01 00:00:00";
const char kRawName[] = "raw_drop_number";

// One per-interval value: its name, attributes and where it comes from.
struct Scalar {
  const char* name;
  const char* long_name;
  const char* units;  // nullptr: no units (N0)
  const char* standard_name;
  double (*get)(const dsd::Parameters&);
};

template <int n>
double moment(const dsd::Parameters& p) {
  return p.m[n];
}

const Scalar kScalars[] = {
    {"Nt", "total number concentration of drops", "m-3", nullptr, [](const dsd::Parameters& p) { return p.nt; }},
    {"R", "rain rate", "mm h-1", "rainfall_rate", [](const dsd::Parameters& p) { return p.r; }},
    {"P", "rain amount in the interval", "mm", "thickness_of_rainfall_amount",
     [](const dsd::Parameters& p) { return p.p; }},
    {"Z", "equivalent radar reflectivity factor", "dBZ", "equivalent_reflectivity_factor",
     [](const dsd::Parameters& p) { return p.z; }},
    {"LWC", "liquid water content", "g m-3", "mass_concentration_of_rain_in_air",
     [](const dsd::Parameters& p) { return p.lwc; }},
    {"M0", "moment 0 of the drop size distribution", "m-3", nullptr, moment<0>},
    {"M1", "moment 1 of the drop size distribution", "m-3 mm", nullptr, moment<1>},
    {"M2", "moment 2 of the drop size distribution", "m-3 mm2", nullptr, moment<2>},
    {"M3", "moment 3 of the drop size distribution", "m-3 mm3", nullptr, moment<3>},
    {"M4", "moment 4 of the drop size distribution", "m-3 mm4", nullptr, moment<4>},
    {"M5", "moment 5 of the drop size distribution", "m-3 mm5", nullptr, moment<5>},
    {"M6", "moment 6 of the drop size distribution", "m-3 mm6", nullptr, moment<6>},
    {"Dm", "mass-weighted mean diameter", "mm", nullptr, [](const dsd::Parameters& p) { return p.dm; }},
    {"sigma_m", "standard deviation of the mass spectrum about Dm", "mm", nullptr,
     [](const dsd::Parameters& p) { return p.sigma_m; }},
    {"D10", "diameter below which 10 percent of the water mass lies", "mm", nullptr,
     [](const dsd::Parameters& p) { return p.d10; }},
    {"D50", "median volume diameter", "mm", nullptr, [](const dsd::Parameters& p) { return p.d50; }},
    {"D90", "diameter below which 90 percent of the water mass lies", "mm", nullptr,
     [](const dsd::Parameters& p) { return p.d90; }},
    {"Dmode", "diameter of the largest concentration (bin centre)", "mm", nullptr,
     [](const dsd::Parameters& p) { return p.dmode; }},
    {"Dmin", "smallest diameter of the counted drops", "mm", nullptr,
     [](const dsd::Parameters& p) { return p.dmin; }},
    {"Dmax", "largest diameter of the counted drops", "mm", nullptr,
     [](const dsd::Parameters& p) { return p.dmax; }},
    {"Nw", "normalized intercept parameter", "m-3 mm-1", nullptr, [](const dsd::Parameters& p) { return p.nw; }},
    {"mu", "shape parameter of the gamma fit (moments 2, 4, 6)", "1", nullptr,
     [](const dsd::Parameters& p) { return p.gamma.mu; }},
    {"Lambda", "slope parameter of the gamma fit (moments 2, 4, 6)", "mm-1", nullptr,
     [](const dsd::Parameters& p) { return p.gamma.lambda; }},
    {"N0", "intercept parameter of the gamma fit (moments 2, 4, 6)", nullptr, nullptr,
     [](const dsd::Parameters& p) { return p.gamma.n0; }},
    {"TKE", "total kinetic energy of the drops per area", "J m-2", nullptr,
     [](const dsd::Parameters& p) { return p.tke; }},
    {"KEF", "kinetic energy flux", "J m-2 h-1", nullptr, [](const dsd::Parameters& p) { return p.kef; }},
    {"KED", "kinetic energy per rain amount", "J m-2 mm-1", nullptr,
     [](const dsd::Parameters& p) { return p.ked; }},
};
constexpr int kNScalars = sizeof kScalars / sizeof kScalars[0];
const char kN0Comment[] = "m-3 mm^(-1-mu)";

// The time steps: every interval from the first to the last that holds a
// particle inside the camera windows.
struct Steps {
  int64_t first = 0;
  size_t count = 0;
};
Steps steps_of(const DayData& d) {
  Steps s;
  if (!d.intervals.empty()) {
    s.first = d.intervals.begin()->first;
    s.count = static_cast<size_t>(d.intervals.rbegin()->first - s.first + 1);
  }
  return s;
}

const dsd::Interval& empty_interval() {
  static const dsd::Interval kEmpty;
  return kEmpty;
}

const dsd::Interval& interval_at(const DayData& d, int64_t n) {
  auto it = d.intervals.find(n);
  return it == d.intervals.end() ? empty_interval() : *it->second;
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

unsigned creation_mask() {
  // umask can only be read by setting it: done once, before any thread
  // creates files (run() asks first).
  static const mode_t mask = [] {
    const mode_t m = umask(022);
    umask(m);
    return m;
  }();
  return mask;
}

namespace {

// A fresh temporary name beside path, created empty (mkstemp), so that two
// runs never share one; guarded, so that a signal that ends the run
// removes it.
bool make_temporary(const std::string& path, nimbo::HeldTemporary* tmp, std::string* error) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const int fd = tmp->create(dir + "." + base + ".tmp.XXXXXX");
  if (fd < 0) {
    *error = "cannot create a file in " + directory_of(path) + ": " + std::strerror(errno);
    return false;
  }
  // mkstemp makes the file private; the product gets the permissions any
  // new file of the user gets.
  fchmod(fd, 0666 & ~creation_mask());
  close(fd);
  return true;
}

// Moves the complete temporary file onto path: replacing an existing file
// only when allowed (otherwise a file that appeared meanwhile is kept).
bool commit(const std::string& tmp, const std::string& path, bool replace, std::string* error) {
  // The data on the disk before the name: a crash never leaves a file that
  // has the name and not the content.
  const int fd = open(tmp.c_str(), O_RDONLY);
  if (fd >= 0) {
    const bool synced = fsync(fd) == 0;
    const int e = errno;
    close(fd);
    if (!synced) {
      *error = "writing " + path + ": " + std::strerror(e);
      unlink(tmp.c_str());
      return false;
    }
  }
  int r;
  if (replace) {
    r = rename(tmp.c_str(), path.c_str());
  } else {
    r = link(tmp.c_str(), path.c_str());
    if (r == 0) unlink(tmp.c_str());
  }
  if (r != 0) {
    *error = (errno == EEXIST ? path + " exists; kept (--force replaces it)"
                              : "cannot rename onto " + path + ": " + std::strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// The netCDF calls of one file, stopping at the first failure.
class NcFile {
 public:
  NcFile(const NetcdfLibrary& lib, const std::string& path) : lib(lib), path_(path) {}
  std::string file;  // the file being written: path's temporary name
  bool ok() const { return status_ == NC_NOERR; }
  std::string error() const {
    std::string e = "writing " + path_ + ": " + lib.nc_strerror(status_);
    if (errno_) e += std::string(" (") + std::strerror(errno_) + ")";
    return e;
  }
  // Runs one call unless an earlier one failed.
  void operator()(int status) {
    if (status_ != NC_NOERR) return;
    if (status != NC_NOERR) {
      status_ = status;
      errno_ = errno;
    }
  }
  const NetcdfLibrary& lib;
  int id = -1;
  // The chunk caches set (variable, bytes): a setting of the open file,
  // not kept in it.
  std::vector<std::pair<int, size_t>> caches;
  void set_caches(const std::vector<std::pair<int, size_t>>& c) {
    for (const auto& [v, bytes] : c) (*this)(lib.nc_set_var_chunk_cache(id, v, bytes, 1, 1.0f));
    caches = c;
  }

  void text(int var, const char* name, const std::string& v) {
    (*this)(lib.nc_put_att_text(id, var, name, v.size(), v.c_str()));
  }
  void number(int var, const char* name, double v) { (*this)(lib.nc_put_att_double(id, var, name, NC_DOUBLE, 1, &v)); }
  void integer(int var, const char* name, int v) { (*this)(lib.nc_put_att_int(id, var, name, NC_INT, 1, &v)); }

  // A variable with its long name and units, compressed and chunked along
  // time when it has the time dimension first.
  int var(const char* name, nc_type type, std::vector<int> dims, const char* long_name, const char* units,
          bool time_first, size_t time_chunk, bool fill = true) {
    int v = -1;
    (*this)(lib.nc_def_var(id, name, type, static_cast<int>(dims.size()), dims.data(), &v));
    if (!dims.empty() && ok()) {
      std::vector<size_t> chunk(dims.size());
      for (size_t k = 0; k < dims.size(); ++k) {
        size_t len = 0;
        (*this)(lib.nc_inq_dimlen(id, dims[k], &len));
        chunk[k] = std::min<size_t>(len ? len : 1, size_t{1} << 20);
      }
      if (time_first) {
        chunk[0] = time_chunk;
        // These variables are written a whole chunk at a time.  With a
        // cache smaller than a chunk, each chunk is compressed and goes to
        // the file as it is written; the library's default cache would
        // hold them all until the file is closed and compress the whole
        // day then, after the reading.
        size_t bytes = 0;
        (*this)(lib.nc_inq_type(id, type, nullptr, &bytes));
        for (size_t c : chunk) bytes *= c;
        (*this)(lib.nc_set_var_chunk_cache(id, v, bytes / 2, 1, 1.0f));
        caches.push_back({v, bytes / 2});
      }
      (*this)(lib.nc_def_var_chunking(id, v, NC_CHUNKED, chunk.data()));
      (*this)(lib.nc_def_var_deflate(id, v, 1, 1, 1));
    }
    text(v, "long_name", long_name);
    if (units) text(v, "units", units);
    // Coordinates and counts have no missing values; every other floating
    // variable marks them with NaN.
    if (fill && (type == NC_DOUBLE || type == NC_FLOAT)) {
      if (type == NC_DOUBLE) (*this)(lib.nc_def_var_fill(id, v, 0, &kFill));
      else {
        const float f = std::nanf("");
        (*this)(lib.nc_def_var_fill(id, v, 0, &f));
      }
    }
    return v;
  }

 private:
  std::string path_;
  int status_ = NC_NOERR;
  int errno_ = 0;
};

std::string now_iso() { return iso_time(static_cast<int64_t>(std::time(nullptr))); }

// A day's file as it is written, in three parts: define() makes the
// dimensions, the variables and every attribute known before the first
// particle; step() adds the intervals one by one in time order, each with
// the number after the one before (an empty interval for a gap); finish()
// writes the last steps and what is known only at the end: the time
// coverage, the reading's warnings and the per-particle variables.  The
// steps can so be written while the day is still being read.
class Product {
 public:
  // time_chunks: where the raw numbers and the per-interval arrays go,
  // compressed beside the writing; null: the netCDF library writes them
  // (the plain way).
  Product(NcFile& nc, const Options& o, TimeChunks* time_chunks)
      : nc(nc), o(o), dt(o.interval), time_chunks(time_chunks) {
    if (!time_chunks) raw.resize(chunk3 * per_step);
  }
  // drops: the number of particles of the per-particle variables (with
  // --drops).
  void define(const std::string& hyd, int data_format, size_t drops);
  // The variables along time, as define() numbered them.
  struct Ids {
    int time = -1, bnds = -1, counts = -1, conc = -1, vel = -1, raw = -1, n = -1, nraw = -1, nrem = -1, bytype = -1;
    int scalar[kNScalars] = {};
  };
  const Ids& ids() const { return id; }
  // Instead of define(), in a copy of a file that define() made for the
  // same options (without --drops), closed before any step: ids are
  // define()'s, caches its chunk caches.  The day's own global attributes
  // are put anew, all of them, so that they keep their order.
  void redefine(const std::string& hyd, int data_format, const Ids& ids,
                const std::vector<std::pair<int, size_t>>& caches);
  void step(int64_t n, const dsd::Interval& iv);
  void finish(const std::string& warnings, const std::vector<Drop>& drops);

 private:
  void put_block();
  void put_raw();
  void put_globals(const std::string& hyd, int data_format);
  void register_direct();

  NcFile& nc;
  const Options& o;
  const int64_t dt;
  // Chunks along time: 640 kB of the raw numbers (uncompressed), four
  // hours of minutes of the per-interval arrays.  A chunk is compressed
  // as soon as it is complete (beside the writing, with time_chunks), so
  // only the last one's compression is left for the end of the day.
  static constexpr size_t chunk3 = TimeChunks::kSteps, chunk2 = 240;
  static constexpr size_t nd = dsd::kDiameterBins, per_step = dsd::kDiameterBins * dsd::kVelocityBins;
  Ids id;
  int v_dt = -1, v_dd = -1, v_dv = -1, v_dobl = -1, v_da = -1, v_dtype = -1, v_drem = -1;
  int64_t first = 0;   // interval number of the first step
  size_t steps = 0;    // steps taken
  // The per-interval arrays of the block of steps from block_first, made
  // in memory and written a block (chunk2 steps, one chunk) at a time; the
  // raw numbers, the plain way, a chunk (chunk3 steps) at a time.
  size_t block_first = 0, block_steps = 0;
  std::vector<double> time = std::vector<double>(chunk2), bnds = std::vector<double>(2 * chunk2),
                      conc = std::vector<double>(chunk2 * nd), vel = std::vector<double>(chunk2 * nd);
  std::vector<int> counts = std::vector<int>(chunk2 * nd), n_ = std::vector<int>(chunk2),
                   nraw = std::vector<int>(chunk2), nrem = std::vector<int>(chunk2),
                   bytype = std::vector<int>(chunk2 * dsd::kTypeCodes);
  std::vector<std::vector<double>> scal = std::vector<std::vector<double>>(kNScalars, std::vector<double>(chunk2));
  TimeChunks* const time_chunks;
  // With time_chunks: the arrays handed to it a block at a time (its
  // number for the array, the block above, the bytes of one step).
  struct DirectBlock {
    size_t array;
    unsigned char* block;
    size_t step_bytes;
  };
  std::vector<DirectBlock> direct_;
  std::vector<int> raw;  // the plain way's chunk being filled
  size_t raw_first = 0, raw_steps = 0;
};

void Product::define(const std::string& hyd, int data_format, size_t drops) {
  int t_dim, nv_dim, d_dim, v_dim, type_dim, drop_dim = -1;
  nc(nc.lib.nc_def_dim(nc.id, "time", NC_UNLIMITED, &t_dim));
  nc(nc.lib.nc_def_dim(nc.id, "nv", 2, &nv_dim));
  nc(nc.lib.nc_def_dim(nc.id, "diameter_bin_center", dsd::kDiameterBins, &d_dim));
  nc(nc.lib.nc_def_dim(nc.id, "velocity_bin_center", dsd::kVelocityBins, &v_dim));
  nc(nc.lib.nc_def_dim(nc.id, "type_code", dsd::kTypeCodes, &type_dim));
  // A day without particles has a drop dimension of length 0, which only
  // an unlimited dimension can have.
  if (o.drops) nc(nc.lib.nc_def_dim(nc.id, "drop", drops == 0 ? NC_UNLIMITED : drops, &drop_dim));

  put_globals(hyd, data_format);

  // Coordinates.
  id.time = nc.var("time", NC_DOUBLE, {t_dim}, "end of the time interval", kTimeUnits, true, chunk2, false);
  nc.text(id.time, "standard_name", "time");
  nc.text(id.time, "calendar", "standard");
  nc.text(id.time, "bounds", "time_bnds");
  nc.text(id.time, "axis", "T");
  id.bnds =
      nc.var("time_bnds", NC_DOUBLE, {t_dim, nv_dim}, "start and end of the time interval", kTimeUnits, true, chunk2, false);
  nc.text(id.bnds, "calendar", "standard");
  struct Axis {
    const char* name;
    const char* long_name;
  };
  const Axis daxes[] = {{"diameter_bin_center", "centre of the diameter bin"},
                        {"diameter_bin_lower", "lower edge of the diameter bin"},
                        {"diameter_bin_upper", "upper edge of the diameter bin"},
                        {"diameter_bin_width", "width of the diameter bin"}};
  const Axis vaxes[] = {{"velocity_bin_center", "centre of the velocity bin"},
                        {"velocity_bin_lower", "lower edge of the velocity bin"},
                        {"velocity_bin_upper", "upper edge of the velocity bin"},
                        {"velocity_bin_width", "width of the velocity bin"}};
  int v_dax[4], v_vax[4];
  for (int k = 0; k < 4; ++k) v_dax[k] = nc.var(daxes[k].name, NC_DOUBLE, {d_dim}, daxes[k].long_name, "mm", false, 0, false);
  for (int k = 0; k < 4; ++k)
    v_vax[k] = nc.var(vaxes[k].name, NC_DOUBLE, {v_dim}, vaxes[k].long_name, "m s-1", false, 0, false);

  int v_station = -1, v_lat = -1, v_lon = -1, v_alt = -1;
  if (o.station) {
    nc(nc.lib.nc_def_var(nc.id, "station_name", NC_STRING, 0, nullptr, &v_station));
    nc.text(v_station, "long_name", "station name");
    nc.text(v_station, "cf_role", "timeseries_id");
    nc(nc.lib.nc_def_var(nc.id, "latitude", NC_DOUBLE, 0, nullptr, &v_lat));
    nc.text(v_lat, "long_name", "station latitude");
    nc.text(v_lat, "standard_name", "latitude");
    nc.text(v_lat, "units", "degrees_north");
    nc(nc.lib.nc_def_var(nc.id, "longitude", NC_DOUBLE, 0, nullptr, &v_lon));
    nc.text(v_lon, "long_name", "station longitude");
    nc.text(v_lon, "standard_name", "longitude");
    nc.text(v_lon, "units", "degrees_east");
    nc(nc.lib.nc_def_var(nc.id, "altitude", NC_DOUBLE, 0, nullptr, &v_alt));
    nc.text(v_alt, "long_name", "station altitude above mean sea level");
    nc.text(v_alt, "standard_name", "altitude");
    nc.text(v_alt, "units", "m");
    nc.text(v_alt, "positive", "up");
  }
  const char* coords = o.station ? "latitude longitude altitude station_name" : nullptr;

  // Per interval and bin.
  id.counts = nc.var("drop_counts", NC_INT, {t_dim, d_dim}, "number of counted drops", "1", true, chunk2);
  id.conc = nc.var("drop_number_concentration", NC_DOUBLE, {t_dim, d_dim},
                            "number concentration of drops per diameter interval", "m-3 mm-1", true, chunk2);
  id.vel = nc.var("drop_average_velocity", NC_DOUBLE, {t_dim, d_dim},
                           "mean measured fall velocity of the counted drops", "m s-1", true, chunk2);
  id.raw = nc.var(kRawName, NC_INT, {t_dim, d_dim, v_dim},
                           "number of particles inside the camera windows before any removal test", "1", true,
                           chunk3);
  id.n = nc.var("N", NC_INT, {t_dim}, "number of counted drops", "1", true, chunk2);
  id.nraw = nc.var("Nraw", NC_INT, {t_dim}, "number of particles inside the camera windows", "1", true,
                            chunk2);
  id.nrem = nc.var("Nremoved", NC_INT, {t_dim}, "number of particles removed by the removal tests", "1",
                            true, chunk2);
  id.bytype = nc.var("drop_counts_by_type", NC_INT, {t_dim, type_dim},
                              "number of counted drops per type code", "1", true, chunk2);
  nc.text(id.bytype, "comment", "type codes: 0 not classified, 1 rain, 2 melting, 3 snow, 4 hail, 5 manual, 6 invalid");
  for (int k = 0; k < kNScalars; ++k) {
    const Scalar& s = kScalars[k];
    id.scalar[k] = nc.var(s.name, NC_DOUBLE, {t_dim}, s.long_name, s.units, true, chunk2);
    if (s.standard_name) nc.text(id.scalar[k], "standard_name", s.standard_name);
    if (!s.units) nc.text(id.scalar[k], "comment", kN0Comment);
  }
  register_direct();
  if (coords) {
    for (int v : {id.counts, id.conc, id.vel, id.raw, id.n, id.nraw, id.nrem, id.bytype})
      nc.text(v, "coordinates", coords);
    for (int v : id.scalar) nc.text(v, "coordinates", coords);
  }

  // Per particle.
  if (o.drops) {
    v_dt = nc.var("drop_time", NC_DOUBLE, {drop_dim}, "time of the particle", kTimeUnits, false, 0, false);
    nc.text(v_dt, "calendar", "standard");
    v_dd = nc.var("equivolumetric_sphere_diameter", NC_FLOAT, {drop_dim}, "equivolumetric sphere diameter", "mm",
                  false, 0);
    v_dv = nc.var("fall_speed", NC_FLOAT, {drop_dim}, "measured fall velocity", "m s-1", false, 0);
    v_dobl = nc.var("oblateness", NC_FLOAT, {drop_dim}, "oblateness (height over width)", "1", false, 0);
    v_da = nc.var("area", NC_FLOAT, {drop_dim}, "sampling area of the particle", "mm2", false, 0);
    v_dtype = nc.var("type_code", NC_SHORT, {drop_dim}, "type code of the particle record", "1", false, 0);
    nc.text(v_dtype, "comment", "0 not classified, 1 rain, 2 melting, 3 snow, 4 hail, 5 manual, 6 invalid");
    v_drem = nc.var("drop_removed", NC_UBYTE, {drop_dim}, "removal tests that took the particle out", "1", false, 0);
    const unsigned char masks[4] = {kRemovedInvalid, kRemovedRange, kRemovedType, kRemovedTolerance};
    nc(nc.lib.nc_put_att_uchar(nc.id, v_drem, "flag_masks", NC_UBYTE, 4, masks));
    nc.text(v_drem, "flag_meanings",
            "implausible_velocity_or_oblateness out_of_range type_not_selected outside_velocity_tolerance");
  }
  nc(nc.lib.nc_enddef(nc.id));
  if (!nc.ok()) return;

  // Bin axes.
  double dax[4][dsd::kDiameterBins], vax[4][dsd::kVelocityBins];
  for (int i = 0; i < dsd::kDiameterBins; ++i) {
    dax[0][i] = dsd::diameter_center(i), dax[1][i] = dsd::diameter_lower(i);
    dax[2][i] = dsd::diameter_upper(i), dax[3][i] = dsd::kDiameterWidth;
  }
  for (int i = 0; i < dsd::kVelocityBins; ++i) {
    vax[0][i] = dsd::velocity_center(i), vax[1][i] = dsd::velocity_lower(i);
    vax[2][i] = dsd::velocity_upper(i), vax[3][i] = dsd::kVelocityWidth;
  }
  for (int k = 0; k < 4; ++k) nc(nc.lib.nc_put_var_double(nc.id, v_dax[k], dax[k]));
  for (int k = 0; k < 4; ++k) nc(nc.lib.nc_put_var_double(nc.id, v_vax[k], vax[k]));
  if (o.station) {
    const char* name = o.station->name.c_str();
    nc(nc.lib.nc_put_var_string(nc.id, v_station, &name));
    nc(nc.lib.nc_put_var_double(nc.id, v_lat, &o.station->latitude));
    nc(nc.lib.nc_put_var_double(nc.id, v_lon, &o.station->longitude));
    nc(nc.lib.nc_put_var_double(nc.id, v_alt, &o.station->altitude));
  }
  // The chunks of the raw numbers and the arrays then go into the file
  // as they are compressed (else after it is closed).
  if (time_chunks && nc.ok()) time_chunks->attach(nc.file, kRawName);
}

void Product::put_globals(const std::string& hyd, int data_format) {
  const int G = NC_GLOBAL;
  nc.text(G, "Conventions", "CF-1.10, ACDD-1.3");
  nc.text(G, "title", "Drop size distributions of the NIMBOSCAN day " + hyd);
  nc.text(G, "source", "NIMBOSCAN optical precipitation instrument (two line-scan cameras)");
  nc.integer(G, "data_format", data_format);
  nc.text(G, "processing_software", std::string("hydnc ") + nimbo::kVersion);
  nc.text(G, "history", now_iso() + " " + o.command_line);
  nc.text(G, "date_created", now_iso());
  int windows[4] = {o.windows[0], o.windows[1], o.windows[2], o.windows[3]};
  nc(nc.lib.nc_put_att_int(nc.id, G, "camera_windows", NC_INT, 4, windows));
  nc.number(G, "velocity_limit", o.flim);
  const double obl[2] = {o.oliml, o.olimu};
  nc(nc.lib.nc_put_att_double(nc.id, G, "oblateness_limits", NC_DOUBLE, 2, obl));
  std::vector<int> types;
  for (int c = 0; c < dsd::kTypeCodes; ++c)
    if (o.types >> c & 1u) types.push_back(c);
  nc(nc.lib.nc_put_att_int(nc.id, G, "type_codes", NC_INT, types.size(), types.data()));
  if (o.velocity_tolerance) nc.number(G, "velocity_tolerance", *o.velocity_tolerance);
  nc.text(G, "sampling_area_method", o.area_m2 ? "fixed" : "camera_windows");
  if (o.area_m2) nc.number(G, "sampling_area", *o.area_m2);
  nc.text(G, "velocity_method", o.velocity == dsd::VelocityMethod::kLaw ? "law" : "measured");
  nc.integer(G, "interval_seconds", o.interval);
  if (o.station) nc.text(G, "featureType", "timeSeries");
}

void Product::register_direct() {
  if (!time_chunks) return;
  // These go into the file as chunks compressed beside the writing, a
  // block of steps each.
  const auto direct = [&](const char* name, void* block, size_t number_bytes, std::vector<size_t> step_dims) {
    size_t step_bytes = number_bytes;
    for (size_t d : step_dims) step_bytes *= d;
    direct_.push_back(DirectBlock{time_chunks->add_array(name, number_bytes, std::move(step_dims), chunk2),
                                  static_cast<unsigned char*>(block), step_bytes});
  };
  direct("drop_counts", counts.data(), sizeof(int), {nd});
  direct("drop_number_concentration", conc.data(), sizeof(double), {nd});
  direct("drop_average_velocity", vel.data(), sizeof(double), {nd});
  direct("N", n_.data(), sizeof(int), {});
  direct("Nraw", nraw.data(), sizeof(int), {});
  direct("Nremoved", nrem.data(), sizeof(int), {});
  direct("drop_counts_by_type", bytype.data(), sizeof(int), {dsd::kTypeCodes});
  for (int k = 0; k < kNScalars; ++k) direct(kScalars[k].name, scal[k].data(), sizeof(double), {});
}

void Product::redefine(const std::string& hyd, int data_format, const Ids& ids,
                       const std::vector<std::pair<int, size_t>>& caches) {
  id = ids;
  nc(nc.lib.nc_redef(nc.id));
  // The library would put only the attributes whose values changed anew,
  // and those would then come last in the file: every global attribute
  // goes, and all are put again in their order.
  int natts = 0;
  nc(nc.lib.nc_inq_natts(nc.id, &natts));
  for (int k = natts - 1; k >= 0 && nc.ok(); --k) {
    char name[NC_MAX_NAME + 1] = {};
    nc(nc.lib.nc_inq_attname(nc.id, NC_GLOBAL, k, name));
    nc(nc.lib.nc_del_att(nc.id, NC_GLOBAL, name));
  }
  put_globals(hyd, data_format);
  nc(nc.lib.nc_enddef(nc.id));
  nc.set_caches(caches);
  register_direct();
  if (time_chunks && nc.ok()) time_chunks->attach(nc.file, kRawName);
}

void Product::put_raw() {
  const size_t start3[3] = {raw_first, 0, 0}, count3[3] = {raw_steps, nd, dsd::kVelocityBins};
  if (raw_steps) nc(nc.lib.nc_put_vara_int(nc.id, id.raw, start3, count3, raw.data()));
  raw_first += raw_steps;
  raw_steps = 0;
}

void Product::put_block() {
  put_raw();
  const size_t m = block_steps, b0 = block_first;
  if (m == 0) return;
  const size_t s1[1] = {b0}, c1[1] = {m};
  const size_t s2[2] = {b0, 0}, c2[2] = {m, nd}, cb[2] = {m, 2}, ct[2] = {m, dsd::kTypeCodes};
  nc(nc.lib.nc_put_vara_double(nc.id, id.time, s1, c1, time.data()));
  nc(nc.lib.nc_put_vara_double(nc.id, id.bnds, s2, cb, bnds.data()));
  if (time_chunks) {
    for (const DirectBlock& b : direct_) {
      // A last block cut short: the rest of its chunk lies past the end of
      // the time axis and is never read; zeros make it the same each time.
      std::memset(b.block + m * b.step_bytes, 0, (chunk2 - m) * b.step_bytes);
      time_chunks->add_block(b.array, b.block);
    }
  } else {
    nc(nc.lib.nc_put_vara_int(nc.id, id.counts, s2, c2, counts.data()));
    nc(nc.lib.nc_put_vara_double(nc.id, id.conc, s2, c2, conc.data()));
    nc(nc.lib.nc_put_vara_double(nc.id, id.vel, s2, c2, vel.data()));
    nc(nc.lib.nc_put_vara_int(nc.id, id.n, s1, c1, n_.data()));
    nc(nc.lib.nc_put_vara_int(nc.id, id.nraw, s1, c1, nraw.data()));
    nc(nc.lib.nc_put_vara_int(nc.id, id.nrem, s1, c1, nrem.data()));
    nc(nc.lib.nc_put_vara_int(nc.id, id.bytype, s2, ct, bytype.data()));
    for (int k = 0; k < kNScalars; ++k) nc(nc.lib.nc_put_vara_double(nc.id, id.scalar[k], s1, c1, scal[k].data()));
  }
  block_first += m;
  block_steps = 0;
}

void Product::step(int64_t in, const dsd::Interval& iv) {
  if (!nc.ok()) return;
  if (steps == 0) first = in;
  ++steps;
  const size_t j = block_steps;
  const dsd::Parameters p = dsd::compute(iv, static_cast<double>(dt), o.velocity);
  time[j] = static_cast<double>((in + 1) * dt);
  bnds[2 * j] = static_cast<double>(in * dt), bnds[2 * j + 1] = time[j];
  for (size_t i = 0; i < nd; ++i) {
    conc[j * nd + i] = p.concentration[i];
    vel[j * nd + i] = p.average_velocity[i];
    counts[j * nd + i] = iv.counts[i];
  }
  n_[j] = static_cast<int>(iv.n()), nraw[j] = static_cast<int>(iv.nraw), nrem[j] = static_cast<int>(iv.nremoved);
  for (int c = 0; c < dsd::kTypeCodes; ++c) bytype[j * dsd::kTypeCodes + c] = iv.by_type[c];
  for (int k = 0; k < kNScalars; ++k) scal[k][j] = kScalars[k].get(p);
  if (time_chunks) {
    time_chunks->add(&iv.raw[0][0]);
  } else {
    std::copy(&iv.raw[0][0], &iv.raw[0][0] + per_step, raw.begin() + static_cast<std::ptrdiff_t>(raw_steps * per_step));
    if (++raw_steps == chunk3) put_raw();
  }
  ++block_steps;
  if (block_steps == chunk2) put_block();
  if (time_chunks && time_chunks->attached()) time_chunks->write_ready();
}

void Product::finish(const std::string& warnings, const std::vector<Drop>& drops) {
  put_block();
  const int G = NC_GLOBAL;
  nc(nc.lib.nc_redef(nc.id));
  if (steps) {
    nc.text(G, "time_coverage_start", iso_time(first * dt));
    nc.text(G, "time_coverage_end", iso_time((first + static_cast<int64_t>(steps)) * dt));
  }
  nc.text(G, "processing_warnings", warnings);
  nc(nc.lib.nc_enddef(nc.id));
  if (o.drops && !drops.empty()) {
    const size_t nn = drops.size();
    std::vector<double> t(nn);
    std::vector<float> dd(nn), dv(nn), dobl(nn), da(nn);
    std::vector<short> dtype(nn);
    std::vector<unsigned char> drem(nn);
    for (size_t j = 0; j < nn; ++j) {
      const Drop& x = drops[j];
      t[j] = x.time, dd[j] = x.diameter, dv[j] = x.velocity, dobl[j] = x.oblateness, da[j] = x.area_mm2;
      dtype[j] = static_cast<short>(x.type), drem[j] = x.removed;
    }
    nc(nc.lib.nc_put_var_double(nc.id, v_dt, t.data()));
    nc(nc.lib.nc_put_var_float(nc.id, v_dd, dd.data()));
    nc(nc.lib.nc_put_var_float(nc.id, v_dv, dv.data()));
    nc(nc.lib.nc_put_var_float(nc.id, v_dobl, dobl.data()));
    nc(nc.lib.nc_put_var_float(nc.id, v_da, da.data()));
    nc(nc.lib.nc_put_var_short(nc.id, v_dtype, dtype.data()));
    nc(nc.lib.nc_put_var_uchar(nc.id, v_drem, drem.data()));
  }
}


// The steps of the day d and its end, into a defined product.
void fill_steps(Product& product, const NcFile& nc, const DayData& d) {
  const Steps steps = steps_of(d);
  for (size_t j = 0; j < steps.count && nc.ok(); ++j) {
    const int64_t n = steps.first + static_cast<int64_t>(j);
    product.step(n, interval_at(d, n));
  }
  product.finish(d.warnings, d.drops);
}

}  // namespace

std::string iso_time(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

enum class Written { kYes, kFailed, kDropped };

// Gives the shared intervals back on a thread of its own, made when the
// writing begins.  A thread made at the end of the day took milliseconds
// to start at times, while the writing around it took its memory; the
// file was then complete before the pages were gone, and the day waited.
// The thread is joined when the giver ends: after the pages are gone if
// give() was called, at once otherwise.
class PageGiver {
 public:
  explicit PageGiver(SharedIntervals& shared) : shared_(shared) {
    try {
      thread_ = nimbo::thread_without_signals([this] { run(); });
    } catch (const std::system_error&) {
      // Then the pages go when the processes end.
    }
  }
  ~PageGiver() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ending_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  PageGiver(const PageGiver&) = delete;
  PageGiver& operator=(const PageGiver&) = delete;

  void give() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      giving_ = true;
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return giving_ || ending_; });
    if (!giving_) return;
    lk.unlock();
    shared_.give_back_pages();
  }

  SharedIntervals& shared_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool giving_ = false, ending_ = false;  // under mu_
  std::thread thread_;
};

// Has the system begin to write the file's data to the disk, without
// waiting: nearly all of it is in the file once the chunks are, and the
// fsync before the rename then waits for the last writes only (1.7
// instead of 2.7 ms for a day alone).  A hint, nothing more: its failure
// changes nothing.
void start_writeback(const std::string& path) {
#ifdef __linux__
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  close(fd);
#else
  (void)path;
#endif
}

// bytes as the whole of file path (which exists); false with errno.
bool put_bytes(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return false;
  int e = 0;
  for (size_t done = 0; done < bytes.size() && e == 0;) {
    const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w > 0) done += static_cast<size_t>(w);
    else if (w == 0) e = ENOSPC;
    else if (errno != EINTR) e = errno;
  }
  if (close(fd) != 0 && e == 0) e = errno;
  errno = e;
  return e == 0;
}

// The netCDF file at path, written atomically: a temporary file beside it
// that fill writes into, renamed onto path when complete.  fill returns
// false when the file is not to be kept after all (kDropped: nothing is
// left, and no error).  The chunks of time_chunks, when given, go into
// the file before the netCDF library closes it (attached), or else after.
// kFailed with *error.  start_from: the bytes of a closed netCDF file the
// temporary file starts as, opened instead of created (null: created).
Written write_nc_file(const std::string& path, bool replace, const std::function<bool(NcFile&)>& fill,
                      TimeChunks* time_chunks, std::string* error, const std::string* start_from = nullptr) {
  keep_freed_memory();
  std::string why;
  const NetcdfLibrary* lib = netcdf_library(&why);
  if (!lib) {
    *error = "writing " + path + ": " + why;
    return Written::kFailed;
  }
  nimbo::HeldTemporary held;
  if (!make_temporary(path, &held, error)) return Written::kFailed;
  const std::string& tmp = held.path();
  NcFile nc(*lib, path);
  nc.file = tmp;
  bool keep = false, attached = false, chunks_written = true;
  if (start_from && !put_bytes(tmp, *start_from)) {
    *error = "writing " + path + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return Written::kFailed;
  }
  errno = 0;
  if (start_from) nc(nc.lib.nc_open(tmp.c_str(), NC_WRITE, &nc.id));
  else nc(nc.lib.nc_create(tmp.c_str(), NC_CLOBBER | NC_NETCDF4, &nc.id));
  if (nc.ok()) {
    keep = fill(nc);
    // The chunks' hold on the file ends before the netCDF library closes it.
    attached = time_chunks && time_chunks->attached();
    if (attached) chunks_written = time_chunks->detach(&why);
    start_writeback(tmp);
    const int closed = nc.lib.nc_close(nc.id);
    nc(closed);
  }
  if (!nc.ok() || !keep) {
    if (!nc.ok()) *error = nc.error();
    unlink(tmp.c_str());
    return nc.ok() ? Written::kDropped : Written::kFailed;
  }
  // Not attached: the chunks go in now that the file is closed.
  if (time_chunks && !attached) chunks_written = time_chunks->write_into(tmp, kRawName, &why);
  if (!chunks_written) {
    *error = "writing " + path + ": " + why;
    unlink(tmp.c_str());
    return Written::kFailed;
  }
  return commit(tmp, path, replace, error) ? Written::kYes : Written::kFailed;
}

}  // namespace

// The arrays along time compressed beside the writing, or none (the
// plain way, in the library's reference mode).
std::unique_ptr<TimeChunks> time_chunks_for(int deflate_threads) {
  if (nimbo::reference_mode()) return nullptr;
  return std::make_unique<TimeChunks>(deflate_threads);
}

bool write_netcdf(const std::string& path, const std::string& hyd, const DayData& d, const Options& o, bool replace,
                  int deflate_threads, std::string* error) {
  const std::unique_ptr<TimeChunks> time_chunks = time_chunks_for(deflate_threads);
  const auto fill = [&](NcFile& nc) {
    Product product(nc, o, time_chunks.get());
    product.define(hyd, d.data_format, d.drops.size());
    fill_steps(product, nc, d);
    return true;
  };
  return write_nc_file(path, replace, fill, time_chunks.get(), error) == Written::kYes;
}

struct DefinedFile::Impl {
  std::string bytes;  // the file, closed before any step
  Product::Ids ids;
  std::vector<std::pair<int, size_t>> caches;
};

DefinedFile::DefinedFile() = default;
DefinedFile::~DefinedFile() = default;

namespace {

// The file define() makes for the days of o (without --drops), made once
// under a temporary name beside path and read back; false when it could
// not be had (the days are then defined one by one).
bool make_defined_file(const std::string& path, const std::string& hyd, int data_format, const Options& o,
                       DefinedFile::Impl* t) {
  std::string why;
  const NetcdfLibrary* lib = netcdf_library(&why);
  nimbo::HeldTemporary held;
  if (!lib || !make_temporary(path, &held, &why)) return false;
  NcFile nc(*lib, path);
  nc.file = held.path();
  nc(nc.lib.nc_create(nc.file.c_str(), NC_CLOBBER | NC_NETCDF4, &nc.id));
  if (nc.ok()) {
    Product product(nc, o, nullptr);
    product.define(hyd, data_format, 0);
    t->ids = product.ids();
    t->caches = nc.caches;
    nc(nc.lib.nc_close(nc.id));
  }
  int err = 0;
  const bool made = nc.ok() && nimbo::read_whole(nc.file, &t->bytes, &err);
  unlink(nc.file.c_str());
  return made;
}

}  // namespace

bool write_netcdf_ahead(const std::string& path, const std::string& hyd, int data_format, const Options& o,
                        bool replace, const std::function<const DayData*()>& day_read, DefinedFile* defined,
                        std::string* error) {
  if (defined && !defined->impl && !nimbo::reference_mode()) {
    auto t = std::make_unique<DefinedFile::Impl>();
    if (make_defined_file(path, hyd, data_format, o, t.get())) defined->impl = std::move(t);
  }
  const DefinedFile::Impl* t = defined ? defined->impl.get() : nullptr;
  const std::unique_ptr<TimeChunks> time_chunks = time_chunks_for(0);
  bool waited = false;
  const auto fill = [&](NcFile& nc) {
    Product product(nc, o, time_chunks.get());
    if (t) product.redefine(hyd, data_format, t->ids, t->caches);
    else product.define(hyd, data_format, 0);
    waited = true;
    const DayData* d = day_read();
    if (!d) return false;
    fill_steps(product, nc, *d);
    return true;
  };
  const Written w = write_nc_file(path, replace, fill, time_chunks.get(), error, t ? &t->bytes : nullptr);
  // A file that could not be begun: the reading is still waited for.
  if (!waited) day_read();
  return w == Written::kYes;
}

bool write_fed(int fd, const std::string& path, const std::string& hyd, const Options& o, SharedIntervals& shared,
               int deflate_threads, bool* withdrawn, std::string* error) {
  *withdrawn = false;
  FeedMessage m;
  if (!read_exact(fd, &m, sizeof m) || m.kind != FeedMessage::kBegin) {
    *withdrawn = true;
    return false;
  }
  const int data_format = static_cast<int>(m.n);
  DayData view;  // the steps as they came, for the CSV
  const std::unique_ptr<TimeChunks> time_chunks = time_chunks_for(deflate_threads);
  // Without the CSV, the shared memory goes back once the feed has ended.
  std::optional<PageGiver> giver;
  if (!o.csv) giver.emplace(shared);
  // The steps as they come, to the end of the feed; false when the feed
  // was withdrawn or is not one.
  const auto fill = [&](NcFile& nc) {
    Product product(nc, o, time_chunks.get());
    product.define(hyd, data_format, 0);
    bool have = false;
    int64_t next = 0;
    while (nc.ok() && read_exact(fd, &m, sizeof m)) {
      if (m.kind == FeedMessage::kStep) {
        dsd::Interval* iv = shared.at(m.slot);
        if (!iv || (have && m.n < next)) return false;
        for (; have && next < m.n && nc.ok(); ++next) product.step(next, empty_interval());
        product.step(m.n, *iv);
        view.intervals[m.n] = iv;
        next = m.n + 1;
        have = true;
      } else if (m.kind == FeedMessage::kEnd && m.n >= 0) {
        view.warnings.resize(static_cast<size_t>(m.n));
        if (!read_exact(fd, view.warnings.data(), view.warnings.size())) return false;
        // Every step is taken now, and the reading side will not write the
        // day itself: the intervals are needed only for the CSV.  Without
        // it their memory goes back beside the rest of the writing.
        if (giver) giver->give();
        product.finish(view.warnings, {});
        return true;
      } else {
        return false;
      }
    }
    return false;
  };
  switch (write_nc_file(path, o.force, fill, time_chunks.get(), error)) {
    case Written::kYes:
      return csv_if_asked(hyd, view, o, error);
    case Written::kDropped:
      *withdrawn = true;
      return false;
    case Written::kFailed:
      break;
  }
  return false;
}

bool csv_if_asked(const std::string& hyd, const DayData& d, const Options& o, std::string* error) {
  return !o.csv || write_csv(output_path(hyd, o.out_dir, ".csv"), d, o, true, error);
}

bool write_csv(const std::string& path, const DayData& d, const Options& o, bool replace, std::string* error) {
  nimbo::HeldTemporary held;
  if (!make_temporary(path, &held, error)) return false;
  const std::string& tmp = held.path();
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    *error = "writing " + path + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  std::fputs("time [UTC, end of interval],N [1],Nraw [1],Nremoved [1]", f);
  for (const Scalar& s : kScalars) std::fprintf(f, ",%s [%s]", s.name, s.units ? s.units : kN0Comment);
  std::fputc('\n', f);
  const Steps steps = steps_of(d);
  for (size_t j = 0; j < steps.count; ++j) {
    const int64_t in = steps.first + static_cast<int64_t>(j);
    const dsd::Interval& iv = interval_at(d, in);
    const dsd::Parameters p = dsd::compute(iv, o.interval, o.velocity);
    std::fprintf(f, "%s,%lld,%lld,%lld", iso_time((in + 1) * o.interval).c_str(), static_cast<long long>(iv.n()),
                 static_cast<long long>(iv.nraw), static_cast<long long>(iv.nremoved));
    for (const Scalar& s : kScalars) {
      const double v = s.get(p);
      if (std::isnan(v)) std::fputc(',', f);
      else std::fprintf(f, ",%.9g", v);
    }
    std::fputc('\n', f);
  }
  const bool written = !std::ferror(f);
  const int e = errno;
  if (std::fclose(f) != 0 || !written) {
    *error = "writing " + path + ": " + std::strerror(written ? errno : e);
    unlink(tmp.c_str());
    return false;
  }
  return commit(tmp, path, replace, error);
}

}  // namespace hydnc
