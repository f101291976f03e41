// Axis ticks and label thinning.
#include "axis.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "svg.h"

namespace hydplot {

std::string Ticks::label(size_t i) const {
  if (!names.empty()) return names.at(i);
  return svg::num_at(values.at(i), exponent);
}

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
  if (t.values.empty()) return t;  // no step at all: the caller takes another
  t.lo = t.values.front();
  t.hi = t.values.back();
  return t;
}

}  // namespace

Ticks nice_ticks(double min, double max) {
  if (!std::isfinite(min) || !std::isfinite(max)) min = 0, max = 1;
  if (max < min) std::swap(min, max);
  // Near the largest doubles no round tick lies at or above the data, and
  // no width would be finite: an axis reaches 1e307 at most, and what lies
  // beyond is cut at its end.
  min = std::clamp(min, -1e307, 1e307);
  max = std::clamp(max, -1e307, 1e307);
  // Near the smallest doubles no power of ten is left for a step.
  if (max - min <= std::max(1e-12 * std::max(std::fabs(min), std::fabs(max)), 1e-290)) {
    // A tenth of a value near the smallest doubles is no width at all.
    double pad = std::fabs(min) * 0.1;
    if (!(pad > 1e-290)) pad = 0.5;
    min -= pad;
    max += pad;
  }
  // Start a decade below the range's order of magnitude (too many ticks) and
  // take the first step that gives at most eight.
  int e = static_cast<int>(std::floor(std::log10(max - min))) - 1;
  for (;; ++e) {
    for (int m : {1, 2, 5}) {
      Ticks t = ticks_for(min, max, m, e);
      if (t.values.size() >= 2 && t.values.size() <= 8) return t;
    }
  }
}

namespace {

// "HH:MM" of a whole number of minutes after a midnight, up to 24:00.
std::string hh_mm(int64_t minutes) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
  return buf;
}

// The civil date and time of day of a time within reach of a four-digit
// year.
bool civil(double seconds, std::chrono::year_month_day* ymd, int64_t* second_of_day) {
  if (!std::isfinite(seconds) || std::fabs(seconds) > 2.5e11) return false;
  double day = std::floor(seconds / 86400.0);
  *ymd = std::chrono::year_month_day{std::chrono::sys_days{} + std::chrono::days{static_cast<int>(day)}};
  *second_of_day = static_cast<int64_t>(std::floor(seconds - day * 86400.0));
  if (*second_of_day > 86399) *second_of_day = 86399;
  return static_cast<int>(ymd->year()) >= 0 && static_cast<int>(ymd->year()) <= 9999;
}

}  // namespace

std::string utc_date(double seconds) {
  std::chrono::year_month_day ymd;
  int64_t s;
  if (!civil(seconds, &ymd, &s)) return "?";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string utc_time(double seconds) {
  std::chrono::year_month_day ymd;
  int64_t s;
  if (!civil(seconds, &ymd, &s)) return "?";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%sT%02d:%02d:%02dZ", utc_date(seconds).c_str(), static_cast<int>(s / 3600),
                static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  return buf;
}

Ticks time_ticks(double first_hour, double last_hour, double day0) {
  // In minutes; a time axis never reaches further than a few thousand
  // years, which keeps every count below an int's reach.
  const double reach = 1e9;
  double lo = std::isfinite(first_hour) ? std::clamp(first_hour * 60, 0.0, reach) : 0;
  double hi = std::isfinite(last_hour) ? std::clamp(last_hour * 60, 0.0, reach) : 24 * 60;
  if (hi < lo) std::swap(lo, hi);
  static const double kMinuteSteps[] = {1, 2, 5, 10, 15, 20, 30, 60, 120, 180, 360, 720};
  std::vector<double> steps(std::begin(kMinuteSteps), std::end(kMinuteSteps));
  for (double days = 1; days * 1440 <= 2 * reach; days *= 10)
    for (double m : {1.0, 2.0, 5.0}) steps.push_back(m * days * 1440);
  Ticks t;
  for (double step : steps) {
    double k_lo = std::floor(lo / step + 1e-9), k_hi = std::ceil(hi / step - 1e-9);
    if (k_hi <= k_lo) k_hi = k_lo + 1;
    if (k_hi - k_lo + 1 > 9 && step != steps.back()) continue;
    t.step = step / 60;
    t.mantissa = 1;
    t.exponent = 0;
    bool one_day = k_hi * step <= 1440;
    for (double k = k_lo; k <= k_hi; k += 1) {
      auto minute = static_cast<int64_t>(k * step);
      t.values.push_back(static_cast<double>(minute) / 60);
      if (one_day)
        t.names.push_back(hh_mm(minute));
      else if (minute % 1440 == 0)
        t.names.push_back(utc_date(day0 + static_cast<double>(minute) * 60));
      else
        t.names.push_back(hh_mm(minute % 1440));
    }
    break;
  }
  t.lo = t.values.front();
  t.hi = t.values.back();
  return t;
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
