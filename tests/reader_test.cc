// The reading library on small data sets built in memory: header walk and
// format decision, main-header list, clock, pixel unpacking and the four
// particle readers of the 32-bit revision and the 16-bit reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "nimbo.h"
#include "synthday.h"
#include "test_util.h"

using nimbo::Exit;
using nimbo::hyd_header;
using nimbo::Revision;
using nimbo::State;

namespace {

using testutil::Capture;

synth::MainHeader main_at(int32_t t) {
  synth::MainHeader m;
  m.main_time = t;
  return m;
}

// 10:00:00 UTC of a day in 2017 and of one in 1995.
constexpr int32_t kDay2017 = 1500000000 - 1500000000 % 86400;
constexpr int32_t kDay1995 = 800000000 - 800000000 % 86400;
constexpr double kLine10h = 10 * 3600 * synth::kNominalLineRate;

synth::Particle drop(double tim, int lines = 3) {
  synth::Particle p;
  p.tim = tim;
  p.eq_diam = 150;
  p.diff_lins = 10;
  p.min_up = 200;
  p.min_lo = 210;
  for (int i = 0; i < lines; ++i) {
    p.runs_a.push_back({1, 12});
    p.runs_b.push_back({2, 11});
  }
  return p;
}

class ReaderTest : public ::testing::Test {
 protected:
  testutil::ScratchDir dir;
  Capture out, err;

  // Writes the day as D01.hyd / D01.hd and opens it as a program would.
  void open(State& st, const synth::Day& day) {
    synth::write_day(day, "D01.hyd", "D01.hd");
    testutil::write_file("DROPLIST.SET", testutil::settings_text(0, 1000, 0, 1000));
    st.out = out.f;
    st.err = err.f;
    if (st.rev == Revision::k32) {
      char a0[] = "droplist", a1[] = "D01.hyd";
      char* argv[] = {a0, a1, nullptr};
      nimbo::OpenDataSet(st, argv);
      nimbo::BuildTimeList(st);
    } else {
      nimbo::OpenDataSet16(st, "D01.hyd", "D01.hd");
      nimbo::TimeList* tl = nullptr;
      nimbo::BuildTimeList16(st, &tl);
    }
    int e = 0;
    st.hyd_fil.seek(0, &e);
  }

  // Reads particles until the end or a fatal error; returns the exit status
  // (0 when the end was reached).
  int read_all(State& st, std::vector<hyd_header>* got) {
    try {
      hyd_header h;
      while ((st.rev == Revision::k32 ? nimbo::GetHydOfFormat(st, &h) : nimbo::GetHyd16(st, &h, nimbo::kUnpackRuns)) == 0)
        got->push_back(h);
      return 0;
    } catch (const Exit& e) {
      return e.status;
    }
  }

