// The settings files, the validity limits and the text of a product.
#include "settings_files.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "byte_file.h"

namespace nimbo {

namespace {

// Only space, tab, CR and LF are stripped, and a string of nothing else gives "". For " a b\r", a
// is 1 and b is 3, so substr takes 3 characters, "a b".
std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// A value as a message quotes it: long ones cut (a line may be most of a
// settings file, which may be as long as kMostSettingsFileBytes).
std::string quoted(const std::string& v) {
  constexpr size_t kMost = 40;
  if (v.size() <= kMost) return "'" + v + "'";
  // Since v is longer than kMost, v[cut] exists. With a two-byte character at bytes 39 and 40,
  // v[40] is a continuation byte, so cut drops to 39 and the whole character is left out.
  size_t cut = kMost;
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;  // a whole character
  return "'" + v.substr(0, cut) + "...'";
}

// %g keeps six significant digits, so a float 0.1 widened to double still reads "0.1", and the
// bound -180 reads "-180".
std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Copies each character that may stand in XML and writes the others byte by byte as \xHH, so the
// result is valid text whatever bytes come in. U+FFFE, for instance, becomes \xEF\xBF\xBE.
std::string escape(const std::string& s, bool keep_lines) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const uint32_t cp = decode_utf8(s, i, &len);
    // A carriage return counts as a control even with keep_lines, although xml_char lets it pass.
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

}  // namespace

// On false, a nonzero *open_errno means the open failed, and *text is then untouched. Zero means
// that reading failed or the file was too large, and *text holds what was read so far.
bool read_settings_file(const std::string& path, std::string* text, std::string* why, int* open_errno) {
  int err = 0;
  if (open_errno) *open_errno = 0;
  const int fd = open_regular(path.c_str(), &err);
  if (fd < 0) {
    if (open_errno) *open_errno = err;
    *why = error_text(err);
    return false;
  }
  text->clear();
  char buf[16384];
  bool ok = true;
  // One byte beyond the limit tells a file that is too large, whatever
  // its size said when it was opened.
  while (text->size() <= kMostSettingsFileBytes) {
    const ssize_t got = read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any byte came; that is no failure, so it is tried
    // again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *why = std::strerror(errno);
      ok = false;
      break;
    }
    if (got == 0) break;
    text->append(buf, static_cast<size_t>(got));
  }
  // The error message was taken from errno before this call, which may change errno.
  close(fd);
  if (ok && text->size() > kMostSettingsFileBytes) {
    *why = "larger than " + std::to_string(kMostSettingsFileBytes / 1024) + " kB, not a settings file";
    ok = false;
  }
  return ok;
}

// As infinite bounds these let every finite number through the range check; infinities themselves
// are refused before it.
constexpr double kAny = HUGE_VAL;
// Each row sets either the text or the number member, and parse_station tells the two kinds apart
// by whether text is null. A row's index also serves as the key's index in first_line and given,
// so those arrays follow this order.
const StationKey kStationKeys[kStationKeyCount] = {
    {"station_name", &Station::name, nullptr, 0, 0, true},
    {"station_id", &Station::id, nullptr, 0, 0, false},
    {"latitude", nullptr, &Station::latitude, -90, 90, true},
    {"longitude", nullptr, &Station::longitude, -180, 360, true},
    {"altitude", nullptr, &Station::altitude, -kAny, kAny, true},
    {"institution", &Station::institution, nullptr, 0, 0, false},
    {"creator_name", &Station::creator_name, nullptr, 0, 0, false},
    {"creator_email", &Station::creator_email, nullptr, 0, 0, false},
    {"creator_url", &Station::creator_url, nullptr, 0, 0, false},
    {"publisher_name", &Station::publisher_name, nullptr, 0, 0, false},
    {"publisher_email", &Station::publisher_email, nullptr, 0, 0, false},
    {"publisher_url", &Station::publisher_url, nullptr, 0, 0, false},
    {"naming_authority", &Station::naming_authority, nullptr, 0, 0, false},
    {"project", &Station::project, nullptr, 0, 0, false},
    {"license", &Station::license, nullptr, 0, 0, false},
    {"summary", &Station::summary, nullptr, 0, 0, false},
    {"comment", &Station::comment, nullptr, 0, 0, false},
    {"acknowledgement", &Station::acknowledgement, nullptr, 0, 0, false},
    {"instrument_serial", &Station::instrument_serial, nullptr, 0, 0, false},
};

