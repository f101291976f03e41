// The byte layouts of format.h, pinned by records written out byte by byte
// here.  Readers and the synthetic-day writer take their offsets from the
// same header, so a wrong offset there would pass a test that only sends
// the writer's bytes through the readers.  Each record below is checked on
// both sides: the readers decode it to values worked out by hand, and the
// writer, given those values, produces exactly these bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nimbo.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using nimbo::hyd_header;
using nimbo::Revision;
using nimbo::State;

// Bytes from hex pairs separated by blanks ("C0 FF 00 00").
std::string hex(const char* text) {
  std::string out;
  unsigned v;
  int n;
  while (std::sscanf(text, " %2x%n", &v, &n) == 1) {
    out.push_back(static_cast<char>(v));
    text += n;
  }
  return out;
}

// ---- The records, by hand ----------------------------------------------------

// main_time 1500000000 is 9600 s after midnight; at 32768 lines per second
// that is line 314572800 (0x12C00000), where both headers begin to apply.
const std::string kMain64 = hex(
    "C0 FF"                                      // 0 indic -64
    " 00 00"                                     // 2 len_prev 0 (first record)
    " 53 59 4E 54 48 00 00 00 00 00 00 00 00 00"  // 4 pix_name "SYNTH"
    " 00 2F 68 59"                               // 18 main_time 1500000000
    " 00 00 00 00 00 00 E0 40"                   // 22 line_frequ 32768.0
    " 00 00 48 41"                               // 30 DELTA_H 12.5
    " 03 00 E8 03"                               // 34 gate1 3, 36 gate2 1000
    " 00 00 00 3F 00 00 00 40"                   // 38 XSCALE0_1 0.5, 42 XSCALE0_2 2.0
    " 00 00 80 3F 00 00 80 BF"                   // 46 L0_1 1.0, 50 L0_2 -1.0
    " 01 00 02 00 03 00 04 00 FF FF");           // 54 oeu_nr 1, format 2, dat_gen 3, dat_rev 4, frt -1

// A particle of 2 lines in camera A and 1 in camera B, values 4 bits wide:
// A first 1, 2; A last 5, 7; B first 0; B last 3.  Packed from the lowest
// bit up: word 0 = 1 | 2 << 4 | 5 << 8 | 7 << 12 = 0x7521, word 1 = 0 | 3 << 4
// = 0x0030 (its top byte padding).  Record length 26 + 4 = 30.
const std::string kPix26 = hex(
    "1E 20"        // 0 leading word 0x201E: length 30, width 4 (bits 11-14)
    " 40 08"       // 2 len_prev 0x0840: 64 bytes before, type 1 (bits 11-15)
    " E8 03 C0 12"  // 4 tim 314573800 = header line + 1000
    " 96 00"       // 8 eq_diam 150 (1.5 mm)
    " 02 00"       // 10 up_lins 2
    " FF FF"       // 12 lo_up_lins -1
    " 0A 00"       // 14 diff_lins 10
    " 64 00 C8 00"  // 16 min_up 100, 18 min_lo 200
    " D0 07"       // 20 y_scal 2000 (0.2 mm)
    " E8 03 88 13"  // 22 x_scale_up 1000 (0.1 mm), 24 x_scale_lo 5000 (0.5 mm)
    " 21 75 30 00");  // packed pixel data

const std::string kMain74 = hex(
    "B6 FF 00 00"                             // 0 indic -74, 2 len_prev 0
    " 46 34 00 00 00 00 00 00 00 00 00 00 00 00"  // 4 pix_name "F4"
    " 00 2F 68 59"                            // 18 main_time 1500000000
    " 00 00 00 00 00 00 E0 40"                // 22 line_frequ 32768.0
    " 00 00 20 41 00 00 30 41 00 00 50 41"    // 30 DELTA_H 10, 11, 13
    " 64 00"                                  // 42 half_width 100: a field of 200 columns
    " 03 00 E8 03"                            // 44 gate1 3, 46 gate2 1000
    " 00 00 00 3F 00 00 00 40"                // 48 XSCALE0_1 0.5, 52 XSCALE0_2 2.0
    " 00 00 80 3F 00 00 80 BF"                // 56 L0_1 1.0, 60 L0_2 -1.0
    " 01 00 04 00 03 00 04 00 FF FF");        // 64 oeu_nr 1, format 4, dat_gen 3, dat_rev 4, frt -1

