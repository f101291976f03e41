// A small SVG writer: elements with attributes, text made fit for XML and
// escaped, and numbers in fixed decimals so that the same drawing gives the
// same bytes on every run and every machine (no locale, no shortest-round-
// trip digits).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace svg {

// `v` with exactly `decimals` digits after the point ("-0.00" is written
// "0.00").  From 1e15 on, fixed digits would run to hundreds of characters:
// such a value is written in exponent form with `decimals` digits after
// the mantissa's point ("1.67e+296").  A value that is not finite is
// written "0", which keeps the file well-formed: callers draw only finite
// values.
std::string num(double v, int decimals = 2);

// `v` shown down to the digit of 10^exponent, as an axis label shows a tick
// of a step of that size: fixed decimals for ordinary values, exponent form
// with trailing zeros dropped ("2e+297", "1.5e-12") for values of 1e15 and
// more or steps below 1e-9.
std::string num_at(double v, int exponent);

// Text from outside (a file's attributes, its name) made fit for an XML
// 1.0 page: a byte that does not belong to a valid UTF-8 sequence is
// written as the four characters \xNN (lower-case hex), so that nothing of
// the original is lost; a character XML cannot hold (the C0 controls but
// tab, line feed and carriage return, U+FFFE, U+FFFF, a surrogate half
// written in UTF-8) becomes U+FFFD.
std::string clean(std::string_view bytes);

// clean(text) made safe for element content and for double-quoted
// attributes.
std::string escape(std::string_view text);

using Attr = std::pair<std::string_view, std::string>;
using Attrs = std::initializer_list<Attr>;

// Path data built from pixel coordinates, two decimals each.  A point that
// is not finite is not drawn: it ends the line, and the next point starts a
// new one.  Segments are cut where they leave a square of kReach pixels
// around the page's origin, so that a point far off the page (the formula
// of a line taken to an axis end a crafted file set) never needs more than
// a few digits; what lies inside the square is drawn as it was.
class Path {
 public:
  static constexpr double kReach = 1e5;
  Path& move(double x, double y);
  Path& line(double x, double y);
  // The first point of a curve moves there, every later one draws a line.
  Path& point(double x, double y);
  Path& close();
  bool empty() const { return d_.empty(); }
  const std::string& str() const { return d_; }

 private:
  void command(char c, double x, double y);
  std::string d_;
  double x_ = 0, y_ = 0;  // the last point given
  bool has_point_ = false;
  bool at_point_ = false;  // the data so far end at (x_, y_)
};

// The document: the root element is opened by the constructor and closed by
// finish(); open()/close() nest groups and other containers.
class Writer {
 public:
  Writer(int width, int height);
  void open(std::string_view tag, Attrs attrs = {});
  void close();
  void empty(std::string_view tag, Attrs attrs);
  // An element holding escaped text.
  void text(std::string_view tag, Attrs attrs, std::string_view content);
  // Raw markup for mixed content (e.g. a <tspan> inside a <text>); the
  // caller escapes what it holds.
  void raw(std::string_view markup);
  std::string finish();

 private:
  void start_tag(std::string_view tag, Attrs attrs);
  std::string out_;
  std::string stack_;  // open tags, each followed by '\n'
};

}  // namespace svg