// The match is exact, case included. The result points into kStationKeys, which lets parse_station
// subtract the table's start to get the index.
const StationKey* station_key(const std::string& name) {
  for (const StationKey& k : kStationKeys)
    if (name == k.name) return &k;
  return nullptr;
}

std::string station_key_list() {
  std::string s;
  for (const StationKey& k : kStationKeys) s += std::string(s.empty() ? "" : ", ") + k.name;
  return s;
}

std::string missing_station_keys(const bool given[kStationKeyCount]) {
  std::string missing;
  for (size_t k = 0; k < kStationKeyCount; ++k)
    if (kStationKeys[k].needed && !given[k]) missing += std::string(missing.empty() ? "" : ", ") + kStationKeys[k].name;
  if (missing.empty()) return "";
  return "no " + missing + " (station_name, latitude, longitude and altitude are needed)";
}

// Stops at the first line it refuses. *st is reset at the start and filled as lines are read, so
// after a failure it may hold the keys accepted before the bad line.
bool parse_station(const std::string& text, const std::string& name, Station* st, std::string* error) {
  *st = Station{};
  // Lines are counted from 1, so 0 stands for a key not given yet.
  int first_line[kStationKeyCount] = {};  // the line that gave each key
  size_t pos = 0;
  // A byte-order mark some editors put first is no part of the text.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
  int line = 0;
  // Captures line by reference, so the message names the line being read when it is called.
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
    // Checked before trimming, so the byte number counts from the start of the line as it stands
    // in the file. Comment lines are checked too.
    const size_t bad = first_bad_text_byte(l, &why);
    if (bad != std::string::npos) return refuse(why + " (byte " + std::to_string(bad + 1) + " of the line)");
    l = trim(l);
    // A '#' starts a comment only as the first character after blanks; further on it belongs to
    // the key or the value.
    if (l.empty() || l[0] == '#') continue;
    // The first '=' divides the line, so a value may contain more of them: "comment = a=b" gives
    // the value "a=b".
    const size_t eq = l.find('=');
    if (eq == std::string::npos) return refuse("not a key = value line");
    const std::string key = trim(l.substr(0, eq));
    const std::string value = trim(l.substr(eq + 1));
    if (key.empty()) return refuse("no key before the '='");
    const StationKey* found = station_key(key);
    if (!found) return refuse(quoted(key) + " is not a station key (the keys: " + station_key_list() + ")");
    const StationKey& sk = *found;
    const size_t k = static_cast<size_t>(found - kStationKeys);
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
    // NUL bytes were refused with the bad characters above, so c_str() shows strtod the whole
    // value. For "12 m" stop is left at the space, and the value is refused.
    const double v = std::strtod(value.c_str(), &stop);
    if (*stop != '\0') return refuse(key + ": " + quoted(value) + " is not a number");
    // strtod also accepts "nan" and "inf" and turns 1e999 into infinity. NaN has to be caught
    // here, because both comparisons of the range check are false for it.
    if (!std::isfinite(v)) return refuse(key + ": " + quoted(value) + " is not a finite number");
    if (v < sk.lo || v > sk.hi)
      return refuse(key + ": " + value + " is outside " + number_text(sk.lo) + " to " + number_text(sk.hi));
    st->*sk.number = v;
  }
  bool given[kStationKeyCount];
  for (size_t k = 0; k < kStationKeyCount; ++k) given[k] = first_line[k] != 0;
  const std::string missing = missing_station_keys(given);
  if (!missing.empty()) {
    *error = name + ": " + missing;
    return false;
  }
  return true;
}

