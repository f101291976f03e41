// The printout row "%02d\t%02d\t%02d.%03d\t%6.2f\t%6.2f\t%6.2f\t%6.2f\n",
// formatted without printf's per-call parsing: a whole day's rows are
// written by DROPLIST and GRANDO.  std::to_chars with a fixed precision
// gives exactly printf's digits for the same value; the padding is ours.
// Values printf would spell unusually (inf, nan with its sign) and integers
// outside 0..99 go through snprintf so the text stays identical.
#pragma once

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace nimbo {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Appends "%02d" of v at p, returns the new end.
inline char* put_02d(char* p, int v) {
  if (v >= 0 && v < 100) {
    std::memcpy(p, kDigitPairs + 2 * v, 2);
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

// Appends "%6.2f" of a float; writes up to 8 bytes for a 6-character
// field (see below), so the buffer needs two bytes to spare.  A float is M * 2^e with M below 2^24, so
// 100 * f is M * 100 * 2^e exactly, and printf's digits are that number
// rounded to an integer, an exact half going to the even neighbour (the
// default rounding of the conversion).  Floats of 2^31 and more and the
// values put_6_2f hands to snprintf take the general way.
inline char* put_6_2f(char* p, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const bool neg = (bits >> 31) != 0;
  const int be = static_cast<int>((bits >> 23) & 0xFF);
  uint64_t mant = bits & 0x7FFFFF;
  if (be == 0xFF || be >= 127 + 31) return put_6_2f(p, static_cast<double>(f));
  int e;  // f = mant * 2^e
  if (be == 0) {
    e = -149;
  } else {
    mant |= 0x800000;
    e = be - 150;
  }
  uint64_t n = mant * 100;  // below 2^31
  uint64_t q;
  if (e >= 0) {
    q = n << e;  // f below 2^31: q below 2^38
  } else if (e > -63) {
    const int s = -e;
    q = n >> s;
    const uint64_t r = n & ((uint64_t{1} << s) - 1), half = uint64_t{1} << (s - 1);
    if (r > half || (r == half && (q & 1))) ++q;
  } else {
    q = 0;  // n below 2^31 is less than half of 2^63
  }
  // The usual field, at most six characters (up to 999.99, down to
  // -99.99), goes straight into place: blanks first (eight bytes at once;
  // what follows the field overwrites the two behind it), then the digits
  // at their known positions.
  if (q < (neg ? 10000u : 100000u)) {
    std::memcpy(p, "        ", 8);
    const uint32_t ip = static_cast<uint32_t>(q / 100), fr = static_cast<uint32_t>(q % 100);
    std::memcpy(p + 4, kDigitPairs + 2 * fr, 2);
    p[3] = '.';
    int first;  // position of the first digit of the integer part
    if (ip >= 100) {
      p[0] = static_cast<char>('0' + ip / 100);
      std::memcpy(p + 1, kDigitPairs + 2 * (ip % 100), 2);
      first = 0;
    } else if (ip >= 10) {
      std::memcpy(p + 1, kDigitPairs + 2 * ip, 2);
      first = 1;
    } else {
      p[2] = static_cast<char>('0' + ip);
      first = 2;
    }
    if (neg) p[first - 1] = '-';
    return p + 6;
  }
  char tmp[24];
  char* t = tmp + sizeof tmp;
  *--t = static_cast<char>('0' + q % 10);
  *--t = static_cast<char>('0' + q / 10 % 10);
  *--t = '.';
  uint64_t ip = q / 100;
  do {
    *--t = static_cast<char>('0' + ip % 10);
    ip /= 10;
  } while (ip != 0);
  if (neg) *--t = '-';
  const size_t len = static_cast<size_t>(tmp + sizeof tmp - t);
  std::memcpy(p, t, len);
  return p + len;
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

// Rows collected in a block and handed to the file a block at a time, so a
// row costs no call into the stream.  It lives as long as its file: the
// program flushes it where it closes the file, however the run ended, so the
// rows so far reach the file.
class RowWriter {
 public:
  explicit RowWriter(FILE* f) : f_(f) {}
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  // False with *err when the file would not take the block.
  bool put(int hour, int min, int sec, int msec, float diam, float v, float fall, float obl, int* err) {
    if (used_ > sizeof buf_ - kMaxRow && !flush(err)) return false;
    used_ += format_row(buf_ + used_, hour, min, sec, msec, diam, v, fall, obl);
    return true;
  }
  bool flush(int* err) {
    const size_t n = used_;
    used_ = 0;
    if (n > 0 && std::fwrite(buf_, 1, n, f_) != n) {
      *err = errno;
      return false;
    }
    return true;
  }

 private:
  static constexpr size_t kMaxRow = 512;
  FILE* f_;
  size_t used_ = 0;
  char buf_[1 << 16];
};

}  // namespace nimbo
