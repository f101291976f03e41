// The command line of hydnc and the files it names.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hydnc.h"
#include "nimbo.h"

namespace hydnc {


const char kUsage[] =
    "usage: hydnc [options] DAY.hyd [DAY.hyd ...]\n"
    "Writes each day as DAY.nc, a CF-netCDF time series of drop size distributions.\n"
    "  -o DIR                 write into DIR instead of beside each day\n"
    "  -j N                   days processed at once (default: the processors)\n"
    "  --force                replace an existing DAY.nc (default: keep it, skip the day)\n"
    "  --interval SECONDS     length of a time step, a divisor of 86400 from 10 up (60)\n"
    "  --windows LO_A,HI_A,LO_B,HI_B   camera windows (default: DROPLIST.SET here)\n"
    "  --param FILE           flim, oliml, olimu as OMBRIX reads its param file\n"
    "  --flim V, --oliml O, --olimu O  validity limits (10.0, 0.3, 3.0)\n"
    "  --types LIST           type codes kept, e.g. 1,2 (default: all)\n"
    "  --velocity-tolerance F remove drops with |v - v_law(D)| > F v_law(D)\n"
    "  --area-m2 A            fixed sampling area in m2 (default: the windows' area)\n"
    "  --velocity measured|law  velocity of the concentrations (measured)\n"
    "  --csv                  also DAY.csv with the per-interval values\n"
    "  --drops                also the per-particle variables\n"
    "  --station FILE         station metadata (station_name, latitude, longitude,\n"
    "                         altitude as key = value lines)\n"
    "  --help, --version\n"
    "Reads each DAY.hyd with its header file DAY.hd and, unless --windows is\n"
    "given, DROPLIST.SET in the working directory; writes DAY.nc (and DAY.csv)\n"
    "under a temporary name, renamed when whole; an existing DAY.nc is kept\n"
    "unless --force.\n"
    "Exit status: 0 when every day was written or skipped, 1 when any day\n"
    "failed (each named with its reason), 2 for a usage error.\n";

namespace {

bool parse_double(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (*end != '\0' || errno != 0 || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool parse_long(const std::string& s, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || errno != 0) return false;
  *out = v;
  return true;
}

// Comma-separated integers, each within lo..hi.
bool parse_int_list(const std::string& s, long lo, long hi, std::vector<long>* out) {
  out->clear();
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    long v;
    if (!parse_long(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start), &v) ||
        v < lo || v > hi)
      return false;
    out->push_back(v);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// key = value lines; blank lines and lines starting with # are skipped.
bool read_station(const std::string& path, nimbo::Station* st, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  bool name = false, lat = false, lon = false, alt = false;
  char buf[1024];
  int line = 0;
  bool ok = true;
  while (ok && std::fgets(buf, sizeof buf, f)) {
    ++line;
    const std::string l = trim(buf);
    if (l.empty() || l[0] == '#') continue;
    const size_t eq = l.find('=');
    const std::string key = eq == std::string::npos ? l : trim(l.substr(0, eq));
    const std::string value = eq == std::string::npos ? "" : trim(l.substr(eq + 1));
    double v = 0;
    const bool number = parse_double(value, &v);
    if (eq == std::string::npos) {
      ok = false;
    } else if (key == "station_name") {
      st->name = value, name = !value.empty(), ok = name;
    } else if (key == "latitude") {
      st->latitude = v, lat = true, ok = number && v >= -90 && v <= 90;
    } else if (key == "longitude") {
      st->longitude = v, lon = true, ok = number && v >= -180 && v <= 360;
    } else if (key == "altitude") {
      st->altitude = v, alt = true, ok = number;
    } else {
      ok = false;
    }
    if (!ok) *error = path + ":" + std::to_string(line) + ": not a station_name, latitude, longitude or altitude line";
  }
  std::fclose(f);
  if (ok && !(name && lat && lon && alt)) {
    *error = path + ": station_name, latitude, longitude and altitude are all needed";
    ok = false;
  }
  return ok;
}

// OMBRIX's parameter file: "%i %i %i %f %f %f" (bum dano dano2 flim oliml
// olimu); a value the file does not supply keeps its default.
bool read_param(const std::string& path, Options* o, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  int bum = 0, dano = 56, dano2 = 87;
  (void)std::fscanf(f, "%i %i %i %f %f %f", &bum, &dano, &dano2, &o->flim, &o->oliml, &o->olimu);
  std::fclose(f);
  return true;
}

// The camera windows of DROPLIST.SET in the working directory, with the
// reading library's message when they cannot be read.
bool read_settings_windows(Options* o, std::string* error) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* msg = open_memstream(&buf, &len);
  nimbo::State st(nimbo::Revision::k32);
  if (msg) st.out = st.err = msg;
  bool ok = true;
  try {
    nimbo::read_camera_windows(st);
    o->windows[0] = st.use_lo_a, o->windows[1] = st.use_hi_a;
    o->windows[2] = st.use_lo_b, o->windows[3] = st.use_hi_b;
  } catch (const nimbo::Exit&) {
    ok = false;
  }
  if (msg) std::fclose(msg);
  if (!ok) *error = "DROPLIST.SET: " + trim(buf ? std::string(buf, len) : std::string());
  std::free(buf);
  return ok;
}

}  // namespace

Parsed parse_command_line(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 0; i < argc; ++i) {
    if (i) o->command_line += ' ';
    o->command_line += argv[i];
  }
  std::string param, station;
  bool have_flim = false, have_oliml = false, have_olimu = false;
  float flim = 0, oliml = 0, olimu = 0;
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (only_files || a.empty() || a[0] != '-' || a == "-") {
      o->days.push_back(a);
      continue;
    }
    if (a == "--") {
      only_files = true;
      continue;
    }
    if (a == "--help" || a == "-h") return Parsed::kHelp;
    if (a == "--version") return Parsed::kVersion;
    if (a == "--csv") {
      o->csv = true;
      continue;
    }
    if (a == "--drops") {
      o->drops = true;
      continue;
    }
    if (a == "--force") {
      o->force = true;
      continue;
    }
    if (i + 1 >= argc) {
      *error = a + " needs a value";
      return Parsed::kUsage;
    }
    const std::string v = argv[++i];
    double d = 0;
    long n = 0;
    std::vector<long> list;
    bool ok = true;
    if (a == "-o") {
      o->out_dir = v;
      ok = !v.empty();
    } else if (a == "-j") {
      ok = parse_long(v, &n) && n >= 1 && n <= 4096;
      o->jobs = static_cast<int>(n);
    } else if (a == "--interval") {
      ok = parse_long(v, &n) && n >= 10 && n <= 86400 && 86400 % n == 0;
      o->interval = static_cast<int>(n);
    } else if (a == "--windows") {
      ok = parse_int_list(v, -32768, 32767, &list) && list.size() == 4;
      if (ok) {
        for (int k = 0; k < 4; ++k) o->windows[k] = static_cast<int16_t>(list[k]);
        o->windows_given = true;
      }
    } else if (a == "--param") {
      param = v;
    } else if (a == "--flim" || a == "--oliml" || a == "--olimu") {
      ok = parse_double(v, &d);
      const float f = static_cast<float>(d);
      if (a == "--flim") flim = f, have_flim = true;
      if (a == "--oliml") oliml = f, have_oliml = true;
      if (a == "--olimu") olimu = f, have_olimu = true;
    } else if (a == "--types") {
      ok = parse_int_list(v, 0, dsd::kTypeCodes - 1, &list);
      o->types = 0;
      for (long c : list) o->types |= 1u << c;
    } else if (a == "--velocity-tolerance") {
      ok = parse_double(v, &d) && d >= 0;
      o->velocity_tolerance = d;
    } else if (a == "--area-m2") {
      ok = parse_double(v, &d) && d > 0;
      o->area_m2 = d;
    } else if (a == "--velocity") {
      ok = v == "measured" || v == "law";
      o->velocity = v == "law" ? dsd::VelocityMethod::kLaw : dsd::VelocityMethod::kMeasured;
    } else if (a == "--station") {
      station = v;
    } else {
      *error = "unknown option " + a;
      return Parsed::kUsage;
    }
    if (!ok) {
      *error = "bad value for " + a + ": " + v;
      return Parsed::kUsage;
    }
  }
  if (o->days.empty()) {
    *error = "no day given";
    return Parsed::kUsage;
  }
  // The parameter file first; limits given on the command line win.
  if (!param.empty() && !read_param(param, o, error)) return Parsed::kFailed;
  if (have_flim) o->flim = flim;
  if (have_oliml) o->oliml = oliml;
  if (have_olimu) o->olimu = olimu;
  if (!station.empty()) {
    nimbo::Station s;
    if (!read_station(station, &s, error)) return Parsed::kFailed;
    o->station = s;
  }
  if (!o->windows_given && !read_settings_windows(o, error)) return Parsed::kFailed;
  return Parsed::kRun;
}

}  // namespace hydnc