// Bits 1, 2 and 4 of *given stand for flim, oliml and olimu. Scanning ends at the first value that
// does not convert, so *given is 0, 1, 3 or 7, and limits without their bit keep what the caller
// put there.
bool parse_param(const std::string& text, float* flim, float* oliml, float* olimu, unsigned* given) {
  *given = 0;
  if (text.empty()) return true;
  // The very reading OMBRIX does, on the file's bytes.
  std::string buf = text;
  FILE* f = fmemopen(buf.data(), buf.size(), "r");
  if (!f) return false;
  // Read only to step over the first three numbers; their values are not used.
  int bum = 0, dano = 56, dano2 = 87;
  const int got = std::fscanf(f, "%i %i %i %f %f %f", &bum, &dano, &dano2, flim, oliml, olimu);
  std::fclose(f);
  if (got >= 4) *given |= 1;
  if (got >= 5) *given |= 2;
  if (got >= 6) *given |= 4;
  return true;
}

// Returns the first problem found, or "" when the limits can be used. Finiteness comes first, so
// the comparisons below never meet a NaN. Equal oliml and olimu are accepted.
std::string limits_problem(float flim, float oliml, float olimu, const LimitSources& src) {
  const auto from = [](const std::string& source) { return source.empty() ? std::string() : " (" + source + ")"; };
  const struct {
    const char* name;
    float v;
    const std::string& source;
  } limits[] = {{"flim", flim, src.flim}, {"oliml", oliml, src.oliml}, {"olimu", olimu, src.olimu}};
  for (const auto& l : limits)
    if (!std::isfinite(l.v)) return std::string(l.name) + " " + number_text(l.v) + from(l.source) + " is not a finite number";
  if (!(flim > 0)) {
    std::string s = "flim " + number_text(flim) + from(src.flim) +
                    " is not above 0: no particle is slow enough to pass the velocity limit";
    // For "56 87 1.0 0.9 1.1" the third %i takes only the 1 of "1.0", and the first %f reads the
    // remaining ".0" as flim 0. The last two still land in oliml and olimu.
    if (src.flim_from_param)
      s += "; a param file of five values (without OMBRIX's first, unused number) puts 0 there";
    return s;
  }
  if (oliml > olimu)
    return "oliml " + number_text(oliml) + from(src.oliml) + " is above olimu " + number_text(olimu) + from(src.olimu) +
           ": no oblateness lies between them";
  return "";
}

// *len is 0 for a malformed sequence. The return value alone cannot tell, since a NUL byte also
// gives 0, but with *len 1.
uint32_t decode_utf8(const std::string& s, size_t i, size_t* len) {
  // Past the end this gives 0, which is no continuation byte, so a character cut off by the end of
  // the string is refused without reading beyond it.
  const auto byte = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned b = byte(i);
  *len = 0;
  if (b < 0x80) {
    *len = 1;
    return b;
  }
  // lo and hi bound the second byte only. The raised lo after 0xE0 and 0xF0 refuses overlong
  // forms, as leaving out the leads 0xC0 and 0xC1 does for two bytes.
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
    // Each continuation byte adds six bits: 0xC3 0xA9 starts with cp 3, and 3 << 6 | 0x29 gives
    // 0xE9.
    cp = cp << 6 | (c & 0x3F);
  }
  *len = n;
  return cp;
}

bool xml_char(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Returns the offset of the first bad byte or character, or npos with *why left alone when all of
// s may stand.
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

// A newline in a name comes out as \x0A, while escape_text keeps it.
std::string escape_name(const std::string& s) { return escape(s, false); }
std::string escape_text(const std::string& s) { return escape(s, true); }

// Trims each line and drops blank ones, with no newline at the end: "a \r\n\n b" becomes "a\nb".
std::string message_lines(const std::string& s) {
  std::string out, line;
  auto flush = [&] {
    const size_t a = line.find_first_not_of(" \t\r");
    if (a != std::string::npos) {
      const size_t b = line.find_last_not_of(" \t\r");
      if (!out.empty()) out += '\n';
      out += line.substr(a, b - a + 1);
    }
    line.clear();
  };
  for (char c : s) {
    if (c == '\n')
      flush();
    else
      line += c;
  }
  // The last line may have no newline after it; if nothing is pending, this adds nothing.
  flush();
  return out;
}

}  // namespace nimbo
