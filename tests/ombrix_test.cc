// OMBRIX: size classes, the minute evaluation and its rows, the run
// parameters and run number, whole runs on small data sets (minutes, run
// line, failures, write errors, the pause) and the rain rate of Marshall-
// Palmer rain against the integral of its spectrum.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "drops16.h"
#include "ombrix.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using ombrix::Evaluation;
using ombrix::OpenMinute;
using testutil::file_exists;
using testutil::read_file;
using testutil::RunResult;
using testutil::write_file;

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// ---- size classes and bands ------------------------------------------------------

TEST(OmbrixClasses, ClassOfTheStoredDiameter) {
  struct Case {
    float d;
    int k;
  } cases[] = {
      {0.0f, 1}, {0.19f, 1}, {0.2f, 2},  // 0.2f lies above 0.2
      {1.4f, 7},                         // 1.4f lies below 1.4
      {1.9f, 10}, {9.59f, 48}, {9.6f, 49}, {9.7f, 49}, {9.8f, 50}, {30.0f, 151},
  };
  for (const Case& c : cases) EXPECT_EQ(ombrix::size_class(c.d), c.k) << c.d;
}

TEST(OmbrixClasses, RateOnABandLimitGoesToTheBandBelow) {
  struct Case {
    float r;
    ombrix::Band b;
  } cases[] = {
      {0.2f, ombrix::kUpTo1},         {1.0f, ombrix::kUpTo1},
      {std::nextafter(1.0f, 2.0f), ombrix::kAbove1UpTo5}, {5.0f, ombrix::kAbove1UpTo5},
      {5.01f, ombrix::kAbove5UpTo10}, {10.0f, ombrix::kAbove5UpTo10},
      {10.01f, ombrix::kAbove10},     {250.0f, ombrix::kAbove10},
  };
  for (const Case& c : cases) EXPECT_EQ(ombrix::band_of(c.r), c.b) << c.r;
}

// ---- the minute evaluation -------------------------------------------------------

// A minute with n particles of diameter d, the first at second s1 and the
// last at s2.
OpenMinute minute_of(int n, float d, int s1 = 2, int s2 = 58) {
  OpenMinute m;
  m.open(10, 1);
  for (int i = 0; i < n; ++i) {
    int k = ombrix::size_class(d);
    if (k > ombrix::kLastClass) k = ombrix::kLastClass;
    m.count(i == n - 1 ? s2 : s1, k, d);
  }
  return m;
}

