// Axis ticks and label thinning.
#include "axis.h"

#include <algorithm>
#include <cmath>

#include "svg.h"

namespace hydplot {

std::string Ticks::label(size_t i) const { return svg::num(values.at(i), decimals()); }

namespace {

// Ticks for one step; the counts are integers so that the tick values are
// exact multiples of the step however the range's ends were rounded.
Ticks ticks_for(double min, double max, int mantissa, int exponent) {
  Ticks t;
  t.mantissa = mantissa;
  t.exponent = exponent;
  t.step = mantissa * std::pow(10.0, exponent);
  // A tolerance of a millionth of a step keeps a maximum of 14.000000000002
  // (a sum that should be 14) from asking for a tick at 16.
  double k_lo = std::floor(min / t.step + 1e-6);
  double k_hi = std::ceil(max / t.step - 1e-6);
  if (k_hi <= k_lo) k_hi = k_lo + 1;
  t.lo = k_lo * t.step;
  t.hi = k_hi * t.step;
  for (double k = k_lo; k <= k_hi && t.values.size() < 100; k += 1) {
    // Multiplying by the power of ten for negative exponents would leave
    // 0.30000000000000004; dividing by it gives the nearest double to 0.3.
    t.values.push_back(exponent < 0 ? k * mantissa / std::pow(10.0, -exponent) : k * t.step);
  }
  t.lo = t.values.front();
  t.hi = t.values.back();
  return t;
}

}  // namespace

Ticks nice_ticks(double min, double max) {
  if (!std::isfinite(min) || !std::isfinite(max)) min = 0, max = 1;
  if (max < min) std::swap(min, max);
  if (max - min <= 1e-12 * std::max(std::fabs(min), std::fabs(max))) {
    double pad = min == 0 ? 0.5 : std::fabs(min) * 0.1;
    min -= pad;
    max += pad;
  }
  // Start a decade below the range's order of magnitude (too many ticks) and
  // take the first step that gives at most eight.
  int e = static_cast<int>(std::floor(std::log10(max - min))) - 1;
  for (;; ++e) {
    for (int m : {1, 2, 5}) {
      Ticks t = ticks_for(min, max, m, e);
      if (t.values.size() <= 8) return t;
    }
  }
}

Ticks decade_ticks(double log_min, double log_max) {
  if (!std::isfinite(log_min) || !std::isfinite(log_max)) log_min = 0, log_max = 1;
  if (log_max < log_min) std::swap(log_min, log_max);
  log_min = std::floor(log_min + 1e-9);
  log_max = std::ceil(log_max - 1e-9);
  if (log_max - log_min < 3) log_min = log_max - 3;
  Ticks t = nice_ticks(log_min, log_max);
  if (t.step < 1) {
    // Fewer than eight decades: one tick per decade.
    t = ticks_for(log_min, log_max, 1, 0);
  }
  return t;
}

double label_width(size_t chars, double font_size) { return 0.64 * font_size * static_cast<double>(chars); }

std::vector<bool> thin_labels(const std::vector<double>& centres, const std::vector<double>& sizes) {
  size_t n = centres.size();
  std::vector<bool> keep(n, false);
  for (size_t k = 1; k <= std::max<size_t>(n, 1); ++k) {
    bool ok = true;
    for (size_t i = k; i < n && ok; i += k) {
      size_t j = i - k;
      double gap = std::fabs(centres[i] - centres[j]) - (sizes[i] + sizes[j]) / 2;
      ok = gap >= std::max(sizes[i], sizes[j]);
    }
    if (ok) {
      for (size_t i = 0; i < n; i += k) keep[i] = true;
      return keep;
    }
  }
  if (n > 0) keep[0] = true;
  return keep;
}

}  // namespace hydplot
