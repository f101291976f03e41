// Axis ranges and ticks at round values, the mapping from data to pixels,
// and the thinning of tick labels that would touch.
#pragma once

#include <string>
#include <vector>

namespace hydplot {

// Ticks lo, lo + step, ..., hi with step = mantissa·10^exponent, mantissa 1,
// 2 or 5.  lo is the last multiple of the step at or below the data's
// minimum, hi the first at or above its maximum.
struct Ticks {
  double lo = 0, hi = 1, step = 1;
  int mantissa = 1, exponent = 0;
  std::vector<double> values;
  // Labels of their own (a time axis' HH:MM); empty for numbers.
  std::vector<std::string> names;
  // Digits after the point that show the step exactly.
  int decimals() const { return exponent < 0 ? -exponent : 0; }
  // The tick's name, or its value down to the step's digit.
  std::string label(size_t i) const;
};

// The smallest step that gives at most eight ticks; it always gives at least
// four.  A range without width (max ≤ min) is widened around its value first.
// The range is taken within ±1e307, where every tick is a finite double.
Ticks nice_ticks(double min, double max);

// Ticks for a time axis in hours since `day0` (a midnight, in seconds since
// 1970-01-01 UTC) at whole minutes: steps of 1, 2, 5, 10, 15, 20 or 30
// minutes, 1, 2, 3, 6 or 12 hours, or 1, 2 or 5 times a power of ten of
// days, the smallest that gives at most nine ticks (a whole day: every
// three hours).  Each tick is named HH:MM; an axis that ends at most 24 h
// after day0 ends at "24:00", a longer one names its midnights by their
// date (YYYY-MM-DD).
Ticks time_ticks(double first_hour, double last_hour, double day0);

// The UTC date of a time in seconds since 1970-01-01, as YYYY-MM-DD; and
// the date with the time of day, as YYYY-MM-DDTHH:MM:SSZ (whole seconds).
// A time too far off for a four-digit year gives "?".
std::string utc_date(double seconds);
std::string utc_time(double seconds);

// Ticks for an axis of log10 values: whole decades only (steps of 1, 2, 5,
// 10 ... decades) and at least four ticks, widening the range downwards when
// the data span fewer decades.
Ticks decade_ticks(double log_min, double log_max);

// Linear map from a data range onto a pixel range (p0 at d0, p1 at d1).
struct Scale {
  double d0 = 0, d1 = 1, p0 = 0, p1 = 1;
  double operator()(double d) const { return p0 + (d - d0) * (p1 - p0) / (d1 - d0); }
  double inverse(double p) const { return d0 + (p - p0) * (d1 - d0) / (p1 - p0); }
};

// The width a label of `chars` characters takes at `font_size`: the widest
// digit of the usual sans-serif faces is about 0.64 em.
double label_width(size_t chars, double font_size);

// Which of the labels centred at `centres` (ascending) with extents `sizes`
// to draw: every k-th from the first, with the smallest k for which any two
// drawn neighbours keep a gap of at least the larger of their own extents.
std::vector<bool> thin_labels(const std::vector<double>& centres, const std::vector<double>& sizes);

}  // namespace hydplot
