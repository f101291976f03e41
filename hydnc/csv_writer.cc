// The CSV writer: one row per time step, the end of the interval and the
// product's per-interval scalars in the product's order.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "writers.h"

namespace hydnc {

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
  std::fputs("time [UTC, end of interval]", f);
  for (const nimbo::Variable* v : cols) {
    // A quantity without CF units (N0) says its unit in its comment.
    const nimbo::Attribute* units = v->attribute("units");
    if (!units) units = v->attribute("comment");
    std::fprintf(f, ",%s [%s]", v->name.c_str(), units ? units->text.c_str() : "");
  }
  std::fputc('\n', f);
  const nimbo::Variable* time = p.variable("time");
  for (size_t j = 0; j < p.steps; ++j) {
    std::fputs(nimbo::iso_time(static_cast<int64_t>(time->f64[j])).c_str(), f);
    for (const nimbo::Variable* v : cols) {
      if (v->type == nimbo::ValueType::kInt) {
        std::fprintf(f, ",%lld", static_cast<long long>(v->i32[j]));
      } else {
        const double x = v->f64[j];
        if (std::isnan(x)) std::fputc(',', f);
        else std::fprintf(f, ",%.9g", x);
      }
    }
    std::fputc('\n', f);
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
