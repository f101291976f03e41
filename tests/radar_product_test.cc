// The radar variables in a day's product: every interval and frequency
// gets its own values, in its own place, and an interval without drops
// the fill value.  The tables here are made by hand (a reflectivity that
// grows as D^6, no depolarisation), so that what must hold follows from
// the definitions alone: twice the drops give +3.01 dB and twice the
// specific phase, a table ten times as reflective 10 dB more, equal
// horizontal and vertical backscatter a ZDR of 0 dB.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "product.h"
#include "radar_product.h"

namespace {

namespace sc = nimbo::scattering;

sc::ScatteringTable table(double scale) {
  sc::ScatteringTable t;
  t.wavelength_mm = 111.0;
  t.kw2 = 0.93;
  t.d_max_mm = 10;
  for (int k = 1; k <= sc::kTableSize; ++k) {
    const double d = 10.0 * k / sc::kTableSize;
    t.diameters_mm.push_back(d);
    t.axis_ratio.push_back(1);
    sc::PhaseMatrix z{};
    z[0][0] = scale * std::pow(d, 6);
    z[1][1] = z[0][0];
    z[2][2] = z[0][0];
    z[3][3] = z[0][0];
    t.back.push_back(z);
    sc::Amplitude s{};
    s.s11 = {1e-3 * d * d * d, 1e-4 * d * d * d};
    s.s22 = {2e-3 * d * d * d, 3e-4 * d * d * d};
    t.forward.push_back(s);
  }
  return t;
}

// Intervals 10 (few drops), 11 (none: a gap) and 12 (twice interval 10's).
nimbo::Product product_of(nimbo::Day* d, int copies10, int copies12) {
  d->data_format = 2;
  for (int c = 0; c < copies10; ++c) {
    d->interval(10).add(1.1f, 4.4f, false, 0.01, 1);
    d->interval(10).add(3.1f, 8.0f, false, 0.01, 1);
  }
  for (int c = 0; c < copies12; ++c) {
    d->interval(12).add(1.1f, 4.4f, false, 0.01, 1);
    d->interval(12).add(3.1f, 8.0f, false, 0.01, 1);
  }
  return nimbo::make_product(*d, nimbo::ProductSettings{}, {"d.hyd", "test", "h", "now"});
}

TEST(RadarProduct, EveryIntervalAndFrequencyInItsPlace) {
  nimbo::Day day;
  nimbo::Product p = product_of(&day, 1, 2);
  ASSERT_EQ(p.steps, 3u);
  nimbo::RadarSettings r;
  r.bands = {{"S", 2.7}, {"", 3.0}};
  nimbo::add_radar_variables(&p, r, {table(1), table(10)});
  EXPECT_EQ(p.length("frequency"), 2u);
  const nimbo::Variable* dbzh = p.variable("DBZH");
  const nimbo::Variable* zdr = p.variable("ZDR");
  const nimbo::Variable* kdp = p.variable("KDP");
  ASSERT_TRUE(dbzh && zdr && kdp);
  ASSERT_EQ(dbzh->dimensions, (std::vector<std::string>{"time", "frequency"}));
  auto at = [&](const nimbo::Variable* v, size_t step, size_t f) { return double{v->f32[step * 2 + f]}; };
  for (size_t f = 0; f < 2; ++f) {
    EXPECT_TRUE(std::isnan(at(dbzh, 1, f))) << "the gap has the fill value";
    // Single precision: some 1e-7 relative.
    EXPECT_NEAR(at(dbzh, 2, f) - at(dbzh, 0, f), 10 * std::log10(2.0), 1e-4);
    EXPECT_NEAR(at(kdp, 2, f) / at(kdp, 0, f), 2.0, 1e-6);
    EXPECT_NEAR(at(zdr, 0, f), 0.0, 1e-6);
  }
  EXPECT_NEAR(at(dbzh, 0, 1) - at(dbzh, 0, 0), 10.0, 1e-4);
  const nimbo::Variable* freq = p.variable("frequency");
  ASSERT_TRUE(freq);
  EXPECT_EQ(freq->f64, (std::vector<double>{2.7, 3.0}));
}

TEST(RadarProduct, BandsAsNamesOrFrequencies) {
  struct Case {
    const char* list;
    bool ok;
    std::vector<double> ghz;
  };
  const Case cases[] = {{"S,C,X", true, {2.7, 5.4, 9.4}},
                        {"Ku,K,Ka,W", true, {13.6, 24.2, 35.5, 94.05}},
                        {"S,35.5", true, {2.7, 35.5}},
                        {"S,S", false, {}},
                        {"2.7,S", false, {}},
                        {"Q", false, {}},
                        {"", false, {}},
                        {"nan", false, {}},
                        {"S,", false, {}}};
  for (const Case& c : cases) {
    std::vector<nimbo::RadarBand> bands;
    std::string error;
    EXPECT_EQ(nimbo::parse_radar_bands(c.list, &bands, &error), c.ok) << c.list;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.list;
      continue;
    }
    std::vector<double> got;
    for (const nimbo::RadarBand& b : bands) got.push_back(b.frequency_ghz);
    EXPECT_EQ(got, c.ghz) << c.list;
  }
}

TEST(RadarProduct, NoBandsLeaveTheProductAsItWas) {
  nimbo::Day day;
  nimbo::Product p = product_of(&day, 1, 1);
  const size_t vars = p.variables.size(), dims = p.dimensions.size(), globals = p.globals.size();
  nimbo::add_radar_variables(&p, nimbo::RadarSettings{}, {});
  EXPECT_EQ(p.variables.size(), vars);
  EXPECT_EQ(p.dimensions.size(), dims);
  EXPECT_EQ(p.globals.size(), globals);
}

}  // namespace

namespace {

TEST(RadarProduct, MeasuredShapesWhereABinHoldsEnoughDrops) {
  std::vector<double> sums(dsd::kDiameterBins, 0);
  std::vector<int64_t> counts(dsd::kDiameterBins, 0);
  sums[5] = 20 * 0.95, counts[5] = 20;  // 1.0-1.2 mm: enough drops
  sums[6] = 19 * 0.90, counts[6] = 19;  // one drop short
  const sc::AxisRatioTable t = nimbo::measured_axis_ratios(sums, counts, sc::DropShape::brandes2002);
  EXPECT_DOUBLE_EQ(t.values[5], 0.95);
  EXPECT_TRUE(std::isnan(t.values[6]));
  EXPECT_DOUBLE_EQ(t(1.1), 0.95);
  EXPECT_DOUBLE_EQ(t(1.3), sc::axis_ratio(sc::DropShape::brandes2002, 1.3));
  // The lower edge belongs to the bin below.
  EXPECT_DOUBLE_EQ(t(1.0), sc::axis_ratio(sc::DropShape::brandes2002, 1.0));

  nimbo::Day day;
  nimbo::Product p = product_of(&day, 1, 1);
  nimbo::RadarSettings r;
  r.bands = {{"S", 2.7}};
  r.measured = t;
  nimbo::add_radar_variables(&p, r, {table(1)});
  const nimbo::Variable* m = p.variable("axis_ratio_measured");
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(m->f64[5], 0.95);
  EXPECT_TRUE(std::isnan(m->f64[6]));
  EXPECT_EQ(nimbo::table_settings(r, r.bands[0]).axis_ratio_table.has_value(), true);
}

}  // namespace
