// Small netCDF days in the layouts hydnc writes (names, types and global
// attributes as the two tools agree on), written with netCDF-C, for the
// hydplot tests: a wet day with known values, a dry day, a file that is not
// hydnc's and a corrupt one.  Two layouts: the first to last particle's
// intervals with per-particle variables along `drop` (type_code), and
// the whole day with `recorded`, the bins' bounds, quality_flags,
// sampling_area and per-particle variables along `particle`
// (particle_type).
#pragma once

#include <netcdf.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hydplot_fixture {

constexpr size_t kND = 50, kNV = 100;
// 2026-06-15 00:00 UTC in seconds since 1970-01-01.
constexpr double kDay = 1781481600.0;

struct NcDay {
  double t0 = kDay + 10 * 3600;  // start of the first interval
  int interval = 60;
  size_t nt = 0;
  std::vector<double> R, P, Dm, Nw;
  std::vector<double> N;
  nc_type n_type = NC_INT;  // NC_DOUBLE to hold what no int holds
  std::vector<double> nd;  // [t][d]
  std::vector<int> raw;    // [t][d][v]
  std::vector<double> bnds;  // [t][start, end]; empty: t0 + interval·t
  std::optional<double> velocity_tolerance;
  std::string station;
  std::optional<std::string> software = std::string("hydnc 1.0");
  std::string title = "test day";
  std::string warnings;
  int data_format = 2;
  // The whole-day layout; `recorded` (empty: every interval) is written
  // only there.
  bool whole_day_layout = false;
  std::vector<int> recorded;
  size_t particles = 0;  // per-particle variables of that many particles

  explicit NcDay(size_t n) : nt(n) {
    R.assign(n, 0.0);
    P.assign(n, 0.0);
    Dm.assign(n, NAN);
    Nw.assign(n, NAN);
    N.assign(n, 0.0);
    nd.assign(n * kND, 0.0);
    raw.assign(n * kND * kNV, 0);
  }
  double& nd_at(size_t t, size_t d) { return nd[t * kND + d]; }
  int& raw_at(size_t t, size_t d, size_t v) { return raw[(t * kND + d) * kNV + v]; }
};

inline void ok(int status, const char* what) {
  if (status != NC_NOERR) throw std::runtime_error(std::string(what) + ": " + nc_strerror(status));
}

