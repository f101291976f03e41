// The byte layouts of a NIMBOSCAN measuring day, in one place.
//
// A day is two binary files written by the instrument's acquisition
// software: the particle file (*.hyd) and the header file (*.hd).  Every
// integer and float in both is little-endian; a float is IEEE single (4
// bytes), a double IEEE double (8 bytes).  Offsets are bytes from the start
// of a record.  The readers (gethyd.cc, decomp.cc, timlist.cc, the
// converters in convert.h, the read-ahead's record-start finder) and the
// synthetic-day writer (tools/synthday.cc) all take their offsets and
// lengths from here; tests/format_test.cc keeps records written out byte by
// byte, so that a wrong number here cannot pass on both sides.
//
// DATA FORMATS
//
// Four layouts, told apart by the header file (timlist.cc): the last main
// header in it decides.  A header time before 1996-01-01 means format 1
// whatever the record's length; otherwise the length decides.
//
//   format   main header   pixel header   readers
//     1        64 bytes      24 bytes     32-bit revision
//     2        64 bytes      26 bytes     32-bit revision, and the only
//                                         layout of the 16-bit revision
//     3        72 bytes      26 bytes     32-bit revision
//     4        74 bytes      30 bytes     32-bit revision
//
// THE PARTICLE FILE: A RECORD STREAM
//
// Records back to back, no file header, no padding.  Every record begins
// with two 16-bit words:
//
//   offset 0  leading word (signed)
//   offset 2  len_prev: bits 0-10 the length in bytes of the record before
//             it in the file (0 for the first); the readers walk backwards
//             by it.  In a particle record bits 11-15 carry the type code.
//
//   leading word        record
//   -64, -72 or -74     main header of that length (only the length of the
//                       day's format is a main header there)
//   -24                 quarter-hour marker, 24 bytes
//   any other negative  a record of -(leading word) bytes of unknown kind
//   0 .. 32767          particle record
//
// The leading word of a particle record, read unsigned:
//
//   bits 0-10    total length of the record in bytes, pixel header included
//                (at most 2047)
//   bits 11-14   bit width of every packed pixel value (0 to 15)
//   bit  15      always 0
//
// Going backwards, the record before the one at p starts at p - (len_prev
// mod 2048): the low 11 bits for a particle record, the signed remainder
// for a record with a negative leading word.
//
// MAIN HEADER, 64 BYTES (formats 1 and 2)
//
//    0  i16     indic        -64
//    2  i16     len_prev
//    4  char14  pix_name     name text, never interpreted
//   18  i32     main_time    seconds since 1970-01-01 00:00 UTC
//   22  f64     line_frequ   scan lines per second
//   30  f32     DELTA_H      spacing of the two light planes
//   34  i16     gate1        lowest usable pixel column
//   36  i16     gate2        highest usable pixel column
//   38  f32     XSCALE0_1    calibration, carried only
//   42  f32     XSCALE0_2
//   46  f32     L0_1
//   50  f32     L0_2
//   54  i16     oeu_nr       optical unit, selects format 1's volume correction
//   56  i16     format       carried only
//   58  i16     dat_gen
//   60  i16     dat_rev
//   62  i16     frt
//
// MAIN HEADER, 72 BYTES (format 3): the 64-byte header with DELTA_H given at
// three corners of the measuring field (30 f32 at columns A 0 / B 0, 34 at
// A 511 / B 0, 38 at A 511 / B 511); gate1 at 42 and everything behind it 8
// bytes further on than in the 64-byte header.
//
// MAIN HEADER, 74 BYTES (format 4): the 72-byte header with
//   42  i16     half_width   half the pixel columns of a scan line
// inserted between DELTA_H and gate1 (gate1 at 44 ... frt at 72).  It is the
// in-memory main_head byte for byte; the shorter headers are converted into
// it (convert.h) with half_width 256 and, from a 64-byte header, its one
// DELTA_H in all three places.
//
// QUARTER MARKER, 24 BYTES (leading word -24): indic, len_prev, timeinfo
// (4, i32), lastsync (8, i32), four spare i16 (12..19), checksum (20, u32).
// The readers step over it; none of its fields is interpreted.
//
// PIXEL HEADER, 24 BYTES (format 1)
//
//    0  i16     len          leading word (above)
//    2  u16     len_prev     bits 0-10 length before, bits 11-13 type code
//    4  u32     tim          line count of the day (scan lines since midnight)
//    8  u16     eq_diam      not used by the format-1 reader
//   10  i16     up_lins      camera A's scan lines MINUS 1
//   12  i8      lo_up_lins   camera B's lines minus camera A's
//   13  -       unused
//   14  i16     diff_lins    offset in half lines between the two sightings
//   16  i16     min_up       first pixel column in camera A
//   18  i16     min_lo       first pixel column in camera B
//   20  u16     x_scale_up   pixel width of camera A, 1/1000 mm
//   22  u16     x_scale_lo   pixel width of camera B, 1/1000 mm
//
// PIXEL HEADER, 26 BYTES (formats 2 and 3, and the 16-bit revision)
//
//    0  i16     len          leading word
//    2  u16     len_prev     bits 0-10 length before, bits 11-15 type code
//    4  u32     tim          line count of the day
//    8  u16     eq_diam      equivalent diameter, 1/100 mm
//   10  i16     up_lins      camera A's scan lines
//   12  i16     lo_up_lins   camera B's lines minus camera A's
//   14  i16     diff_lins
//   16  i16     min_up
//   18  i16     min_lo
//   20  u16     y_scal       line height, 1/10000 mm
//   22  u16     x_scale_up   pixel widths, 1/10000 mm
//   24  u16     x_scale_lo
//
// PIXEL HEADER, 30 BYTES (format 4): the 26-byte header with tim a double
// (4, f64, may carry a fraction); every field behind it lies 4 bytes further
// on (eq_diam at 12 ... x_scale_lo at 28).
//
// PACKED PIXEL DATA: behind the pixel header, (bits 0-10 of the leading
// word) - (pixel header length) bytes of little-endian 16-bit words.  They
// hold 2 * (lines_a + lines_b) values of the width the leading word gives,
// packed from the least significant bit of the first word upward, a value
// straddling two words where it does not fit.  Four blocks, each value a
// column offset from min_up (camera A) or min_lo (camera B):
//   lines_a first columns of A, lines_a last columns of A,
//   lines_b first columns of B, lines_b last columns of B.
// Data shorter than the values need are read as if zero bytes followed.
//
// THE HEADER FILE
//
//      0  4 bytes          not read
//      4  1441 x i32       minute index: the particle-file position of the
//                          minutes 1 to 1441 of the day; negative: no data
//   5768  i16              length word (oldlen), not interpreted
//   5770  to the end       main headers, whole records with their leading
//                          words, one after another
#pragma once

