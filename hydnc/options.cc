// The command line of hydnc and the files it names.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "byte_file.h"
#include "day_run.h"
#include "hydnc.h"

namespace hydnc {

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

// The code point of the UTF-8 sequence at s[i] and its length; length 0
// when the byte there starts no valid sequence (a stray continuation
// byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
uint32_t decode_utf8(const std::string& s, size_t i, size_t* len) {
  const auto byte = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned b = byte(i);
  *len = 0;
  if (b < 0x80) {
    *len = 1;
    return b;
  }
  unsigned n, lo = 0x80, hi = 0xBF;
  uint32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // not beyond U+10FFFF
  } else {
    return 0;
  }
  for (unsigned k = 1; k < n; ++k) {
    const unsigned c = byte(i + k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  *len = n;
  return cp;
}

// The characters XML 1.0 text can hold.
bool xml_char(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

std::string escape(const std::string& s, bool keep_lines) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const uint32_t cp = decode_utf8(s, i, &len);
    const bool control = cp < 0x20 && !(keep_lines && (cp == '\n' || cp == '\t'));
    if (len > 0 && xml_char(cp) && !control) {
      out.append(s, i, len);
      i += len;
      continue;
    }
    // The odd bytes one by one: a stray byte, or every byte of a
    // character that cannot stand.
    for (size_t k = 0; k < (len ? len : 1); ++k) {
      const unsigned char c = static_cast<unsigned char>(s[i + k]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    i += len ? len : 1;
  }
  return out;
}

// A value as a message quotes it: long ones cut (a line may be most of a
// 64 kB file).
std::string quoted(const std::string& v) {
  constexpr size_t kMost = 40;
  if (v.size() <= kMost) return "'" + v + "'";
  size_t cut = kMost;
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;  // a whole character
  return "'" + v.substr(0, cut) + "...'";
}

std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// A small text file named by an option: a regular file only (a FIFO
// would hold the run at its opening, a device such as /dev/zero never
// ends) of at most kMostOptionFileBytes.  False with *error naming it.
bool read_option_file(const std::string& path, std::string* text, std::string* error) {
  int err = 0;
  const int fd = nimbo::open_regular(path.c_str(), &err);
  if (fd < 0) {
    *error = path + ": " + nimbo::error_text(err);
    return false;
  }
  text->clear();
  char buf[16384];
  bool ok = true;
  // One byte beyond the limit tells a file that is too large, whatever
  // its size said when it was opened.
  while (text->size() <= kMostOptionFileBytes) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = path + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (got == 0) break;
    text->append(buf, static_cast<size_t>(got));
  }
  close(fd);
  if (ok && text->size() > kMostOptionFileBytes) {
    *error = path + ": larger than " + std::to_string(kMostOptionFileBytes / 1024) + " kB, not a settings file";
    ok = false;
  }
  return ok;
}

// The station file's keys, in the order the usage names them: a text
// field, or a number with its range.
struct StationKey {
  const char* name;
  std::string nimbo::Station::*text;
  double nimbo::Station::*number;
  double lo, hi;  // a number's range (infinite: any finite number)
  bool needed;
};
constexpr double kAny = HUGE_VAL;
const StationKey kStationKeys[] = {
    {"station_name", &nimbo::Station::name, nullptr, 0, 0, true},
    {"station_id", &nimbo::Station::id, nullptr, 0, 0, false},
    {"latitude", nullptr, &nimbo::Station::latitude, -90, 90, true},
    {"longitude", nullptr, &nimbo::Station::longitude, -180, 360, true},
    {"altitude", nullptr, &nimbo::Station::altitude, -kAny, kAny, true},
    {"institution", &nimbo::Station::institution, nullptr, 0, 0, false},
    {"creator_name", &nimbo::Station::creator_name, nullptr, 0, 0, false},
    {"creator_email", &nimbo::Station::creator_email, nullptr, 0, 0, false},
    {"creator_url", &nimbo::Station::creator_url, nullptr, 0, 0, false},
    {"publisher_name", &nimbo::Station::publisher_name, nullptr, 0, 0, false},
    {"publisher_email", &nimbo::Station::publisher_email, nullptr, 0, 0, false},
    {"publisher_url", &nimbo::Station::publisher_url, nullptr, 0, 0, false},
    {"naming_authority", &nimbo::Station::naming_authority, nullptr, 0, 0, false},
    {"project", &nimbo::Station::project, nullptr, 0, 0, false},
    {"license", &nimbo::Station::license, nullptr, 0, 0, false},
    {"summary", &nimbo::Station::summary, nullptr, 0, 0, false},
    {"comment", &nimbo::Station::comment, nullptr, 0, 0, false},
    {"acknowledgement", &nimbo::Station::acknowledgement, nullptr, 0, 0, false},
    {"instrument_serial", &nimbo::Station::instrument_serial, nullptr, 0, 0, false},
};
constexpr size_t kNStationKeys = sizeof kStationKeys / sizeof kStationKeys[0];

std::string station_key_list() {
  std::string s;
  for (const StationKey& k : kStationKeys) s += std::string(s.empty() ? "" : ", ") + k.name;
  return s;
}

// Where each validity limit came from, for the messages.
struct LimitSources {
  std::string flim = "the default", oliml = "the default", olimu = "the default";
  bool flim_from_param = false;
};

// Why the validity limits let no particle through, or are no numbers;
// empty when they are sound.
std::string limits_problem(float flim, float oliml, float olimu, const LimitSources& src) {
  const struct {
    const char* name;
    float v;
    const std::string& source;
  } limits[] = {{"flim", flim, src.flim}, {"oliml", oliml, src.oliml}, {"olimu", olimu, src.olimu}};
  for (const auto& l : limits)
    if (!std::isfinite(l.v))
      return std::string(l.name) + " " + number_text(l.v) + " (" + l.source + ") is not a finite number";
  if (!(flim > 0)) {
    std::string s = "flim " + number_text(flim) + " (" + src.flim +
                    ") is not above 0: no particle is slow enough to pass the velocity limit";
    if (src.flim_from_param)
      s += "; a param file of five values (without OMBRIX's first, unused number) puts 0 there";
    return s;
  }
  if (oliml > olimu)
    return "oliml " + number_text(oliml) + " (" + src.oliml + ") is above olimu " + number_text(olimu) + " (" +
           src.olimu + "): no oblateness lies between them";
  return "";
}

// The ordinal of a param file's value, as the messages name it.
std::string param_value(int k, const std::string& path) {
  return "value " + std::to_string(k) + " of --param " + escape_name(path);
}

// What identifies an output file: its directory's device and inode and
// its name, or, for a directory that is not there, the path as written
// with its redundant parts removed.
using OutputKey = std::tuple<dev_t, ino_t, std::string>;
OutputKey output_key(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  struct stat sb;
  if (stat(dir.c_str(), &sb) == 0) return {sb.st_dev, sb.st_ino, p.filename().string()};
  return {0, 0, p.lexically_normal().string()};
}

}  // namespace

std::string escape_name(const std::string& s) { return escape(s, false); }
std::string escape_text(const std::string& s) { return escape(s, true); }

size_t first_bad_text_byte(const std::string& s, std::string* why) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const uint32_t cp = decode_utf8(s, i, &len);
    if (len == 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "byte 0x%02X is not UTF-8", static_cast<unsigned char>(s[i]));
      *why = buf;
      return i;
    }
    if (!xml_char(cp)) {
      char buf[80];
      std::snprintf(buf, sizeof buf, "character U+%04X cannot stand in XML text", static_cast<unsigned>(cp));
      *why = buf;
      return i;
    }
    i += len;
  }
  return std::string::npos;
}