  // A day of one main header and one particle, read to its end: *h is the
  // one particle.  Call through ASSERT_NO_FATAL_FAILURE.
  void read_one(int format, const synth::MainHeader& m, const synth::Particle& p, hyd_header* h) {
    State st;
    synth::Day day;
    day.format = format;
    day.records = {m, p};
    open(st, day);
    std::vector<hyd_header> got;
    ASSERT_EQ(read_all(st, &got), 0);
    ASSERT_EQ(got.size(), 1u);
    *h = got[0];
  }
};

// ---- unpacking ----------------------------------------------------------------

TEST(Unpack, ValuesStraddleWordsLowBitsFirst) {
  const uint16_t w5[] = {0x0C41, 0x0002};
  uint16_t v[4];
  nimbo::unpack_values(w5, 2, 5, 4, v);
  EXPECT_EQ(std::vector<uint16_t>(v, v + 4), (std::vector<uint16_t>{1, 2, 3, 4}));
  const uint16_t w8[] = {0x2211, 0x4433};
  nimbo::unpack_values(w8, 2, 8, 4, v);
  EXPECT_EQ(std::vector<uint16_t>(v, v + 4), (std::vector<uint16_t>{0x11, 0x22, 0x33, 0x44}));
}

TEST(Unpack, BitsBehindTheDataAreZero) {
  const uint16_t w[] = {0xFFFF, 0xFFFF};
  uint16_t v[6];
  // 32 bits hold four whole 7-bit values and bits 28-31 of the fifth.
  nimbo::unpack_values(w, 2, 7, 6, v);
  EXPECT_EQ(std::vector<uint16_t>(v, v + 6), (std::vector<uint16_t>{127, 127, 127, 127, 15, 0}));
  nimbo::unpack_values(w, 2, 0, 3, v);  // width 0 holds nothing
  EXPECT_EQ(std::vector<uint16_t>(v, v + 3), (std::vector<uint16_t>{0, 0, 0}));
}

// ---- clock ----------------------------------------------------------------------

TEST(Clock, LineCountToClockTime) {
  struct Case {
    double lin;
    int h, m, s, ms;
  } cases[] = {
      {0, 0, 0, 0, 0},          {34090, 0, 0, 0, 999},     {34091, 0, 0, 1, 0},
      {122727085, 0, 59, 59, 999}, {122727086, 1, 0, 0, 0}, {3.0e9, 24, 26, 40, 0},
  };
  for (Revision r : {Revision::k32, Revision::k16}) {
    State st(r);
    st.clock_frequ = nimbo::kNominalLineRate;
    for (const Case& c : cases) {
      nimbo::TimeDate t;
      nimbo::GetDayTime(st, c.lin, &t);
      int ms = c.lin == 3.0e9 ? t.msec : c.ms;  // only the hour matters for the last
      EXPECT_EQ((std::vector<int>{t.hour, t.min, t.sec, t.msec}), (std::vector<int>{c.h, c.m, c.s, ms}))
          << c.lin;
    }
  }
}

// to_u32 as the conversion through a signed 64-bit integer: what does not
// fit, and NaN, gives 0.
TEST(Clock, ToU32GoesThroughSignedSixtyFourBits) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x;
    uint32_t want;
  } cases[] = {{0.0, 0},
               {-0.0, 0},
               {3.9, 3},
               {-1.5, 0xFFFFFFFFu},
               {4294967296.5, 0},
               {4294967297.0, 1},
               {3.0e9, 3000000000u},
               {9223372036854774784.0, 0xFFFFFC00u},
               {9223372036854775808.0, 0},
               {-9223372036854775808.0, 0},
               {-9223372036854777856.0, 0},
               {1e300, 0},
               {inf, 0},
               {-inf, 0},
               {std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(nimbo::to_u32(c.x), c.want) << c.x;
}

// The last second is remembered for the rate it was worked out at.
TEST(Clock, ARateChangeIsNotAnsweredFromTheLastSecond) {
  State st;
  nimbo::TimeDate t;
  st.clock_frequ = 1000;
  nimbo::GetDayTime(st, 61500, &t);
  EXPECT_EQ((std::vector<int>{t.hour, t.min, t.sec, t.msec}), (std::vector<int>{0, 1, 1, 500}));
  st.clock_frequ = 2000;
  nimbo::GetDayTime(st, 61500, &t);
  EXPECT_EQ((std::vector<int>{t.hour, t.min, t.sec, t.msec}), (std::vector<int>{0, 0, 30, 750}));
}

// Line counts met one after another, as in a day's file (mostly rising,
// sometimes back), give the clock time of the plain divisions.
TEST(Clock, SuccessiveCountsGiveThePlainClockTime) {
  const double rates[] = {nimbo::kNominalLineRate, 34090.0, 1000.0, 26000.5, 0.5};
  for (Revision r : {Revision::k16, Revision::k32}) {
    for (double f : rates) {
      if (r == Revision::k16 && f != rates[0]) continue;
      State st(r);
      st.clock_frequ = f;
      const double dh = r == Revision::k16 ? 122727085.71428572 : f * 3600;
      const double dm = r == Revision::k16 ? 2045451.4285714286 : f * 60;
      const double ds = r == Revision::k16 ? 34090.857142857145 : f;
      const double dms = r == Revision::k16 ? 34.090857142857146 : f / 1000;
      auto check = [&](double lin) {
        nimbo::TimeDate t;
        nimbo::GetDayTime(st, lin, &t);
        auto q = [&](double d) { return static_cast<uint32_t>(static_cast<int64_t>(lin / d)); };
        int hour = r == Revision::k16 ? static_cast<int16_t>(q(dh)) : static_cast<int32_t>(q(dh));
        ASSERT_EQ((std::vector<int>{t.hour, t.min, t.sec, t.msec}),
                  (std::vector<int>{hour, static_cast<int>(q(dm) % 60), static_cast<int>(q(ds) % 60),
                                    static_cast<int>(q(dms) % 1000)}))
            << f << " " << lin;
      };
      // Every count around the second boundaries of the first hours.
      for (int k = 0; k < 20000; ++k)
        for (int delta = -2; delta <= 2; ++delta) check(std::max(0.0, std::floor(k * ds) + delta));
      uint64_t x = 12345;
      double lin = 0;
      for (int i = 0; i < 400000; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const int step = static_cast<int>(x >> 52);  // 0 .. 4095
        lin += (x & 0xFF) == 0 ? -3.0 * step : step;
        if (lin < 0) lin = 0;
        if ((x & 0xFFF00) == 0) lin += 0.25;  // now and then a fraction, as format 4 has
        check(lin);
      }
    }
  }
}

// ---- main-header list ----------------------------------------------------------

// Lists a main header of time t (line 1000 t) told apart by its tag.
void list_header(State& st, int32_t t, char tag) {
  std::memset(&st.main_h, 0, sizeof st.main_h);
  st.main_h.main_time = t;
  st.main_h.line_frequ = 1000;
  st.main_h.pix_name[0] = tag;
  nimbo::main_tim(st);
}

// The lookup remembers the node it found last and takes it again for a
// particle strictly inside its range.  A particle exactly on that node's
// own line, after a later particle of it, belongs to the node before (a
// line on a boundary goes to the earlier header); one exactly on the next
// node's line still belongs to it.
TEST(MainHeaderList, AParticleOnAHeadersLineAfterALaterOneOfThatHeader) {
  State st;
  Capture out, err;
  st.out = out.f;
  st.err = err.f;
  list_header(st, 1, 'a');  // line 1000
  list_header(st, 2, 'b');  // line 2000
  list_header(st, 3, 'c');  // line 3000
  const double sequences[][2][2] = {
      {{2500, 1}, {2000, 0}}, {{2001, 1}, {2000, 0}}, {{3500, 2}, {3000, 1}},
      {{2500, 1}, {3000, 1}}, {{1500, 0}, {1000, 0}}, {{2999, 1}, {2000, 0}},
  };
  for (const auto& seq : sequences) {
    for (bool as_double : {false, true}) {
      SCOPED_TRACE(std::to_string(seq[0][0]) + " then " + std::to_string(seq[1][0]) + (as_double ? " (double)" : ""));
      for (const auto& step : seq) {
        const nimbo::list_m_h* n = as_double ? nimbo::lookup_main_header(st, step[0])
                                             : nimbo::lookup_main_header(st, static_cast<uint32_t>(step[0]));
        EXPECT_EQ(n->nr, static_cast<int>(step[1]));
      }
    }
  }
  EXPECT_EQ(err.text(), "");
}

TEST(MainHeaderList, ListsOnceOrderedAndFindsTheApplyingNode) {
  State st;
  Capture out, err;
  st.out = out.f;
  st.err = err.f;
  auto put = [&](int32_t t, char tag) { list_header(st, t, tag); };
  put(1, 'a');  // line 1000
  put(1, 'a');  // the same again: not listed twice
  put(2, 'b');  // line 2000
  put(86400 + 3, 'c');  // whole days later: line 3000
  ASSERT_EQ(st.mh_nodes.size(), 3u);
  EXPECT_EQ(st.lmh_start->next->next, st.endptr);
  EXPECT_EQ(st.endptr->nr, 2);
  struct Case {
    double tim;
    int node;
  } cases[] = {{1000, 0}, {1999, 0}, {2000, 0}, {2001, 1}, {3000, 1}, {3001, 2}, {1e9, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(nimbo::lookup_main_header(st, static_cast<uint32_t>(c.tim))->nr, c.node) << c.tim;
    EXPECT_EQ(nimbo::lookup_main_header(st, c.tim)->nr, c.node) << c.tim;
  }
  EXPECT_EQ(nimbo::lookup_main_header(st, 1000.5)->nr, 0);
  EXPECT_THROW(nimbo::lookup_main_header(st, 999.0), Exit);
  EXPECT_EQ(err.text(), "gethyd 04: no corresponding main header ? \n");
  // A different header at a listed line count is a step back in time.
  EXPECT_THROW(put(2, 'x'), Exit);
  EXPECT_EQ(out.text(), "\n\n neg. time jump ?!?!?! \n");
}

TEST(MainHeaderList, AHeaderListedLaterEndsTheRangeOfTheLastOne) {
  State st;
  list_header(st, 1, 'a');
  list_header(st, 2, 'b');
  EXPECT_EQ(nimbo::lookup_main_header(st, uint32_t{5000})->nr, 1);
  EXPECT_EQ(nimbo::lookup_main_header(st, 5000.0)->nr, 1);
  list_header(st, 4, 'c');  // met in the particle file: line 4000
  EXPECT_EQ(nimbo::lookup_main_header(st, uint32_t{5000})->nr, 2);
  EXPECT_EQ(nimbo::lookup_main_header(st, 5000.0)->nr, 2);
  EXPECT_EQ(nimbo::lookup_main_header(st, uint32_t{3000})->nr, 1);
}

TEST(MainHeaderList, LookupFailures) {
  State st;
  Capture out, err;
  st.out = out.f;
  st.err = err.f;
  EXPECT_THROW(nimbo::lookup_main_header(st, 5u), Exit);
  std::memset(&st.main_h, 0, sizeof st.main_h);
  st.main_h.main_time = 1;
  st.main_h.line_frequ = 1000;
  nimbo::main_tim(st);
  EXPECT_THROW(nimbo::lookup_main_header(st, 999.75), Exit);
  EXPECT_EQ(err.text(),
            "gethyd 01: no main header in file ?!? \n"
            "pixh.tim=999, ptr->line=1000 \ngethyd 02: no corresponding main header ? \n");
}

// ---- header walk -----------------------------------------------------------------

TEST_F(ReaderTest, FormatDecisionFromTheHeaderFile) {
  struct Case {
    int day_format;
    int32_t time;
    int record_len;
    double lf;
    int want_format, want_mainh, want_pixh;
    double want_clock;
  } cases[] = {
      {2, 820454399, 64, 34090.0, 1, 64, 24, 34090.0},
      {2, 820454400, 64, 34090.0, 2, 64, 26, 34090.0},
      {3, kDay2017, 72, 34090.0, 3, 72, 26, nimbo::kNominalLineRate},
      {3, kDay2017, 72, 34091.0, 3, 72, 26, 34091.0},
      {3, kDay2017, 72, 34089.0, 3, 72, 26, 34089.0},
      {4, kDay2017, 74, 34090.0, 4, 74, 30, 34090.0},
      {3, 631152000, 72, 34090.0, 1, 64, 24, nimbo::kNominalLineRate},  // 1990: format 1
      {2, -5, 64, 34090.0, 1, 64, 24, 34090.0},                         // before 1970
  };
  for (const Case& c : cases) {
    State st;
    synth::Day day;
    day.format = c.day_format;
    synth::MainHeader m = main_at(c.time);
    m.line_frequ = c.lf;
    m.record_len = c.record_len;
    day.records = {m};
    open(st, day);
    EXPECT_EQ((std::vector<double>{double(st.data_format), double(st.mainh_len), double(st.pixh_len), st.clock_frequ}),
              (std::vector<double>{double(c.want_format), double(c.want_mainh), double(c.want_pixh), c.want_clock}))
        << c.time << " " << c.record_len;
  }
}

TEST_F(ReaderTest, LastHeaderOfTheHeaderFileDecides) {
  State st;
  synth::Day day;
  day.format = 2;
  synth::MainHeader a = main_at(kDay2017), b = main_at(kDay2017 + 60);
  b.record_len = 74;
  day.header_mains_from_records = false;
  day.header_mains = {a, b};
  open(st, day);
  EXPECT_EQ(st.data_format, 4);
}

TEST_F(ReaderTest, HeaderFileFaults) {
  struct Case {
    std::string bytes;
    std::string out, err;
  } cases[] = {
      {std::string(5767, '\0'), "min=1441 EOF .... ", ""},
      {std::string(5769, '\0'), "timlist: Could not read oldlen from headfil !!!\n", "unexpected end of file\n"},
      {std::string(5770, '\0') + "\xC0\xFF" + std::string(10, '\0'), "",
       " could not read main header ! \ngethyd03:: unexpected end of file\n"},
      {std::string(5770, '\0') + std::string("\x10\x00", 2), "could not determine data format \n", ""},
  };
  for (const Case& c : cases) {
    State st;
    Capture o, e;
    st.out = o.f;
    st.err = e.f;
    testutil::write_file("X.hd", c.bytes);
    st.head_fil = "X.hd";
    EXPECT_THROW(nimbo::BuildTimeList(st), Exit);
    EXPECT_EQ(o.text(), c.out);
    EXPECT_EQ(e.text(), c.err);
  }
  // Index and length word alone: no main header, no format.
  State st;
  testutil::write_file("Y.hd", std::string(5770, '\0'));
  st.head_fil = "Y.hd";
  nimbo::BuildTimeList(st);
  EXPECT_EQ(st.data_format, 0);
  EXPECT_EQ(st.clock_frequ, 0);
}

TEST_F(ReaderTest, SixteenBitMinuteListAndHeaders) {
  State st(Revision::k16);
  synth::Day day;
  day.records = {main_at(kDay2017)};
  std::array<int32_t, 1441> idx;
  idx.fill(-1);
  idx[0] = 64;   // minute 1
  idx[2] = 900;  // minute 3
  day.minute_index = idx;
  synth::write_day(day, "D.hyd", "D.hd");
  testutil::write_file("DROPLIST.SET", testutil::settings_text(0, 1, 0, 1));
  nimbo::OpenDataSet16(st, "D.hyd", "D.hd");
  nimbo::TimeList* tl = nullptr;
  nimbo::BuildTimeList16(st, &tl);
  std::vector<std::pair<int, int>> got;
  for (auto* n = tl; n; n = n->next) got.push_back({n->hour, n->fpos});
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{3, 900}, {1, 64}, {0, 0}}));
  EXPECT_EQ(st.mh_nodes.size(), 1u);
  EXPECT_FALSE(st.headfil.is_open());
}