#include <cstdint>

namespace nimbo {

// ---- The record stream -------------------------------------------------------

constexpr int kLeadOffset = 0;     // leading word
constexpr int kLeadSize = 2;
constexpr int kLenPrevOffset = 2;  // len_prev
constexpr int kLenPrevSize = 2;
constexpr int kRecordStart = 4;    // the two words every record begins with

constexpr int kLengthMask = 0x7FF;  // bits 0-10: a particle record's / the previous record's length
constexpr int kMaxRecordLen = kLengthMask;
constexpr int kLenPrevModulus = 2048;  // a negative record's len_prev, taken modulo this
constexpr int kWidthShift = 11;        // bits 11-14 of a particle's leading word
constexpr int kWidthMask = 0xF;
constexpr int kTypeShift = 11;         // bits 11-15 (11-13 in format 1) of len_prev
constexpr int kTypeMask1 = 0x7;        // format 1
constexpr int kTypeMask = 0x1F;        // formats 2 to 4 and the 16-bit revision

// A particle record's length and value width, from its leading word.
constexpr int record_length(int16_t lead) { return lead & kLengthMask; }
constexpr int value_width(int16_t lead) { return (lead >> kWidthShift) & kWidthMask; }
// The previous record's length, from a particle record's len_prev.
constexpr int prev_length(uint16_t len_prev) { return len_prev & kLengthMask; }
// The record chain's link: whether the record of leading word lead and
// second word len_prev names the length of the record before it,
// prev_len.  A particle record names it in the low 11 bits, any other
// record as the signed remainder of len_prev / 2048 (as the readers' walk
// back takes it).
constexpr bool links_back(int64_t prev_len, int16_t lead, uint16_t len_prev) {
  const int want = static_cast<int>(prev_len & kLengthMask);
  if (lead >= 0) return (len_prev & kLengthMask) == want;
  return static_cast<int16_t>(len_prev) % kLenPrevModulus == want;
}

// The chain checked record by record as a reading steps over it: each
// record, from its place and two words, against the one before it (the
// first links to nothing).
class ChainCheck {
 public:
  // False when the record at pos does not link back to the record before.
  constexpr bool next(int64_t pos, int16_t lead, uint16_t len_prev) {
    const bool ok = prev_ < 0 || links_back(pos - prev_, lead, len_prev);
    prev_ = pos;
    return ok;
  }