// One line per camera, values 8 bits wide, each a byte: A 0 .. 20, B 0 .. 40.
const std::string kPix30 = hex(
    "22 40"                    // 0 leading word 0x4022: length 34, width 8
    " 4A 18"                   // 2 len_prev 0x184A: 74 bytes before, type 3
    " 00 00 80 E8 03 C0 B2 41"  // 4 tim 314573800.5 (double 0x41B2C003E8800000)
    " 64 00"                   // 12 eq_diam 100 (1.0 mm)
    " 01 00 00 00"             // 14 up_lins 1, 16 lo_up_lins 0
    " F8 FF"                   // 18 diff_lins -8
    " 96 00 32 00"             // 20 min_up 150, 22 min_lo 50
    " E8 03"                   // 24 y_scal 1000 (0.1 mm)
    " D0 07 C4 09"             // 26 x_scale_up 2000 (0.2 mm), 28 x_scale_lo 2500 (0.25 mm)
    " 00 14 00 28");           // packed pixel data

// Format 3: the 64-byte header's fields with three DELTA_H, gate1 at 42.
const std::string kMain72 = hex(
    "B8 FF 00 00"                                 // 0 indic -72, 2 len_prev 0
    " 53 59 4E 54 48 00 00 00 00 00 00 00 00 00"  // 4 pix_name "SYNTH"
    " 00 2F 68 59"                                // 18 main_time 1500000000
    " 00 00 00 00 00 00 E0 40"                    // 22 line_frequ 32768.0
    " 00 00 20 41 00 00 30 41 00 00 50 41"        // 30 DELTA_H 10, 11, 13
    " 03 00 E8 03"                                // 42 gate1 3, 44 gate2 1000
    " 00 00 00 3F 00 00 00 40"                    // 46 XSCALE0_1 0.5, 50 XSCALE0_2 2.0
    " 00 00 80 3F 00 00 80 BF"                    // 54 L0_1 1.0, 58 L0_2 -1.0
    " 01 00 03 00 03 00 04 00 FF FF");            // 62 oeu_nr 1, format 3, dat_gen 3, dat_rev 4, frt -1

// Format 1: a 64-byte header of 1995 (800000000 is 22400 s after midnight,
// line 734003200 at 32768 lines a second) and the 24-byte pixel header with
// the particle of kPix26 (its packed data the same bytes).
const std::string kMain64Of1995 = hex(
    "C0 FF 00 00"                                 // 0 indic -64, 2 len_prev 0
    " 53 59 4E 54 48 00 00 00 00 00 00 00 00 00"  // 4 pix_name "SYNTH"
    " 00 08 AF 2F"                                // 18 main_time 800000000
    " 00 00 00 00 00 00 E0 40"                    // 22 line_frequ 32768.0
    " 00 00 48 41"                                // 30 DELTA_H 12.5
    " 03 00 E8 03"                                // 34 gate1 3, 36 gate2 1000
    " 00 00 00 3F 00 00 00 40"                    // 38 XSCALE0_1 0.5, 42 XSCALE0_2 2.0
    " 00 00 80 3F 00 00 80 BF"                    // 46 L0_1 1.0, 50 L0_2 -1.0
    " 01 00 01 00 03 00 04 00 FF FF");            // 54 oeu_nr 1, format 1, dat_gen 3, dat_rev 4, frt -1

