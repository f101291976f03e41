// The command line of hydnc and the files it names.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "day_run.h"
#include "hydnc.h"

namespace hydnc {

// The ranges and defaults told here in prose are enforced elsewhere, by parse_command_line and
// take_radar_option, so a change to a check there needs the same change in this text.
const char kUsage[] =
    "usage: hydnc [options] DAY.hyd [DAY.hyd ...]\n"
    "Writes each day as DAY.nc, a CF-netCDF time series of drop size distributions.\n"
    "  -o DIR                 write into DIR instead of beside each day\n"
    "  -j N                   days processed at once (default: the processors)\n"
    "  --force                replace existing outputs (default: keep them)\n"
    "  --interval SECONDS     length of a time step, a divisor of 86400 from 10 up (60)\n"
    "  --windows LO_A,HI_A,LO_B,HI_B   camera windows (default: DROPLIST.SET here,\n"
    "                         else beside the day)\n"
    "  --param FILE           flim, oliml, olimu as OMBRIX reads its param file\n"
    "  --flim V, --oliml O, --olimu O  validity limits (10.0, 0.3, 3.0)\n"
    "  --types LIST           type codes kept, e.g. 1,2 (default: all)\n"
    "  --velocity-tolerance F remove drops with |v - v_law(D)| > F v_law(D)\n"
    "  --area-m2 A            fixed sampling area in m2 (default: the windows' area)\n"
    "  --velocity measured|law  velocity of the concentrations (measured)\n"
    "  --csv                  also DAY.csv with the per-interval values\n"
    "  --drops                also the per-particle variables\n"
    "  --station FILE         station metadata as key = value lines (station_name,\n"
    "                         latitude, longitude, altitude needed; station_id,\n"
    "                         institution, creator_*, publisher_*, project, license,\n"
    "                         summary, comment, ... optional)\n"
    "  --radar BANDS          radar variables at S, C, X, Ku, K, Ka, W or\n"
    "                         frequencies in GHz, e.g. S,C,X or S,35.5\n"
    "  --axis-ratio MODEL     thurai2007 (default), brandes2002, andsager1999,\n"
    "                         beard1987, pruppacher1970, or measured (the day's\n"
    "                         own drops; a scattering computation per day)\n"
    "  --canting-std DEG      standard deviation of the canting angle (7)\n"
    "  --water-temperature C  temperature of the drops (10)\n"
    "  --permittivity MODEL   turner2016 (default) or liebe1991\n"
    "  --kw2 VALUE            fixed |K_w|^2 of the reflectivities (default: from\n"
    "                         the refractive index)\n"
    "  --elevation DEG        radar elevation, 0 to 90 (0)\n"
    "  --scattering-cache DIR where the scattering tables are kept (default\n"
    "                         $XDG_CACHE_HOME/nimbo, else ~/.cache/nimbo)\n"
    "  --help, --version\n"
    "Reads each DAY.hyd with its header file DAY.hd and, unless --windows is\n"
    "given, DROPLIST.SET of the working directory, else the one beside the day;\n"
    "writes DAY.nc (and DAY.csv) under temporary names, renamed when all are\n"
    "whole; a day whose outputs all exist is kept unless --force.\n"
    "Exit status: 0 when every day was written or skipped, 1 when any day\n"
    "failed (each named with its reason), 2 for a usage error.\n";

namespace {

// Takes the whole string or nothing: *out is written only on success, so a caller's initial value
// survives a refusal.
bool parse_double(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so "10x" leaves end on the x and is
  // refused. It also reads "nan" and "inf", which only isfinite turns away.
  if (*end != '\0' || errno != 0 || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// The integer twin of parse_double, base 10 only: "60.0" is refused at the point, and a number too
// large for long by ERANGE.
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
    // Each pass takes the piece from start to the next comma. Empty pieces fail in parse_long, so
    // "1,,2" and "1," are both refused; on a refusal *out still holds the numbers read before the
    // bad one.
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

// A settings file named by an option; false with *error naming it.
bool read_option_file(const std::string& path, std::string* text, std::string* error) {
  std::string why;
  if (nimbo::read_settings_file(path, text, &why)) return true;
  *error = path + ": " + why;
  return false;
}

// The ordinal of a param file's value, as the messages name it.
std::string param_value(int k, const std::string& path) {
  // The ordinal is the value's place in the param file, counted from 1: parse_command_line passes
  // 4, 5 and 6 for flim, oliml and olimu.
  return "value " + std::to_string(k) + " of --param " + escape_name(path);
}

// What identifies an output file: its directory's device and inode and
// its name, or, for a directory that is not there, the path as written
// with its redundant parts removed.
using OutputKey = std::tuple<dev_t, ino_t, std::string>;
OutputKey output_key(const std::string& path) {
  const std::filesystem::path p(path);
  // A bare file name has an empty parent path, which stat would refuse; "." makes it share its key
  // with the same name written as "./name".
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  struct stat sb;
  // stat follows symbolic links, so two spellings of one directory give the same device and inode,
  // and their files compare equal by name alone.
  if (stat(dir.c_str(), &sb) == 0) return {sb.st_dev, sb.st_ino, p.filename().string()};
  return {0, 0, p.lexically_normal().string()};
}

}  // namespace

std::string output_path(const std::string& hyd, const std::string& out_dir, const char* ext) {
  const size_t slash = hyd.rfind('/');
  std::string base = slash == std::string::npos ? hyd : hyd.substr(slash + 1);
  const size_t dot = base.rfind('.');
  // Only the last extension goes, so 2024.05.hyd becomes 2024.05. A dot in first place is kept, or
  // a name such as .hyd would leave an empty base.
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  // A directory taken from the day keeps its slash, which also holds for a day in the root; an
  // empty one means the working directory and must stay empty, since adding a slash would turn it
  // into the root.
  std::string dir = out_dir.empty() ? (slash == std::string::npos ? "" : hyd.substr(0, slash + 1)) : out_dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + base + ext;
}

// Cut from output_path's own result, so that the two cannot disagree. The directory comes with its
// final slash, or empty for the working directory.
std::string output_directory(const std::string& hyd, const std::string& out_dir) {
  const std::string nc = output_path(hyd, out_dir, ".nc");
  const size_t slash = nc.rfind('/');
  return slash == std::string::npos ? "" : nc.substr(0, slash + 1);
}

// Walks argv once from left to right, stopping at the first error, then settles what depends on
// several options together: the limits, the station and clashing outputs. kFailed is for a param
// or station file that cannot be used, kUsage for the command line itself. With a result other
// than kRun, *o may be partly filled and should not be used.
Parsed parse_command_line(int argc, char** argv, Options* o, std::string* error) {
  // The history attribute: the program and its options; each file adds
  // its own day, a batch of thousands of days would otherwise put all
  // their names into every file.
  o->command_line = "hydnc";
  std::string param, station;
  // Limits from the command line wait in these locals until the param file has been read after the
  // loop, so the order of the options does not matter: --flim 5 holds whether it stands before or
  // after a --param whose file says 10.
  bool have_flim = false, have_oliml = false, have_olimu = false;
  float flim = 0, oliml = 0, olimu = 0;
  nimbo::LimitSources sources{"the default", "the default", "the default"};
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Days and options may be mixed. A lone "-" and an empty argument count as days, and after
    // "--" so does everything else, which lets a day's name begin with a dash.
    if (only_files || a.empty() || a[0] != '-' || a == "-") {
      o->days.push_back(a);
      continue;
    }
    if (a == "--") {
      only_files = true;
      continue;
    }
    // Returns at once: arguments after it are not looked at, but an error in one before it has
    // already been reported.
    if (a == "--help" || a == "-h") return Parsed::kHelp;
    if (a == "--version") return Parsed::kVersion;
    if (a == "--csv" || a == "--drops" || a == "--force") {
      (a == "--csv" ? o->csv : a == "--drops" ? o->drops : o->force) = true;
      o->command_line += " " + a;
      continue;
    }
    // From here on every option takes a value, so an unknown option in last place is reported as
    // needing one.
    if (i + 1 >= argc) {
      *error = a + " needs a value";
      return Parsed::kUsage;
    }
    // The next argument is the value even when it begins with a dash, as the negative bounds of
    // --windows can.
    const std::string v = argv[++i];
    double d = 0;
    long n = 0;
    std::vector<long> list;
    bool ok = true;
    if (a == "-o") {
      o->out_dir = v;
      ok = !v.empty();
    } else if (a == "-j") {
      // n stays 0 when parsing fails, and the upper bound makes the cast to int exact.
      ok = parse_long(v, &n) && n >= 1 && n <= 4096;
      o->jobs = static_cast<int>(n);
    } else if (a == "--interval") {
      // The steps must fill a day of 86400 s evenly: 50 passes with 1728 steps, 70 leaves a
      // remainder and is refused. The lower bound is tested before the remainder, so n is never 0
      // as the divisor.
      ok = parse_long(v, &n) && n >= 10 && n <= 86400 && 86400 % n == 0;
      o->interval = static_cast<int>(n);
    } else if (a == "--windows") {
      // The bounds are those of int16_t, so the casts below lose nothing. The order is that of the
      // usage text: LO_A, HI_A, LO_B, HI_B.
      ok = parse_int_list(v, -32768, 32767, &list) && list.size() == 4;
      if (ok) {
        for (int k = 0; k < 4; ++k) o->windows[k] = static_cast<int16_t>(list[k]);
        o->windows_given = true;
        o->windows_source = "--windows";
      }
    } else if (a == "--param") {
      param = v;
    } else if (a == "--flim" || a == "--oliml" || a == "--olimu") {
      ok = parse_double(v, &d);
      // The limits are single-precision numbers: 1e39 is infinite there.
      const float f = static_cast<float>(d);
      const std::string src = a + " " + v;
      if (a == "--flim") flim = f, have_flim = true, sources.flim = src;
      if (a == "--oliml") oliml = f, have_oliml = true, sources.oliml = src;
      if (a == "--olimu") olimu = f, have_olimu = true, sources.olimu = src;
    } else if (a == "--types") {
      ok = parse_int_list(v, 0, dsd::kTypeCodes - 1, &list);
      // One bit for each type code: "1,2" gives 2 | 4 = 6. Starting from 0 makes a repeated
      // --types replace the earlier list instead of adding to it.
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
    } else if (const int taken = take_radar_option(a, v, &o->radar, error); taken != 0) {
      // A negative result comes with *error already set, more exact than the general message
      // below. A result of 0 goes on to the unknown option branch, so this test has to stay the
      // last one before it.
      if (taken < 0) return Parsed::kUsage;
    } else {
      *error = "unknown option " + a;
      return Parsed::kUsage;
    }
    if (!ok) {
      *error = "bad value for " + a + ": " + v;
      return Parsed::kUsage;
    }
    // Reached only by options whose value was accepted; the value is escaped because it can hold
    // any character a file name can.
    o->command_line += " " + a + " " + escape_name(v);
  }
  if (o->days.empty()) {
    *error = "no day given";
    return Parsed::kUsage;
  }
  // The parameter file first; limits given on the command line win.
  if (!param.empty()) {
    std::string text;
    if (!read_option_file(param, &text, error)) return Parsed::kFailed;
    unsigned given = 0;
    parse_param(text, &o->flim, &o->oliml, &o->olimu, &given);
    if (given & 1) sources.flim = param_value(4, param), sources.flim_from_param = true;
    if (given & 2) sources.oliml = param_value(5, param);
    if (given & 4) sources.olimu = param_value(6, param);
  }
  if (have_flim) o->flim = flim, sources.flim_from_param = false;
  if (have_oliml) o->oliml = oliml;
  if (have_olimu) o->olimu = olimu;
  // Settings that would let nothing through are refused before any day
  // is read: their products would be empty and look like days without rain.
  std::string problem = nimbo::limits_problem(o->flim, o->oliml, o->olimu, sources);
  // Only windows from the command line can be checked here; those of a DROPLIST.SET may differ
  // from day to day.
  if (problem.empty() && o->windows_given) problem = windows_problem(o->windows, "--windows");
  if (!problem.empty()) {
    *error = problem;
    return Parsed::kUsage;
  }
  if (!station.empty()) {
    std::string text;
    nimbo::Station s;
    // Parsed into a local first, so o->station is set only from a file that was read and parsed
    // whole.
    if (!read_option_file(station, &text, error) || !parse_station(text, station, &s, error)) return Parsed::kFailed;
    o->station = s;
  }
  // Two days whose files would be the same file: the later would replace
  // the earlier's (or be skipped for it).  Refused before anything is
  // written.
  std::map<OutputKey, size_t> seen;
  for (size_t k = 0; k < o->days.size(); ++k) {
    // Checking the .nc name is enough: output_path gives two days the same name under another
    // extension just when their .nc names agree.
    const std::string nc = output_path(o->days[k], o->out_dir, ".nc");
    // emplace leaves an existing entry alone, so it->second is the earlier day's index. With -o
    // out, a/0105.hyd and b/0105.hyd both give out/0105.nc, and the second is refused.
    const auto [it, fresh] = seen.emplace(output_key(nc), k);
    if (!fresh) {
      *error = o->days[it->second] + " and " + o->days[k] + " would both be written to " + nc;
      return Parsed::kUsage;
    }
  }
  return Parsed::kRun;
}

}  // namespace hydnc
