// hydplot's checks of what it read from a product, and the page it draws
// from what passes them.  The fuzzer changes the arrays and attributes of
// a valid day after they are read (the netCDF and HDF5 bytes are not
// fuzzed: netCDF-C reads those): a day is built in memory as read_day
// leaves it, the input's edits are applied, and the day goes through
// check_day and, when it passes, draw_page.  The page must be valid UTF-8
// with only XML characters, well-formed, and every number of its geometry
// finite, in SVG's syntax and within reach of the page.
//
// Input:
//   byte 0   intervals, 0 to 47          byte 1   diameter bins, 1 to 50
//   byte 2   velocity bins, 1 to 100     byte 3   interval length and start
//   byte 4   flags: bit 0 a velocity tolerance, bit 1 a station, bit 2
//            every third interval not recorded
//   then     edits to the end: a byte choosing the field, two bytes the
//            index (little-endian, taken modulo the array's length), and
//            the value: a byte below 32 picks one of kSpecial, any other
//            byte is followed by the 8 bytes of a double.  Text fields
//            take a length byte and that many bytes instead.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ncday.h"
#include "page.h"
#include "svg.h"

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  double f64() {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(byte()) << (8 * i);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::string text() {
    size_t len = byte();
    std::string s;
    while (len-- > 0 && n > 0) s += static_cast<char>(byte());
    return s;
  }
};

constexpr double kDay = 1781481600.0;  // 2026-06-15 00:00 UTC
const double kSpecial[32] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             0.5,
                             1e300,
                             -1e300,
                             std::numeric_limits<double>::max(),
                             -std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::min(),
                             1e9,
                             1e9 + 1,
                             1e15,
                             -1e15,
                             hydplot::kEarliestTime,
                             hydplot::kLatestTime,
                             hydplot::kLatestTime + 1,
                             kDay,
                             kDay + 60,
                             kDay + 86400,
                             kDay - 1,
                             9.65,
                             0.2,
                             1e-300,
                             12.3,
                             100,
                             4294967296.0,
                             2.5};

// A day as read_day leaves a valid product: nt intervals of rain from
// 10:00 UTC (or less, for long intervals), N(D) falling over the first
// bins, raw counts near the fall-speed law.
hydplot::Day valid_day(Input& in) {
  hydplot::Day day;
  size_t nt = in.byte() % 48, nd = 1 + in.byte() % 50, nv = 1 + in.byte() % 100;
  uint8_t timing = in.byte(), flags = in.byte();
  static const double kIntervals[8] = {10, 60, 60, 300, 600, 3600, 21600, 86400};
  double dt = kIntervals[timing & 7];
  double t0 = kDay + std::fmod(36000.0 + 3600.0 * (timing >> 3), 86400.0);
  day.file_name = "fuzz.nc";
  day.processing_software = "hydnc 1.1.0";
  day.title = "Drop size distributions of the NIMBOSCAN day fuzz.hyd";
  day.data_format = 2;
  day.coverage_start = "2026-06-15T10:00:00Z";
  if (flags & 1) day.velocity_tolerance = 0.4;
  if (flags & 2) day.station = "Station";
  for (size_t i = 0; i < nd; ++i) {
    day.d_lower.push_back(0.2 * static_cast<double>(i));
    day.d_upper.push_back(0.2 * static_cast<double>(i + 1));
    day.d_center.push_back(0.2 * static_cast<double>(i) + 0.1);
  }
  for (size_t j = 0; j < nv; ++j) {
    day.v_lower.push_back(0.2 * static_cast<double>(j));
    day.v_upper.push_back(0.2 * static_cast<double>(j + 1));
  }
  day.nd.assign(nt * nd, 0.0);
  day.raw_dv.assign(nd * nv, 0.0);
  for (size_t t = 0; t < nt; ++t) {
    bool rec = !((flags & 4) && t % 3 == 2);
    double r = rec ? 0.5 * static_cast<double>(t % 9) : NAN;
    day.t_start.push_back(t0 + dt * static_cast<double>(t));
    day.t_end.push_back(t0 + dt * static_cast<double>(t + 1));
    day.recorded.push_back(rec);
    day.R.push_back(r);
    day.P.push_back(rec ? r * dt / 3600 : NAN);
    day.N.push_back(rec ? static_cast<double>(10 * (t % 9)) : 0);
    bool wet = rec && t % 9 != 0;
    day.Dm.push_back(wet ? 1 + 0.05 * static_cast<double>(t % 9) : NAN);
    day.Nw.push_back(wet ? std::pow(10.0, 3 + 0.1 * static_cast<double>(t % 9)) : NAN);
    for (size_t i = 0; i < nd && i < 20 && wet; ++i) day.nd[t * nd + i] = std::pow(10.0, 4 - 0.2 * static_cast<double>(i));
    for (size_t i = 0; i < nd && wet; ++i) {
      double v = 9.65 - 10.3 * std::exp(-0.6 * day.d_center[i]);
      size_t j = v > 0 ? static_cast<size_t>(v * 5) : 0;
      if (j < nv) day.raw_dv[i * nv + j] += 1;
    }
  }
  return day;
}