const std::string kPix24 = hex(
    "1C 20"        // 0 leading word 0x201C: length 28, width 4
    " 40 28"       // 2 len_prev 0x2840: 64 bytes before, type 5 (bits 11-13)
    " F4 01 C0 2B"  // 4 tim 734003700 = header line + 500
    " 96 00"       // 8 eq_diam 150, which the format-1 reader does not read
    " 01 00"       // 10 up_lins 1: camera A's lines minus 1
    " FF 00"       // 12 lo_up_lins -1 in one byte, 13 unused
    " 0A 00"       // 14 diff_lins 10
    " 64 00 C8 00"  // 16 min_up 100, 18 min_lo 200
    " 64 00 F4 01"  // 20 x_scale_up 100 (0.1 mm), 22 x_scale_lo 500 (0.5 mm), in 1/1000
    " 21 75 30 00");  // packed pixel data

// The header file of a day whose first particle record, at byte `pos`, falls
// into `minute` (line 314573800 / 1966080 lines a minute is minute 160):
// 4 unread bytes, 1441 entries of which only that minute's (minute 160's at
// 4 + 4 * 159 = 640) has data, the length word, the main header.
std::string header_file(int32_t pos, const std::string& main, int16_t oldlen, int data_minute = 160) {
  std::string h(4, '\0');
  for (int minute = 1; minute <= 1441; ++minute) {
    const int32_t e = minute == data_minute ? pos : -1;
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((static_cast<uint32_t>(e) >> (8 * i)) & 0xFF));
  }
  h.push_back(static_cast<char>(oldlen & 0xFF));
  h.push_back(static_cast<char>((oldlen >> 8) & 0xFF));
  EXPECT_EQ(h.size(), 5770u);
  EXPECT_EQ(h.substr(4 + 4 * static_cast<size_t>(data_minute - 1), 4),
            std::string(1, static_cast<char>(pos)) + std::string(3, '\0'));
  return h + main;
}

// ---- The same records as the writer's descriptions -----------------------------

synth::MainHeader main_description(int format) {
  synth::MainHeader m;
  std::memset(m.pix_name, 0, sizeof m.pix_name);
  std::strcpy(m.pix_name, format == 4 ? "F4" : "SYNTH");
  m.main_time = format == 1 ? 800000000 : 1500000000;
  m.line_frequ = 32768.0;
  if (format >= 3) {
    m.delta_h[0] = 10, m.delta_h[1] = 11, m.delta_h[2] = 13;
    m.half_width = 100;  // carried by the 74-byte header alone
  } else {
    m.delta_h[0] = 12.5f;
  }
  m.gate1 = 3, m.gate2 = 1000;
  m.xscale0_1 = 0.5f, m.xscale0_2 = 2.0f, m.l0_1 = 1.0f, m.l0_2 = -1.0f;
  m.oeu_nr = 1, m.format = static_cast<int16_t>(format), m.dat_gen = 3, m.dat_rev = 4, m.frt = -1;
  return m;
}

synth::Particle pix26_description() {
  synth::Particle p;
  p.tim = 314573800;
  p.type = 1;
  p.eq_diam = 150;
  p.diff_lins = 10;
  p.min_up = 100, p.min_lo = 200;
  p.y_scal = 2000, p.x_scale_up = 1000, p.x_scale_lo = 5000;
  p.runs_a = {{1, 5}, {2, 7}};
  p.runs_b = {{0, 3}};
  p.bit_width = 4;
  return p;
}

synth::Particle pix24_description() {
  synth::Particle p = pix26_description();
  p.tim = 734003700;
  p.type = 5;
  p.x_scale_up = 100, p.x_scale_lo = 500;
  return p;
}