TEST(OmbrixEvaluation, WorkedExamples) {
  struct Case {
    const char* what;
    OpenMinute m;
    bool zaznam;
    float total;
    bool dropped, reported;
    const char *r, *lwc, *soucet, *soucet11, *soucet14;
    int k;
    const char* sp;
    int pole;
  } cases[] = {
      {"ten of class 10", minute_of(10, 1.9f), false, 50, false, true, "0.22", "9.42", "2.622", "2.622", "0.000", 10,
       "13.111", 10},
      {"nine of class 10", minute_of(9, 1.9f), false, 50, false, false, "0.19", "8.48", "2.360", "2.360", "0.000", 10,
       "11.800", 9},
      {"first minute of 40 s", minute_of(8, 1.9f, 10, 50), true, 9, false, true, "0.39", "16.95", "4.720", "4.720",
       "0.000", 10, "23.600", 12},
      {"first minute of 29 s", minute_of(8, 1.9f, 10, 39), true, 9, true, false, "0.00", "0.00", "0.000", "0.000",
       "0.000", 10, "0.000", 8},
      {"first minute without valid particles", minute_of(0, 1.9f), true, 0, true, false, "0.00", "0.00", "0.000",
       "0.000", "0.000", 10, "0.000", 0},
      {"a hundred of class 1", minute_of(100, 0.1f), false, 500, false, false, "0.00", "0.87", "1666.667", "0.000",
       "0.000", 1, "8333.333", 100},
      {"too few particles in the run yet", minute_of(10, 1.9f), false, 3.0f, false, false, "0.22", "9.42", "2.622",
       "2.622", "0.000", 10, "13.111", 10},
      {"class 49 is counted only", minute_of(30, 9.7f), false, 50, false, false, "0.00", "0.00", "0.000", "0.000",
       "0.000", 49, "0.000", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Evaluation e = ombrix::evaluate_minute(c.m, c.zaznam, c.total);
    EXPECT_EQ(e.dropped, c.dropped);
    EXPECT_EQ(e.reported, c.reported);
    EXPECT_EQ(e.pole[c.k], c.pole);
    if (c.dropped) continue;
    EXPECT_EQ(fmt("%.2f", e.r), c.r);
    EXPECT_EQ(fmt("%.2f", e.lwc), c.lwc);
    EXPECT_EQ(fmt("%.3f", e.soucet), c.soucet);
    EXPECT_EQ(fmt("%.3f", e.soucet11), c.soucet11);
    EXPECT_EQ(fmt("%.3f", e.soucet14), c.soucet14);
    EXPECT_EQ(fmt("%.3f", e.sp[c.k]), c.sp);
    EXPECT_EQ(e.sp[0], 0.0f);
    EXPECT_EQ(e.sp[49], 0.0f);
    EXPECT_EQ(e.band, ombrix::kUpTo1);
  }
}

// Fall speed of the class centre as the evaluation takes it, floored at 0.1.
double class_fall(int k) { return std::max(0.1, 9.65 - 10.3 * std::exp(-0.6 * (0.2 * k - 0.1))); }

TEST(OmbrixEvaluation, MixedSpectrumAgainstTheClosedForm) {
  // With the swept volume V = f * Vs (Vs = 0.6 m^3 a minute, 0.01 * trvani
  // in a first minute) the concentration is n * koef / (Vs * f) / 0.2 and
  // the rain rate pi/6 * D^3 * conc * 3.6e-3 * f * 0.2 per class.
  const int counts[][2] = {{1, 40}, {2, 25}, {5, 12}, {10, 7}, {17, 3}, {18, 2}, {30, 1}, {48, 1}, {49, 4}};
  for (bool first : {false, true}) {
    OpenMinute m;
    m.open(12, 30);
    for (const auto& kn : counts)
      for (int i = 0; i < kn[1]; ++i) m.count(i ? 51 : 7, kn[0], static_cast<float>(0.2 * kn[0] - 0.1));
    const int T = 44;
    const double koef = first ? 60.0 / T : 1.0, vs = first ? 0.01 * T : 0.6;
    double r = 0, lwc = 0, s = 0, s11 = 0, s14 = 0;
    for (const auto& kn : counts) {
      const int k = kn[0];
      if (k > 48) continue;
      const double d = 0.2 * k - 0.1, conc = kn[1] * koef / (vs * class_fall(k)) / 0.2;
      r += M_PI / 6 * d * d * d * conc * 3.6e-3 * class_fall(k) * 0.2;
      lwc += M_PI / 6 * d * d * d * conc * 0.2;
      s += conc * 0.2;
      if (k >= 10) s11 += conc * 0.2;
      if (k >= 18) s14 += conc * 0.2;
    }
    const Evaluation e = ombrix::evaluate_minute(m, first, 100);
    ASSERT_FALSE(e.dropped);
    EXPECT_NEAR(e.r, r, 2e-6 * r);
    EXPECT_NEAR(e.lwc, lwc, 2e-6 * lwc);
    EXPECT_NEAR(e.soucet, s, 2e-6 * s);
    EXPECT_NEAR(e.soucet11, s11, 2e-6 * s11);
    EXPECT_NEAR(e.soucet14, s14, 2e-6 * s14);
    EXPECT_NEAR(e.sp[5], 12 * koef / (vs * class_fall(5)) / 0.2, 1e-3);
    EXPECT_EQ(e.sp[49], 0.0f);
    // The counts as reported: scaled to the minute, halves upward.
    EXPECT_EQ(e.pole[1], first ? static_cast<int>(40 * 60.0 / T + 0.5) : 40);
    EXPECT_EQ(e.pole[49], first ? static_cast<int>(4 * 60.0 / T + 0.5) : 4);
  }
}

TEST(OmbrixEvaluation, Rows) {
  OpenMinute m = minute_of(10, 1.9f);
  m.chybaloc = 2;
  const Evaluation e = ombrix::evaluate_minute(m, false, 50);
  EXPECT_EQ(ombrix::summary_row(7, m, e),
            "    7\t  601\t   10\t    1\t  0.22\t  9.42\t  1.90\t  1.90\t      10\t   2.622\t   2.622\t   0.000\t     2\t"
            "  20.000\t-11\t" +
                repeat("    0\t", 10) + "   10\t" + repeat("    0\t", 39) + "\n");
  EXPECT_EQ(ombrix::spectrum_row(e), repeat("   0.000\t", 10) + "  13.111\t" + repeat("   0.000\t", 39) + "\n");
}

// The rows as printf would write them, with the values that print
// unusually: a minute without valid particles (0/0), huge and negative
// values, infinities.
TEST(OmbrixEvaluation, RowsSpellNumbersAsPrintf) {
  auto printf_summary = [](int cislo, const OpenMinute& m, const Evaluation& e) {
    char buf[8192];
    int n = std::snprintf(buf, sizeof buf, "%5i\t%5i\t%5i\t%5i\t%6.2f\t%6.2f\t%6.2f\t%6.2f\t%8i\t%8.3f\t%8.3f\t%8.3f\t"
                          "%6i\t%8.3f\t%3i\t", cislo, e.timer, m.hourold, m.minold, e.r, e.lwc, m.minloc, m.maxloc,
                          m.sousur, e.soucet, e.soucet11, e.soucet14, m.chybaloc, m.chybaloc * 100.0 / m.sousur,
                          -(m.indmax + 1));
    std::string row(buf, static_cast<size_t>(n));
    for (int k = 0; k < ombrix::kClasses; ++k) row += (std::snprintf(buf, sizeof buf, "%5i\t", e.pole[k]), buf);
    return row + "\n";
  };
  auto printf_spectrum = [](const Evaluation& e) {
    std::string row;
    char buf[512];
    for (int k = 0; k < ombrix::kClasses; ++k) row += (std::snprintf(buf, sizeof buf, "%8.3f\t", e.sp[k]), buf);
    return row + "\n";
  };
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float odd[] = {0.0f, -0.0f, 0.0005f, -0.0005f, 0.125f, 99.995f, -99.995f, 1e7f, -3.4e38f, 3.4e38f,
                       1e-30f, inf, -inf, nan, -nan};
  for (int sousur : {0, 1, 7, -3}) {
    for (int chyba : {0, 3, 2147483647}) {
      OpenMinute m;
      m.open(23, 59);
      m.sousur = sousur;
      m.chybaloc = chyba;
      m.indmax = -100000;
      Evaluation e;
      e.timer = -5;
      for (size_t i = 0; i < std::size(odd); ++i) {
        const float v = odd[i];
        m.minloc = v, m.maxloc = -v, e.r = v, e.lwc = v * 3, e.soucet = v, e.soucet11 = -v, e.soucet14 = v / 7;
        for (int k = 0; k < ombrix::kClasses; ++k) {
          e.sp[k] = odd[(i + static_cast<size_t>(k)) % std::size(odd)] * (k + 1);
          e.pole[k] = k * 12345679 * (k % 2 ? -1 : 1);
        }
        ASSERT_EQ(ombrix::summary_row(-1234, m, e), printf_summary(-1234, m, e)) << i;
        ASSERT_EQ(ombrix::spectrum_row(e), printf_spectrum(e)) << i;
      }
    }
  }
}

// The concentration sums of a later minute take the classes from 1, from
// 10 and from 18 on: one drop on either side of each boundary shows where
// they start.  A drop of class k in a full minute gives k's sums
// 1 / (0.6 * fall speed), the volume in m^3 swept through 100 cm^2 in 60 s,
// per drop: worked out here from the class centre 0.2 k - 0.1 mm and the
// fall-speed law.  Class 1 lies below the law's zero.
TEST(OmbrixEvaluation, PartialSumsStartAtTheirClasses) {
  auto share = [](int k) {
    const double d = 0.2 * k - 0.1;
    double v = 9.65 - 10.3 * std::exp(-0.6 * d);
    if (v < 0) v = 0.1;  // the law goes negative below 0.12 mm; 0.1 m/s stands in
    return 1.0 / (0.6 * v);
  };
  struct Case {
    int k1, k2;
    double soucet, soucet11, soucet14;
  } cases[] = {
      {9, 10, share(9) + share(10), share(10), 0},
      {17, 18, share(17) + share(18), share(17) + share(18), share(18)},
      {1, 48, share(1) + share(48), share(48), share(48)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.k1) + " and " + std::to_string(c.k2));
    OpenMinute m;
    m.open(10, 5);
    m.count(3, c.k1, 0.2f * c.k1 - 0.1f);
    m.count(50, c.k2, 0.2f * c.k2 - 0.1f);
    const Evaluation e = ombrix::evaluate_minute(m, false, 100.0f);
    EXPECT_NEAR(e.soucet, c.soucet, c.soucet * 1e-5);
    EXPECT_NEAR(e.soucet11, c.soucet11, c.soucet11 * 1e-5);
    EXPECT_NEAR(e.soucet14, c.soucet14, c.soucet14 * 1e-5);
  }
}