void set(std::vector<double>& v, uint16_t at, double x) {
  if (!v.empty()) v[at % v.size()] = x;
}

void apply_edits(hydplot::Day& day, Input& in) {
  while (!in.empty()) {
    uint8_t field = in.byte() % 24;
    uint16_t at = in.u16();
    if (field >= 17) {
      std::string s = in.text();
      switch (field) {
        case 17: day.file_name = s; break;
        case 18: day.title = s; break;
        case 19: day.warnings = s; break;
        case 20: day.station = s; break;
        case 21: day.coverage_start = s; break;
        case 22: day.processing_software = s; break;
        default: {
          // A length that differs from the others': only the checks may
          // see it.
          std::vector<double>* arrays[] = {&day.t_end, &day.R, &day.P, &day.Dm, &day.Nw, &day.N, &day.nd,
                                           &day.raw_dv, &day.d_lower, &day.d_upper, &day.v_upper};
          std::vector<double>& a = *arrays[at % 11];
          if (s.size() % 2 && !a.empty())
            a.pop_back();
          else
            a.push_back(1);
        }
      }
      continue;
    }
    uint8_t kind = in.byte();
    double x = kind < 32 ? kSpecial[kind] : in.f64();
    switch (field) {
      case 0: set(day.t_start, at, x); break;
      case 1: set(day.t_end, at, x); break;
      case 2:
        if (!day.recorded.empty()) day.recorded[at % day.recorded.size()] = static_cast<uint8_t>(kind);
        break;
      case 3: set(day.R, at, x); break;
      case 4: set(day.P, at, x); break;
      case 5: set(day.Dm, at, x); break;
      case 6: set(day.Nw, at, x); break;
      case 7: set(day.N, at, x); break;
      case 8: set(day.nd, at, x); break;
      case 9: set(day.raw_dv, at, x); break;
      case 10: set(day.d_lower, at, x); break;
      case 11: set(day.d_upper, at, x); break;
      case 12: set(day.d_center, at, x); break;
      case 13: set(day.v_lower, at, x); break;
      case 14: set(day.v_upper, at, x); break;
      case 15: day.velocity_tolerance = x; break;
      default: day.data_format = static_cast<int>(kind); break;
    }
  }
}

// Says what is wrong and where, with the element around it (up to 300
// bytes of it), and aborts.
[[noreturn]] void fail(const char* what, const std::string& svg, size_t at) {
  size_t from = svg.rfind('<', at);
  from = from == std::string::npos ? 0 : from;
  std::string element = svg.substr(from, std::min<size_t>(300, svg.find('>', at) - from + 1));
  std::fprintf(stderr, "hydplot page: %s at byte %zu: %s\n", what, at, element.c_str());
  std::abort();
}

bool is_svg_number(const std::string& v) {
  size_t i = 0, n = v.size();
  if (i < n && v[i] == '-') ++i;
  size_t digits = i;
  while (i < n && v[i] >= '0' && v[i] <= '9') ++i;
  if (i == digits) return false;
  if (i < n && v[i] == '.') {
    size_t d = ++i;
    while (i < n && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == d) return false;
  }
  if (i < n && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < n && (v[i] == '+' || v[i] == '-')) ++i;
    size_t d = i;
    while (i < n && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == d) return false;
  }
  return i == n;
}

// The numbers of the page's geometry: within this many pixels of it.
constexpr double kReach = 2e5;