 private:
  int64_t prev_ = -1;  // where the record before starts (-1: none yet)
};

// ---- Main headers ------------------------------------------------------------

struct Main64 {
  static constexpr int kSize = 64;
  static constexpr int kIndic = 0, kLenPrev = 2, kPixName = 4, kPixNameLen = 14, kMainTime = 18,
                       kLineFrequ = 22, kDeltaH = 30, kDeltaHCount = 1, kGate1 = 34, kGate2 = 36,
                       kXscale0_1 = 38, kXscale0_2 = 42, kL0_1 = 46, kL0_2 = 50, kOeuNr = 54, kFormat = 56,
                       kDatGen = 58, kDatRev = 60, kFrt = 62;
};

struct Main72 {
  static constexpr int kSize = 72;
  static constexpr int kIndic = 0, kLenPrev = 2, kPixName = 4, kPixNameLen = 14, kMainTime = 18,
                       kLineFrequ = 22, kDeltaH = 30, kDeltaHCount = 3, kGate1 = 42, kGate2 = 44,
                       kXscale0_1 = 46, kXscale0_2 = 50, kL0_1 = 54, kL0_2 = 58, kOeuNr = 62, kFormat = 64,
                       kDatGen = 66, kDatRev = 68, kFrt = 70;
};

struct Main74 {
  static constexpr int kSize = 74;
  static constexpr int kIndic = 0, kLenPrev = 2, kPixName = 4, kPixNameLen = 14, kMainTime = 18,
                       kLineFrequ = 22, kDeltaH = 30, kDeltaHCount = 3, kHalfWidth = 42, kGate1 = 44,
                       kGate2 = 46, kXscale0_1 = 48, kXscale0_2 = 52, kL0_1 = 56, kL0_2 = 60, kOeuNr = 64,
                       kFormat = 66, kDatGen = 68, kDatRev = 70, kFrt = 72;
};

// The 72- and 74-byte headers agree up to DELTA_H[2], the 64-byte one up to
// line_frequ; every header ends with the same 30 bytes, gate1 to frt.
static_assert(Main72::kGate1 == Main74::kHalfWidth);
static_assert(Main64::kDeltaH == Main74::kDeltaH);
static_assert(Main64::kSize - Main64::kGate1 == Main74::kSize - Main74::kGate1);
static_assert(Main72::kSize - Main72::kGate1 == Main74::kSize - Main74::kGate1);

constexpr int16_t kLeadMain64 = -Main64::kSize;
constexpr int16_t kLeadMain72 = -Main72::kSize;
constexpr int16_t kLeadMain74 = -Main74::kSize;
constexpr int kLongestMain = Main74::kSize;
// half_width of a header that does not carry it: a field of 512 columns.
constexpr int16_t kDefaultHalfWidth = 256;
// The interpolation span of the 64- and 72-byte headers' light planes.
constexpr int kFixedSpan = 511;

// ---- Quarter marker ----------------------------------------------------------

struct Quarter24 {
  static constexpr int kSize = 24;
  static constexpr int kIndic = 0, kLenPrev = 2, kTimeinfo = 4, kLastsync = 8, kSpare0 = 12, kChecksum = 20;
};
constexpr int kQuarterLen = Quarter24::kSize;
constexpr int16_t kLeadQuarter = -Quarter24::kSize;

// ---- Pixel headers -----------------------------------------------------------

struct Pix24 {
  static constexpr int kSize = 24;
  static constexpr int kLead = 0, kLenPrev = 2, kTim = 4, kEqDiam = 8, kUpLins = 10, kLoUpLins = 12,
                       kDiffLins = 14, kMinUp = 16, kMinLo = 18, kXScaleUp = 20, kXScaleLo = 22;
  static constexpr int kTimSize = 4;
  static constexpr int kXScaleDivisor = 1000;
};

struct Pix26 {
  static constexpr int kSize = 26;
  static constexpr int kLead = 0, kLenPrev = 2, kTim = 4, kEqDiam = 8, kUpLins = 10, kLoUpLins = 12,
                       kDiffLins = 14, kMinUp = 16, kMinLo = 18, kYScal = 20, kXScaleUp = 22, kXScaleLo = 24;
  static constexpr int kTimSize = 4;
  static constexpr int kXScaleDivisor = 10000;
};

struct Pix30 {
  static constexpr int kSize = 30;
  static constexpr int kLead = 0, kLenPrev = 2, kTim = 4, kEqDiam = 12, kUpLins = 14, kLoUpLins = 16,
                       kDiffLins = 18, kMinUp = 20, kMinLo = 22, kYScal = 24, kXScaleUp = 26, kXScaleLo = 28;
  static constexpr int kTimSize = 8;
  static constexpr int kXScaleDivisor = 10000;
};

static_assert(Pix30::kEqDiam - Pix26::kEqDiam == Pix30::kTimSize - Pix26::kTimSize);
static_assert(Pix30::kXScaleLo - Pix26::kXScaleLo == Pix30::kTimSize - Pix26::kTimSize);
constexpr int kLongestPix = Pix30::kSize;

constexpr int kEqDiamDivisor = 100;   // eq_diam: 1/100 mm
constexpr int kYScalDivisor = 10000;  // y_scal: 1/10000 mm

// ---- Data formats ------------------------------------------------------------

// Record lengths by data format (index 1 to 4; 0: no format decided).
constexpr int kMainLenOfFormat[5] = {0, Main64::kSize, Main64::kSize, Main72::kSize, Main74::kSize};
constexpr int kPixLenOfFormat[5] = {0, Pix24::kSize, Pix26::kSize, Pix26::kSize, Pix30::kSize};
// The cameras' nominal line rate, lines per second (238636/7): the 16-bit
// revision's clock, and what 72-byte headers' rounded rates stand for.
constexpr double kNominalLineRate = 34090.857142857145;
// Header times before this are format 1: 1996-01-01 00:00:00 UTC.
constexpr int32_t kFirstOf1996 = 820454400;

// ---- Packed pixel data -------------------------------------------------------

constexpr int kPackedWordBytes = 2;  // little-endian 16-bit words

// ---- Header file -------------------------------------------------------------

constexpr int kHeaderIndexPos = 4;
constexpr int kHeaderMinutes = 1441;
constexpr int kHeaderEntrySize = 4;
constexpr int kHeaderOldlenPos = kHeaderIndexPos + kHeaderMinutes * kHeaderEntrySize;
constexpr int kHeaderMainPos = kHeaderOldlenPos + 2;
static_assert(kHeaderOldlenPos == 5768 && kHeaderMainPos == 5770);

}  // namespace nimbo
