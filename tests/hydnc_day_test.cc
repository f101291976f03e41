// hydnc on small days whose content gives exact answers: k drops of one
// size and speed per minute through a known area, two sizes for the gamma
// fit, a narrow spectrum whose fit has no answer, an empty minute between.
// The file is read back with the netCDF library and every value compared
// with the one worked out by hand here.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "drops16.h"
#include "day_run.h"
#include "hydnc_nc.h"
#include "test_util.h"

namespace {

using drops16::Drop;
using drops16::hms;
using hydnc_test::NcIn;

constexpr double kPi = 3.141592653589793;

// Camera windows 100 .. 200 in both cameras with 1-mm pixels: 100 mm by
// 100 mm, 0.01 m².  drops16's drops have their image centre at min + 1.
hydnc::Options options() {
  hydnc::Options o;
  o.windows_given = true;
  o.windows[0] = 100, o.windows[1] = 200, o.windows[2] = 100, o.windows[3] = 200;
  o.command_line = "hydnc d.hyd";
  return o;
}

Drop drop(int64_t ms, int eq_diam, int dl) {
  Drop d;
  d.ms = ms;
  d.eq_diam = eq_diam;
  d.dl = dl;  // 400 / dl m/s
  d.min_a = d.min_b = 150;
  return d;
}

// 10:00  ten drops of 1.00 mm at 25/6 m/s; one at 50/3 m/s (removed:
//        faster than flim); one outside camera window A (not seen at all)
// 10:01  ten of 1.00 mm and ten of 2.00 mm, all at 5 m/s
// 10:02  three of 9.10 mm and three of 9.30 mm at 8 m/s
// 10:03  nothing
// 10:04  one drop of 1.00 mm at 25/6 m/s
std::vector<Drop> the_day() {
  std::vector<Drop> v;
  for (int j = 0; j < 10; ++j) v.push_back(drop(hms(10, 0, 2 + 5 * j), 100, 96));
  v.push_back(drop(hms(10, 0, 55), 100, 24));
  Drop outside = drop(hms(10, 0, 56), 100, 96);
  outside.min_a = 300;
  v.push_back(outside);
  for (int j = 0; j < 10; ++j) {
    v.push_back(drop(hms(10, 1, 2 + 5 * j), 100, 80));
    v.push_back(drop(hms(10, 1, 3 + 5 * j), 200, 80));
  }
  for (int j = 0; j < 3; ++j) {
    v.push_back(drop(hms(10, 2, 2 + 10 * j), 910, 50));
    v.push_back(drop(hms(10, 2, 7 + 10 * j), 930, 50));
  }
  v.push_back(drop(hms(10, 4, 30), 100, 96));
  return v;
}

// drops16's days with their main header at the nominal line rate, which
// the 32-bit reading takes for the clock, and light planes 200000 / rate mm
// apart: the velocity is then 400 / dl m/s (to single precision).
void write_day(const std::vector<Drop>& drops) {
  synth::Day day;
  day.format = 2;
  synth::MainHeader m = drops16::header();
  m.line_frequ = synth::kNominalLineRate;
  m.delta_h[0] = m.delta_h[1] = m.delta_h[2] = static_cast<float>(200000 / synth::kNominalLineRate);
  day.records.emplace_back(m);
  for (const Drop& d : drops) day.records.emplace_back(drops16::particle(d));
  synth::write_day(day, "d.hyd", "d.hd");
}

class HydncDay : public ::testing::Test {
 protected:
  void SetUp() override { write_day(the_day()); }
  testutil::ScratchDir dir;
};

TEST_F(HydncDay, EveryQuantityAsWorkedOutByHand) {
  const hydnc::Options o = options();
  const hydnc::DayResult r = hydnc::process_day("d.hyd", o, true);
  ASSERT_EQ(r.status, hydnc::DayResult::kWritten) << r.message;
  NcIn nc("d.nc");
  ASSERT_TRUE(nc.ok()) << nc.error();

  // The whole UTC day, 1440 steps each stamped at its end; the drops fall
  // in steps 600 to 604 (10:00 to 10:04).
  const double day0 = drops16::kDay0;
  const std::vector<double> time = nc.doubles("time"), bnds = nc.doubles("time_bnds");
  ASSERT_EQ(time.size(), 1440u);
  for (int j = 0; j < 1440; ++j) {
    EXPECT_EQ(time[j], day0 + 60 * (j + 1));
    EXPECT_EQ(bnds[2 * j], day0 + 60 * j);
    EXPECT_EQ(bnds[2 * j + 1], time[j]);
  }
  std::vector<int> n = nc.ints("N"), nraw = nc.ints("Nraw"), nrem = nc.ints("Nremoved");
  ASSERT_EQ(n.size(), 1440u);
  auto steps = [](const std::vector<int>& v) { return std::vector<int>(v.begin() + 600, v.begin() + 605); };
  EXPECT_EQ(steps(n), (std::vector<int>{10, 20, 6, 0, 1}));
  EXPECT_EQ(steps(nraw), (std::vector<int>{11, 20, 6, 0, 1}));
  EXPECT_EQ(steps(nrem), (std::vector<int>{1, 0, 0, 0, 0}));
  // The main header at midnight starts the recording, the last drop at
  // 10:04:30 ends it a second later: steps 0 to 604 recorded, the last of
  // them in part.
  const std::vector<int> recorded = nc.ints("recorded");
  for (int j = 0; j < 1440; ++j) EXPECT_EQ(recorded[j], j <= 604 ? 1 : 0) << j;
  EXPECT_EQ(nc.text(nullptr, "time_coverage_start"), "2017-07-14T00:00:00Z");
  EXPECT_EQ(nc.text(nullptr, "time_coverage_end"), "2017-07-14T10:04:31Z");
  EXPECT_EQ(nc.text(nullptr, "time_coverage_duration"), "PT10H4M31S");
  EXPECT_EQ(nc.text(nullptr, "time_coverage_resolution"), "PT60S");

  // Minute 1: 10 drops of bin 5 (centre 1.1 mm) at 25/6 m/s through
  // 0.01 m² in 60 s stand for 10 / (0.01 * 25/6 * 60) = 4 drops per m³.
  // The velocity is the reader's single-precision one: 1e-6 relative.
  const double nt1 = 4.0, rel = 1e-6;
  const std::vector<double> nt = nc.doubles("Nt"), rr = nc.doubles("R"), z = nc.doubles("Z");
  const std::vector<double> lwc = nc.doubles("LWC"), dm = nc.doubles("Dm"), d50 = nc.doubles("D50");
  const std::vector<double> nw = nc.doubles("Nw"), mu = nc.doubles("mu"), lam = nc.doubles("Lambda");
  const std::vector<double> n0 = nc.doubles("N0"), conc = nc.doubles("drop_number_concentration");
  EXPECT_NEAR(nt[600], nt1, rel * nt1);
  EXPECT_NEAR(conc[600 * 50 + 5], nt1 / 0.2, rel * nt1 / 0.2);
  // Rain rate: ten drops' water (pi/6 * 1.1³ mm³ each) over 10^4 mm² in a
  // minute, times 60 for an hour.
  EXPECT_NEAR(rr[600], 10 * kPi / 6 * 1.331 / 1e4 * 60, 1e-12);
  EXPECT_NEAR(z[600], 10 * std::log10(nt1 * 1.771561), 1e-6);
  EXPECT_NEAR(lwc[600], nt1 * kPi / 6 * 1.331 * 1e-3, rel * lwc[600]);
  EXPECT_NEAR(dm[600], 1.1, 1e-12);
  EXPECT_NEAR(d50[600], 1.1, 1e-12);
  EXPECT_NEAR(nw[600], 256.0 / 6 * nt1 * 1.331 / 1.4641, rel * nw[600]);
  EXPECT_TRUE(std::isnan(mu[600]));  // one bin: no gamma fit
  // The removed drop is raw (bin 5, velocity bin 83), not counted.
  const std::vector<int> raw = nc.ints("raw_drop_number"), counts = nc.ints("drop_counts");
  EXPECT_EQ(raw[(600 * 50 + 5) * 100 + 20], 10);
  EXPECT_EQ(raw[(600 * 50 + 5) * 100 + 83], 1);
  EXPECT_EQ(counts[600 * 50 + 5], 10);

  // Minute 2: bins 5 and 10 (1.1 and 2.1 mm), each 10 / (0.01 * 5 * 60) / 0.2
  // per m³ and mm.  Moments from 1.1² = 1.21, 2.1² = 4.41, 1.1³ = 1.331,
  // 2.1³ = 9.261, 1.1⁴ = 1.4641, 2.1⁴ = 19.4481, 1.1⁶ = 1.771561,
  // 2.1⁶ = 85.766121.
  const double c2 = 10 / (0.01 * 5 * 60);  // per m³, each bin
  const double m2 = c2 * 5.62, m3 = c2 * 10.592, m4 = c2 * 20.9122, m6 = c2 * 87.537682;
  EXPECT_NEAR(nt[601], 2 * c2, rel * c2);
  EXPECT_NEAR(rr[601], 10 * kPi / 6 * 10.592 / 1e4 * 60, 1e-12);
  EXPECT_NEAR(z[601], 10 * std::log10(m6), 1e-6);
  EXPECT_NEAR(lwc[601], kPi / 6 * m3 * 1e-3, rel * lwc[601]);
  EXPECT_NEAR(dm[601], m4 / m3, 1e-12);
  // 1.331 / 10.592 of the mass in 1.0 .. 1.2 mm, the rest in 2.0 .. 2.2 mm.
  const double f5 = 1.331 / 10.592;
  EXPECT_NEAR(d50[601], 2.0 + (0.5 - f5) / (1 - f5) * 0.2, 1e-12);
  EXPECT_NEAR(nw[601], 256.0 / 6 * m3 / std::pow(m4 / m3, 4), rel * nw[601]);
  const double eta = 20.9122 * 20.9122 / (5.62 * 87.537682);
  const double mu2 = ((7 - 11 * eta) - std::sqrt(eta * eta + 14 * eta + 1)) / (2 * (eta - 1));
  EXPECT_NEAR(mu[601], mu2, 1e-9);
  EXPECT_NEAR(lam[601], std::sqrt((mu2 + 3) * (mu2 + 4) * m2 / m4), 1e-9);
  EXPECT_NEAR(n0[601] * std::tgamma(mu2 + 7) / std::pow(lam[601], mu2 + 7), m6, rel * m6);

  // Minute 3: two neighbouring bins of big drops; eta so near 1 that mu
  // would be thousands: fills, not infinities.
  EXPECT_TRUE(std::isnan(mu[602]));
  EXPECT_TRUE(std::isnan(lam[602]));
  EXPECT_TRUE(std::isnan(n0[602]));
  EXPECT_TRUE(std::isfinite(z[602]));

  // Minute 4: dry.  Zeros, and fills where nothing exists.
  EXPECT_EQ(nt[603], 0.0);
  EXPECT_EQ(rr[603], 0.0);
  EXPECT_TRUE(std::isnan(z[603]));
  EXPECT_TRUE(std::isnan(dm[603]));
  EXPECT_TRUE(std::isnan(nc.doubles("KED")[603]));
  EXPECT_TRUE(std::isnan(nc.doubles("drop_average_velocity")[603 * 50 + 5]));
  EXPECT_EQ(nc.doubles("P")[603], 0.0);
  // Not recorded (after 10:04:31): counts 0, every parameter the fill.
  EXPECT_EQ(n[605], 0);
  for (const char* v : {"R", "P", "Nt", "LWC", "Z", "M0", "M3", "Dm", "TKE", "KEF"})
    EXPECT_TRUE(std::isnan(nc.doubles(v)[605])) << v;
  EXPECT_TRUE(std::isnan(nc.doubles("drop_number_concentration")[605 * 50 + 5]));

  EXPECT_NEAR(nc.doubles("drop_average_velocity")[600 * 50 + 5], 25.0 / 6, rel);
  EXPECT_EQ(nc.int_att(nullptr, "data_format"), 2);
  EXPECT_EQ(nc.text(nullptr, "sampling_area_method"), "camera_windows");
  EXPECT_EQ(nc.text(nullptr, "processing_warnings"), "");
}

TEST_F(HydncDay, FixedAreaLawVelocityIntervalTypesAndDrops) {
  hydnc::Options o = options();
  o.area_m2 = 0.02;
  o.velocity = dsd::VelocityMethod::kLaw;
  o.interval = 120;
  o.types = 1u << 1;  // rain only (drops16 writes type 1)
  o.drops = true;
  o.csv = true;
  const hydnc::DayResult r = hydnc::process_day("d.hyd", o, true);
  ASSERT_EQ(r.status, hydnc::DayResult::kWritten) << r.message;
  NcIn nc("d.nc");
  ASSERT_TRUE(nc.ok());
  // Steps of two minutes: 10:00-10:02, 10:02-10:04, 10:04-10:06 are steps
  // 300 to 302 of 720.
  ASSERT_EQ(nc.dim("time"), 720u);
  const std::vector<int> n = nc.ints("N");
  EXPECT_EQ(std::vector<int>(n.begin() + 300, n.begin() + 303), (std::vector<int>{30, 6, 1}));
  // Bin 5 of the first step: 20 drops through 0.02 m² in 120 s, at the
  // law's speed at 1.1 mm (whatever their measured one).
  const double vl = 9.65 - 10.3 * std::exp(-0.6 * 1.1);
  EXPECT_NEAR(nc.doubles("drop_number_concentration")[300 * 50 + 5], 20 / (0.02 * vl * 120) / 0.2, 1e-9);
  EXPECT_EQ(nc.text(nullptr, "sampling_area_method"), "fixed");
  EXPECT_EQ(nc.text(nullptr, "velocity_method"), "law");
  EXPECT_EQ(nc.int_att(nullptr, "interval_seconds"), 120);
  // Every particle inside the windows, with its verdict.
  ASSERT_EQ(nc.dim("particle"), 38u);
  const std::vector<int> removed = nc.ints("drop_removed");
  int flagged = 0;
  for (int f : removed) flagged += f != 0;
  EXPECT_EQ(flagged, 1);
  EXPECT_EQ(removed[10], nimbo::kRemovedInvalid);
  EXPECT_NEAR(nc.doubles("area")[0], 20000.0, 1e-3);  // mm²

  // Keeping no type code removes everything, by the type bit.
  o.types = 1u << 3;
  o.force = true;
  ASSERT_EQ(hydnc::process_day("d.hyd", o, true).status, hydnc::DayResult::kWritten);
  NcIn again("d.nc");
  const std::vector<int> none = again.ints("N");
  EXPECT_EQ(std::vector<int>(none.begin() + 300, none.begin() + 303), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(again.ints("drop_removed")[0], nimbo::kRemovedType);

  // The CSV: a header of names and units (the first quoted for its
  // comma), a row per step.  The step to 10:02 holds 31 particles, all
  // removed: flags 4 + 8 + 16 (fewer than 10 drops, rain rate below 0.01,
  // more than half removed), no bin with drops, all removed, no area.
  const std::string csv = testutil::read_file("d.csv");
  EXPECT_EQ(csv.rfind("\"time [UTC, end of interval]\",recorded,quality_flags,N [1],Nraw [1],Nremoved [1],"
                      "diameter_bins_with_drops [1],removed_fraction [1],sampling_area [m2],Nt [m-3],R [mm h-1]",
                      0),
            0u)
      << csv.substr(0, 300);
  EXPECT_NE(csv.find("\n2017-07-14T10:02:00Z,1,28,0,31,31,0,1,,0,0,"), std::string::npos);
}

TEST_F(HydncDay, VelocityToleranceAroundTheLaw) {
  hydnc::Options o = options();
  // At 1.0 mm the law gives 3.997 m/s: 25/6 m/s is within 10 per cent.
  o.velocity_tolerance = 0.1;
  ASSERT_EQ(hydnc::process_day("d.hyd", o, true).status, hydnc::DayResult::kWritten);
  NcIn nc("d.nc");
  const std::vector<int> n = nc.ints("N");
  ASSERT_EQ(n.size(), 1440u);
  EXPECT_EQ(n[600], 10);
  // 10:01: the 1.0-mm drops at 5 m/s are 25 % too fast, the 2.0-mm ones 24 %
  // too slow: all removed.
  EXPECT_EQ(n[601], 0);
  EXPECT_EQ(nc.ints("Nremoved")[601], 20);
}

}  // namespace
