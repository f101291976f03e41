// DROPLIST on small data sets: the rows of splot.txt, the acceptance tests,
// the banner and heading, and every way a run can fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "droplist.h"
#include "droplist_days.h"
#include "row_format.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using testutil::Capture;

using testutil::read_file;
using testutil::write_file;

using namespace droplist_days;

constexpr double k130507042 = (13 * 3600 + 5 * 60 + 7) * 1000.0 + 42;
const char* const kRow = "13\t05\t07.042\t  1.00\t  4.20\t  4.00\t  0.95\n";

class DroplistTest : public ::testing::Test {
 protected:
  testutil::ScratchDir dir;
  Capture out, err;

  void SetUp() override { write_file("DROPLIST.SET", testutil::settings_text(0, 1000, 0, 1000)); }

  void write(const std::vector<synth::Record>& records, int format = 2) {
    synth::Day day;
    day.format = format;
    day.records = records;
    synth::write_day(day, "D01.hyd", "D01.hd");
  }

  int run(std::vector<std::string> args = {"D01.hyd"}) {
    nimbo::State st(nimbo::Revision::k32);
    st.out = out.f;
    st.err = err.f;
    std::vector<char*> argv;
    std::string name = "droplist";
    argv.push_back(name.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return droplist::run(st, static_cast<int>(args.size() + 1), argv.data(), droplist::Options{false});
  }

  // The console text behind the banner.
  std::string console() {
    std::string s = out.text();
    size_t p = s.rfind("====\n\n\n");
    return p == std::string::npos ? s : s.substr(p + 7);
  }
};

TEST_F(DroplistTest, PrintsTheRowOfAnAcceptedParticle) {
  write({header(), particle(k130507042)});
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(read_file("splot.txt"), kRow);
  EXPECT_EQ(console(), "\nP R I N T O U T   O F   D01.hyd \n2\n\n END OF FILE ENCOUNTERED \n");
  EXPECT_EQ(err.text(), "");
}

TEST_F(DroplistTest, EveryFormatGivesTheSameRow) {
  for (int format = 1; format <= 4; ++format) {
    synth::MainHeader m = header(2.1f, format == 1 ? 800000000 - 800000000 % 86400 : kDay2017);
    synth::Particle p = particle(k130507042);
    if (format == 1) {
      // Format 1 derives line height and diameter from the velocity and the
      // runs: only the clock is comparable.
      p.x_scale_up = p.x_scale_lo = 10;
      p.diff_lins = 200;
      p.runs_a.resize(9);
      p.runs_b.resize(9);
    }
    write({m, p}, format);
    ASSERT_EQ(run(), 0) << format;
    std::string rows = read_file("splot.txt");
    if (format == 1)
      EXPECT_EQ(rows.substr(0, 13), "13\t05\t07.042\t");
    else
      EXPECT_EQ(rows, kRow) << format;
    const char digit[] = {'\n', static_cast<char>('0' + format), '\n', '\0'};
    EXPECT_NE(console().find(digit), std::string::npos);
  }
}

TEST_F(DroplistTest, FallVelocityColumnByDiameter) {
  struct Case {
    uint16_t eq_diam;
    const char* fall;
  } cases[] = {{10, " -0.05"}, {50, "  2.02"}, {200, "  6.55"}, {500, "  9.14"}, {5000, "  9.65"}};
  std::vector<synth::Record> recs = {header()};
  for (const Case& c : cases) {
    synth::Particle p = particle(1000 + recs.size());
    p.eq_diam = c.eq_diam;
    recs.push_back(p);
  }
  write(recs);
  ASSERT_EQ(run(), 0);
  std::string rows = read_file("splot.txt");
  size_t at = 0;
  for (const Case& c : cases) {
    size_t eol = rows.find('\n', at);
    ASSERT_NE(eol, std::string::npos);
    std::string row = rows.substr(at, eol - at);
    EXPECT_EQ(row.substr(row.size() - 13, 6), c.fall) << row;
    at = eol + 1;
  }
}

TEST_F(DroplistTest, AcceptanceBounds) {
  struct Case {
    const char* name;
    float delta_h;          // velocity = 2 * delta_h with diff_lins 1
    uint16_t eq_diam;
    uint16_t y_scal;
    int lines, width;       // per camera; scales 0.0625 unless y_scal says
    int16_t gate1, gate2;
    int16_t min_a, hi_a;    // first column in camera A, USE_HI_A
    bool printed;
  } cases[] = {
      {"diameter 50", 2.1f, 5000, 625, 4, 4, 0, 1023, 100, 1000, true},
      {"diameter 0", 2.1f, 0, 625, 4, 4, 0, 1023, 100, 1000, false},
      {"diameter 50.01", 2.1f, 5001, 625, 4, 4, 0, 1023, 100, 1000, false},
      {"velocity 0", 0.0f, 100, 625, 4, 4, 0, 1023, 100, 1000, true},
      {"velocity 30", 15.0f, 100, 625, 4, 4, 0, 1023, 100, 1000, true},
      {"velocity 30.5", 15.25f, 100, 625, 4, 4, 0, 1023, 100, 1000, false},
      {"oblateness 2", 2.1f, 100, 625, 4, 2, 0, 1023, 100, 1000, true},
      {"oblateness 2.5", 2.1f, 100, 625, 5, 2, 0, 1023, 100, 1000, false},
      {"oblateness 0", 2.1f, 100, 0, 4, 4, 0, 1023, 100, 1000, true},
      {"min_a on gate1", 2.1f, 100, 625, 4, 4, 100, 1023, 100, 1000, false},
      {"max_a on gate2", 2.1f, 100, 625, 4, 4, 0, 104, 100, 1000, false},
      {"max_a below gate2", 2.1f, 100, 625, 4, 4, 0, 105, 100, 1000, true},
      {"centre 102 beyond USE_HI_A 101", 2.1f, 100, 625, 4, 4, 0, 1023, 100, 101, false},
      {"centre 102 on USE_HI_A", 2.1f, 100, 625, 4, 4, 0, 1023, 100, 102, true},
      {"centre 10.5 beyond USE_HI_A 10", 2.1f, 100, 625, 1, 1, 0, 1023, 10, 10, false},
      {"centre 10.5 within USE_HI_A 11", 2.1f, 100, 625, 1, 1, 0, 1023, 10, 11, true},
  };
  for (const Case& c : cases) {
    synth::MainHeader m = header(c.delta_h);
    m.gate1 = c.gate1;
    m.gate2 = c.gate2;
    synth::Particle p = particle(500);
    p.eq_diam = c.eq_diam;
    p.y_scal = c.y_scal;
    p.x_scale_up = p.x_scale_lo = 625;
    p.min_up = c.min_a;
    p.runs_a.assign(static_cast<size_t>(c.lines), {0, c.width});
    p.runs_b.assign(static_cast<size_t>(c.lines), {0, c.width});
    write({m, p});
    write_file("DROPLIST.SET", testutil::settings_text(0, c.hi_a, 0, 1000));
    ASSERT_EQ(run(), 0) << c.name;
    EXPECT_EQ(!read_file("splot.txt").empty(), c.printed) << c.name << ": " << read_file("splot.txt");
  }
}

TEST_F(DroplistTest, AnOblatenessThatIsNotANumberIsPrinted) {
  // Camera A: zero-width lines, an infinite ratio; camera B: no lines, 0/0.
  // The product is not a number, which no bound rejects.  Whether it
  // carries the sign bit depends on the processor's arithmetic, and printf
  // shows the sign: either spelling is right.
  synth::Particle p = particle(500);
  p.runs_a.assign(4, {3, 3});
  p.runs_b.clear();
  write({header(), p});
  ASSERT_EQ(run(), 0);
  std::string rows = read_file("splot.txt");
  ASSERT_FALSE(rows.empty());
  const std::string last = rows.substr(rows.size() - 7);
  EXPECT_TRUE(last == "  -nan\n" || last == "   nan\n") << last;
}

TEST_F(DroplistTest, RowFormatterMatchesPrintf) {
  const float values[] = {0.0f, -0.0f, 0.004999f, 0.005f, 1.005f, 2.675f, 99.995f, 999.999f, 123456.78f,
                          -1.5f, -0.001f, 1e30f, std::numeric_limits<float>::infinity(), -std::nanf("")};
  const int ints[] = {0, 7, 59, 99, 100, 1234, -3};
  for (float v : values) {
    for (int i : ints) {
      char want[512], got[512];
      int n = std::snprintf(want, sizeof want, "%02d\t%02d\t%02d.%03d\t%6.2f\t%6.2f\t%6.2f\t%6.2f\n", i, 5, i, i, v,
                            v, v, v);
      size_t m = nimbo::format_row(got, i, 5, i, i, v, v, v, v);
      EXPECT_EQ(std::string(got, m), std::string(want, static_cast<size_t>(n)));
    }
  }
  // Columns of both kinds in one row, one unusual column in any place.
  for (float v : values) {
    for (float u : values) {
      for (int k = 0; k < 4; ++k) {
        const float c[4] = {k == 0 ? u : v, k == 1 ? u : v, k == 2 ? u : v, k == 3 ? u : v};
        char want[512], got[512];
        int n = std::snprintf(want, sizeof want, "%02d\t%02d\t%02d.%03d\t%6.2f\t%6.2f\t%6.2f\t%6.2f\n", 23, 59, 8,
                              999, c[0], c[1], c[2], c[3]);
        size_t m = nimbo::format_row(got, 23, 59, 8, 999, c[0], c[1], c[2], c[3]);
        EXPECT_EQ(std::string(got, m), std::string(want, static_cast<size_t>(n)));
      }
    }
  }
}

// Values whose digits end in an exact half at the printed precision --
// k/8 for two decimals, k/16 for three, exact in binary -- go to the even
// neighbour, as printf rounds them; their float neighbours go to the nearer
// side.  2.675f lies just below its half.  Rounding halves up would pass
// every other test here.
TEST(RowFormat, ExactHalvesRoundToEvenAsPrintf) {
  std::vector<float> values;
  for (float t : {0.125f, 0.375f, 0.625f, 0.875f, 1.125f, 2.375f, 99.875f, 999.625f, 0.0625f, 0.1875f, 0.3125f,
                  2.4375f, 2.675f, 1.005f}) {
    for (float v : {t, std::nextafter(t, 0.0f), std::nextafter(t, 1e9f)}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  char want[512], got[512];
  for (float v : values) {
    SCOPED_TRACE(v);
    int n = std::snprintf(want, sizeof want, "%6.2f", v);
    EXPECT_EQ(std::string(got, nimbo::put_6_2f(got, v)), std::string(want, static_cast<size_t>(n)));
    for (const auto& [width, prec] : {std::pair{6, 2}, std::pair{8, 3}, std::pair{9, 1}}) {
      n = std::snprintf(want, sizeof want, "%*.*f", width, prec, v);
      EXPECT_EQ(std::string(got, nimbo::put_fixed(got, v, width, prec)), std::string(want, static_cast<size_t>(n)))
          << width << "." << prec;
    }
    n = std::snprintf(want, sizeof want, "%02d\t%02d\t%02d.%03d\t%6.2f\t%6.2f\t%6.2f\t%6.2f\n", 1, 2, 3, 4, v, v, v, v);
    EXPECT_EQ(std::string(got, nimbo::format_row(got, 1, 2, 3, 4, v, v, v, v)),
              std::string(want, static_cast<size_t>(n)));
  }
}

// Rows whose four columns are floats across the whole range of bit
// patterns, of both signs, as printf prints them.
TEST(RowFormat, RowsMatchPrintfAcrossTheRange) {
  char want[512], got[512];
  for (uint64_t b = 0; b < (uint64_t{1} << 32); b += 16411) {
    float c[4];
    const uint32_t bits[4] = {static_cast<uint32_t>(b), static_cast<uint32_t>(b) ^ 0x80000000u,
                              static_cast<uint32_t>(b * 7), static_cast<uint32_t>(b >> 3)};
    for (int k = 0; k < 4; ++k) std::memcpy(&c[k], &bits[k], 4);
    int n = std::snprintf(want, sizeof want, "%02d\t%02d\t%02d.%03d\t%6.2f\t%6.2f\t%6.2f\t%6.2f\n", 1, 2, 3, 4, c[0],
                          c[1], c[2], c[3]);
    size_t m = nimbo::format_row(got, 1, 2, 3, 4, c[0], c[1], c[2], c[3]);
    ASSERT_EQ(std::string(got, m), std::string(want, static_cast<size_t>(n))) << b;
    // The same with the fields of the first and third column made before.
    char text[2][6];
    nimbo::KnownFields known;
    known.col[0] = nimbo::put_6_2f_usual(text[0], c[0]) ? text[0] : nullptr;
    known.col[2] = nimbo::put_6_2f_usual(text[1], c[2]) ? text[1] : nullptr;
    m = nimbo::format_row(got, 1, 2, 3, 4, c[0], c[1], c[2], c[3], &known);
    ASSERT_EQ(std::string(got, m), std::string(want, static_cast<size_t>(n))) << b << " with known fields";
  }
}

// Calls check(v, bits) for every step-th float bit pattern across the
// whole range (both signs, zeros, subnormals, inf and nan included), up to
// the first failed assertion.
template <typename Check>
void across_floats(uint64_t step, Check check) {
  for (uint64_t b = 0; b < (uint64_t{1} << 32) && !::testing::Test::HasFatalFailure(); b += step) {
    const auto bits = static_cast<uint32_t>(b);
    float v;
    std::memcpy(&v, &bits, 4);
    check(v, bits);
  }
}

// Floats across the whole range of bit patterns, as the row prints them.
TEST(RowFormat, FloatColumnsMatchPrintfAcrossTheRange) {
  char want[512], got[512];
  across_floats(4099, [&](float v, uint32_t bits) {
    int n = std::snprintf(want, sizeof want, "%6.2f", v);
    char* e = nimbo::put_6_2f(got, v);
    ASSERT_EQ(std::string(got, e), std::string(want, static_cast<size_t>(n))) << bits;
  });
}

// The float columns of OMBRIX's rows, "%8.3f" and "%6.2f", across the range.
TEST(RowFormat, FixedFloatsMatchPrintfAcrossTheRange) {
  char want[512], got[512];
  across_floats(8209, [&](float v, uint32_t bits) {
    for (int prec : {2, 3}) {
      const int width = prec == 3 ? 8 : 6;
      int n = std::snprintf(want, sizeof want, "%*.*f", width, prec, static_cast<double>(v));
      char* e = nimbo::put_fixed(got, v, width, prec);
      ASSERT_EQ(std::string(got, e), std::string(want, static_cast<size_t>(n))) << bits << " " << prec;
    }
  });
}

TEST_F(DroplistTest, FailuresEndWithStatusOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> prepare;
    std::string out, err;
  } cases[] = {
      {"no argument", {}, [] {}, "please enter name of file to be typed in command line !\n", ""},
      {"no settings file", {"D01.hyd"}, [] { unlink("DROPLIST.SET"); }, "",
       "*** Readline: PARAMETER_FILE: No such file or directory\n"},
      {"key missing", {"D01.hyd"},
       [] { write_file("DROPLIST.SET", testutil::settings_text(0, 1, 0, 1).substr(0, 180)); },
       " could not find USE_HI_B \n", ""},
      {"particle file missing", {"NONE.hyd"}, [] {}, "could not open NONE.hyd \n", "No such file or directory\n"},
      {"header file missing", {"D01.hyd"}, [] { unlink("D01.hd"); }, "could not open D01.hd \n",
       "No such file or directory\n"},
      {"no header file name", {"ab"}, [] { write_file("ab", ""); }, "could not derive header file name from ab \n", ""},
      {"no main header in the header file", {"D01.hyd"}, [] { write_file("D01.hd", std::string(5770, '\0')); },
       "could not determine data format \n", ""},
      {"splot.txt cannot be created", {"D01.hyd"}, [] { mkdir("splot.txt", 0755); },
       "\nP R I N T O U T   O F   D01.hyd \n2\ncould not open splot.txt \n", "Is a directory\n"},
  };
  for (const Case& c : cases) {
    testutil::ScratchDir d;
    write_file("DROPLIST.SET", testutil::settings_text(0, 1000, 0, 1000));
    write({header(), particle(k130507042)});
    c.prepare();
    Capture o, e;
    nimbo::State st(nimbo::Revision::k32);
    st.out = o.f;
    st.err = e.f;
    std::vector<std::string> args = c.args;
    std::vector<char*> argv = {const_cast<char*>("droplist")};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(droplist::run(st, static_cast<int>(argv.size() - 1), argv.data(), droplist::Options{false}), 1)
        << c.name;
    std::string s = o.text();
    s = s.substr(s.rfind("====\n\n\n") + 7);
    EXPECT_EQ(s, c.out) << c.name;
    EXPECT_EQ(e.text(), c.err) << c.name;
    if (std::string(c.name) != "splot.txt cannot be created") {
      EXPECT_FALSE(testutil::file_exists("splot.txt")) << c.name;
    }
  }
}

TEST_F(DroplistTest, RowsBeforeAFaultStay) {
  // Two rows, then a main header that steps back in time.
  write({header(2.1f, kDay2017 + 100), particle(200000), particle(200010), header(2.1f, kDay2017 + 50),
         particle(300000)});
  EXPECT_EQ(run(), 1);
  std::string rows = read_file("splot.txt");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1);
  EXPECT_NE(console().find("neg. time jump"), std::string::npos);
}

TEST_F(DroplistTest, ACutShortRecordEndsTheDataCleanly) {
  write({header(), particle(1000), particle(2000)});
  std::string f = read_file("D01.hyd");
  write_file("D01.hyd", f.substr(0, f.size() - 3));
  EXPECT_EQ(run(), 0);
  std::string rows = read_file("splot.txt");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1);
  size_t second = synth::main_header_bytes(header(), 2, 0).size() +
                  synth::particle_bytes(particle(1000), 2, 64).size();
  EXPECT_EQ(err.text(), "particle record at " + std::to_string(second) + " cut short by end of file\n");
  EXPECT_NE(console().find("END OF FILE ENCOUNTERED"), std::string::npos);
}