synth::Particle pix30_description() {
  synth::Particle p;
  p.tim = 314573800.5;
  p.type = 3;
  p.eq_diam = 100;
  p.diff_lins = -8;
  p.min_up = 150, p.min_lo = 50;
  p.y_scal = 1000, p.x_scale_up = 2000, p.x_scale_lo = 2500;
  p.runs_a = {{0, 20}};
  p.runs_b = {{0, 40}};
  p.bit_width = 8;
  return p;
}

synth::Day day_of(int format, const synth::Particle& p, int16_t oldlen) {
  synth::Day d;
  d.format = format;
  d.records = {main_description(format), p};
  d.oldlen = oldlen;
  return d;
}

TEST(Format, WriterLaysOutTheRecordsByteForByte) {
  EXPECT_EQ(synth::main_header_bytes(main_description(2), 2, 0), kMain64);
  EXPECT_EQ(synth::particle_bytes(pix26_description(), 2, 64), kPix26);
  EXPECT_EQ(synth::main_header_bytes(main_description(3), 3, 0), kMain72);
  EXPECT_EQ(synth::main_header_bytes(main_description(1), 1, 0), kMain64Of1995);
  EXPECT_EQ(synth::particle_bytes(pix24_description(), 1, 64), kPix24);
  EXPECT_EQ(synth::main_header_bytes(main_description(4), 4, 0), kMain74);
  EXPECT_EQ(synth::particle_bytes(pix30_description(), 4, 74), kPix30);

  const synth::Day d2 = day_of(2, pix26_description(), 0x1234);
  EXPECT_EQ(synth::particle_file_bytes(d2), kMain64 + kPix26);
  EXPECT_EQ(synth::header_file_bytes(d2), header_file(64, kMain64, 0x1234));
  const synth::Day d4 = day_of(4, pix30_description(), 0);
  EXPECT_EQ(synth::particle_file_bytes(d4), kMain74 + kPix30);
  EXPECT_EQ(synth::header_file_bytes(d4), header_file(74, kMain74, 0));
}

class FormatRead : public ::testing::Test {
 protected:
  testutil::ScratchDir dir;
  testutil::Capture out, err;

  // Writes the hand-made files and opens them as a program of revision
  // st.rev would.
  void open(State& st, const std::string& hyd, const std::string& hd, nimbo::TimeList** tl = nullptr) {
    testutil::write_file("D01.hyd", hyd);
    testutil::write_file("D01.hd", hd);
    st.out = out.f;
    st.err = err.f;
    nimbo::open_day(st, "D01.hyd", "D01.hd");
    if (st.rev == Revision::k32)
      nimbo::BuildTimeList(st);
    else
      nimbo::BuildTimeList16(st, tl);
    int e = 0;
    st.hyd_fil.seek(0, &e);
  }

  // main_head is packed: its fields are compared as values (+m.field),
  // never bound to the references EXPECT_EQ takes.
  static void expect_main(const nimbo::main_head& m, const char* name, int16_t indic, int format) {
    EXPECT_EQ(+m.indic, indic);
    EXPECT_EQ(+m.len_prev, 0);
    EXPECT_EQ(std::string(m.pix_name, 14), std::string(name) + std::string(14 - std::strlen(name), '\0'));
    EXPECT_EQ(+m.main_time, format == 1 ? 800000000 : 1500000000);
    EXPECT_EQ(+m.line_frequ, 32768.0);
    EXPECT_EQ(+m.gate1, 3);
    EXPECT_EQ(+m.gate2, 1000);
    EXPECT_EQ(+m.XSCALE0_1, 0.5f);
    EXPECT_EQ(+m.XSCALE0_2, 2.0f);
    EXPECT_EQ(+m.L0_1, 1.0f);
    EXPECT_EQ(+m.L0_2, -1.0f);
    EXPECT_EQ(+m.oeu_nr, 1);
    EXPECT_EQ(+m.format, format);
    EXPECT_EQ(+m.dat_gen, 3);
    EXPECT_EQ(+m.dat_rev, 4);
    EXPECT_EQ(+m.frt, -1);
  }
};