// The run's first minute is evaluated from 30 s of data on, and its counts
// then scaled to a full minute: 60 / 30 = 2 for one drop.
TEST(OmbrixEvaluation, AFirstMinuteOfExactlyThirtySecondsCounts) {
  for (int span : {29, 30, 31}) {
    SCOPED_TRACE(span);
    OpenMinute m;
    m.open(10, 5);
    m.count(10, 10, 1.9f);
    m.count(10 + span, 12, 2.3f);
    const Evaluation e = ombrix::evaluate_minute(m, true, 100.0f);
    EXPECT_EQ(e.dropped, span < 30);
    if (span == 30) {
      EXPECT_EQ(e.pole[10], 2);
      EXPECT_EQ(e.pole[12], 2);
    }
  }
}

TEST(OmbrixEvaluation, SmallestAndLargestOfTheMinute) {
  OpenMinute m;
  m.open(0, 0);
  m.count(1, 1, 0.0f);  // a zero diameter is counted but is no minimum
  EXPECT_EQ(m.minloc, 10.0f);
  m.count(2, 10, 1.9f);
  m.count(3, 12, 2.3f);
  m.count(4, 12, 2.3f);
  m.count(5, 7, 1.3f);
  EXPECT_EQ(m.minloc, 1.3f);
  EXPECT_EQ(m.maxloc, 2.3f);
  EXPECT_EQ(m.indmax, 12);
  EXPECT_EQ(m.secold1, 1);
  EXPECT_EQ(m.secold2, 5);
  EXPECT_EQ(m.sousur, 5);
}

