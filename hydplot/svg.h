// A small SVG writer: elements with attributes, text escaped for XML, and
// numbers in fixed decimals so that the same drawing gives the same bytes on
// every run and every machine (no locale, no shortest-round-trip digits).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace svg {

// `v` with exactly `decimals` digits after the point ("-0.00" is written
// "0.00"; a value that is not finite is written "0", which keeps the file
// well-formed: callers draw only finite values).
std::string num(double v, int decimals = 2);

// Text made safe for element content and for double-quoted attributes.
std::string escape(std::string_view text);

using Attr = std::pair<std::string_view, std::string>;
using Attrs = std::initializer_list<Attr>;

// Path data built from pixel coordinates, two decimals each.
class Path {
 public:
  Path& move(double x, double y);
  Path& line(double x, double y);
  // The first point of a curve moves there, every later one draws a line.
  Path& point(double x, double y);
  Path& close();
  bool empty() const { return d_.empty(); }
  const std::string& str() const { return d_; }

 private:
  Path& command(char c, double x, double y);
  std::string d_;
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