// A decoded particle as worked out by hand from its record.
struct Want {
  double lin_day;
  int type, lines_a, lines_b, min_a, min_b;
  int a0[2], a1[2], b0, b1;  // run tables: camera A's two lines at most, B's one
  int max_a, max_b;
  float eq_diameter, volume, y_scale, x_scale_a, x_scale_b;
  float width_a, width_b, height_a, height_b, obl, velocity;
  int64_t f_pos, succ, pred;
  int hour, min, sec, msec;
};

void expect_particle(const State& st, const hyd_header& h, const Want& w) {
  EXPECT_EQ(h.lin_day, w.lin_day);
  EXPECT_EQ(h.type, w.type);
  EXPECT_EQ(h.lines_a, w.lines_a);
  EXPECT_EQ(h.lines_b, w.lines_b);
  EXPECT_EQ(h.min_a, w.min_a);
  EXPECT_EQ(h.min_b, w.min_b);
  for (int i = 0; i < w.lines_a; ++i) {
    EXPECT_EQ(st.pixA[0][i], w.a0[i]) << i;
    EXPECT_EQ(st.pixA[1][i], w.a1[i]) << i;
  }
  EXPECT_EQ(st.pixB[0][0], w.b0);
  EXPECT_EQ(st.pixB[1][0], w.b1);
  EXPECT_EQ(h.max_a, w.max_a);
  EXPECT_EQ(h.max_b, w.max_b);
  EXPECT_FLOAT_EQ(h.eq_diameter, w.eq_diameter);
  EXPECT_FLOAT_EQ(h.volume, w.volume);
  EXPECT_FLOAT_EQ(h.y_scale, w.y_scale);
  EXPECT_FLOAT_EQ(h.x_scale_a, w.x_scale_a);
  EXPECT_FLOAT_EQ(h.x_scale_b, w.x_scale_b);
  EXPECT_FLOAT_EQ(h.width_a, w.width_a);
  EXPECT_FLOAT_EQ(h.width_b, w.width_b);
  EXPECT_FLOAT_EQ(h.height_a, w.height_a);
  EXPECT_FLOAT_EQ(h.height_b, w.height_b);
  EXPECT_FLOAT_EQ(h.obl, w.obl);
  EXPECT_NEAR(h.velocity, w.velocity, 1e-4);
  EXPECT_EQ(h.f_pos, w.f_pos);
  EXPECT_EQ(h.succ, w.succ);
  EXPECT_EQ(h.pred, w.pred);
  nimbo::TimeDate t;
  nimbo::GetDayTime(st, h.lin_day, &t);
  EXPECT_EQ(t.hour, w.hour);
  EXPECT_EQ(t.min, w.min);
  EXPECT_EQ(t.sec, w.sec);
  EXPECT_EQ(t.msec, w.msec);
}

// The particle of kPix26: runs A 101..105, 102..107 and B 200..203; widest
// runs 5 and 3 columns of 0.1 and 0.5 mm; heights 2 and 1 lines of 0.2 mm;
// obl = sqrt((0.4 / 0.5) * (0.2 / 1.5)); velocity 12.5 * 32768 / (10 * 0.5 *
// 1000); volume 1.5^3 * 3.1415925 / 6; 314573800 lines at 32768 a second
// are 9600.0305 s, 2:40:00.030.
const Want kWant26 = {314573800.0, 1, 2, 1, 100, 200, {101, 102}, {105, 107}, 200, 203, 107, 203, 1.5f,
                      1.7671458f, 0.2f, 0.1f, 0.5f, 0.5f, 1.5f, 0.4f, 0.2f, 0.32659864f, 81.92f, 64, 94, 0,
                      2, 40, 0, 30};