// ---- parameters and run number ---------------------------------------------------

TEST(OmbrixParams, ReadPositionallyKeepingDefaults) {
  struct Case {
    const char* text;
    ombrix::Params p;
  } cases[] = {
      {"", {}},
      {"0 56 87 10.0 0.3 3.0", {}},
      {"1 2 3 8.5 0.4 2.5\n", {1, 2, 3, 8.5f, 0.4f, 2.5f}},
      // The five values the prompt lists are still read from the first
      // position: the float conversion takes ".0" left over from "10.0".
      {"56 87 10.0 0.3 3.0", {56, 87, 10, 0.0f, 0.3f, 3.0f}},
      {"1 2", {1, 2, 87, 10.0f, 0.3f, 3.0f}},
      {"1 2 3 4.5", {1, 2, 3, 4.5f, 0.3f, 3.0f}},
      {"1 2 x 4.5 0.1 0.2", {1, 2, 87, 10.0f, 0.3f, 3.0f}},
      {"0x10 010 7\n1e1\t.5 2", {16, 8, 7, 10.0f, 0.5f, 2.0f}},
  };
  for (const Case& c : cases) {
    FILE* f = tmpfile();
    std::fputs(c.text, f);
    std::rewind(f);
    ombrix::Params p;
    ombrix::read_params(f, &p);
    std::fclose(f);
    EXPECT_EQ(p.bum, c.p.bum) << c.text;
    EXPECT_EQ(p.dano, c.p.dano) << c.text;
    EXPECT_EQ(p.dano2, c.p.dano2) << c.text;
    EXPECT_EQ(p.flim, c.p.flim) << c.text;
    EXPECT_EQ(p.oliml, c.p.oliml) << c.text;
    EXPECT_EQ(p.olimu, c.p.olimu) << c.text;
  }
}