// ---- particle readers ---------------------------------------------------------------

TEST_F(ReaderTest, Format2QuantitiesAndNeighbours) {
  State st;
  synth::Day day;
  day.format = 2;
  synth::MainHeader m = main_at(kDay2017 + 36000);
  synth::Particle p1 = drop(kLine10h + 100), p2 = drop(kLine10h + 200);
  p2.eq_diam = 100;
  p2.y_scal = 2000;
  p2.runs_a = {{0, 4}, {1, 7}, {2, 5}};
  p2.runs_b = {{0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 2}};
  day.records = {m, p1, main_at(kDay2017 + 36001), synth::Quarter{}, p2};
  open(st, day);
  std::vector<hyd_header> got;
  ASSERT_EQ(read_all(st, &got), 0);
  ASSERT_EQ(got.size(), 2u);
  const hyd_header& a = got[0];
  const hyd_header& b = got[1];
  // Neighbours: the second main header and the quarter marker lie between.
  EXPECT_EQ(a.f_pos, 64);
  EXPECT_EQ(a.pred, 0);
  EXPECT_EQ(a.succ, b.f_pos);
  EXPECT_EQ(b.pred, a.f_pos);
  EXPECT_EQ(b.f_pos, a.f_pos + static_cast<int64_t>(synth::particle_bytes(p1, 2, 64).size()) + 64 + 24);
  EXPECT_EQ(st.mh_nodes.size(), 2u);
  EXPECT_EQ(b.mh, &st.mh_nodes[0]);  // 200 lines after 10:00 lies before the second header
  // Values from the record.
  EXPECT_FLOAT_EQ(b.eq_diameter, 1.0f);
  EXPECT_NEAR(b.volume, 0.5235987, 1e-7);
  EXPECT_EQ(b.lines_a, 3);
  EXPECT_EQ(b.lines_b, 5);
  EXPECT_FLOAT_EQ(b.height_a, 0.6f);
  EXPECT_FLOAT_EQ(b.height_b, 1.0f);
  EXPECT_EQ(b.max_a, 200 + 7);
  EXPECT_EQ(b.max_b, 210 + 3);
  EXPECT_FLOAT_EQ(b.width_a, 0.1f * 6);
  EXPECT_NEAR(b.velocity, 12.5 * synth::kNominalLineRate / 5000, 1e-3);
  EXPECT_EQ(st.hyd_fil.tell(), b.succ);
}