TEST_F(DroplistTest, AFullDiskIsAFailure) {
  write({header(), particle(1000)});
  ASSERT_EQ(symlink("/dev/full", "splot.txt"), 0);
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(err.text(), "splot.txt: No space left on device\n");
}

// The program itself: banner, pause and console as a user sees them.
TEST(DroplistProgram, BannerPauseAndUsage) {
  testutil::ScratchDir d;
  auto t0 = std::chrono::steady_clock::now();
  testutil::RunResult r = testutil::run_program("droplist", {});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.status, 1);
  // The pause waits for the calendar clock's second to change twice: at
  // least one second.  Its end is only checked to come (a loaded machine
  // may take long to run the program at all).
  EXPECT_GT(secs, 0.99);
  EXPECT_LT(secs, 60.0);
  std::string rule = "    " + std::string(68, '=') + "\n";
  auto framed = [](const std::string& s) { return "    |" + s + std::string(66 - s.size(), ' ') + "|\n"; };
  std::string banner = "\n\n" + rule + framed("") + framed("         T H E   N I M B O S C A N") + framed("") +
                       framed("      DROPLIST") + framed("") +
                       framed("      (Mar. 31, 2004, internal version no. 7.005)") + framed("") + framed("") +
                       framed(std::string(57, ' ') + "VELDRON  ") + rule + "\n\n";
  EXPECT_EQ(r.out, banner + "please enter name of file to be typed in command line !\n");
  EXPECT_FALSE(testutil::file_exists("splot.txt"));
}

