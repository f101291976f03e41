// The printout row "%02d\t%02d\t%02d.%03d\t%6.2f\t%6.2f\t%6.2f\t%6.2f\n",
// formatted without printf's per-call parsing: a whole day's rows are
// written by DROPLIST and GRANDO.  std::to_chars with a fixed precision
// gives exactly printf's digits for the same value; the padding is ours.
// Values printf would spell unusually (inf, nan with its sign) and integers
// outside 0..99 go through snprintf so the text stays identical.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace nimbo {

// Appends "%02d" of v at p, returns the new end.
inline char* put_02d(char* p, int v) {
  if (v >= 0 && v < 100) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
  }
  return p + std::snprintf(p, 16, "%02d", v);
}

// Appends "%03d" of v.
inline char* put_03d(char* p, int v) {
  if (v >= 0 && v < 1000) {
    p[0] = static_cast<char>('0' + v / 100);
    p[1] = static_cast<char>('0' + v / 10 % 10);
    p[2] = static_cast<char>('0' + v % 10);
    return p + 3;
  }
  return p + std::snprintf(p, 16, "%03d", v);
}

// Appends "%6.2f" of v (a float promoted to double, as printf sees it).
inline char* put_6_2f(char* p, double v) {
  if (!std::isfinite(v)) return p + std::snprintf(p, 32, "%6.2f", v);
  char tmp[400];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, 2);
  size_t n = static_cast<size_t>(r.ptr - tmp);
  if (n < 6) {
    std::memset(p, ' ', 6 - n);
    p += 6 - n;
  }
  std::memcpy(p, tmp, n);
  return p + n;
}

// One printout row into buf (at least 512 bytes); returns its length.
inline size_t format_row(char* buf, int hour, int min, int sec, int msec, float diam, float v,
                         float fall, float obl) {
  char* p = buf;
  p = put_02d(p, hour);
  *p++ = '\t';
  p = put_02d(p, min);
  *p++ = '\t';
  p = put_02d(p, sec);
  *p++ = '.';
  p = put_03d(p, msec);
  *p++ = '\t';
  p = put_6_2f(p, diam);
  *p++ = '\t';
  p = put_6_2f(p, v);
  *p++ = '\t';
  p = put_6_2f(p, fall);
  *p++ = '\t';
  p = put_6_2f(p, obl);
  *p++ = '\n';
  return static_cast<size_t>(p - buf);
}

}  // namespace nimbo