// A window barely larger than the largest record moves every few records,
// with pixel headers and pixel data on either side of its edges: the
// particles must come out as with the ordinary window.
TEST_F(ReaderTest, NarrowWindowReadsTheSameParticles) {
  for (int format : {1, 2, 3, 4, 16}) {
    synth::RainPlan rain;
    rain.format = format == 16 ? 2 : format;
    if (format == 1) rain.day_time = kDay1995;
    rain.minute_rates = {8, 30};
    std::vector<hyd_header> wide, narrow;
    for (std::vector<hyd_header>* got : {&wide, &narrow}) {
      State st(format == 16 ? Revision::k16 : Revision::k32);
      open(st, synth::rain_day(rain));
      if (got == &narrow) {
        nimbo::ByteFile f;
        int e = 0;
        ASSERT_TRUE(f.open("D01.hyd", &e));
        ASSERT_TRUE(st.hyd_fil.open_same(f, &e, 12 * 1024));
      }
      ASSERT_EQ(read_all(st, got), 0) << format;
      for (hyd_header& h : *got) h.mh = nullptr;  // each state's own list
    }
    ASSERT_GT(wide.size(), 500u) << format;
    ASSERT_EQ(wide.size(), narrow.size()) << format;
    for (size_t i = 0; i < wide.size(); ++i) {
      const hyd_header &a = wide[i], &b = narrow[i];
      const auto bits = [](float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        return u;
      };
      const float fa[] = {a.velocity, a.volume,  a.eq_diameter, a.obl,       a.width_a,   a.width_b, a.height_a,
                          a.height_b, a.obl_a,   a.obl_b,       a.n_area,    a.x_scale_a, a.x_scale_b, a.y_scale};
      const float fb[] = {b.velocity, b.volume,  b.eq_diameter, b.obl,       b.width_a,   b.width_b, b.height_a,
                          b.height_b, b.obl_a,   b.obl_b,       b.n_area,    b.x_scale_a, b.x_scale_b, b.y_scale};
      for (size_t k = 0; k < std::size(fa); ++k) ASSERT_EQ(bits(fa[k]), bits(fb[k])) << format << " " << i << " " << k;
      ASSERT_EQ(a.lin_day, b.lin_day) << format << " " << i;
      ASSERT_EQ(std::vector<int>({a.type, a.lines_a, a.lines_b, a.min_a, a.max_a, a.min_b, a.max_b}),
                std::vector<int>({b.type, b.lines_a, b.lines_b, b.min_a, b.max_a, b.min_b, b.max_b}))
          << format << " " << i;
      ASSERT_EQ(std::vector<int64_t>({a.succ, a.f_pos, a.pred}), std::vector<int64_t>({b.succ, b.f_pos, b.pred}))
          << format << " " << i;
    }
  }
}

