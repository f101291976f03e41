// TIMECONV: a line count of the day as a clock time.
#include <cmath>

#include "nimbo.h"

namespace nimbo {

namespace {

// The divisors of the four quotients: lines per hour, minute, second and
// millisecond.  The 16-bit programs use the nominal rate's products as
// written out; the 32-bit revision forms them from the data set's rate.
struct Divisors {
  double h, m, s, ms;
};

Divisors divisors(const State& st) {
  if (rules_of(st.rev).nominal_clock)
    return {122727085.71428572, 2045451.4285714286, 34090.857142857145, 34.090857142857146};
  const double f = st.clock_frequ;
  return {f * 3600, f * 60, f, f / 1000};
}

// The first whole line count above lin (a whole number below 2^32) whose
// truncated quotient by d exceeds lin's.  The quotient of a correctly rounded
// division never decreases as lin grows, so every whole count from lin up to
// the one returned has lin's quotient.
double next_step(double lin, double d) {
  const uint32_t q = to_u32(lin / d);
  double L = std::floor((q + 1.0) * d);
  if (!(L > lin)) L = lin + 1;
  while (L - 1 > lin && to_u32((L - 1) / d) > q) L -= 1;
  while (to_u32(L / d) <= q) L += 1;
  return L;
}

}  // namespace

// GetDayTime for a count outside the last second: everything worked out,
// and the second remembered.
TimeDate day_time_worked_out(const State& st, double lin) {
  TimeDate out;
  TimeDate* const t = &out;
  ClockCache& c = st.clock_cache;
  t->year = t->month = t->day = 0;
  const Divisors d = divisors(st);
  t->msec = static_cast<int32_t>(to_u32(lin / d.ms) % 1000);
  const bool whole = lin >= 0 && lin < 4294967296.0 && lin == static_cast<double>(static_cast<uint32_t>(lin));
  // The hour is not reduced modulo 24: a count beyond the day shows as 24+.
  // The 16-bit programs keep it in 16 bits.
  const uint32_t h = to_u32(lin / d.h);
  t->hour = rules_of(st.rev).hour_in_16_bits ? static_cast<int16_t>(h) : static_cast<int32_t>(h);
  t->min = static_cast<int32_t>(to_u32(lin / d.m) % 60);
  t->sec = static_cast<int32_t>(to_u32(lin / d.s) % 60);
  if (!st.reference && whole && d.s > 1 && d.m > d.s && d.h > d.m && std::isfinite(d.h) && lin < 4294967295.0 - d.h) {
    double hi = next_step(lin, d.s);
    double hm = next_step(lin, d.m);
    double hh = next_step(lin, d.h);
    if (hm < hi) hi = hm;
    if (hh < hi) hi = hh;
    c = {lin, hi - 1, st.clock_frequ, d.ms, t->hour, t->min, t->sec};
  } else {
    c.last = -1;
    c.lo = 0;
  }
  return out;
}

}  // namespace nimbo