std::string output_path(const std::string& hyd, const std::string& out_dir, const char* ext) {
  const size_t slash = hyd.rfind('/');
  std::string base = slash == std::string::npos ? hyd : hyd.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  std::string dir = out_dir.empty() ? (slash == std::string::npos ? "" : hyd.substr(0, slash + 1)) : out_dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + base + ext;
}

std::string output_directory(const std::string& hyd, const std::string& out_dir) {
  const std::string nc = output_path(hyd, out_dir, ".nc");
  const size_t slash = nc.rfind('/');
  return slash == std::string::npos ? "" : nc.substr(0, slash + 1);
}

std::string windows_problem(const int16_t w[4], const std::string& source) {
  for (int cam = 0; cam < 2; ++cam) {
    const int lo = w[2 * cam], hi = w[2 * cam + 1];
    if (lo < hi) continue;
    return std::string("camera window ") + (cam ? "B" : "A") + " of " + source + " selects nothing: its low edge " +
           std::to_string(lo) + " is not below its high edge " + std::to_string(hi);
  }
  return "";
}

bool parse_station(const std::string& text, const std::string& name, nimbo::Station* st, std::string* error) {
  *st = nimbo::Station{};
  int first_line[kNStationKeys] = {};  // the line that gave each key
  size_t pos = 0;
  // A byte-order mark some editors put first is no part of the text.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
  int line = 0;
  auto refuse = [&](const std::string& why) {
    *error = name + ":" + std::to_string(line) + ": " + why;
    return false;
  };
  while (pos < text.size()) {
    ++line;
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(pos, end - pos);
    pos = end + 1;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    std::string why;
    const size_t bad = first_bad_text_byte(l, &why);
    if (bad != std::string::npos) return refuse(why + " (byte " + std::to_string(bad + 1) + " of the line)");
    l = trim(l);
    if (l.empty() || l[0] == '#') continue;
    const size_t eq = l.find('=');
    if (eq == std::string::npos) return refuse("not a key = value line");
    const std::string key = trim(l.substr(0, eq));
    const std::string value = trim(l.substr(eq + 1));
    if (key.empty()) return refuse("no key before the '='");
    size_t k = 0;
    while (k < kNStationKeys && key != kStationKeys[k].name) ++k;
    if (k == kNStationKeys) return refuse(quoted(key) + " is not a station key (the keys: " + station_key_list() + ")");
    const StationKey& sk = kStationKeys[k];
    if (first_line[k])
      return refuse(key + " given again (first on line " + std::to_string(first_line[k]) + ")");
    first_line[k] = line;
    if (sk.text) {
      // An empty text leaves the field out, but for the name, which the
      // product's time series is known by.
      if (value.empty() && sk.needed) return refuse(key + ": empty");
      st->*sk.text = value;
      continue;
    }
    if (value.empty()) return refuse(key + ": no value");
    char* stop = nullptr;
    const double v = std::strtod(value.c_str(), &stop);
    if (*stop != '\0') return refuse(key + ": " + quoted(value) + " is not a number");
    if (!std::isfinite(v)) return refuse(key + ": " + quoted(value) + " is not a finite number");
    if (v < sk.lo || v > sk.hi)
      return refuse(key + ": " + value + " is outside " + number_text(sk.lo) + " to " + number_text(sk.hi));
    st->*sk.number = v;
  }
  std::string missing;
  for (size_t k = 0; k < kNStationKeys; ++k)
    if (kStationKeys[k].needed && !first_line[k]) missing += std::string(missing.empty() ? "" : ", ") + kStationKeys[k].name;
  if (!missing.empty()) {
    *error = name + ": no " + missing + " (station_name, latitude, longitude and altitude are needed)";
    return false;
  }
  return true;
}