// Each derived quantity comes from the stored values before it, rounded to
// float as stored: scale, then width and height, then oblateness.  A sweep
// of scales, as a day holds them, for every reader of the 26- and 30-byte
// headers.
TEST_F(ReaderTest, ShapesComeFromTheStoredFloats) {
  for (int format : {2, 3, 4, 16}) {
    State st(format == 16 ? Revision::k16 : Revision::k32);
    synth::Day day;
    day.format = format == 16 ? 2 : format;
    day.records = {main_at(kDay2017)};
    for (int i = 0; i < 200; ++i) {
      synth::Particle p = drop(100 + i, 9);
      p.eq_diam = static_cast<uint16_t>(37 + 13 * i);
      p.y_scal = static_cast<uint16_t>(1000 + i);
      p.x_scale_up = static_cast<uint16_t>(1000 - i % 7);
      p.x_scale_lo = static_cast<uint16_t>(900 + 3 * i);
      p.runs_a.assign(9, {0, 9});
      p.runs_b.assign(9, {1, 8});
      day.records.push_back(p);
    }
    open(st, day);
    std::vector<hyd_header> got;
    ASSERT_EQ(read_all(st, &got), 0);
    ASSERT_EQ(got.size(), 200u) << format;
    for (int i = 0; i < 200; ++i) {
      const hyd_header& h = got[static_cast<size_t>(i)];
      const auto by = [](int k, double d) { return static_cast<float>(k / d); };
      ASSERT_EQ(h.eq_diameter, by(37 + 13 * i, 100)) << format << " " << i;
      ASSERT_EQ(h.y_scale, by(1000 + i, 10000)) << format << " " << i;
      ASSERT_EQ(h.x_scale_a, by(1000 - i % 7, 10000)) << format << " " << i;
      ASSERT_EQ(h.x_scale_b, by(900 + 3 * i, 10000)) << format << " " << i;
      ASSERT_EQ(h.width_a, static_cast<float>(static_cast<double>(h.x_scale_a) * 9)) << format << " " << i;
      ASSERT_EQ(h.width_b, static_cast<float>(static_cast<double>(h.x_scale_b) * 7)) << format << " " << i;
      ASSERT_EQ(h.height_a, static_cast<float>(9 * static_cast<double>(h.y_scale))) << format << " " << i;
      ASSERT_EQ(h.height_b, static_cast<float>(9 * static_cast<double>(h.y_scale))) << format << " " << i;
      ASSERT_EQ(h.obl_a, static_cast<float>(static_cast<double>(h.height_a) / h.width_a)) << format << " " << i;
      ASSERT_EQ(h.obl_b, static_cast<float>(static_cast<double>(h.height_b) / h.width_b)) << format << " " << i;
      ASSERT_EQ(h.obl, static_cast<float>(std::sqrt(static_cast<double>(h.obl_a) * h.obl_b))) << format << " " << i;
    }
  }
}

