// The SVG writer.
#include "svg.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace svg {

namespace {

// Values from here on are written in exponent form.
constexpr double kFixedLimit = 1e15;

// "-0.00" and "-0e+00" are zero.
void drop_negative_zero(std::string& s) {
  if (s[0] != '-') return;
  size_t end = s.find_first_of("eE");
  if (s.find_first_not_of("-0.", 0) >= (end == std::string::npos ? s.size() : end)) s.erase(0, 1);
}

std::string scientific(double v, int digits) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, std::clamp(digits, 0, 17));
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

}  // namespace

std::string num(double v, int decimals) {
  if (!std::isfinite(v)) return "0";
  decimals = std::clamp(decimals, 0, 30);
  std::string s;
  if (std::fabs(v) < kFixedLimit) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) return "0";
    s.assign(buf, r.ptr);
  } else {
    s = scientific(v, decimals);
  }
  drop_negative_zero(s);
  return s;
}

std::string num_at(double v, int exponent) {
  if (!std::isfinite(v)) return "0";
  if (std::fabs(v) < kFixedLimit && exponent >= -9) return num(v, exponent < 0 ? -exponent : 0);
  if (v == 0) return "0";
  int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(v))));
  std::string s = scientific(v, magnitude - exponent);
  size_t e = s.find('e');
  if (e != std::string::npos && s.find('.') < e) {
    size_t last = s.find_last_not_of('0', e - 1);
    if (s[last] == '.') --last;
    s.erase(last + 1, e - last - 1);
  }
  drop_negative_zero(s);
  return s;
}

std::string clean(std::string_view in) {
  static const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size());
  auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < in.size() && byte(i) >= lo && byte(i) <= hi;
  };
  for (size_t i = 0; i < in.size();) {
    unsigned b = byte(i);
    size_t len = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      len = 1, cp = b;
    } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      len = 2, cp = (b & 0x1Fu) << 6 | (byte(i + 1) & 0x3Fu);
    } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1, b == 0xE0 ? 0xA0 : 0x80) && cont(i + 2)) {
      // ED A0..BF are the surrogate halves: well-formed bytes of a code
      // point that XML cannot hold, replaced below.
      len = 3, cp = (b & 0x0Fu) << 12 | (byte(i + 1) & 0x3Fu) << 6 | (byte(i + 2) & 0x3Fu);
    } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) &&
               cont(i + 2) && cont(i + 3)) {
      len = 4, cp = 0;  // U+10000 to U+10FFFF: all allowed
    }
    if (len == 0) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      ++i;
      continue;
    }
    bool allowed = len == 4 || (cp >= 0x20 && !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF) ||
                   cp == '\t' || cp == '\n' || cp == '\r';
    if (allowed)
      out.append(in.substr(i, len));
    else
      out += kReplacement;
    i += len;
  }
  return out;
}

std::string escape(std::string_view text) {
  std::string clean_text = clean(text);
  std::string s;
  s.reserve(clean_text.size());
  for (char c : clean_text) {
    switch (c) {
      case '&': s += "&amp;"; break;
      case '<': s += "&lt;"; break;
      case '>': s += "&gt;"; break;
      case '"': s += "&quot;"; break;
      case '\'': s += "&apos;"; break;
      // A parser turns a carriage return into a line feed, and in an
      // attribute every line break and tab into a space: as references
      // they stay what they were.
      case '\r': s += "&#13;"; break;
      case '\n': s += "&#10;"; break;
      case '\t': s += "&#9;"; break;
      default: s += c;
    }
  }
  return s;
}

void Path::command(char c, double x, double y) {
  // The cut points lie on the square's edges but for rounding.
  d_ += c;
  d_ += num(std::clamp(x, -kReach, kReach));
  d_ += ' ';
  d_ += num(std::clamp(y, -kReach, kReach));
}

Path& Path::move(double x, double y) {
  has_point_ = std::isfinite(x) && std::isfinite(y);
  at_point_ = false;
  x_ = x, y_ = y;
  return *this;
}

