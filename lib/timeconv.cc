// TIMECONV: a line count of the day as a clock time.
#include "nimbo.h"

namespace nimbo {

void GetDayTime(const State& st, double lin, TimeDate* t) {
  t->year = t->month = t->day = 0;
  if (st.rev == Revision::k16) {
    // The 16-bit programs divide by the products of the nominal line rate,
    // written out, and keep the hour in 16 bits.
    t->hour = static_cast<int16_t>(to_u32(lin / 122727085.71428572));
    t->min = static_cast<int32_t>(to_u32(lin / 2045451.4285714286) % 60);
    t->sec = static_cast<int32_t>(to_u32(lin / 34090.857142857145) % 60);
    t->msec = static_cast<int32_t>(to_u32(lin / 34.090857142857146) % 1000);
    return;
  }
  const double f = st.clock_frequ;
  // The hour is not reduced modulo 24: a count beyond the day shows as 24+.
  t->hour = static_cast<int32_t>(to_u32(lin / (f * 3600)));
  t->min = static_cast<int32_t>(to_u32(lin / (f * 60)) % 60);
  t->sec = static_cast<int32_t>(to_u32(lin / f) % 60);
  t->msec = static_cast<int32_t>(to_u32(lin / (f / 1000)) % 1000);
}

}  // namespace nimbo