TEST_F(ReaderTest, LightPlaneSpacingAcrossTheField) {
  // Velocity = D * line rate / (|diff_lins| / 2 * 1000): with rate 1000 and
  // diff_lins 2 the velocity is D.
  struct Case {
    int format;
    int16_t half_width;
    int min_a, max_off_a, min_b, max_off_b;
    float want;
  } cases[] = {
      {3, 256, 0, 0, 0, 0, 10.0f},   {3, 256, 510, 1, 0, 0, 11.0f},   {3, 256, 510, 1, 510, 1, 13.0f},
      {4, 256, 511, 1, 0, 0, 11.0f},  {4, 256, 510, 1, 0, 0, 10.998047f}, {4, 0, 510, 1, 510, 1, 10.0f},
  };
  for (const Case& c : cases) {
    synth::MainHeader m = main_at(kDay2017);
    m.line_frequ = 1000;
    m.delta_h[0] = 10, m.delta_h[1] = 11, m.delta_h[2] = 13;
    m.half_width = c.half_width;
    synth::Particle p;
    p.tim = 5;
    p.diff_lins = 2;
    p.min_up = static_cast<int16_t>(c.min_a);
    p.min_lo = static_cast<int16_t>(c.min_b);
    // One line each, spanning min .. min + 2*off, so the centre is min + off.
    p.runs_a = {{0, 2 * c.max_off_a}};
    p.runs_b = {{0, 2 * c.max_off_b}};
    hyd_header h;
    ASSERT_NO_FATAL_FAILURE(read_one(c.format, m, p, &h));
    EXPECT_FLOAT_EQ(h.velocity, c.want) << c.format << " " << c.min_a << " " << c.half_width;
  }
}