inline void write(const std::string& path, const NcDay& day) {
  int nc;
  ok(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &nc), "create");
  int d_time, d_nv, d_d, d_v, d_type;
  ok(nc_def_dim(nc, "time", NC_UNLIMITED, &d_time), "dim");
  ok(nc_def_dim(nc, "nv", 2, &d_nv), "dim");
  ok(nc_def_dim(nc, "diameter_bin_center", kND, &d_d), "dim");
  ok(nc_def_dim(nc, "velocity_bin_center", kNV, &d_v), "dim");
  ok(nc_def_dim(nc, "type_code", 32, &d_type), "dim");
  const char* per_particle = day.whole_day_layout ? "particle" : "drop";
  int d_particle = -1;
  if (day.particles > 0) ok(nc_def_dim(nc, per_particle, day.particles, &d_particle), "dim");

  auto text = [&](int var, const char* name, const std::string& value) {
    ok(nc_put_att_text(nc, var, name, value.size(), value.c_str()), name);
  };
  auto def = [&](const char* name, nc_type type, std::vector<int> dims, const char* units) {
    int id;
    ok(nc_def_var(nc, name, type, static_cast<int>(dims.size()), dims.data(), &id), name);
    if (type == NC_DOUBLE && std::string(name).find("bin") == std::string::npos && std::string(name) != "time" &&
        std::string(name) != "time_bnds") {
      double fill = NAN;
      ok(nc_put_att_double(nc, id, "_FillValue", NC_DOUBLE, 1, &fill), "fill");
    }
    text(id, "units", units);
    return id;
  };
  int v_time = def("time", NC_DOUBLE, {d_time}, "seconds since 1970-01-01 00:00:00");
  text(v_time, "calendar", "standard");
  text(v_time, "bounds", "time_bnds");
  int v_bnds = def("time_bnds", NC_DOUBLE, {d_time, d_nv}, "seconds since 1970-01-01 00:00:00");
  int v_dc = def("diameter_bin_center", NC_DOUBLE, {d_d}, "mm");
  int v_dl = def("diameter_bin_lower", NC_DOUBLE, {d_d}, "mm");
  int v_du = def("diameter_bin_upper", NC_DOUBLE, {d_d}, "mm");
  int v_dw = def("diameter_bin_width", NC_DOUBLE, {d_d}, "mm");
  int v_vc = def("velocity_bin_center", NC_DOUBLE, {d_v}, "m s-1");
  int v_vl = def("velocity_bin_lower", NC_DOUBLE, {d_v}, "m s-1");
  int v_vu = def("velocity_bin_upper", NC_DOUBLE, {d_v}, "m s-1");
  int v_vw = def("velocity_bin_width", NC_DOUBLE, {d_v}, "m s-1");
  int v_n = def("N", day.n_type, {d_time}, "1");
  int v_nraw = def("Nraw", NC_INT, {d_time}, "1");
  int v_counts = def("drop_counts", NC_INT, {d_time, d_d}, "1");
  int v_nd = def("drop_number_concentration", NC_DOUBLE, {d_time, d_d}, "m-3 mm-1");
  int v_raw = def("raw_drop_number", NC_INT, {d_time, d_d, d_v}, "1");
  int v_r = def("R", NC_DOUBLE, {d_time}, "mm h-1");
  int v_p = def("P", NC_DOUBLE, {d_time}, "mm");
  int v_dm = def("Dm", NC_DOUBLE, {d_time}, "mm");
  int v_nw = def("Nw", NC_DOUBLE, {d_time}, "m-3 mm-1");
  int v_rec = -1, v_dbounds = -1, v_vbounds = -1, v_quality = -1, v_area = -1, v_ptime = -1, v_ptype = -1;
  if (day.whole_day_layout) {
    ok(nc_def_var(nc, "recorded", NC_BYTE, 1, &d_time, &v_rec), "recorded");
    const signed char flags[2] = {0, 1};
    ok(nc_put_att_schar(nc, v_rec, "flag_values", NC_BYTE, 2, flags), "flags");
    text(v_rec, "flag_meanings", "not_recorded recorded");
    int dd[2] = {d_d, d_nv}, dv[2] = {d_v, d_nv};
    ok(nc_def_var(nc, "diameter_bin_bounds", NC_DOUBLE, 2, dd, &v_dbounds), "bounds");
    ok(nc_def_var(nc, "velocity_bin_bounds", NC_DOUBLE, 2, dv, &v_vbounds), "bounds");
    ok(nc_def_var(nc, "quality_flags", NC_INT, 1, &d_time, &v_quality), "quality");
    v_area = def("sampling_area", NC_DOUBLE, {d_time}, "m2");
  }
  if (day.particles > 0) {
    v_ptime = def(day.whole_day_layout ? "particle_time" : "drop_time", NC_DOUBLE, {d_particle},
                  "seconds since 1970-01-01 00:00:00");
    ok(nc_def_var(nc, day.whole_day_layout ? "particle_type" : "type_code", NC_SHORT, 1, &d_particle, &v_ptype),
       "type");
  }
  int v_station = -1;
  if (!day.station.empty()) {
    ok(nc_def_var(nc, "station_name", NC_STRING, 0, nullptr, &v_station), "station");
    text(v_station, "cf_role", "timeseries_id");
    text(NC_GLOBAL, "featureType", "timeSeries");
  }
  text(NC_GLOBAL, "Conventions", "CF-1.10, ACDD-1.3");
  text(NC_GLOBAL, "title", day.title);
  if (day.software) text(NC_GLOBAL, "processing_software", *day.software);
  ok(nc_put_att_int(nc, NC_GLOBAL, "data_format", NC_INT, 1, &day.data_format), "data_format");
  if (day.velocity_tolerance)
    ok(nc_put_att_double(nc, NC_GLOBAL, "velocity_tolerance", NC_DOUBLE, 1, &*day.velocity_tolerance), "tol");
  text(NC_GLOBAL, "time_coverage_start", "2026-06-15T10:00:00Z");
  text(NC_GLOBAL, "processing_warnings", day.warnings);
  ok(nc_enddef(nc), "enddef");

  std::vector<double> dc(kND), dl(kND), du(kND), dw(kND, 0.2), vc(kNV), vl(kNV), vu(kNV), vw(kNV, 0.2);
  for (size_t i = 0; i < kND; ++i) dl[i] = 0.2 * i, du[i] = 0.2 * (i + 1), dc[i] = 0.2 * i + 0.1;
  for (size_t i = 0; i < kNV; ++i) vl[i] = 0.2 * i, vu[i] = 0.2 * (i + 1), vc[i] = 0.2 * i + 0.1;
  ok(nc_put_var_double(nc, v_dc, dc.data()), "dc");
  ok(nc_put_var_double(nc, v_dl, dl.data()), "dl");
  ok(nc_put_var_double(nc, v_du, du.data()), "du");
  ok(nc_put_var_double(nc, v_dw, dw.data()), "dw");
  ok(nc_put_var_double(nc, v_vc, vc.data()), "vc");
  ok(nc_put_var_double(nc, v_vl, vl.data()), "vl");
  ok(nc_put_var_double(nc, v_vu, vu.data()), "vu");
  ok(nc_put_var_double(nc, v_vw, vw.data()), "vw");
  if (v_dbounds >= 0) {
    std::vector<double> db(2 * kND), vb(2 * kNV);
    for (size_t i = 0; i < kND; ++i) db[2 * i] = dl[i], db[2 * i + 1] = du[i];
    for (size_t i = 0; i < kNV; ++i) vb[2 * i] = vl[i], vb[2 * i + 1] = vu[i];
    ok(nc_put_var_double(nc, v_dbounds, db.data()), "dbounds");
    ok(nc_put_var_double(nc, v_vbounds, vb.data()), "vbounds");
  }
  if (v_ptime >= 0) {
    std::vector<double> pt(day.particles, day.t0 + 1);
    std::vector<short> ty(day.particles, 1);
    ok(nc_put_var_double(nc, v_ptime, pt.data()), "ptime");
    ok(nc_put_var_short(nc, v_ptype, ty.data()), "ptype");
  }
  if (v_station >= 0) {
    const char* s = day.station.c_str();
    ok(nc_put_var_string(nc, v_station, &s), "station");
  }
  if (day.nt > 0) {
    std::vector<double> time(day.nt), bnds(2 * day.nt);
    std::vector<int> counts(day.nt * kND, 0);
    for (size_t t = 0; t < day.nt; ++t) {
      bnds[2 * t] = day.t0 + static_cast<double>(t) * day.interval;
      bnds[2 * t + 1] = time[t] = bnds[2 * t] + day.interval;
    }
    if (!day.bnds.empty()) bnds = day.bnds;
    size_t start[3] = {0, 0, 0}, c1[1] = {day.nt}, c2[2] = {day.nt, 2}, cd[2] = {day.nt, kND},
           c3[3] = {day.nt, kND, kNV};
    ok(nc_put_vara_double(nc, v_time, start, c1, time.data()), "time");
    ok(nc_put_vara_double(nc, v_bnds, start, c2, bnds.data()), "bnds");
    ok(nc_put_vara_double(nc, v_n, start, c1, day.N.data()), "N");
    if (day.n_type == NC_INT) ok(nc_put_vara_double(nc, v_nraw, start, c1, day.N.data()), "Nraw");
    ok(nc_put_vara_int(nc, v_counts, start, cd, counts.data()), "counts");
    ok(nc_put_vara_double(nc, v_nd, start, cd, day.nd.data()), "nd");
    ok(nc_put_vara_int(nc, v_raw, start, c3, day.raw.data()), "raw");
    ok(nc_put_vara_double(nc, v_r, start, c1, day.R.data()), "R");
    ok(nc_put_vara_double(nc, v_p, start, c1, day.P.data()), "P");
    ok(nc_put_vara_double(nc, v_dm, start, c1, day.Dm.data()), "Dm");
    ok(nc_put_vara_double(nc, v_nw, start, c1, day.Nw.data()), "Nw");
    if (v_rec >= 0) {
      std::vector<signed char> rec(day.nt, 1);
      for (size_t t = 0; t < day.recorded.size() && t < day.nt; ++t) rec[t] = static_cast<signed char>(day.recorded[t]);
      std::vector<int> quality(day.nt, 0);
      std::vector<double> area(day.nt, 0.0016);
      ok(nc_put_vara_schar(nc, v_rec, start, c1, rec.data()), "recorded");
      ok(nc_put_vara_int(nc, v_quality, start, c1, quality.data()), "quality");
      ok(nc_put_vara_double(nc, v_area, start, c1, area.data()), "area");
    }
  }
  ok(nc_close(nc), "close");
}

