// The CSV writer: one header row of "name [units]", then one row per time
// step: the end of the interval and the product's per-interval scalars in
// the product's order.  Fields follow RFC 4180: one that holds a comma, a
// double quote or a line end is quoted, its quotes doubled; rows end with a
// line feed alone, as every CSV reader takes them.  A fill value is an
// empty field.
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "writers.h"

namespace hydnc {

namespace {

void put_field(const std::string& s, std::string* row) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) {
    *row += s;
    return;
  }
  *row += '"';
  for (char c : s) {
    if (c == '"') *row += '"';
    *row += c;
  }
  *row += '"';
}

// The unit a column heading shows: the CF units, else the product's label
// for a quantity without them (N0), else none.
std::string unit_of(const nimbo::Variable& v) {
  if (const nimbo::Attribute* u = v.attribute("units")) return u->text;
  return v.unit_label;
}

}  // namespace

bool write_csv(const nimbo::Product& p, const std::string& path, const std::string& name, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    *error = "writing " + name + ": " + std::strerror(errno);
    return false;
  }
  // The columns: every variable of time alone but time itself.
  std::vector<const nimbo::Variable*> cols;
  for (const nimbo::Variable& v : p.variables)
    if (v.dimensions.size() == 1 && v.dimensions[0] == "time" && v.name != "time") cols.push_back(&v);
  std::string row;
  put_field("time [UTC, end of interval]", &row);
  for (const nimbo::Variable* v : cols) {
    row += ',';
    const std::string unit = unit_of(*v);
    put_field(unit.empty() ? v->name : v->name + " [" + unit + "]", &row);
  }
  row += '\n';
  std::fputs(row.c_str(), f);
  const nimbo::Variable* time = p.variable("time");
  char buf[40];
  for (size_t j = 0; j < p.steps; ++j) {
    row = nimbo::iso_time(static_cast<int64_t>(time->f64[j]));
    for (const nimbo::Variable* v : cols) {
      row += ',';
      switch (v->type) {
        case nimbo::ValueType::kInt:
          row += std::to_string(v->i32[j]);
          break;
        case nimbo::ValueType::kShort:
          row += std::to_string(v->i16[j]);
          break;
        case nimbo::ValueType::kUByte:
          row += std::to_string(v->u8[j]);
          break;
        case nimbo::ValueType::kFloat:
        case nimbo::ValueType::kDouble: {
          // The shortest decimal that reads back as the same number.
          const bool single = v->type == nimbo::ValueType::kFloat;
          const double x = single ? v->f32[j] : v->f64[j];
          if (!std::isnan(x)) {
            const std::to_chars_result r =
                single ? std::to_chars(buf, buf + sizeof buf, v->f32[j]) : std::to_chars(buf, buf + sizeof buf, x);
            row.append(buf, r.ptr);
          }
          break;
        }
        case nimbo::ValueType::kString:
          break;
      }
    }
    row += '\n';
    std::fputs(row.c_str(), f);
  }
  const bool written = !std::ferror(f);
  const int e = errno;
  if (std::fclose(f) != 0 || !written) {
    *error = "writing " + name + ": " + std::strerror(written ? errno : e);
    return false;
  }
  return true;
}

}  // namespace hydnc
