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
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "records.h"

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

// "000." to "999.": three digits and a point, four bytes per number, for
// the milliseconds (zero-padded) and the integer part of a float column
// (blank-padded), written in one piece.
struct Triples {
  char zero[1000][4];
  char blank[1000][4];
  char zero_tab[1000][4];  // "000\t" to "999\t": the row's milliseconds and the tab behind
  constexpr Triples() : zero{}, blank{}, zero_tab{} {
    for (int v = 0; v < 1000; ++v) {
      const char d[3] = {static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
                         static_cast<char>('0' + v % 10)};
      for (int i = 0; i < 3; ++i) zero[v][i] = d[i];
      zero[v][3] = '.';
      for (int i = 0; i < 3; ++i) zero_tab[v][i] = d[i];
      zero_tab[v][3] = '\t';
      blank[v][0] = v >= 100 ? d[0] : ' ';
      blank[v][1] = v >= 10 ? d[1] : ' ';
      blank[v][2] = d[2];
      blank[v][3] = '.';
    }
  }
};
inline constexpr Triples kTriples{};

// Appends "%03d" of v.
inline char* put_03d(char* p, int v) {
  if (v >= 0 && v < 1000) {
    std::memcpy(p, kTriples.zero[v], 3);
    return p + 3;
  }
  return p + std::snprintf(p, 16, "%03d", v);
}

// Appends the n characters at text, blank-padded on the left to width.
inline char* put_right(char* p, const char* text, int n, int width) {
  if (n < width) {
    std::memset(p, ' ', static_cast<size_t>(width - n));
    p += width - n;
  }
  std::memcpy(p, text, static_cast<size_t>(n));
  return p + n;
}

// Appends printf's "%<width>d" of v.
inline char* put_int(char* p, long v, int width) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  return put_right(p, tmp, static_cast<int>(r.ptr - tmp), width);
}

// Appends printf's "%<width>.<prec>f" of v; p must have room for the whole
// number (a double may need over 300 digits).
inline char* put_fixed(char* p, double v, int width, int prec) {
  if (!std::isfinite(v)) return p + std::snprintf(p, 64, "%*.*f", width, prec, v);
  char tmp[400];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, prec);
  return put_right(p, tmp, static_cast<int>(r.ptr - tmp), width);
}

// a >= 0, below 2^51, rounded to an integer, an exact half to the even
// neighbour: the default rounding of double arithmetic does it when 2^52 is
// added and taken away again.
inline double round_half_even(double a) {
  const double big = 4503599627370496.0;  // 2^52
  return (a + big) - big;
}

// Appends printf's "%<width>.<prec>f" of a float (promoted to double, as
// printf sees it).  For prec up to 6, f * 10^prec is exact in a double and
// printf's digits are that product rounded to an integer, an exact half
// going to the even neighbour -- as put_6_2f below does it; products of
// 2^51 and more, inf and nan take the general way.
inline char* put_fixed(char* p, float f, int width, int prec) {
  static constexpr double kScale[7] = {1, 10, 100, 1000, 1e4, 1e5, 1e6};
  if (prec >= 0 && prec <= 6) {
    const double a = std::fabs(static_cast<double>(f)) * kScale[prec];
    if (a < 2251799813685248.0) {  // 2^51
      const auto q = static_cast<uint64_t>(round_half_even(a));
      const auto scale = static_cast<uint64_t>(kScale[prec]);
      uint64_t fr = q % scale;
      // Sign and up to 16 digits, then the point and up to 6 more.
      char tmp[32];
      char* t = tmp;
      if (std::signbit(f)) *t++ = '-';
      t = std::to_chars(t, tmp + 24, q / scale).ptr;
      if (prec > 0) {
        *t++ = '.';
        for (int i = prec - 1; i >= 0; --i, fr /= 10) t[i] = static_cast<char>('0' + fr % 10);
        t += prec;
      }
      return put_right(p, tmp, static_cast<int>(t - tmp), width);
    }
  }
  return put_fixed(p, static_cast<double>(f), width, prec);
}

// Appends "%6.2f" of v (a float promoted to double, as printf sees it).
inline char* put_6_2f(char* p, double v) { return put_fixed(p, v, 6, 2); }

// "%6.2f" of a float in its usual field, up to 999.99 and down to -99.99,
// in its six bytes at p; false, with nothing written, for any other value.
// A float is M * 2^e with M below 2^24, so 100 * f is exact in a double,
// and printf's digits are that number rounded to an integer, an exact half
// going to the even neighbour (the default rounding of the conversion) --
// which is what adding and taking away 2^52 does in double arithmetic for
// numbers below 2^51.  The integer part with its point comes from the
// table, then the two decimals, the sign before the first digit.
inline bool put_6_2f_usual(char* p, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const bool neg = (bits >> 31) != 0;
  const double a = std::fabs(static_cast<double>(f)) * 100.0;
  if (!(a < (neg ? 9999.5 : 99999.5))) return false;
  const auto q = static_cast<uint32_t>(round_half_even(a));
  const uint32_t ip = q / 100, fr = q % 100;
  std::memcpy(p, kTriples.blank[ip], 4);
  std::memcpy(p + 4, kDigitPairs + 2 * fr, 2);
  if (neg) p[ip < 10 ? 1 : 0] = '-';
  return true;
}

// Appends "%6.2f" of a float: values that do not fit six characters, and
// inf and nan, take the general way.
inline char* put_6_2f(char* p, float f) {
  if (put_6_2f_usual(p, f)) return p + 6;
  return put_6_2f(p, static_cast<double>(f));
}

// The usual row's frame: its separators at their places, 41 bytes (and
// padding to 48, for a store in whole pieces).
inline constexpr char kRowFrame[49] = "00\t00\t00.000\t      \t      \t      \t      \n\0\0\0\0\0\0\0";
static_assert(kRowFrame[40] == '\n');