TEST(OmbrixParams, RunNumberFromCharactersThreeToSix) {
  struct Case {
    const char* name;
    int n;
  } cases[] = {
      {"ab0615.x", 615}, {"ab12cd.x", 1200}, {"C:\\DATA\\0615.X", 0}, {"abcd", 0},
      {"", 0},           {"ab1", 1000},      {"xy9999", 9999},        {"d/0615.hyd", 615}, {"dir/d0615.hyd", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ombrix::run_number(c.name), c.n) << c.name;
}

// ---- whole runs on small data sets -----------------------------------------------

using namespace drops16;

const int kFast = 30;  // 13.3 m/s: invalid

// The day of a run numbered 615.
void write_run(const std::vector<Drop>& drops, const std::string& name = "ab0615") {
  write_drops(drops, name + ".hyd", name + ".hd");
}

const char* const kBandFiles[] = {"sdo1.dat", "s1az5.dat", "s5az10.dat", "snad10.dat",
                                  "rdo1.dat", "r1az5.dat", "r5az10.dat", "rnad10.dat"};
const char kDefaults[] = "0 56 87 10.0 0.3 3.0\n";
const char kPrompt[] =
    "\n Cretae an ASCII <param> file: \n 1. timer for DSDs plottings in next 10 minutes (int) \n 2. timer value for 8 "
    "DSD models (int) \n 3. upper fall velocity limit (float) \n 4. lower limit for oblateness (float) \n 5. upper "
    "limit for oblateness (float) \n or press RETURN to continue (default parameters will be used in that case)";
const char kHeading[] = "cauky\nP R I N T O U T   O F   ab0615.hyd \n\n";
const char kEnd[] = "\n END OF FILE ENCOUNTERED \n";

// Summary row of a minute of class-10 particles (minimum and maximum 1.9).
std::string class10_row(int timer, const char* r_lwc, int sousur, const char* sums, int chyb, const char* pct,
                        int reported_count) {
  char head[256];
  std::snprintf(head, sizeof head, "  615\t%5d\t%5d\t%5d\t%s\t  1.90\t  1.90\t%8d\t%s\t%6d\t%s\t-11\t", timer,
                timer / 60, timer % 60, r_lwc, sousur, sums, chyb, pct);
  return head + repeat("    0\t", 10) + fmt("%5.0f\t", reported_count) + repeat("    0\t", 39) + "\n";
}
std::string class10_spectrum(const char* sp10) {
  return repeat("   0.000\t", 10) + sp10 + "\t" + repeat("   0.000\t", 39) + "\n";
}

class OmbrixRun : public ::testing::Test {
 protected:
  testutil::ScratchDir dir;
  void SetUp() override {
    write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
    write_file("param", kDefaults);
  }
  RunResult ombrix(std::vector<std::string> args = {"ab0615.hyd", "ab0615.hd"}, const std::string& in = "") {
    return testutil::run_program("ombrix", args, in);
  }
};

// The day of the worked examples: a first minute of 40 s with eight class-10
// particles, a later minute with ten, a minute with nine and a last one.
std::vector<Drop> worked_day() {
  std::vector<Drop> d;
  d.push_back({hms(10, 0, 5), 190, kFast});  // invalid, yet it starts the run
  for (int s : {10, 16, 22, 28, 34, 40, 46, 50}) d.push_back({hms(10, 0, s, 120)});
  d.push_back({hms(10, 1, 0), 190, 80, 20000, 460, 200});  // outside the windows: no trace
  for (int i = 0; i < 10; ++i) d.push_back({hms(10, 1, 2 + 5 * i)});
  d.push_back({hms(10, 1, 50), 190, kFast});
  d.push_back({hms(10, 3, 0), 190, 80, 65000});  // oblateness 3.25, invalid, counted in 10:01
  for (int i = 0; i < 9; ++i) d.push_back({hms(11, 1, 2 + 5 * i)});  // same minute number, next hour
  d.push_back({hms(11, 2, 30, 500)});
  return d;
}

TEST_F(OmbrixRun, MinutesRowsAndRunLine) {
  write_run(worked_day());
  const std::string row1 = class10_row(600, "  0.39\t 16.95", 8, "   4.720\t   4.720\t   0.000", 1, "  12.500", 12);
  const std::string row2 = class10_row(601, "  0.22\t  9.42", 10, "   2.622\t   2.622\t   0.000", 2, "  20.000", 10);
  const std::string spectra = class10_spectrum("  23.600") + class10_spectrum("  13.111");
  const std::string line = "   615\t10:00:05.000 \t11:02:30.500\t    61.9\t min\n";

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    RunResult r = ombrix();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeading + std::string("\n 615    1.0\n 615    2.0\n 615    3.0") + kEnd);
    EXPECT_EQ(r.err, "ab0615.hyd\n");
    // Two runs append to the same files.
    EXPECT_EQ(read_file("surf.dat"), repeat(row1 + row2, run));
    EXPECT_EQ(read_file("vse.dat"), repeat(spectra, run));
    EXPECT_EQ(read_file("sdo1.dat"), repeat(row1 + row2, run));
    EXPECT_EQ(read_file("rdo1.dat"), repeat(spectra, run));
    for (const std::string f : kBandFiles)
      if (f != "sdo1.dat" && f != "rdo1.dat") {
        EXPECT_TRUE(file_exists(f)) << f;
        EXPECT_EQ(read_file(f), "") << f;
      }
    EXPECT_EQ(read_file("info.dat"), repeat(line, run));
  }
}