TEST(DroplistProgram, StandardOutputOnAFullDisk) {
  testutil::ScratchDir d;
  testutil::RunResult r = testutil::run_program("/bin/sh", {"-c", testutil::bin("droplist") + " > /dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "standard output: No space left on device\n");
}

}  // namespace

namespace {

// accepted() against its tests written out one by one, over values on and
// around every bound: signed zeros, the least positive float, infinities
// and not-a-number among the floats, gates and windows met, passed and
// missed by one.
TEST(DroplistAccepted, MatchesEachTestAlone) {
  auto st = std::make_unique<nimbo::State>(nimbo::Revision::k32);
  st->use_lo_a = 10;
  st->use_hi_a = 20;
  st->use_lo_b = -5;
  st->use_hi_b = 7;
  const float inf = std::numeric_limits<float>::infinity();
  const float fs[] = {-inf, -1.0f, -0.0f, 0.0f, std::numeric_limits<float>::denorm_min(), 0.5f, 2.0f,
                      std::nextafter(2.0f, 3.0f), 30.0f, std::nextafter(30.0f, 31.0f), 50.0f,
                      std::nextafter(50.0f, 51.0f), inf, std::nanf(""), -std::nanf("")};
  // (min, max) pairs: their sum around twice each window bound, the first
  // column around gate1, the last around gate2.
  const std::pair<int16_t, int16_t> cols[] = {{3, 17}, {4, 16}, {4, 17}, {20, 21}, {19, 21}, {4, 29},
                                              {4, 30}, {-10, 0}, {-32768, 32767}, {11, 29}, {4, 3}};
  nimbo::Particle h{};
  h.gate1 = 3;
  h.gate2 = 30;
  for (float d : fs)
    for (float v : fs)
      for (float o : fs)
        for (auto [min_a, max_a] : cols)
          for (auto [min_b, max_b] : cols) {
            h.eq_diameter = d;
            h.velocity = v;
            h.obl = o;
            h.min_a = min_a;
            h.max_a = max_a;
            h.min_b = min_b;
            h.max_b = max_b;
            const bool want = !(d <= 0 || d > 50 || v < 0 || v > 30 || o < 0 || o > 2 || min_a <= 3 || max_a >= 30 ||
                                min_b <= 3 || max_b >= 30 || (min_a + max_a) < 20 || (min_a + max_a) > 40 ||
                                (min_b + max_b) < -10 || (min_b + max_b) > 14);
            ASSERT_EQ(droplist::accepted(*st, h), want)
                << d << " " << v << " " << o << " " << min_a << "/" << max_a << " " << min_b << "/" << max_b;
          }
}

}  // namespace
