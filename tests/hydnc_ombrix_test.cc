// hydnc against OMBRIX on format-2 rain days made for the comparison: with
// OMBRIX's fixed area (0.01 m²), its fall-speed law in place of the
// measured velocities, one-minute intervals and its limits, every full
// minute OMBRIX reports must have the counts of surf.dat, the
// concentrations of vse.dat, and its rain rate and water content to the
// printed digits (one unit of the last digit either way, where OMBRIX's
// single-precision sums round the other way).
//
// The days hold no diameter of 0 (OMBRIX counts it, hydnc's range test
// removes it) and none of 9.6 mm or more (OMBRIX's last class, counted but
// never evaluated), have their main headers at the nominal line rate and
// a main header first.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "hydnc_nc.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using hydnc_test::NcIn;

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::string f;
  std::istringstream s(line);
  while (std::getline(s, f, '\t')) out.push_back(f);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string l;
  std::istringstream s(text);
  while (std::getline(s, l)) out.push_back(l);
  return out;
}

// Whether hydnc's value, printed as OMBRIX prints its own, is the printed
// value or one unit of the last digit beside it.
::testing::AssertionResult same_digits(const char* fmt, double unit, const std::string& printed, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, value);
  const double a = std::atof(printed.c_str()), b = std::atof(buf);
  if (std::fabs(a - b) <= unit * 1.0001) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "OMBRIX printed " << printed << ", hydnc's value " << value << " prints as "
                                       << buf;
}

synth::Day comparison_day(uint64_t seed, int start_minute, const std::vector<double>& rates) {
  synth::RainPlan plan;
  plan.format = 2;
  plan.seed = seed;
  plan.start_minute = start_minute;
  plan.minute_rates = rates;
  plan.area_cm2 = 100;
  synth::Day day = synth::rain_day(plan);
  std::vector<synth::Record> kept;
  for (synth::Record& r : day.records) {
    if (const auto* p = std::get_if<synth::Particle>(&r))
      if (p->eq_diam == 0 || p->eq_diam >= 960) continue;
    kept.push_back(std::move(r));
  }
  day.records = std::move(kept);
  return day;
}

struct Case {
  uint64_t seed;
  int start_minute;
  std::vector<double> rates;
};

TEST(HydncOmbrix, SameCountsConcentrationsRateAndWaterContent) {
  const Case cases[] = {
      {3, 600, {0.5, 2, 8, 20, 3, 1, 40, 0.3, 5, 12}},
      // Across an hour, with a new main header at 11:00 and a dry minute.
      {11, 655, {6, 1, 15, 0, 2.5, 30, 0.8, 4}},
  };
  int compared = 0;
  for (const Case& c : cases) {
    testutil::ScratchDir dir;
    synth::write_day(comparison_day(c.seed, c.start_minute, c.rates), "d.hyd", "d.hd");
    testutil::write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
    testutil::write_file("param", "0 56 87 10.0 0.3 3.0\n");
    const testutil::RunResult om = testutil::run_program("ombrix", {"d.hyd", "d.hd"});
    ASSERT_EQ(om.status, 0) << om.out << om.err;
    const testutil::RunResult hy = testutil::run_program(
        "hydnc", {"--area-m2", "0.01", "--velocity", "law", "--interval", "60", "--param", "param", "d.hyd"});
    ASSERT_EQ(hy.status, 0) << hy.out << hy.err;

    NcIn nc("d.nc");
    ASSERT_TRUE(nc.ok()) << nc.error();
    const std::vector<double> bnds = nc.doubles("time_bnds"), r = nc.doubles("R"), lwc = nc.doubles("LWC");
    const std::vector<double> conc = nc.doubles("drop_number_concentration");
    const std::vector<int> counts = nc.ints("drop_counts"), nraw = nc.ints("Nraw");
    ASSERT_FALSE(bnds.empty());
    const double day0 = std::floor(bnds[0] / 86400) * 86400;
    // The first step with particles: OMBRIX's first minute.
    size_t first = 0;
    while (first < nraw.size() && nraw[first] == 0) ++first;
    ASSERT_LT(first, nraw.size());

    const std::vector<std::string> surf = lines(testutil::read_file("surf.dat"));
    const std::vector<std::string> vse = lines(testutil::read_file("vse.dat"));
    ASSERT_EQ(surf.size(), vse.size());
    for (size_t row = 0; row < surf.size(); ++row) {
      const std::vector<std::string> s = fields(surf[row]), v = fields(vse[row]);
      ASSERT_EQ(s.size(), 65u);
      ASSERT_EQ(v.size(), 50u);
      const double start = day0 + std::atoi(s[1].c_str()) * 60.0;
      // The run's first minute is scaled to the seconds it spans.
      if (start == bnds[2 * first]) continue;
      const long t = std::lround((start - bnds[0]) / 60);
      ASSERT_TRUE(t >= 0 && static_cast<size_t>(t) < r.size()) << surf[row];
      SCOPED_TRACE("minute " + s[1]);
      for (int k = 1; k <= 48; ++k) {
        EXPECT_EQ(std::atoi(s[15 + k].c_str()), counts[t * 50 + (k - 1)]) << "class " << k;
        EXPECT_TRUE(same_digits("%8.3f", 0.001, v[k], conc[t * 50 + (k - 1)])) << "class " << k;
      }
      EXPECT_TRUE(same_digits("%6.2f", 0.01, s[4], r[t]));
      EXPECT_TRUE(same_digits("%6.2f", 0.01, s[5], lwc[t] * 1000));
      ++compared;
    }
  }
  // Both days have rain in most of their minutes.
  EXPECT_GE(compared, 12);
}