// The frame at buf, in three 16-byte pieces.
inline void put_frame(char* buf) {
#if defined(__SSE2__)
  for (int i = 0; i < 3; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(buf + 16 * i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRowFrame + 16 * i)));
#else
  std::memcpy(buf, kRowFrame, 48);
#endif
}

// The fields of the four float columns where the caller has them already
// (put_6_2f_usual's six characters, say of a value that recurs); nullptr
// for a column to be formatted here.
struct KnownFields {
  const char* col[4] = {nullptr, nullptr, nullptr, nullptr};
};

// Column k of the usual row at its place: known, or formatted.
inline bool put_column(char* buf, int k, float f, const KnownFields* known) {
  char* p = buf + 13 + 7 * k;
  if (known && known->col[k]) {
    std::memcpy(p, known->col[k], 6);
    return true;
  }
  return put_6_2f_usual(p, f);
}

// One printout row into buf (at least 512 bytes); returns its length.
inline size_t format_row(char* buf, int hour, int min, int sec, int msec, float diam, float v,
                         float fall, float obl, const KnownFields* known = nullptr) {
  // Nearly every row: the clock fields in their digits, every column in its
  // six characters -- everything at a fixed place.
  if (static_cast<unsigned>(hour) < 100 && static_cast<unsigned>(min) < 100 && static_cast<unsigned>(sec) < 100 &&
      static_cast<unsigned>(msec) < 1000) {
    put_frame(buf);
    if (put_column(buf, 0, diam, known) && put_column(buf, 1, v, known) && put_column(buf, 2, fall, known) &&
        put_column(buf, 3, obl, known)) {
      std::memcpy(buf, kDigitPairs + 2 * hour, 2);
      std::memcpy(buf + 3, kDigitPairs + 2 * min, 2);
      std::memcpy(buf + 6, kDigitPairs + 2 * sec, 2);
      std::memcpy(buf + 9, kTriples.zero_tab[msec], 4);
      return 41;
    }
  }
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

// Hands n bytes that end at a row end to the file of the unbuffered stream
// f, each piece in as few system calls as it takes: a process killed
// between two calls leaves the file with whole rows only.  A write that
// fails part-way (a full disk) cuts the file back to the end of the last
// whole row it took, so that it never holds part of a row; false with *err
// then.
inline bool write_rows(FILE* f, const char* p, size_t n, int* err) {
  const int fd = ::fileno(f);
  if (fd < 0) {
    // A stream in memory: no file to write or cut back.
    if (std::fwrite(p, 1, n, f) == n) return true;
    *err = errno;
    return false;
  }
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::write(fd, p + done, n - done);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    *err = r < 0 ? errno : ENOSPC;
    if (done > 0) {
      // The rows taken whole stay: the block's bytes up to its last line
      // end among those written.
      size_t keep = done;
      while (keep > 0 && p[keep - 1] != '\n') --keep;
      const off_t at = ::lseek(fd, 0, SEEK_CUR);
      const off_t cut = static_cast<off_t>(done - keep);
      if (cut > 0 && at >= cut && ::ftruncate(fd, at - cut) != 0) {
        // Not a file that can be cut (a device, say): nothing more to do.
      }
    }
    return false;
  }
  return true;
}

// Rows collected in a block of Block bytes and handed to the file a block at
// a time, so a row costs no call into the stream.  Blocks end at row ends
// and go out through write_rows: the file holds whole rows only, however
// the run ends.  The stream must be unbuffered.  It lives as long as its
// file: the program flushes it where it closes the file, however the run
// ended, so the rows so far reach the file.  The block lies in the writer
// itself.
template <size_t Block>
class RowWriterOf {
 public:
  explicit RowWriterOf(FILE* f) : f_(f) {}
  RowWriterOf(const RowWriterOf&) = delete;
  RowWriterOf& operator=(const RowWriterOf&) = delete;

  // False with *err when the file would not take the block.  known: the
  // columns' fields where the caller has them (format_row).
  bool put(int hour, int min, int sec, int msec, float diam, float v, float fall, float obl, int* err,
           const KnownFields* known = nullptr) {
    if (used_ > Block - kMaxRow && !flush(err)) return false;
    used_ += format_row(buf_ + used_, hour, min, sec, msec, diam, v, fall, obl, known);
    return true;
  }
  bool flush(int* err) {
    const size_t n = used_;
    used_ = 0;
    return n == 0 || write_rows(f_, buf_, n, err);
  }

 private:
  static constexpr size_t kMaxRow = 512;
  static_assert(Block > 2 * kMaxRow);
  FILE* f_;
  size_t used_ = 0;
  char buf_[Block];
};

// GRANDO's few rows.
using RowWriter = RowWriterOf<size_t{1} << 16>;
// DROPLIST's row for nearly every particle, a file as large as the day:
// larger blocks cost the system less per byte.
using BigRowWriter = RowWriterOf<size_t{1} << 20>;

// The end of a run that wrote rows through `rows` (nullptr: none yet) to
// the file f named `name` (nullptr: not opened), however the run ended: the
// rows so far reach the file, and a file or console that could not take
// them is not a success.  write_err: the system error of a write that
// already failed (-1: none).  Returns the run's exit status.
template <typename Writer>
int finish_rows(State& st, Writer* rows, FILE* f, const char* name, int write_err, int status) {
  int e = 0;
  if (rows && !rows->flush(&e) && write_err < 0) write_err = e;
  if (f && !close_output(st, f, name, write_err)) status = 1;
  if (!flush_console(st)) status = 1;
  return status;
}

}  // namespace nimbo
