// Radar variables of binned drop size distributions: the Rayleigh limit,
// the signs for oblate drops, the symmetries, the integration weights and
// the report of the diameters left out.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nimbo/scattering/orientation.h"
#include "nimbo/scattering/radar.h"

namespace {

using namespace nimbo::scattering;

std::vector<double> edges_0_10() {
  std::vector<double> e;
  for (int i = 0; i <= 50; ++i) e.push_back(0.2 * i);
  return e;
}

// A table whose entries are computed as compute_table does, but only for the
// diameters in (lo, hi]: the others stay zero and no drops fall there.
ScatteringTable partial_table(const TableSettings& s, double lo, double hi) {
  ScatteringTable t;
  t.settings = s;
  t.wavelength_mm = wavelength_mm(s.frequency_ghz);
  t.m = s.refractive_index ? *s.refractive_index : water_refractive_index(s.frequency_ghz, s.temperature_c, s.water_model);
  t.kw2 = dielectric_factor(t.m);
  t.d_max_mm = table_d_max_mm(t.wavelength_mm);
  for (int k = 1; k <= kTableSize; ++k) {
    const double d = t.d_max_mm * k / kTableSize;
    const double ar = s.axis_ratio_table ? (*s.axis_ratio_table)(d) : axis_ratio(s.shape, d);
    t.diameters_mm.push_back(d);
    t.axis_ratio.push_back(ar);
    AveragedScattering a{};
    if (d > lo && d <= hi) a = orientation_average(TMatrix({d / 2, ar}, t.wavelength_mm, t.m), s.elevation_deg, s.canting_sigma_deg);
    t.forward.push_back(a.forward);
    t.back.push_back(a.back);
  }
  return t;
}

// Drops below 0.2 mm at S band are Rayleigh spheres: Z is the sixth moment
// integrated on the table's grid (trapezoid, the first diameter at half
// weight), when |K_w|^2 comes from the same index.
TEST(ScatteringRadar, RayleighLimit) {
  TableSettings s;
  s.frequency_ghz = 2.8;
  const ScatteringTable t = partial_table(s, 0, 0.2);
  const auto edges = edges_0_10();
  const BinnedTable b = bin_table(t, edges);
  std::vector<double> n(50, 0.0);
  n[0] = 5000;
  const RadarVariables r = radar_variables(b, n);
  double z = 0;
  const double dd = 10.0 / kTableSize;
  for (int k = 1; dd * k <= 0.2; ++k) z += (k == 1 ? 0.5 : 1.0) * dd * n[0] * std::pow(dd * k, 6);
  EXPECT_NEAR(r.dbzh, 10 * std::log10(z), 0.01);
  EXPECT_NEAR(r.dbzv, r.dbzh, 1e-9);
  EXPECT_NEAR(r.zdr, 0, 1e-9);
  EXPECT_NEAR(r.kdp, 0, 1e-9 * r.ah);
  EXPECT_GT(r.ah, 0);
  EXPECT_NEAR(r.rhohv, 1, 1e-9);
  EXPECT_FALSE(r.drops_left_out);
}

// Oblate drops of 2-2.1 mm: horizontal returns exceed the vertical ones,
// the phase advances faster horizontally and attenuates more.
TEST(ScatteringRadar, OblateDropsSigns) {
  for (double f : {2.8, 5.6, 9.4}) {
    SCOPED_TRACE(f);
    TableSettings s;
    s.frequency_ghz = f;
    const ScatteringTable t = partial_table(s, 2.0, 2.1);
    const auto edges = std::vector<double>{0, 2.0, 2.1, 10};
    const RadarVariables r = radar_variables(bin_table(t, edges), std::vector<double>{0, 1000, 0});
    EXPECT_GT(r.zdr, 0.5);
    EXPECT_LT(r.zdr, 2.0);
    EXPECT_GT(r.kdp, 0);
    EXPECT_GT(r.ah, r.av);
    EXPECT_GT(r.av, 0);
    EXPECT_NEAR(r.adp, r.ah - r.av, 1e-15);
    EXPECT_GT(r.rhohv, 0.99);
    EXPECT_LE(r.rhohv, 1.0);
    EXPECT_LT(r.ldr, -25);
    EXPECT_LT(std::fabs(r.deltahv), 5);
  }
}

// Looking straight up, a drop canted at random in azimuth looks round.
TEST(ScatteringRadar, VerticalPointingSeesNoDifferentialSignal) {
  TableSettings s;
  s.frequency_ghz = 5.6;
  s.elevation_deg = 90;
  const ScatteringTable t = partial_table(s, 3.0, 3.1);
  const auto edges = std::vector<double>{0, 3.0, 3.1, 10};
  const RadarVariables r = radar_variables(bin_table(t, edges), std::vector<double>{0, 200, 0});
  EXPECT_NEAR(r.zdr, 0, 1e-9);
  EXPECT_NEAR(r.kdp, 0, 1e-9 * r.ah);
  EXPECT_NEAR(r.adp, 0, 1e-9 * r.ah);
  EXPECT_TRUE(std::isfinite(r.dbzh));
}

TEST(ScatteringRadar, NotFiniteIsNan) {
  TableSettings s;
  s.frequency_ghz = 9.4;
  s.canting_sigma_deg = 0;
  const ScatteringTable t = partial_table(s, 1.0, 1.1);
  const auto edges = std::vector<double>{0, 1.0, 1.1, 10};
  const BinnedTable b = bin_table(t, edges);
  // Without canting no depolarised power returns: LDR is -inf, so NaN.
  const RadarVariables r = radar_variables(b, std::vector<double>{0, 300, 0});
  EXPECT_TRUE(std::isfinite(r.dbzh));
  EXPECT_TRUE(std::isnan(r.ldr));
  // No drops: nothing is finite.
  const RadarVariables e = radar_variables(b, std::vector<double>{0, 0, 0});
  for (double v : {e.dbzh, e.dbzv, e.zdr, e.kdp, e.ah, e.av, e.adp, e.rhohv, e.deltahv, e.ldr}) EXPECT_TRUE(std::isnan(v));
  EXPECT_THROW(radar_variables(b, std::vector<double>{1, 2}), std::invalid_argument);
  EXPECT_THROW(bin_table(t, std::vector<double>{0, 2, 1}), std::invalid_argument);
}

// A made-up table with sigma_h = D^6 and S22 = i D^3: the binned sums must
// give numpy's trapz over the grid of N(D) times each quantity, with N
// constant in each bin (lower edge excluded, upper included).
ScatteringTable power_table(double wavelength, double d_max) {
  ScatteringTable t;
  t.wavelength_mm = wavelength;
  t.kw2 = 0.93;
  t.d_max_mm = d_max;
  for (int k = 1; k <= kTableSize; ++k) {
    const double d = d_max * k / kTableSize;
    t.diameters_mm.push_back(d);
    t.axis_ratio.push_back(1);
    PhaseMatrix z{};
    z[0][0] = z[1][1] = std::pow(d, 6) / (4 * M_PI);
    t.back.push_back(z);
    t.forward.push_back({{0, 0}, {0, 0}, {0, 0}, {0, d * d * d}});
  }
  return t;
}

TEST(ScatteringRadar, TrapezoidOverTheGrid) {
  const ScatteringTable t = power_table(53.5, 10);
  const auto edges = edges_0_10();
  std::vector<double> n(50);
  for (size_t i = 0; i < n.size(); ++i) n[i] = 1000 * std::exp(-0.7 * static_cast<double>(i)) * (i % 3 == 1 ? 0 : 1);
  auto nd = [&](double d) {
    for (size_t i = 0; i + 1 < edges.size(); ++i)
      if (d > edges[i] && d <= edges[i + 1]) return n[i];
    return 0.0;
  };
  double zh = 0, im = 0;
  for (size_t k = 0; k + 1 < t.diameters_mm.size(); ++k) {
    const double a = t.diameters_mm[k], b = t.diameters_mm[k + 1];
    zh += (b - a) * (nd(a) * std::pow(a, 6) + nd(b) * std::pow(b, 6)) / 2;
    im += (b - a) * (nd(a) * a * a * a + nd(b) * b * b * b) / 2;
  }
  const double lam = 53.5;
  const RadarVariables r = radar_variables(bin_table(t, edges), n);
  EXPECT_NEAR(r.dbzh, 10 * std::log10(lam * lam * lam * lam / (std::pow(M_PI, 5) * 0.93) * 2 * M_PI * 2 * zh / (4 * M_PI)), 1e-9);
  EXPECT_NEAR(r.ah, 4.343e-3 * 2 * lam * im, 1e-9 * r.ah);
}

// At W band the table stops at 9.5 mm; N in a bin reaching above is left out
// and said so.
TEST(ScatteringRadar, ReportsDropsLeftOut) {
  const ScatteringTable t = power_table(3.19, 9.5);
  const auto edges = std::vector<double>{0, 9.0, 9.2, 9.4, 9.6, 10};
  const BinnedTable b = bin_table(t, edges);
  const RadarVariables below = radar_variables(b, std::vector<double>{0, 10, 0, 0, 0});
  EXPECT_FALSE(below.drops_left_out);
  EXPECT_EQ(below.d_max_mm, 9.5);
  const RadarVariables above = radar_variables(b, std::vector<double>{0, 10, 0, 1, 0});
  EXPECT_TRUE(above.drops_left_out);
  EXPECT_GT(above.dbzh, below.dbzh);  // the share of (9.4, 9.6] below 9.5 counts
}

}  // namespace