void parse_param(const std::string& text, float* flim, float* oliml, float* olimu, unsigned* given) {
  *given = 0;
  if (text.empty()) return;
  // The very reading OMBRIX does, on the file's bytes.
  std::string buf = text;
  FILE* f = fmemopen(buf.data(), buf.size(), "r");
  if (!f) return;
  int bum = 0, dano = 56, dano2 = 87;
  const int got = std::fscanf(f, "%i %i %i %f %f %f", &bum, &dano, &dano2, flim, oliml, olimu);
  std::fclose(f);
  if (got >= 4) *given |= 1;
  if (got >= 5) *given |= 2;
  if (got >= 6) *given |= 4;
}

Parsed parse_command_line(int argc, char** argv, Options* o, std::string* error) {
  // The history attribute: the program and its options; each file adds
  // its own day, a batch of thousands of days would otherwise put all
  // their names into every file.
  o->command_line = "hydnc";
  std::string param, station;
  bool have_flim = false, have_oliml = false, have_olimu = false;
  float flim = 0, oliml = 0, olimu = 0;
  LimitSources sources;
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
    if (a == "--csv" || a == "--drops" || a == "--force") {
      (a == "--csv" ? o->csv : a == "--drops" ? o->drops : o->force) = true;
      o->command_line += " " + a;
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
      if (taken < 0) return Parsed::kUsage;
    } else {
      *error = "unknown option " + a;
      return Parsed::kUsage;
    }
    if (!ok) {
      *error = "bad value for " + a + ": " + v;
      return Parsed::kUsage;
    }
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
  std::string problem = limits_problem(o->flim, o->oliml, o->olimu, sources);
  if (problem.empty() && o->windows_given) problem = windows_problem(o->windows, "--windows");
  if (!problem.empty()) {
    *error = problem;
    return Parsed::kUsage;
  }
  if (!station.empty()) {
    std::string text;
    nimbo::Station s;
    if (!read_option_file(station, &text, error) || !parse_station(text, station, &s, error)) return Parsed::kFailed;
    o->station = s;
  }
  // Two days whose files would be the same file: the later would replace
  // the earlier's (or be skipped for it).  Refused before anything is
  // written.
  std::map<OutputKey, size_t> seen;
  for (size_t k = 0; k < o->days.size(); ++k) {
    const std::string nc = output_path(o->days[k], o->out_dir, ".nc");
    const auto [it, fresh] = seen.emplace(output_key(nc), k);
    if (!fresh) {
      *error = o->days[it->second] + " and " + o->days[k] + " would both be written to " + nc;
      return Parsed::kUsage;
    }
  }
  return Parsed::kRun;
}

}  // namespace hydnc