// Ten one-minute intervals from 10:00 UTC with known values:
// - R (mm/h) 0.5 0.8 3.0 12.3 7.0 2.0 0.1 0.0 0.4 6.3, P = R/60, so the
//   day's rain is 32.4/60 = 0.54 mm and its largest rate 12.3 mm/h;
// - N = 100·(t + 1) drops in every interval but the dry eighth (t = 7):
//   5500 − 800 = 4700 drops;
// - in every wet interval N(D) = 10^(4 − b/5) in bins b = 0 … 20 (1e4 down
//   to 1, bin 10 holding 100) and nothing above, so log10 N(D) spans 0 to 4;
// - Dm = 1 + 0.1·t mm and Nw = 10^(4 − 0.2·t);
// - one raw drop per wet interval and bin b = 1 … 20 in the velocity bin
//   holding 9.65 − 10.3·exp(−0.6·D) at the bin centre (or bin 0).
inline NcDay wet_day() {
  NcDay day(10);
  const double r[10] = {0.5, 0.8, 3.0, 12.3, 7.0, 2.0, 0.1, 0.0, 0.4, 6.3};
  for (size_t t = 0; t < 10; ++t) {
    day.R[t] = r[t];
    day.P[t] = r[t] / 60;
    if (t == 7) continue;
    day.N[t] = static_cast<int>(100 * (t + 1));
    day.Dm[t] = 1 + 0.1 * static_cast<double>(t);
    day.Nw[t] = std::pow(10.0, 4 - 0.2 * static_cast<double>(t));
    for (size_t b = 0; b <= 20; ++b) day.nd_at(t, b) = std::pow(10.0, 4 - static_cast<double>(b) / 5);
    for (size_t b = 1; b <= 20; ++b) {
      double d = 0.2 * static_cast<double>(b) + 0.1, v = 9.65 - 10.3 * std::exp(-0.6 * d);
      day.raw_at(t, b, v > 0 ? static_cast<size_t>(v * 5) : 0) += 1;
    }
  }
  return day;
}

// The whole-day layout of a day of minutes from 00:00 UTC: every interval
// not recorded (counts 0, R, P, Dm, Nw fill) but from `from` to `to`
// minutes, where the intervals are recorded without drops (R = P = 0).
inline NcDay whole_day(size_t from, size_t to) {
  NcDay day(1440);
  day.t0 = kDay;
  day.whole_day_layout = true;
  day.recorded.assign(1440, 0);
  for (size_t t = 0; t < 1440; ++t) {
    bool rec = t >= from && t < to;
    day.recorded[t] = rec;
    day.R[t] = day.P[t] = rec ? 0.0 : NAN;
  }
  return day;
}

// Three intervals without a single drop.
inline NcDay dry_day() { return NcDay(3); }

}  // namespace hydplot_fixture