void check_number(const std::string& v, const std::string& svg, size_t at) {
  if (!is_svg_number(v)) fail("a number SVG does not take", svg, at);
  double x = std::strtod(v.c_str(), nullptr);
  if (!std::isfinite(x) || std::fabs(x) > kReach) fail("a number off the page", svg, at);
}

void check_path(const std::string& d, const std::string& svg, size_t at) {
  size_t i = 0;
  while (i < d.size()) {
    char c = d[i];
    if (c == 'M' || c == 'L' || c == 'Z' || c == ' ') {
      ++i;
      continue;
    }
    size_t end = d.find_first_of("MLZ ", i);
    if (end == std::string::npos) end = d.size();
    check_number(d.substr(i, end - i), svg, at);
    i = end;
  }
}

// Text or an attribute's value: every '&' starts a reference XML knows,
// and no '<'.
void check_chars(const std::string& svg, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (svg[i] == '<') fail("a '<' in text", svg, i);
    if (svg[i] != '&') continue;
    size_t semi = svg.find(';', i);
    if (semi == std::string::npos || semi > to) fail("an unended reference", svg, i);
    std::string ref = svg.substr(i + 1, semi - i - 1);
    bool known = ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos" || ref == "#9" ||
                 ref == "#10" || ref == "#13";
    if (!known) fail("an unknown reference", svg, i);
  }
}

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

// The markup hydplot's writer makes: a declaration, then elements with
// double-quoted attributes, nested and closed in order, one root.
void check_page(const std::string& svg) {
  if (svg::clean(svg) != svg) fail("bytes that are not UTF-8 XML characters", svg, 0);
  static const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  if (svg.compare(0, kDecl.size(), kDecl) != 0) fail("no declaration", svg, 0);
  std::vector<std::string> open;
  bool rooted = false;
  size_t i = kDecl.size();
  while (i < svg.size()) {
    size_t lt = svg.find('<', i);
    if (lt == std::string::npos) lt = svg.size();
    if (open.empty() && svg.find_first_not_of('\n', i) < lt) fail("text outside the root", svg, i);
    check_chars(svg, i, lt);
    if (lt == svg.size()) break;
    i = lt + 1;
    bool closing = i < svg.size() && svg[i] == '/';
    if (closing) ++i;
    size_t name_end = i;
    while (name_end < svg.size() && name_char(svg[name_end])) ++name_end;
    if (name_end == i) fail("a tag without a name", svg, lt);
    std::string name = svg.substr(i, name_end - i);
    i = name_end;
    if (closing) {
      if (open.empty() || open.back() != name) fail("a tag closed out of order", svg, lt);
      open.pop_back();
      if (i >= svg.size() || svg[i] != '>') fail("an unended closing tag", svg, lt);
      ++i;
      continue;
    }
    if (open.empty() && rooted) fail("a second root", svg, lt);
    for (;;) {
      if (i >= svg.size()) fail("an unended tag", svg, lt);
      if (svg[i] == '>' || svg.compare(i, 2, "/>") == 0) break;
      if (svg[i] != ' ') fail("an attribute without a space before it", svg, i);
      size_t a = ++i;
      while (i < svg.size() && (name_char(svg[i]) || svg[i] == ':')) ++i;
      std::string attr = svg.substr(a, i - a);
      if (attr.empty() || svg.compare(i, 2, "=\"") != 0) fail("an attribute without a quoted value", svg, a);
      i += 2;
      size_t end = svg.find('"', i);
      if (end == std::string::npos) fail("an unended value", svg, a);
      check_chars(svg, i, end);
      std::string value = svg.substr(i, end - i);
      static const char* const kNumbers[] = {"x", "y", "x1", "y1", "x2", "y2", "width", "height", "cx", "cy", "r"};
      for (const char* k : kNumbers)
        if (attr == k) check_number(value, svg, a);
      if (attr == "d") check_path(value, svg, a);
      i = end + 1;
    }
    rooted = true;
    if (svg[i] == '>') {
      open.push_back(name);
      ++i;
    } else {
      i += 2;
    }
  }
  if (!open.empty() || !rooted) fail("elements left open", svg, svg.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  hydplot::Day day = valid_day(in);
  apply_edits(day, in);
  try {
    hydplot::check_day(day);
  } catch (const hydplot::ReadError&) {
    return 0;
  }
  check_page(hydplot::draw_page(day).svg);
  return 0;
}