// The bundled sample day with each program's own settings: OMBRIX assumes
// 100 cm², hydnc takes the area from the camera windows (columns 50 to 450
// of 0.25-mm pixels, 100 mm by 100 mm).  The rain rates agree within the
// bins both count (the day holds no drop of 9.6 mm or more).
TEST(HydncOmbrix, SampleDayGivesBothTheSameRainRate) {
  const std::string src = __FILE__;
  const std::string sample = src.substr(0, src.rfind("/tests/")) + "/sample/";
  testutil::ScratchDir dir;
  for (const char* f : {"nb0615.hyd", "nb0615.hd", "DROPLIST.SET", "param"})
    testutil::write_file(f, testutil::read_file(sample + f));
  ASSERT_GT(testutil::read_file("nb0615.hyd").size(), 0u) << sample;
  const testutil::RunResult om = testutil::run_program("ombrix", {"nb0615.hyd", "nb0615.hd"});
  ASSERT_EQ(om.status, 0) << om.out << om.err;
  const testutil::RunResult hy = testutil::run_program("hydnc", {"nb0615.hyd"});
  ASSERT_EQ(hy.status, 0) << hy.out << hy.err;
  NcIn nc("nb0615.nc");
  ASSERT_TRUE(nc.ok()) << nc.error();
  const std::vector<double> bnds = nc.doubles("time_bnds"), r = nc.doubles("R"), area = nc.doubles("sampling_area");
  const std::vector<int> counts = nc.ints("drop_counts"), nraw = nc.ints("Nraw");
  ASSERT_FALSE(bnds.empty());
  const double day0 = bnds[0];
  size_t first = 0;
  while (first < nraw.size() && nraw[first] == 0) ++first;
  ASSERT_LT(first, nraw.size());
  const std::vector<std::string> surf = lines(testutil::read_file("surf.dat"));
  ASSERT_GE(surf.size(), 5u);  // the six minutes but the last, which OMBRIX does not close
  int compared = 0;
  for (const std::string& row : surf) {
    const std::vector<std::string> s = fields(row);
    ASSERT_EQ(s.size(), 65u);
    const size_t t = static_cast<size_t>(std::atoi(s[1].c_str()));
    ASSERT_LT(t, r.size());
    if (t == first) continue;  // OMBRIX scales its first minute to the seconds it spans
    SCOPED_TRACE("minute " + s[1]);
    EXPECT_DOUBLE_EQ(area[t], 0.01);
    for (int k = 48; k < 50; ++k) EXPECT_EQ(counts[t * 50 + k], 0);
    for (int k = 1; k <= 48; ++k) EXPECT_EQ(std::atoi(s[15 + k].c_str()), counts[t * 50 + (k - 1)]) << "class " << k;
    EXPECT_TRUE(same_digits("%6.2f", 0.01, s[4], r[t]));
    ++compared;
  }
  EXPECT_EQ(compared, 4);
  EXPECT_EQ(day0, std::floor(day0 / 86400) * 86400);
}

}  // namespace
