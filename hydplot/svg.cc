// The SVG writer.
#include "svg.h"

#include <charconv>
#include <cmath>

namespace svg {

std::string num(double v, int decimals) {
  if (!std::isfinite(v)) return "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  // Fixed notation spells out every integer digit, so a huge value such as 1e100 overruns the 64
  // bytes; to_chars reports that as an error and "0" is written.
  if (r.ec != std::errc()) return "0";
  std::string s(buf, r.ptr);
  // A negative value that rounds to zero would print as "-0.00".
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

std::string escape(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': s += "&amp;"; break;
      case '<': s += "&lt;"; break;
      case '>': s += "&gt;"; break;
      case '"': s += "&quot;"; break;
      case '\'': s += "&apos;"; break;
      default:
        // Control characters other than tab and newline are not allowed in
        // XML 1.0 at all; they are dropped.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') break;
        // Bytes from 0x80 up arrive here unchanged, so UTF-8 sequences survive; the unsigned cast
        // above keeps them from comparing as negative.
        s += c;
    }
  }
  return s;
}

// Gives "M1.00 2.50" for ('M', 1, 2.5); the next command's letter ends the number, so no separator
// follows.
Path& Path::command(char c, double x, double y) {
  d_ += c;
  d_ += num(x);
  d_ += ' ';
  d_ += num(y);
  return *this;
}

Path& Path::move(double x, double y) { return command('M', x, y); }

Path& Path::line(double x, double y) { return command('L', x, y); }

// After close() the data is not empty, so a second subpath has to begin with move().
Path& Path::point(double x, double y) { return command(d_.empty() ? 'M' : 'L', x, y); }

Path& Path::close() {
  d_ += 'Z';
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