// One spacing in all three corners: the interpolation gives it back, except
// that a negative zero comes out positive and infinity as not a number.
TEST_F(ReaderTest, UniformSpacingKeepsTheInterpolationsResult) {
  struct Case {
    int format;
    float dh;
    float want;  // velocity = D with rate 1000 and diff_lins 2
  } cases[] = {
      {2, 12.5f, 12.5f},
      {3, 12.5f, 12.5f},
      {2, -0.0f, 0.0f},
      {4, -0.0f, 0.0f},
      {2, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()},
  };
  for (const Case& c : cases) {
    synth::MainHeader m = main_at(kDay2017);
    m.line_frequ = 1000;
    m.delta_h[0] = m.delta_h[1] = m.delta_h[2] = c.dh;
    synth::Particle p = drop(5);
    p.diff_lins = 2;
    hyd_header h;
    ASSERT_NO_FATAL_FAILURE(read_one(c.format, m, p, &h));
    const float v = h.velocity;
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(v)) << c.format << " " << c.dh;
    } else {
      EXPECT_EQ(v, c.want) << c.format << " " << c.dh;
      EXPECT_EQ(std::signbit(v), std::signbit(c.want)) << c.format << " " << c.dh;
    }
  }
}

TEST_F(ReaderTest, Format4KeepsTheFractionalLineCount) {
  State st;
  synth::Day day;
  day.format = 4;
  synth::MainHeader m = main_at(kDay2017);
  m.line_frequ = 1000;  // header lines 0 and, below, 1000
  synth::MainHeader m2 = main_at(kDay2017 + 1);
  m2.line_frequ = 1000;
  synth::Particle p = drop(1000.5);
  p.eq_diam = 100;
  day.records = {m, m2, p};
  open(st, day);
  std::vector<hyd_header> got;
  ASSERT_EQ(read_all(st, &got), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].lin_day, 1000.5);
  EXPECT_EQ(got[0].mh->nr, 1);
  EXPECT_NEAR(got[0].volume, 0.5235834, 1e-7);  // pi taken as 3.1415 here
}

TEST_F(ReaderTest, Format1DerivesTheDiameterFromTheRuns) {
  synth::Particle p = drop(100, 0);  // no lines in camera A
  p.up_lins = -1;
  p.runs_b = {{0, 3}};
  hyd_header h;
  ASSERT_NO_FATAL_FAILURE(read_one(1, main_at(kDay1995), p, &h));
  // n = 0: the volume sum stays 0.001, d1 = (0.006/pi)^(1/3), K for oeu_nr 0.
  double d1 = static_cast<float>(std::pow(0.006 / 3.1415925, 1.0 / 3));
  double K = 1 / (1 - 0.25 * std::exp(-1.25 * d1));
  EXPECT_NEAR(d1, 0.12407, 1e-5);
  EXPECT_FLOAT_EQ(h.eq_diameter, static_cast<float>(std::cbrt(K) * d1));
  EXPECT_EQ(h.lines_a, 0);
  EXPECT_EQ(h.lines_b, 1);
}