TEST_F(OmbrixRun, RunLine) {
  struct Case {
    const char* what;
    std::vector<Drop> drops;
    std::string line;
  } cases[] = {
      {"an hour", {{hms(10, 5, 30, 250)}, {hms(10, 59, 59, 900)}}, "   615\t10:05:30.250 \t10:59:59.900\t    53.5\t min\n"},
      {"across midnight", {{hms(23, 50, 0)}, {hms(0, 10, 0)}}, "   615\t23:50:00.000 \t00:10:00.000\t -1420.0\t min\n"},
      {"invalid particles only", {{hms(8, 0, 0), 190, kFast}, {hms(9, 30, 0), 190, kFast}},
       "   615\t08:00:00.000 \t09:30:00.000\t    90.0\t min\n"},
      {"the last particle inside the windows ends it", {{hms(8, 0, 0)}, {hms(9, 0, 0), 190, 80, 20000, 10, 200}},
       "   615\t08:00:00.000 \t08:00:00.000\t     0.0\t min\n"},
      {"no particle record", {}, "   615\t\n"},
      {"none inside the windows", {{hms(8, 0, 0), 190, 80, 20000, 10, 200}, {hms(8, 0, 1), 190, 80, 20000, 200, 500}},
       "   615\t\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove("info.dat");
    write_run(c.drops);
    RunResult r = ombrix();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("info.dat"), c.line);
    EXPECT_EQ(read_file("surf.dat"), "");
  }
}

TEST_F(OmbrixRun, FailuresEndTheRunLineAndStatusOne) {
  write_run(worked_day());
  struct Case {
    std::vector<std::string> args;
    std::string out, err, info;
  } cases[] = {
      {{"ab0615.hyd"}, "cauky" "Please enter name of file to be typed in command line !\n", "", "   615\t\n"},
      {{}, "cauky" "Please enter name of file to be typed in command line !\n", "", "     0\t\n"},
      {{"nothere.hyd", "ab0615.hd"}, "cauky" "could not open nothere.hyd (1)\n", ": No such file or directory\n",
       "     0\t\n"},
      {{"ab0615.hyd", "no.hd"}, "cauky" "could  not open no.hd (2)\n", ": No such file or directory\n", "   615\t\n"},
  };
  for (const Case& c : cases) {
    for (const char* f : ombrix::kOutNames) std::remove(f);
    RunResult r = ombrix(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file("info.dat"), c.info);
    for (const char* f : ombrix::kOutNames) EXPECT_TRUE(file_exists(f)) << f;
  }
  std::remove("DROPLIST.SET");
  RunResult r = ombrix();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "*** Readline: PARAMETER_FILE: No such file or directory\n");
  EXPECT_EQ(read_file("info.dat"), "   615\t\n   615\t\n");
}

TEST_F(OmbrixRun, OutputFileThatCannotBeOpened) {
  write_run(worked_day());
  ASSERT_EQ(mkdir("vse.dat", 0755), 0);
  RunResult r = ombrix();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "caukycould not open vse.dat \n");
  EXPECT_EQ(r.err, ": Is a directory\n");
  EXPECT_TRUE(file_exists("surf.dat"));
  EXPECT_FALSE(file_exists("sdo1.dat"));
  EXPECT_FALSE(file_exists("info.dat"));
}