Path& Path::line(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) {
    has_point_ = at_point_ = false;
    return *this;
  }
  if (!has_point_) return move(x, y);
  // The part of the segment inside the square (Liang-Barsky), in halves of
  // the coordinates so that no difference overflows.  Where the segment is
  // cut, the edge's own coordinate is exact and the other one is taken from
  // the nearer end, so that an end far off costs no digits of the point.
  const double hx0 = x_ / 2, hy0 = y_ / 2, hdx = x / 2 - hx0, hdy = y / 2 - hy0;
  const double h = kReach / 2;
  double t0 = 0, t1 = 1;
  int edge0 = -1, edge1 = -1;  // 0, 1: x = -kReach, kReach; 2, 3: y = -kReach, kReach
  auto edge = [&](int which, double p, double q) {  // inside where p·t ≤ q
    if (p == 0) return q >= 0;
    double t = q / p;
    if (p < 0) {
      if (t > t1) return false;
      if (t > t0) t0 = t, edge0 = which;
    } else {
      if (t < t0) return false;
      if (t < t1) t1 = t, edge1 = which;
    }
    return true;
  };
  // Both ends beyond one edge: nothing to draw, whatever the rounding of
  // the cut would say when an end lies many orders of magnitude out.
  bool beyond = (x_ > kReach && x > kReach) || (x_ < -kReach && x < -kReach) || (y_ > kReach && y > kReach) ||
                (y_ < -kReach && y < -kReach);
  bool visible = !beyond && edge(0, -hdx, hx0 + h) && edge(1, hdx, h - hx0) && edge(2, -hdy, hy0 + h) &&
                 edge(3, hdy, h - hy0);
  auto at = [&](double t, int which, double* px, double* py) {
    auto lerp = [&](double a, double b, double half_d) {
      double v = t < 0.5 ? a + 2 * t * half_d : b - 2 * (1 - t) * half_d;
      return std::clamp(v, -kReach, kReach);
    };
    *px = which == 0 ? -kReach : which == 1 ? kReach : lerp(x_, x, hdx);
    *py = which == 2 ? -kReach : which == 3 ? kReach : lerp(y_, y, hdy);
  };
  if (visible) {
    double px, py;
    if (!at_point_ || edge0 >= 0) {
      if (edge0 >= 0)
        at(t0, edge0, &px, &py);
      else
        px = x_, py = y_;
      command('M', px, py);
    }
    if (edge1 >= 0) {
      at(t1, edge1, &px, &py);
      command('L', px, py);
    } else {
      command('L', x, y);
    }
    at_point_ = edge1 < 0;
  } else {
    at_point_ = false;
  }
  x_ = x, y_ = y;
  return *this;
}

Path& Path::point(double x, double y) { return has_point_ ? line(x, y) : move(x, y); }

Path& Path::close() {
  if (!d_.empty()) d_ += 'Z';
  at_point_ = false;
  return *this;
}

Writer::Writer(int width, int height) {
  out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  std::string w = std::to_string(width), h = std::to_string(height);
  open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
               {"width", w},
               {"height", h},
               {"viewBox", "0 0 " + w + " " + h}});
}

// Leaves the tag without its closing bracket, which each caller adds in its own form. Only
// attribute values are escaped; tag and attribute names go out as given.
void Writer::start_tag(std::string_view tag, Attrs attrs) {
  out_ += '<';
  out_ += tag;
  for (const auto& [name, value] : attrs) {
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    out_ += escape(value);
    out_ += '"';
  }
}

void Writer::open(std::string_view tag, Attrs attrs) {
  start_tag(tag, attrs);
  out_ += ">\n";
  stack_ += tag;
  stack_ += '\n';
}

void Writer::close() {
  if (stack_.empty()) return;
  size_t end = stack_.size() - 1;
  // With "svg\ng\n", end is 5 and the search from 4 finds the newline at 3, so begin is 4, "g" is
  // closed and "svg\n" remains.
  size_t begin = stack_.rfind('\n', end - 1);
  begin = begin == std::string::npos ? 0 : begin + 1;
  out_ += "</";
  out_.append(stack_, begin, end - begin);
  out_ += ">\n";
  stack_.resize(begin);
}

void Writer::empty(std::string_view tag, Attrs attrs) {
  start_tag(tag, attrs);
  out_ += "/>\n";
}

void Writer::text(std::string_view tag, Attrs attrs, std::string_view content) {
  start_tag(tag, attrs);
  // No newline here, unlike open(): it would become part of the text.
  out_ += '>';
  out_ += escape(content);
  out_ += "</";
  out_ += tag;
  out_ += ">\n";
}

// Bypasses stack_, so elements opened in the markup must also be closed in raw markup.
void Writer::raw(std::string_view markup) { out_ += markup; }

std::string Writer::finish() {
  while (!stack_.empty()) close();
  // Moves the document out, so the writer is spent afterwards.
  return std::move(out_);
}

}  // namespace svg