TEST_F(ReaderTest, WalkFaults) {
  struct Case {
    const char* name;
    std::vector<synth::Record> records;
    int status;
    size_t particles;
    std::string out, err;
  } cases[] = {
      {"particle before any main header", {drop(10)}, 1, 0, "", "gethyd 01: no main header in file ?!? \n"},
      {"unknown negative word where a record is expected",
       {main_at(kDay2017), synth::Raw{std::string("\xF0\xFF\x00\x00", 4) + std::string(12, '\0')}, drop(10)},
       1, 0, "", "gethyd 05: len <0 ??? \n"},
      {"unknown negative word behind a particle is stepped over",
       {main_at(kDay2017), drop(10), synth::Raw{std::string("\xF0\xFF\x00\x00", 4) + std::string(12, '\0')}, drop(20)},
       0, 2, "", ""},
      {"too many lines", {main_at(kDay2017), drop(10, 600)}, 1, 0, "", "decomp: MAXLIN exceeded"},
      // Met by the forward scan: the particle before it is not delivered.
      {"time jump", {main_at(kDay2017 + 10), drop(400000), main_at(kDay2017 + 5)}, 1, 0,
       "\n\n neg. time jump ?!?!?! \n", ""},
  };
  for (const Case& c : cases) {
    State st;
    synth::Day day;
    day.format = 2;
    day.records = c.records;
    day.header_mains_from_records = false;
    day.header_mains = {main_at(kDay2017)};
    Capture o, e;
    open(st, day);
    st.out = o.f;
    st.err = e.f;
    std::vector<hyd_header> got;
    EXPECT_EQ(read_all(st, &got), c.status) << c.name;
    EXPECT_EQ(got.size(), c.particles) << c.name;
    EXPECT_EQ(o.text(), c.out) << c.name;
    EXPECT_EQ(e.text(), c.err) << c.name;
  }
}

TEST_F(ReaderTest, DecompLimitIsInclusiveOf599Lines) {
  for (int lines : {599, 600}) {
    State st(Revision::k16);
    synth::Day day;
    synth::Particle p = drop(10, 599);
    p.runs_b.resize(static_cast<size_t>(lines), {0, 1});
    day.records = {main_at(kDay2017), p};
    Capture o, e;
    open(st, day);
    st.out = o.f;
    std::vector<hyd_header> got;
    EXPECT_EQ(read_all(st, &got), lines == 599 ? 0 : 1);
    EXPECT_EQ(o.text(), lines == 599 ? "" : "decomp 01: Buffer size error \n");
  }
}

TEST_F(ReaderTest, BrokenBackwardChainEnds) {
  State st;
  synth::Day day;
  synth::Quarter q;
  q.len_prev = 0;  // a chain that does not lead back
  synth::Particle p = drop(20);
  day.records = {main_at(kDay2017), drop(10), q, p};
  open(st, day);
  std::vector<hyd_header> got;
  ASSERT_EQ(read_all(st, &got), 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].pred, 0);
}

// Every prefix of a valid day of each format ends cleanly: the particles
// that fit, then the end of the data or a main header reported cut short.
TEST_F(ReaderTest, TruncatedAtEveryByte) {
  for (int format = 1; format <= 4; ++format) {
    synth::Day day;
    day.format = format;
    int32_t t = format == 1 ? kDay1995 : kDay2017;
    day.records = {main_at(t), drop(10), synth::Quarter{}, drop(20), main_at(t + 1), drop(40000)};
    synth::write_day(day, "F.hyd", "F.hd");
    const std::string full = testutil::read_file("F.hyd");
    for (size_t cut = 0; cut <= full.size(); ++cut) {
      testutil::write_file("D01.hyd", full.substr(0, cut));
      testutil::write_file("D01.hd", testutil::read_file("F.hd"));
      testutil::write_file("DROPLIST.SET", testutil::settings_text(0, 1000, 0, 1000));
      State st;
      Capture o, e;
      st.out = o.f;
      st.err = e.f;
      char a0[] = "droplist", a1[] = "D01.hyd";
      char* argv[] = {a0, a1, nullptr};
      nimbo::OpenDataSet(st, argv);
      nimbo::BuildTimeList(st);
      std::vector<hyd_header> got;
      int status = read_all(st, &got);
      std::string err_text = e.text();
      bool clean = status == 0 || err_text.find(" could not read") != std::string::npos;
      EXPECT_TRUE(clean) << format << " cut " << cut << ": " << err_text;
      if (cut == full.size()) {
        EXPECT_EQ(got.size(), 3u);
      }
    }
  }
}

}  // namespace