TEST_F(OmbrixRun, WriteErrorsAreNotASuccess) {
  write_run(worked_day());
  ASSERT_EQ(symlink("/dev/full", "surf.dat"), 0);
  RunResult r = ombrix();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ab0615.hyd\nsurf.dat: No space left on device\n");
  EXPECT_EQ(read_file("info.dat"), "   615\t10:00:05.000 \t11:02:30.500\t    61.9\t min\n");
  EXPECT_NE(read_file("sdo1.dat"), "");
  ASSERT_EQ(std::remove("surf.dat"), 0);

  r = testutil::run_program("/bin/sh", {"-c", testutil::bin("ombrix") + " ab0615.hyd ab0615.hd > /dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ab0615.hyd\nstandard output: No space left on device\n");
  EXPECT_NE(read_file("surf.dat"), "");
}

// A first minute of 40 s with eight class-10 particles of velocity 9.52 and
// oblateness 2.9, then one more particle: one row under the limits 10.0,
// 0.3 and 3.0.
std::vector<Drop> near_limits_day() {
  std::vector<Drop> d;
  for (int s : {10, 16, 22, 28, 34, 40, 46, 50}) d.push_back({hms(10, 0, s), 190, 42, 58000});
  d.push_back({hms(10, 1, 5), 190, 42, 58000});
  return d;
}

TEST_F(OmbrixRun, Parameters) {
  write_run(near_limits_day());
  const std::string row = class10_row(600, "  0.39\t 16.95", 8, "   4.720\t   4.720\t   0.000", 0, "   0.000", 12);
  struct Case {
    const char* what;
    const char* param;  // nullptr: no file
    std::string input, err, surf;
  } cases[] = {
      {"missing, RETURN", nullptr, "\n", kPrompt + std::string("ab0615.hyd\n"), row},
      {"missing, end of input", nullptr, "", kPrompt + std::string("ab0615.hyd\n"), row},
      {"the six defaults", kDefaults, "", "ab0615.hyd\n", row},
      {"short: the limits not given keep their defaults", "0 56 87 10.0", "", "ab0615.hyd\n", row},
      {"five values: flim becomes 0", "56 87 10.0 0.3 3.0", "", "ab0615.hyd\n", ""},
      {"lower velocity limit", "0 0 0 9.5", "", "ab0615.hyd\n", ""},
      {"upper oblateness limit", "0 0 0 10 0.3 2.8", "", "ab0615.hyd\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove("surf.dat");
    std::remove("param");
    if (c.param) write_file("param", c.param);
    RunResult r = ombrix({"ab0615.hyd", "ab0615.hd"}, c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, kHeading + std::string(c.surf.empty() ? "" : "\n 615    1.0") + kEnd);
    EXPECT_EQ(read_file("surf.dat"), c.surf);
    EXPECT_FALSE(c.param == nullptr && file_exists("param"));  // no file is written
  }
}

TEST_F(OmbrixRun, LargeDropsPauseAndCountInTheLastClass) {
  std::vector<Drop> d;
  d.push_back({hms(10, 0, 0)});
  d.push_back({hms(10, 0, 10)});  // a first minute of 10 s: dropped
  for (int i = 0; i < 10; ++i) d.push_back({hms(10, 1, 1 + i)});
  d.push_back({hms(10, 1, 30), 970});  // 9.7 mm: class 49 without a pause
  for (int i = 0; i < 10; ++i) d.push_back({hms(10, 2, 1 + i)});
  d.push_back({hms(10, 2, 30), 980});  // 9.8 mm: pause
  d.push_back({hms(10, 3, 0)});
  write_run(d);
  RunResult r = ombrix({"ab0615.hyd", "ab0615.hd"}, "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHeading + std::string("\n 615    1.0Diameter > 9.8 mm !!\nPress any key to continue, please"
                                          "\n 615    2.0") +
                       kEnd);
  auto row = [](int timer, const char* maxloc) {
    return fmt("  615\t%5.0f\t   10\t", timer) + fmt("%5.0f\t", timer % 60) + "  0.22\t  9.42\t  1.90\t" + maxloc +
           "\t      11\t   2.622\t   2.622\t   0.000\t     0\t   0.000\t-50\t" + repeat("    0\t", 10) + "   10\t" +
           repeat("    0\t", 38) + "    1\t\n";
  };
  EXPECT_EQ(read_file("surf.dat"), row(601, "  9.70") + row(602, "  9.80"));
  EXPECT_EQ(read_file("vse.dat"), class10_spectrum("  13.111") + class10_spectrum("  13.111"));
}

// ---- Marshall-Palmer rain ----------------------------------------------------------

// Drops per mm of diameter crossing one square metre per second: the
// Marshall-Palmer spectrum N(D) = 8000 exp(-4.1 R^-0.21 D) per m^3 and mm
// carried by the fall speed 9.65 - 10.3 exp(-0.6 D) (none where it is not
// positive).
double flux(double d, double rate) {
  const double v = 9.65 - 10.3 * std::exp(-0.6 * d);
  return v > 0 ? 8000.0 * std::exp(-4.1 * std::pow(rate, -0.21) * d) * v : 0.0;
}

template <class F>
double simpson(F f, double a, double b, int n = 400) {
  const double h = (b - a) / n;
  double s = f(a) + f(b);
  for (int i = 1; i < n; ++i) s += (i % 2 ? 4 : 2) * f(a + i * h);
  return s * h / 3;
}

TEST(OmbrixRain, RainRateOfMarshallPalmerMinutes) {
  testutil::ScratchDir dir;
  write_file("DROPLIST.SET", testutil::settings_text(0, 1000, 0, 1000));
  write_file("param", kDefaults);
  struct Rate {
    double rate;
    int minutes;
    const char* band_file;
  } rates[] = {{0.5, 40, "sdo1.dat"}, {3, 20, "s1az5.dat"}, {6, 15, "s5az10.dat"}, {25, 10, "snad10.dat"}};

  synth::RainPlan spectra;
  spectra.start_minute = 600;
  spectra.area_cm2 = 100;  // the area the analysis assumes
  spectra.invalid_share = 0;
  spectra.velocity_scatter = 0;
  spectra.seed = 7;
  std::map<int, const Rate*> rate_of_timer;
  spectra.minute_rates.push_back(3);  // the run's first minute, scaled by its span: not compared
  for (const Rate& r : rates)
    for (int i = 0; i < r.minutes; ++i) {
      rate_of_timer[spectra.start_minute + static_cast<int>(spectra.minute_rates.size())] = &r;
      spectra.minute_rates.push_back(r.rate);
    }
  spectra.minute_rates.push_back(3);  // the last minute is never evaluated
  synth::write_rain_day(spectra, "ab0615.hyd", "ab0615.hd");

  RunResult run = testutil::run_program("ombrix", {"ab0615.hyd", "ab0615.hd"});
  ASSERT_EQ(run.status, 0) << run.err;

  // Rain rate (field 5) by minute of the day (field 2) of a summary file.
  auto rates_in = [](const std::string& file) {
    std::map<int, double> m;
    std::istringstream s(read_file(file));
    std::string line;
    while (std::getline(s, line)) {
      int cislo, timer, h, mi;
      double r;
      if (std::sscanf(line.c_str(), "%d\t%d\t%d\t%d\t%lf", &cislo, &timer, &h, &mi, &r) == 5) m[timer] = r;
    }
    return m;
  };
  const std::map<int, double> surf = rates_in("surf.dat");
  ASSERT_EQ(surf.size(), rate_of_timer.size() + 1);

  const double c = 6 * M_PI * 1e-4;  // mm/h from D^3 (mm^3) times flux (per m^2 per s)
  const double at = 0.01 * 60;       // 100 cm2 for a minute, m^2 s
  for (const Rate& rt : rates) {
    SCOPED_TRACE(rt.rate);
    // The rate of the spectrum, and the rate the 0.2-mm classes make of it:
    // every drop of a class taken at the class centre (the diameters are
    // stored in 1/100 mm, so a class starts 0.005 mm below its limit).
    // Classes 1 to 48; the spectrum ends at 9.6 mm.
    const double r_int = c * simpson([&](double d) { return d * d * d * flux(d, rt.rate); }, 0.0, 9.6, 20000);
    double r_cls = 0, var = 0;
    for (int k = 1; k <= 48; ++k) {
      const double lo = std::max(0.0, 0.2 * (k - 1) - 0.005), hi = 0.2 * k - 0.005, dc3 = std::pow(0.2 * k - 0.1, 3);
      const double n = simpson([&](double d) { return flux(d, rt.rate); }, lo, hi, 40);
      r_cls += c * dc3 * n;
      var += c * c * dc3 * dc3 * n / at;  // Poisson counts
    }
    const double sigma_mean = std::sqrt(var / rt.minutes);

    double sum = 0;
    int n = 0;
    const std::map<int, double> band = rates_in(rt.band_file);
    for (const auto& [timer, rate] : rate_of_timer) {
      if (rate != &rt) continue;
      ASSERT_TRUE(surf.count(timer)) << timer;
      EXPECT_EQ(band.count(timer), 1u) << "minute " << timer << " r " << surf.at(timer) << " not in " << rt.band_file;
      sum += surf.at(timer);
      ++n;
    }
    const double mean = sum / n;
    // Within the sampling error of the minutes (and the printed rounding)
    // of the classes' rate, and so within that and the few per cent the
    // classes make of the spectrum's own rate.
    EXPECT_NEAR(mean, r_cls, 3 * sigma_mean + 0.005);
    EXPECT_LT(3 * sigma_mean, 0.05 * r_cls);
    EXPECT_NEAR(mean, r_int, std::abs(r_cls - r_int) + 3 * sigma_mean + 0.005);
  }
}

}  // namespace