TEST_F(FormatRead, MainHeader64AndParticle26) {
  State st(Revision::k32);
  open(st, kMain64 + kPix26, header_file(64, kMain64, 0x1234));
  EXPECT_EQ(st.data_format, 2);
  EXPECT_EQ(st.oldlen, 0x1234);
  hyd_header h;
  ASSERT_EQ(nimbo::GetHydFormat2(st, &h), 0);
  ASSERT_NE(st.lmh_start, nullptr);
  const nimbo::main_head& m = st.lmh_start->m_h;
  expect_main(m, "SYNTH", -64, 2);
  // The one DELTA_H stands for all three; the field is 512 columns wide.
  EXPECT_EQ(+m.DELTA_H[0], 12.5f);
  EXPECT_EQ(+m.DELTA_H[1], 12.5f);
  EXPECT_EQ(+m.DELTA_H[2], 12.5f);
  EXPECT_EQ(+m.half_width, 256);
  EXPECT_EQ(st.lmh_start->line, 314572800u);
  expect_particle(st, h, kWant26);
  EXPECT_EQ(nimbo::GetHydFormat2(st, &h), 1);
  EXPECT_EQ(err.text(), "");
}

TEST_F(FormatRead, TheSixteenBitReaderAndItsMinuteList) {
  State st(Revision::k16);
  nimbo::TimeList* tl = nullptr;
  open(st, kMain64 + kPix26, header_file(64, kMain64, 0x1234), &tl);
  // Minute 0 at the start of the file, and the one entry with data.
  ASSERT_NE(tl, nullptr);
  EXPECT_EQ(tl->hour, 160);
  EXPECT_EQ(tl->fpos, 64);
  ASSERT_NE(tl->next, nullptr);
  EXPECT_EQ(tl->next->hour, 0);
  EXPECT_EQ(tl->next->fpos, 0);
  EXPECT_EQ(tl->next->next, nullptr);
  EXPECT_EQ(st.oldlen, 0x1234);
  hyd_header h;
  ASSERT_EQ(nimbo::GetHyd16(st, &h, nimbo::kUnpackRuns), 0);
  expect_main(st.lmh_start->m_h, "SYNTH", -64, 2);
  // The 16-bit programs take pi as 3.1415: 1.5^3 * 3.1415 / 6.  Their clock
  // runs at the nominal rate: 314573800 / 34090.857 s is 9227.512 s, 2:33:47.512.
  Want w = kWant26;
  w.volume = 1.7670938f;
  w.hour = 2, w.min = 33, w.sec = 47, w.msec = 512;
  expect_particle(st, h, w);
}

TEST_F(FormatRead, MainHeader74AndParticle30) {
  State st(Revision::k32);
  open(st, kMain74 + kPix30, header_file(74, kMain74, 0));
  EXPECT_EQ(st.data_format, 4);
  hyd_header h;
  ASSERT_EQ(nimbo::GetHydFormat4(st, &h), 0);
  const nimbo::main_head& m = st.lmh_start->m_h;
  expect_main(m, "F4", -74, 4);
  EXPECT_EQ(+m.DELTA_H[0], 10.0f);
  EXPECT_EQ(+m.DELTA_H[1], 11.0f);
  EXPECT_EQ(+m.DELTA_H[2], 13.0f);
  EXPECT_EQ(+m.half_width, 100);
  // Runs A 150..170, B 50..90: 20 columns of 0.2 mm and 40 of 0.25 mm, one
  // line of 0.1 mm each; volume 3.1415 / 6.  Centres (160, 70) on a span of
  // 200: E = 10 + 13 - 11 = 12, F = 10 + 1 * 0.8 = 10.8, G = 12 + 1 * 0.8 =
  // 12.8, D = 10.8 + 2 * 0.35 = 11.5; the velocity 11.5 * 32768 / (8 * 0.5 *
  // 1000).  The fraction of tim reaches the clock: 2:40:00.030.
  const Want w = {314573800.5, 3, 1, 1, 150, 50, {150, 0}, {170, 0}, 50, 90, 170, 90, 1.0f, 0.52358335f, 0.1f,
                  0.2f, 0.25f, 4.0f, 10.0f, 0.1f, 0.1f, 0.015811388f, 94.208f, 74, 108, 0, 2, 40, 0, 30};
  expect_particle(st, h, w);
  EXPECT_EQ(err.text(), "");
}

