// The synthetic-day writer: byte layouts of every record kind, the record
// chain, the header file, and the rain-day generator checked against the
// drop spectrum it is meant to follow.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "synthday.h"
#include "test_util.h"

namespace {

using synth::Day;
using synth::MainHeader;
using synth::Particle;
using synth::Quarter;
using synth::Raw;

// ---- Little-endian building and reading, written out here on their own -------

struct Bytes {
  // The bytes built so far. Each method below appends its value low byte first and returns the
  // object, so an expected record reads as one chain in file order.
  std::string s;
  Bytes& u8(unsigned v) { s.push_back(static_cast<char>(v & 0xFF)); return *this; }
  Bytes& u16(unsigned v) { return u8(v).u8(v >> 8); }
  Bytes& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  // The float's bit pattern goes through u32, so the byte order comes from the shifts there and
  // not from the machine's memory.
  Bytes& f32(float f) { uint32_t u; std::memcpy(&u, &f, 4); return u32(u); }
  Bytes& f64(double d) { uint64_t u; std::memcpy(&u, &d, 8); return u32(static_cast<uint32_t>(u)).u32(static_cast<uint32_t>(u >> 32)); }
  Bytes& raw(const std::string& t) { s += t; return *this; }
};

// at() throws past the end, so a record that is too short fails the test instead of reading
// outside the string. The cast keeps bytes from 0x80 up positive: 0xFF gives 255, not -1.
unsigned g8(const std::string& s, size_t o) { return static_cast<unsigned char>(s.at(o)); }
unsigned g16(const std::string& s, size_t o) { return g8(s, o) | g8(s, o + 1) << 8; }
// The cast back to 16 bits restores the sign: the bytes C0 FF give 0xFFC0, which is -64, the
// leading word of a 64-byte main header.
int s16(const std::string& s, size_t o) { return static_cast<int16_t>(g16(s, o)); }
uint32_t g32(const std::string& s, size_t o) { return g16(s, o) | static_cast<uint32_t>(g16(s, o + 2)) << 16; }
int32_t s32(const std::string& s, size_t o) { return static_cast<int32_t>(g32(s, o)); }
float gf(const std::string& s, size_t o) { uint32_t u = g32(s, o); float f; std::memcpy(&f, &u, 4); return f; }
double gd(const std::string& s, size_t o) {
  uint64_t u = g32(s, o) | static_cast<uint64_t>(g32(s, o + 4)) << 32;
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

// Byte strings are compared in this form so that a failure prints readable bytes. The loop
// variable is unsigned, so each byte gives just two digits and a space, which with the closing
// zero fill the 4-byte buffer.
std::string hex(const std::string& s) {
  std::string o;
  char b[4];
  for (unsigned char c : s) { std::snprintf(b, sizeof b, "%02x ", c); o += b; }
  return o;
}

// Value j of a packed block: stream bits j*w .. j*w+w-1, bit k being bit k%16 of word k/16.
unsigned unpack(const std::string& data, int w, size_t j) {
  // Works bit by bit so that a value crossing a word needs no special case. With the words 0x0C41,
  // 0x0002 and width 5, value 3 takes bits 15 to 19: bit 15 is 0 and the next word gives binary
  // 0010 above it, which makes 4.
  unsigned v = 0;
  for (int b = 0; b < w; ++b) {
    size_t k = j * w + b;
    unsigned word = g16(data, 2 * (k / 16));
    v |= ((word >> (k % 16)) & 1u) << b;
  }
  return v;
}

// One record of a particle file as an independent walk sees it.
struct Rec {
  size_t pos;
  // Kept signed: a negative lead is minus the record's length, otherwise the low 11 bits are the
  // length and the 4 bits above them the width of a packed value.
  int lead;
  size_t len;
  std::string bytes;
};

std::vector<Rec> walk(const std::string& f) {
  std::vector<Rec> out;
  size_t p = 0;
  while (p < f.size()) {
    int lead = s16(f, p);
    size_t len = lead < 0 ? static_cast<size_t>(-lead) : static_cast<size_t>(lead & 0x7FF);
    EXPECT_GT(len, 0u) << "at " << p;
    // EXPECT_GT above only records the failure and goes on. Without this break a length of 0 would
    // leave p where it is and the loop would never end; a length past the end would give a cut
    // record.
    if (len == 0 || p + len > f.size()) { ADD_FAILURE() << "record at " << p << " runs past the end"; break; }
    out.push_back({p, lead, len, f.substr(p, len)});
    p += len;
  }
  return out;
}

// The nominal line rate written out as the ratio it is.
const double kRate = 238636.0 / 7.0;

// ---- Pixel packing ---------------------------------------------------------------

TEST(SynthPack, HandPackedWords) {
  // Expected strings that hold zero bytes need their length spelled out, because a plain literal
  // would end at the first zero.
  struct Case { std::vector<uint32_t> values; int width; std::string bytes; };
  const Case cases[] = {
      // 1 | 2<<5 | 3<<10 = 0x0C41, value 4 straddles: its low bit is bit 15 (0), the rest 0x0002.
      {{1, 2, 3, 4}, 5, std::string("\x41\x0C\x02\x00", 4)},
      {{0x12, 0x34, 0x56, 0x78}, 8, "\x12\x34\x56\x78"},  // width 8: the bytes themselves
      {{1}, 1, std::string("\x01\x00", 2)},                // padded to a whole word
      // 15 ones, 15 zeros, 15 ones: 0x7FFF, 0xC000, 0x1FFF
      {{0x7FFF, 0, 0x7FFF}, 15, std::string("\xFF\x7F\x00\xC0\xFF\x1F", 6)},
      {{0xFFFF, 1}, 16, std::string("\xFF\xFF\x01\x00", 4)},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(synth::pack_values(c.values, c.width)), hex(c.bytes)) << c.width;
  // 32 needs six bits. The writer must refuse it at width 5 rather than drop the top bit.
  EXPECT_THROW(synth::pack_values({32}, 5), synth::Error);
}

// ---- Particle records --------------------------------------------------------------

Particle sample_particle() {
  Particle p;
  p.tim = 123456;
  p.type = 3;
  p.eq_diam = 150;
  p.diff_lins = -20;
  p.y_scal = 2000;
  p.x_scale_up = 1500;
  p.x_scale_lo = 1600;
  p.min_up = 200;
  p.min_lo = 210;
  // One line per camera. The offsets are stored as A first, A last, B first, B last, so these runs
  // pack as 1, 2, 3, 4, the values of the hand-packed case. The width is set to 5 because the
  // automatic one would be 3.
  p.runs_a = {{1, 2}};
  p.runs_b = {{3, 4}};
  p.bit_width = 5;
  return p;
}

TEST(SynthParticle, LayoutOfEveryFormat) {
  const std::string data("\x41\x0C\x02\x00", 4);  // the width-5 packing of 1, 2, 3, 4
  for (int format = 1; format <= 4; ++format) {
    Particle p = sample_particle();
    if (format == 4) p.tim = 1000.5;
    Bytes e;
    // Pixel header length. Formats 2 and 3 take 26 bytes; format 1 lacks the 2 bytes of y_scal,
    // and format 4 has 4 more because tim is an 8-byte double.
    unsigned ph = format == 1 ? 24 : format == 4 ? 30 : 26;
    unsigned total = ph + 4;
    // With 26 + 4 bytes the leading word is 30 | 5 << 11 = 0x281E, the length in the low 11 bits
    // and the width above it.
    e.u16(total | 5u << 11).u16(100u | 3u << 11);  // previous record 100 bytes, type 3
    if (format == 4) e.f64(1000.5); else e.u32(123456);
    e.u16(150);
    if (format == 1) e.u16(0).u8(0).u8(0);  // up_lins = lines - 1, one-byte difference, unused byte
    else e.u16(1).u16(0);
    e.u16(static_cast<uint16_t>(-20)).u16(200).u16(210);
    if (format != 1) e.u16(2000);
    e.u16(1500).u16(1600).raw(data);
    EXPECT_EQ(hex(synth::particle_bytes(p, format, 100)), hex(e.s)) << "format " << format;
  }
}

TEST(SynthParticle, HeaderFieldsAndLimits) {
  // Automatic width follows the largest offset.
  struct W { int maxv; unsigned width; };
  // Zero still takes one bit, and the width steps up at a power of two: 31 fits 5 bits, 32 needs
  // 6.
  for (W c : {W{0, 1}, W{1, 1}, W{31, 5}, W{32, 6}, W{600, 10}}) {
    Particle p;
    p.runs_a = {{0, c.maxv}};
    std::string r = synth::particle_bytes(p, 2, 0);
    EXPECT_EQ(g16(r, 0) >> 11, c.width) << c.maxv;
    EXPECT_EQ(g16(r, 0) & 0x7FF, r.size());
  }
  // Format 1: camera B one line short is the byte 0xFF; two lines more is 2.
  Particle p;
  p.runs_a = {{0, 1}, {0, 1}};
  p.runs_b = {{0, 1}};
  std::string r = synth::particle_bytes(p, 1, 0);
  EXPECT_EQ(g8(r, 12), 0xFFu);
  EXPECT_EQ(s16(r, 10), 1);
  // Four lines in B against two in A give a difference of +2. Format 1 stores it in the single
  // byte at offset 12, format 3 as a 16-bit word at the same offset.
  p.runs_b.assign(4, {0, 1});
  EXPECT_EQ(g8(r = synth::particle_bytes(p, 1, 0), 12), 2u);
  EXPECT_EQ(s16(synth::particle_bytes(p, 3, 0), 12), 2);
  // No lines at all: a record of the pixel header alone, up_lins -1 in format 1.
  Particle empty;
  EXPECT_EQ(synth::particle_bytes(empty, 1, 0).size(), 24u);
  EXPECT_EQ(s16(synth::particle_bytes(empty, 1, 0), 10), -1);
  // Even without lines the width field holds 1, the smallest automatic width.
  EXPECT_EQ(g16(synth::particle_bytes(empty, 2, 0), 0), 26u | 1u << 11);
  // The previous length keeps its low 11 bits only.
  EXPECT_EQ(g16(synth::particle_bytes(empty, 2, 2050), 2), 2u | 1u << 11);
}

TEST(SynthParticle, RefusesWhatDoesNotFitUnlessOverridden) {
  Particle too_long;  // 600 + 600 lines of 10-bit values: far beyond 2047 bytes
  too_long.runs_a.assign(600, {0, 600});
  too_long.runs_b.assign(600, {0, 600});
  Particle wide;
  wide.runs_a = {{0, 40000}};  // needs 16 bits, the leading word holds 15
  Particle narrow;
  narrow.runs_a = {{0, 40}};
  narrow.bit_width = 5;
  Particle type8;
  type8.type = 8;
  // One line in A and 200 in B differ by 199, above the 127 a signed byte can hold. Formats with a
  // 16-bit difference accept the same particle, as checked below.
  Particle far;
  far.runs_a = {{0, 1}};
  far.runs_b.assign(200, {0, 1});
  Particle late;
  // This is 2^32, one more than the largest 4-byte tim.
  late.tim = 4294967296.0;
  struct Case { const char* what; Particle p; int format; };
  const Case refused[] = {{"length", too_long, 2}, {"width", wide, 2}, {"value", narrow, 2},
                          {"type in format 1", type8, 1}, {"line difference in one byte", far, 1},
                          {"tim beyond 32 bits", late, 3}};
  for (const Case& c : refused) EXPECT_THROW(synth::particle_bytes(c.p, c.format, 0), synth::Error) << c.what;
  EXPECT_NO_THROW(synth::particle_bytes(type8, 2, 0));
  EXPECT_NO_THROW(synth::particle_bytes(far, 2, 0));

  // An explicit leading word turns the refusal off and is written as given. The data still follow
  // the particle's own automatic width, here 16 bits, and not the width the word claims.
  wide.lead = 0x7FFF;
  std::string r = synth::particle_bytes(wide, 2, 0);
  EXPECT_EQ(g16(r, 0), 0x7FFFu);
  EXPECT_EQ(r.size(), 26u + 4u);  // two 16-bit values
  too_long.lead = 26;
  EXPECT_EQ(g16(synth::particle_bytes(too_long, 2, 0), 0), 26u);
  // Explicit fields replace the derived ones: -3 is written as the byte 0xFD in place of the real
  // difference of 199, and len_prev goes out whole, without the 11-bit mask and without the type
  // bits.
  far.lo_up_lins = -3;
  far.up_lins = 7;
  far.len_prev = 0xABCD;
  r = synth::particle_bytes(far, 1, 0);
  EXPECT_EQ(g8(r, 12), 0xFDu);
  EXPECT_EQ(s16(r, 10), 7);
  EXPECT_EQ(g16(r, 2), 0xABCDu);
  // Cut-short data: the default leading word counts what is written.
  Particle cut = sample_particle();
  // Only two of the four data bytes are written, so the length becomes 26 + 2 = 28 while the width
  // stays 5.
  cut.data_bytes = 2;
  r = synth::particle_bytes(cut, 2, 0);
  EXPECT_EQ(r.size(), 28u);
  EXPECT_EQ(g16(r, 0), 28u | 5u << 11);
  EXPECT_EQ(hex(r.substr(26)), hex("\x41\x0C"));
}

// ---- Main headers and quarters ---------------------------------------------------

TEST(SynthMainHeader, LayoutsOf64_72_74Bytes) {
  // Nearly every field gets a value of its own, so two fields written in each other's place would
  // show.
  MainHeader m;
  m.main_time = 1234567890;
  m.line_frequ = 34090.5;
  m.delta_h[0] = 11.0f; m.delta_h[1] = 12.0f; m.delta_h[2] = 13.0f;
  m.half_width = 300;
  m.gate1 = 5; m.gate2 = 1000;
  m.xscale0_1 = 0.11f; m.xscale0_2 = 0.12f; m.l0_1 = 2.5f; m.l0_2 = 3.5f;
  m.oeu_nr = 1; m.format = 7; m.dat_gen = 8; m.dat_rev = 9; m.frt = -10;
  struct Case { int format; size_t len; size_t gate1; };  // gate1 shifts with the DELTA_H count and half_width
  // The fields up to DELTA_H[0] end at byte 34 in all layouts. Two more floats move gate1 to 42,
  // and the 2-byte half_width moves it on to 44.
  for (Case c : {Case{1, 64, 34}, Case{2, 64, 34}, Case{3, 72, 42}, Case{4, 74, 44}}) {
    std::string r = synth::main_header_bytes(m, c.format, 72);
    ASSERT_EQ(r.size(), c.len);
    EXPECT_EQ(s16(r, 0), -static_cast<int>(c.len));
    EXPECT_EQ(s16(r, 2), 72);
    EXPECT_EQ(r.substr(4, 14), std::string("SYNTH\0\0\0\0\0\0\0\0\0", 14));
    EXPECT_EQ(s32(r, 18), 1234567890);
    EXPECT_EQ(gd(r, 22), 34090.5);
    EXPECT_EQ(gf(r, 30), 11.0f);
    if (c.len >= 72) { EXPECT_EQ(gf(r, 34), 12.0f); EXPECT_EQ(gf(r, 38), 13.0f); }
    if (c.len == 74) {
      EXPECT_EQ(s16(r, 42), 300);
    }
    size_t g = c.gate1;
    EXPECT_EQ(s16(r, g), 5);
    EXPECT_EQ(s16(r, g + 2), 1000);
    EXPECT_EQ(gf(r, g + 4), 0.11f);
    EXPECT_EQ(gf(r, g + 8), 0.12f);
    EXPECT_EQ(gf(r, g + 12), 2.5f);
    EXPECT_EQ(gf(r, g + 16), 3.5f);
    EXPECT_EQ(s16(r, g + 20), 1);
    EXPECT_EQ(s16(r, g + 22), 7);
    EXPECT_EQ(s16(r, g + 24), 8);
    EXPECT_EQ(s16(r, g + 26), 9);
    EXPECT_EQ(s16(r, g + 28), -10);
    // The last field ends 30 bytes after gate1 starts, which must be the end of the record: 34 +
    // 30 = 64, 42 + 30 = 72, 44 + 30 = 74.
    EXPECT_EQ(g + 30, c.len);
  }
  m.record_len = 72;  // a 72-byte header forced into a format-2 file
  m.indic = -99;
  m.len_prev = 5;
  std::string r = synth::main_header_bytes(m, 2, 0);
  EXPECT_EQ(r.size(), 72u);
  EXPECT_EQ(s16(r, 0), -99);
  EXPECT_EQ(s16(r, 2), 5);
  m.record_len = 70;
  EXPECT_THROW(synth::main_header_bytes(m, 2, 0), synth::Error);

  Quarter q;
  q.timeinfo = 77;
  Bytes e;
  // 2 + 2 + 4 + 16 bytes make the 24 that the negative leading word states.
  e.u16(static_cast<uint16_t>(-24)).u16(30).u32(77).raw(std::string(16, '\0'));
  EXPECT_EQ(hex(synth::quarter_bytes(q, 30)), hex(e.s));
}

// ---- Whole files ---------------------------------------------------------------

Day chain_day() {
  Day d;
  d.format = 2;
  MainHeader m1;
  m1.main_time = 1500000000;
  MainHeader m2 = m1;
  m2.main_time += 3600;
  Particle a;
  a.type = 2;
  // tim counts scan lines from midnight, so a minute is kRate * 60 lines. The extra 10 keep the
  // value clear of the minute's edge, where rounding could put it in minute 2.
  a.tim = kRate * 60 * 3 + 10;  // clock minute 3
  a.runs_a = {{0, 3}, {1, 2}};
  a.runs_b = {{0, 3}};
  Particle b = a;
  b.tim += 1000;  // the same minute: not indexed again
  Particle c = a;
  c.tim = kRate * 60 * 5.5;  // minute 5
  // A record of another kind, with a valid length: 2 + 2 + 26 bytes match its leading -30, so a
  // walk can step over it.
  Raw raw{Bytes().u16(static_cast<uint16_t>(-30)).u16(0).raw(std::string(26, 'x')).s};
  // The 2050 zero bytes are longer than 11 bits can state, which lets the quarter behind them show
  // how the previous length is cut.
  d.records = {m1, Quarter{}, a, raw, b, m2, c, Raw{std::string(2050, '\0')}, Quarter{}};
  return d;
}

TEST(SynthDay, RecordChainAndLengths) {
  const Day d = chain_day();
  const std::string f = synth::particle_file_bytes(d);
  // Independent walk up to the big raw block (whose first word is 0, a particle of length 0).
  size_t p = 0;
  std::vector<size_t> lens;
  // Stops after seven records, because the zero block comes next and its length of 0 would not
  // move p on.
  for (int i = 0; i < 7; ++i) {
    int lead = s16(f, p);
    lens.push_back(lead < 0 ? -lead : (lead & 0x7FF));
    p += lens.back();
  }
  const size_t plen = 26 + 2 * ((2 * 3 * 2 + 15) / 16);  // 6 values of 2 bits: one word
  EXPECT_EQ(lens, (std::vector<size_t>{64, 24, plen, 30, plen, 64, plen}));
  EXPECT_EQ(f.size(), 64 + 24 + plen + 30 + plen + 64 + plen + 2050 + 24);
  // len_prev: low 11 bits the length before, type 2 above them in particle records.
  size_t pos[9] = {0};
  // lens holds only the seven walked records, so the step over record 7, the zero block, is given
  // by hand.
  for (int i = 1; i < 9; ++i) pos[i] = pos[i - 1] + (i - 1 < 7 ? lens[i - 1] : 2050);
  EXPECT_EQ(g16(f, pos[0] + 2), 0u);
  EXPECT_EQ(g16(f, pos[1] + 2), 64u);
  EXPECT_EQ(g16(f, pos[2] + 2), 24u | 2u << 11);
  EXPECT_EQ(g16(f, pos[3] + 2), 0u);  // raw bytes are written as given
  EXPECT_EQ(g16(f, pos[4] + 2), 30u | 2u << 11);
  EXPECT_EQ(g16(f, pos[5] + 2), plen);
  EXPECT_EQ(g16(f, pos[6] + 2), 64u | 2u << 11);
  // The quarter after the block stores 2050 & 0x7FF = 2.
  EXPECT_EQ(g16(f, pos[8] + 2), 2050u & 0x7FF);
  EXPECT_EQ(g16(f, pos[2]), plen | 2u << 11);  // automatic width 2 for offsets up to 3
}

TEST(SynthDay, HeaderFileAndMinuteIndex) {
  Day d = chain_day();
  const std::string f = synth::particle_file_bytes(d);
  std::string h = synth::header_file_bytes(d);
  // 4 bytes, 1441 index entries of 4 bytes and a 2-byte word make 5770. The main headers follow,
  // here two of 64 bytes.
  ASSERT_EQ(h.size(), 5770u + 64 + 64);
  EXPECT_EQ(g32(h, 0), 0u);
  const size_t plen = 28;
  const size_t pos_a = 64 + 24, pos_c = 64 + 24 + plen + 30 + plen + 64;
  for (int m = 1; m <= 1441; ++m) {
    // The index gives the file position of the first particle of a minute, -1 for a minute without
    // any. Particle b shares minute 3 with a and so leaves no trace; pos_a is 88 and pos_c is 238.
    int32_t want = m == 3 ? static_cast<int32_t>(pos_a) : m == 5 ? static_cast<int32_t>(pos_c) : -1;
    EXPECT_EQ(s32(h, 4 + 4 * (m - 1)), want) << "minute " << m;
  }
  EXPECT_EQ(s16(h, 5768), 0);
  // Byte copies of the particle file's main headers, len_prev included.
  EXPECT_EQ(h.substr(5770, 64), f.substr(0, 64));
  EXPECT_EQ(h.substr(5834, 64), f.substr(pos_c - 64, 64));
  // The second header has a particle before it in its file, so a nonzero previous length shows
  // that the copy was not built afresh.
  EXPECT_NE(s16(h, 5834 + 2), 0);

  // Explicit contents instead.
  d.oldlen = -5;
  std::array<int32_t, 1441> idx;
  idx.fill(7);
  d.minute_index = idx;
  MainHeader extra;
  extra.main_time = 900000000;
  d.header_mains = {extra};
  h = synth::header_file_bytes(d);
  // The two headers from the records come first and the extra one is added behind them, so it
  // starts at 5770 + 128.
  ASSERT_EQ(h.size(), 5770u + 3 * 64);
  EXPECT_EQ(s32(h, 4), 7);
  EXPECT_EQ(s32(h, 4 + 4 * 1440), 7);
  EXPECT_EQ(s16(h, 5768), -5);
  EXPECT_EQ(s32(h, 5770 + 128 + 18), 900000000);
  EXPECT_EQ(s16(h, 5770 + 128 + 2), 0);
  // With the records' headers switched off, only the given ones are written, each at the length
  // forced by its own record_len.
  d.header_mains_from_records = false;
  extra.record_len = 74;
  d.header_mains = {extra, extra};
  h = synth::header_file_bytes(d);
  ASSERT_EQ(h.size(), 5770u + 2 * 74);
  EXPECT_EQ(s16(h, 5770), -74);
  EXPECT_EQ(s16(h, 5770 + 74), -74);
}

// A file that cannot be opened gives an empty string, so a comparison with the expected bytes
// fails.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SynthDay, WriteDayMatchesTheBytes) {
  const Day d = chain_day();
  testutil::ScratchDir scratch;
  const std::string& dir = scratch.path();
  synth::write_day(d, dir + "/chain.hyd", dir + "/chain.hd");
  EXPECT_EQ(slurp(dir + "/chain.hyd"), synth::particle_file_bytes(d));
  EXPECT_EQ(slurp(dir + "/chain.hd"), synth::header_file_bytes(d));
  EXPECT_THROW(synth::write_day(d, dir + "/no/such/dir/x.hyd", dir + "/x.hd"), synth::Error);
}

// ---- Rain days ---------------------------------------------------------------------

// Independent expectation: midpoint sums of the spectrum times the fall speed.
struct Expect { double count, mean_d; };
Expect expectation(double r, double area_cm2, double minutes) {
  // The Marshall-Palmer slope per millimetre; for 3.5 mm/h it is about 3.15.
  const double lambda = 4.1 * std::pow(r, -0.21);
  const int n = 100000;
  const double h = (9.6 - 0.1) / n;
  double s0 = 0, s1 = 0;
  for (int i = 0; i < n; ++i) {
    double d = 0.1 + (i + 0.5) * h;
    double v = 9.65 - 10.3 * std::exp(-0.6 * d);
    // The fall speed formula is negative below about 0.109 mm, so the smallest sizes add no drops.
    if (v <= 0) continue;
    double x = 8000 * std::exp(-lambda * d) * v * h;
    s0 += x;
    s1 += x * d;
  }
  // The sum is drops per square metre and second. 1e-4 turns the area from cm2 into m2 and 60 *
  // minutes gives the seconds. The mean diameter is weighted by fall speed, as drops are counted
  // when they cross the area.
  return {s0 * area_cm2 * 1e-4 * 60 * minutes, s1 / s0};
}

// The particles of a rain day as the format-2/3/4 readers derive them.
struct Drop { double tim, d, v, obl; int ca, cb; };

std::vector<Drop> decode(const std::string& f, int format, int* mains, int* quarters) {
  std::vector<Drop> out;
  const size_t ph = format == 1 ? 24 : format == 4 ? 30 : 26;
  const size_t off = format == 4 ? 4 : 0;
  // Taken from the latest main header and used for the particles behind it, so a particle before
  // the first header fails the check below.
  double line_frequ = 0, dh = 0;
  *mains = *quarters = 0;
  for (const Rec& r : walk(f)) {
    if (r.lead < 0) {
      if (r.lead == -24) { ++*quarters; continue; }
      EXPECT_EQ(r.len, format == 3 ? 72u : format == 4 ? 74u : 64u);
      line_frequ = gd(r.bytes, 22);
      dh = gf(r.bytes, 30);
      ++*mains;
      continue;
    }
    EXPECT_GT(*mains, 0);
    const std::string& b = r.bytes;
    Drop p;
    p.tim = format == 4 ? gd(b, 4) : g32(b, 4);
    p.d = g16(b, 8 + off) / 100.0;
    // Format 1 stores the line count less one, and the difference to camera B as a signed byte:
    // 0xFF means one line fewer.
    int la = s16(b, 10 + off) + (format == 1 ? 1 : 0);
    int lb = la + (format == 1 ? static_cast<int8_t>(g8(b, 12)) : s16(b, 12 + off));
    int dl = s16(b, 14 + off);
    int min_a = s16(b, 16 + off), min_b = s16(b, 18 + off);
    // Format 1 has no y_scal field, so the line height is dh over half of diff_lins, in magnitude.
    // The other formats store it in ten-thousandths: 2000 is 0.2 mm.
    double ys = format == 1 ? dh / (std::abs(dl) * 0.5) : g16(b, 20 + off) / 10000.0;
    double div = format == 1 ? 1000.0 : 10000.0;
    // The two pixel widths are the last 4 bytes of the pixel header in each format, hence the
    // offsets from ph.
    double xa = g16(b, ph - 4) / div, xb = g16(b, ph - 2) / div;
    int w = (r.lead >> 11) & 15;
    std::string data = b.substr(ph);
    int maxw_a = 0, maxw_b = 0, max_a = 0, max_b = 0;
    for (int i = 0; i < la; ++i) {
      int first = unpack(data, w, i), last = unpack(data, w, la + i);
      EXPECT_LE(first, last);
      maxw_a = std::max(maxw_a, last - first);
      max_a = std::max(max_a, last + min_a);
    }
    for (int i = 0; i < lb; ++i) {
      // B's values start behind A's 2 * la: first its lb first columns, then its lb last ones.
      int first = unpack(data, w, 2 * la + i), last = unpack(data, w, 2 * la + lb + i);
      maxw_b = std::max(maxw_b, last - first);
      max_b = std::max(max_b, last + min_b);
    }
    // Half of diff_lins is the number of lines the drop takes to cover dh millimetres, and the
    // 1000 turns mm/s into m/s. With dh 10, 34090 lines per second and diff_lins -100 this is 10 *
    // 34090 / (50 * 1000), about 6.8 m/s.
    p.v = dh * line_frequ / (std::abs(dl) * 0.5 * 1000);
    double oa = la * ys / (maxw_a * xa), ob = lb * ys / (maxw_b * xb);
    // Geometric mean of height over width in the two cameras.
    p.obl = std::sqrt(oa * ob);
    p.ca = (min_a + max_a) / 2;
    p.cb = (min_b + max_b) / 2;
    out.push_back(p);
  }
  return out;
}

TEST(SynthRain, DropCountAndSpectrumFollowMarshallPalmer) {
  synth::RainPlan s;
  s.minute_rates.assign(20, 3.5);
  s.minute_rates[5] = 0;  // a dry minute in between
  s.seed = 42;
  const Day day = synth::rain_day(s);
  const std::string f = synth::particle_file_bytes(day);
  int mains, quarters;
  std::vector<Drop> drops = decode(f, 2, &mains, &quarters);
  EXPECT_EQ(mains, 1);     // minutes 600..619 stay inside one hour
  EXPECT_EQ(quarters, 2);  // 600 and 615

  const Expect e = expectation(3.5, 100, 19);
  ASSERT_GT(e.count, 20000);  // the check below is then about 4 standard deviations wide
  EXPECT_NEAR(drops.size(), e.count, 0.025 * e.count);
  double sum_d = 0, rel_v = 0;
  int invalid = 0, valid = 0, left = 0, right = 0;
  double prev = -1;
  for (const Drop& p : drops) {
    sum_d += p.d;
    EXPECT_GE(p.tim, prev);
    prev = p.tim;
    int minute = static_cast<int>(p.tim / (kRate * 60));
    EXPECT_TRUE(minute >= 600 && minute < 620 && minute != 605) << p.tim;
    EXPECT_GE(p.d, 0.1);
    EXPECT_LE(p.d, 9.6);
    // Centres anywhere in the default windows, columns 50 to 450 (a drop
    // of w pixels lies within half a pixel of the centre drawn).
    EXPECT_TRUE(p.ca >= 49 && p.ca <= 450 && p.cb >= 49 && p.cb <= 450) << p.ca << " " << p.cb;
    if (p.ca < 100) ++left;
    if (p.ca >= 400) ++right;
    if (p.v > 10 || p.obl > 3 || p.obl < 0.3) {
      ++invalid;
    } else {
      ++valid;
      rel_v += p.v / (9.65 - 10.3 * std::exp(-0.6 * p.d)) - 1;
      EXPECT_LE(p.obl, 2.0);
    }
  }
  EXPECT_NEAR(sum_d / drops.size(), e.mean_d, 0.02 * e.mean_d);
  // Uniform over 400 columns: an eighth of the centres in each 50 at the sides.
  EXPECT_NEAR(static_cast<double>(left) / drops.size(), 0.125, 0.01);
  EXPECT_NEAR(static_cast<double>(right) / drops.size(), 0.125, 0.01);
  EXPECT_NEAR(static_cast<double>(invalid) / drops.size(), 0.05, 0.01);
  EXPECT_NEAR(rel_v / valid, 0, 0.02);  // valid velocities scatter around the rain-drop fall speed
}

// The pixel width makes the default windows (400 columns) span the area,
// and the drops are drawn for the area that width's rounding to the
// record's scale (1/10000 mm) leaves.
TEST(SynthRain, PixelWidthFromTheArea) {
  const struct {
    double area_cm2;
    unsigned scale;  // x_scale, 1/10000 mm
  } cases[] = {{16, 1000}, {100, 2500}, {50, 1768}};  // sqrt(5000 mm²) / 400 = 0.17678 mm
  for (const auto& c : cases) {
    SCOPED_TRACE(c.area_cm2);
    synth::RainPlan s;
    s.minute_rates.assign(10, 6.0);
    s.area_cm2 = c.area_cm2;
    s.seed = 3;
    const std::string f = synth::particle_file_bytes(synth::rain_day(s));
    int mains, quarters;
    const std::vector<Drop> drops = decode(f, 2, &mains, &quarters);
    ASSERT_FALSE(drops.empty());
    // The first particle, behind the main header and the quarter marker of
    // minute 600: x_scale_up and x_scale_lo at bytes 22 and 24.
    EXPECT_EQ(g16(f, 64 + 24 + 22), c.scale);
    EXPECT_EQ(g16(f, 64 + 24 + 24), c.scale);
    const double side_mm = 400 * c.scale / 10000.0;
    const Expect e = expectation(6.0, side_mm * side_mm / 100, 10);
    EXPECT_NEAR(drops.size(), e.count, 4 * std::sqrt(e.count));
  }
}

TEST(SynthRain, HourlyHeadersQuartersAndMinuteIndex) {
  synth::RainPlan s;
  s.start_minute = 50;
  s.minute_rates.assign(80, 1.0);  // 00:50 to 02:09
  s.quarters = 1;
  const Day day = synth::rain_day(s);
  const std::string f = synth::particle_file_bytes(day);
  const std::string h = synth::header_file_bytes(day);
  // The integer division cuts the time back to midnight: 17361 * 86400 = 1499990400.
  const int32_t day0 = 1500000000 / 86400 * 86400;
  std::vector<int32_t> times;
  // One slot more than the 1441 entries, so that the minute itself is the subscript.
  std::vector<int> index(1442, -1);
  for (const Rec& r : walk(f)) {
    if (r.lead == -64) {
      times.push_back(s32(r.bytes, 18));
      // the header file keeps a byte copy of each
      EXPECT_EQ(h.substr(5770 + 64 * (times.size() - 1), 64), r.bytes);
    } else if (r.lead >= 0) {
      int minute = static_cast<int>(g32(r.bytes, 4) / (kRate * 60));
      if (index[minute] < 0) index[minute] = static_cast<int>(r.pos);
    }
  }
  // One header at the start and one at each full hour inside 00:50 to 02:09.
  EXPECT_EQ(times, (std::vector<int32_t>{day0 + 50 * 60, day0 + 60 * 60, day0 + 120 * 60}));
  EXPECT_EQ(h.size(), 5770u + 3 * 64);
  for (int m = 1; m <= 1441; ++m) EXPECT_EQ(s32(h, 4 + 4 * (m - 1)), index[m]) << m;
  // Without this the loop above would also pass if both sides held nothing but -1.
  EXPECT_GT(s32(h, 4 + 4 * 49), 0);  // minute 50 has data
}

TEST(SynthRain, Formats1And4) {
  synth::RainPlan s;
  s.minute_rates.assign(3, 5.0);
  s.format = 1;
  EXPECT_THROW(synth::rain_day(s), synth::Error);  // 2017 is no format-1 date
  s.day_time = 803174400;                          // 1995-06-15
  std::string f = synth::particle_file_bytes(synth::rain_day(s));
  EXPECT_EQ(s16(f, 0), -64);
  EXPECT_LT(s32(f, 18), 820454400);
  int mains, quarters;
  std::vector<Drop> drops = decode(f, 1, &mains, &quarters);
  ASSERT_GT(drops.size(), 1000u);
  // First particle: the pixel width for which 400 columns span 100 cm²,
  // 100 mm / 400 = 0.25 mm, in thousandths.
  EXPECT_EQ(g16(f, 64 + 24 + 20), 250u);
  int fast = 0;
  for (const Drop& p : drops) fast += p.v > 10;
  EXPECT_GT(fast, 0);

  s.format = 2;
  EXPECT_THROW(synth::rain_day(s), synth::Error);  // a 1995 day would read as format 1
  s.format = 4;
  s.day_time = 1500000000;
  f = synth::particle_file_bytes(synth::rain_day(s));
  EXPECT_EQ(s16(f, 0), -74);
  EXPECT_EQ(s16(f, 42), 256);
  drops = decode(f, 4, &mains, &quarters);
  ASSERT_GT(drops.size(), 1000u);
  int fractional = 0;
  for (const Drop& p : drops) {
    fractional += p.tim != std::floor(p.tim);
    int minute = static_cast<int>(p.tim / (kRate * 60));
    EXPECT_TRUE(minute >= 600 && minute < 603);
  }
  EXPECT_GT(fractional, static_cast<int>(drops.size()) / 2);
}

TEST(SynthRain, DeterministicAndStreamedAlike) {
  synth::RainPlan s;
  s.minute_rates = {2, 8, 0.5};
  s.format = 3;
  s.seed = 7;
  const Day a = synth::rain_day(s), b = synth::rain_day(s);
  const std::string fa = synth::particle_file_bytes(a);
  EXPECT_EQ(fa, synth::particle_file_bytes(b));
  const std::string dir = testing::TempDir();
  // The direct writer must give the same bytes as building the whole day in memory first.
  EXPECT_GT(synth::write_rain_day(s, dir + "/r.hyd", dir + "/r.hd"), 1000u);
  EXPECT_EQ(slurp(dir + "/r.hyd"), fa);
  EXPECT_EQ(slurp(dir + "/r.hd"), synth::header_file_bytes(a));
  EXPECT_EQ(s16(fa, 0), -72);
  s.seed = 8;
  EXPECT_NE(synth::particle_file_bytes(synth::rain_day(s)), fa);
}

// ---- mkday ----------------------------------------------------------------------

int run(const std::string& cmd) {
  int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  // A command ended by a signal gives -1, which matches none of the expected statuses.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(SynthMkday, WritesADayAndRejectsBadArguments) {
  const std::string bin = std::string(NIMBO_BIN_DIR) + "/mkday";
  const std::string dir = testing::TempDir();
  const std::string out = " " + dir + "/mk.hyd " + dir + "/mk.hd";
  EXPECT_EQ(run(bin), 2);
  EXPECT_EQ(run(bin + " --format 5" + out), 2);
  EXPECT_EQ(run(bin + " --rate x" + out), 2);
  EXPECT_EQ(run(bin + " --bogus 1" + out), 2);
  EXPECT_EQ(run(bin + " " + dir + "/only.hyd"), 2);
  ASSERT_EQ(run(bin + " --format 4 --rates 1,2 --minutes 4 --seed 3" + out), 0);
  synth::RainPlan s;
  s.format = 4;
  // Two rates over four minutes repeat in turn. Options not given must agree with the plan's
  // defaults, or the bytes would differ.
  s.minute_rates = {1, 2, 1, 2};
  s.seed = 3;
  EXPECT_EQ(slurp(dir + "/mk.hyd"), synth::particle_file_bytes(synth::rain_day(s)));
  ASSERT_EQ(run(bin + " --format 1 --particles 3000" + out), 0);
  std::string f = slurp(dir + "/mk.hyd");
  int mains, quarters;
  size_t n = decode(f, 1, &mains, &quarters).size();
  // The number asked for is a mean, not an exact count; 250 is about 4.5 times the scatter.
  EXPECT_NEAR(n, 3000, 250);  // Poisson scatter is about 55
  EXPECT_LT(s32(f, 18), 820454400);
}

}  // namespace