// The 72-byte header's three spacings and its fields behind them; the
// particle is kPix26's, 8 bytes later in the file, its len_prev 0x0848 (72
// bytes before, type 1).
TEST_F(FormatRead, MainHeader72) {
  State st(Revision::k32);
  std::string pix = kPix26;
  pix[2] = '\x48';
  open(st, kMain72 + pix, header_file(72, kMain72, 0));
  EXPECT_EQ(st.data_format, 3);
  hyd_header h;
  ASSERT_EQ(nimbo::GetHydFormat3(st, &h), 0);
  const nimbo::main_head& m = st.lmh_start->m_h;
  expect_main(m, "SYNTH", -72, 3);
  EXPECT_EQ(+m.DELTA_H[0], 10.0f);
  EXPECT_EQ(+m.DELTA_H[1], 11.0f);
  EXPECT_EQ(+m.DELTA_H[2], 13.0f);
  EXPECT_EQ(+m.half_width, 256);
  EXPECT_EQ(h.max_a, 107);
  EXPECT_EQ(h.max_b, 203);
  EXPECT_EQ(h.f_pos, 72);
  EXPECT_EQ(h.succ, 102);
  EXPECT_EQ(h.pred, 0);
}

// The 24-byte header: camera A's lines counted minus 1, camera B's
// difference in one signed byte, a three-bit type, pixel widths in
// thousandths, no line height (the reader derives it from the spacing:
// 12.5 / (10 * 0.5)).  The diameter is the volume sum's, not checked here.
TEST_F(FormatRead, MainHeader64Of1995AndParticle24) {
  State st(Revision::k32);
  // Minute 373: 734003700 / 1966080 lines a minute.
  open(st, kMain64Of1995 + kPix24, header_file(64, kMain64Of1995, 0, 373));
  EXPECT_EQ(st.data_format, 1);
  hyd_header h;
  ASSERT_EQ(nimbo::GetHydFormat1(st, &h), 0);
  expect_main(st.lmh_start->m_h, "SYNTH", -64, 1);
  EXPECT_EQ(h.lin_day, 734003700.0);
  EXPECT_EQ(h.type, 5);
  EXPECT_EQ(h.lines_a, 2);
  EXPECT_EQ(h.lines_b, 1);
  EXPECT_EQ(st.pixA[1][1], 107);
  EXPECT_EQ(st.pixB[1][0], 203);
  EXPECT_EQ(h.max_a, 107);
  EXPECT_EQ(h.max_b, 203);
  EXPECT_FLOAT_EQ(h.x_scale_a, 0.1f);
  EXPECT_FLOAT_EQ(h.x_scale_b, 0.5f);
  EXPECT_FLOAT_EQ(h.y_scale, 2.5f);
  EXPECT_FLOAT_EQ(h.width_a, 0.5f);
  EXPECT_FLOAT_EQ(h.width_b, 1.5f);
  EXPECT_FLOAT_EQ(h.velocity, 81.92f);
  EXPECT_EQ(h.f_pos, 64);
  EXPECT_EQ(h.succ, 92);
  EXPECT_EQ(h.pred, 0);
  // 734003700 lines at 32768 a second: 22400.0153 s, 6:13:20.015.
  nimbo::TimeDate t;
  nimbo::GetDayTime(st, h.lin_day, &t);
  EXPECT_EQ(t.hour, 6);
  EXPECT_EQ(t.min, 13);
  EXPECT_EQ(t.sec, 20);
  EXPECT_EQ(t.msec, 15);
  EXPECT_EQ(err.text(), "");
}

}  // namespace
