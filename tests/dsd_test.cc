// Drop size distributions: bins, the fall-speed law, and the parameters of
// intervals whose answers follow from the drops by hand (k drops of one
// size and speed through a known area; two sizes for the gamma fit).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsd.h"

namespace {

constexpr double kPi = 3.141592653589793;

TEST(DsdBins, DiameterAndVelocityBinsOfTheStoredValues) {
  struct Case {
    float d;
    int bin;
  } diameters[] = {
      {0.0f, -1},  {0.01f, 0}, {0.2f, 1},  // 0.2f lies above 0.2
      {1.4f, 6},                           // 1.4f lies below 1.4
      {9.99f, 49}, {10.0f, -1}, {-1.0f, -1}, {std::numeric_limits<float>::quiet_NaN(), -1},
  };
  for (const Case& c : diameters) EXPECT_EQ(dsd::diameter_bin(c.d), c.bin) << c.d;
  struct VCase {
    float v;
    int bin;
  } velocities[] = {{0.0f, 0}, {0.19f, 0}, {4.0f, 20}, {19.99f, 99}, {20.0f, -1}, {-0.1f, -1}};
  for (const VCase& c : velocities) EXPECT_EQ(dsd::velocity_bin(c.v), c.bin) << c.v;
  EXPECT_DOUBLE_EQ(dsd::diameter_center(0), 0.1);
  EXPECT_DOUBLE_EQ(dsd::diameter_center(49), 9.9);
}

TEST(DsdBins, FallSpeedLawWithItsFloor) {
  EXPECT_DOUBLE_EQ(dsd::v_law(0.0), 0.1);  // 9.65 - 10.3 < 0
  EXPECT_DOUBLE_EQ(dsd::v_law(0.1), 0.1);  // 9.65 - 10.3 * 0.94176 = -0.05
  EXPECT_NEAR(dsd::v_law(1.0), 9.65 - 10.3 * 0.5488116361, 1e-9);
  EXPECT_NEAR(dsd::v_law(9.5), 9.616, 5e-4);
}

// k drops of diameter 1.0f (bin 5, centre 1.1 mm) at v m/s through area a
// m² in dt s.  Every answer follows from counting: the drops crossing the
// area in dt stand for k / (a v dt) drops per m³, all in one bin.
struct OneSize {
  int k = 10;
  double v = 4.0, a = 0.01, dt = 60;
  double d = 1.1;  // bin centre
  dsd::Interval in() const {
    dsd::Interval iv;
    for (int j = 0; j < k; ++j) {
      iv.add(1.0f, static_cast<float>(v), false, a, 1);
    }
    return iv;
  }
};

TEST(DsdParameters, KDropsOfOneSizeAndSpeed) {
  const OneSize s;
  const dsd::Parameters p = dsd::compute(s.in(), s.dt, dsd::VelocityMethod::kMeasured);
  const double nt = s.k / (s.a * s.v * s.dt);  // drops per m³
  EXPECT_NEAR(p.concentration[5], nt / 0.2, 1e-9);
  for (int i = 0; i < dsd::kDiameterBins; ++i) {
    if (i != 5) {
      EXPECT_EQ(p.concentration[i], 0.0) << i;
    }
  }
  EXPECT_NEAR(p.nt, nt, 1e-9);
  // Rain rate: the drops' water volume over the area, per hour.
  const double volume_mm3 = s.k * kPi / 6 * std::pow(s.d, 3);
  EXPECT_NEAR(p.r, volume_mm3 / (s.a * 1e6) / s.dt * 3600, 1e-12);
  EXPECT_NEAR(p.p, volume_mm3 / (s.a * 1e6), 1e-12);
  // Reflectivity: the sixth power of the diameter summed per m³.
  EXPECT_NEAR(p.z, 10 * std::log10(nt * std::pow(s.d, 6)), 1e-9);
  // Water content: 1 mm³ of water is 1 mg.
  EXPECT_NEAR(p.lwc, nt * kPi / 6 * std::pow(s.d, 3) * 1e-3, 1e-12);
  EXPECT_NEAR(p.dm, s.d, 1e-12);
  EXPECT_NEAR(p.sigma_m, 0.0, 1e-6);
  // All the mass in bin 5 (1.0 to 1.2 mm), rising linearly across it.
  EXPECT_NEAR(p.d10, 1.02, 1e-12);
  EXPECT_NEAR(p.d50, 1.10, 1e-12);
  EXPECT_NEAR(p.d90, 1.18, 1e-12);
  EXPECT_DOUBLE_EQ(p.dmode, 1.1);
  EXPECT_DOUBLE_EQ(p.dmin, 1.0);
  EXPECT_DOUBLE_EQ(p.dmax, 1.0);
  // Nw = 4^4/6 * M3 / Dm^4 with M3 = nt d³.
  EXPECT_NEAR(p.nw, 256.0 / 6 * nt * std::pow(s.d, 3) / std::pow(s.d, 4), 1e-9);
  EXPECT_NEAR(p.average_velocity[5], s.v, 1e-6);
  EXPECT_TRUE(std::isnan(p.average_velocity[4]));
  // One bin: no gamma fit.
  EXPECT_TRUE(std::isnan(p.gamma.mu));
  EXPECT_TRUE(std::isnan(p.gamma.lambda));
  EXPECT_TRUE(std::isnan(p.gamma.n0));
  // Kinetic energy: k * m v² / 2 per area, m = 1000 kg/m³ * pi/6 * d³.
  const double tke = s.k * 0.5 * 1000 * kPi / 6 * std::pow(s.d * 1e-3, 3) * s.v * s.v / s.a;
  EXPECT_NEAR(p.tke, tke, 1e-12);
  EXPECT_NEAR(p.kef, tke * 60, 1e-10);
  EXPECT_NEAR(p.ked, tke * 60 / p.r, 1e-9);
}

TEST(DsdParameters, LawMethodTakesTheLawsSpeedAtTheBinCentre) {
  const OneSize s;
  const dsd::Parameters p = dsd::compute(s.in(), s.dt, dsd::VelocityMethod::kLaw);
  const double vl = 9.65 - 10.3 * std::exp(-0.6 * 1.1);
  const double nt = s.k / (s.a * vl * s.dt);
  EXPECT_NEAR(p.concentration[5], nt / 0.2, 1e-9);
  // The rain rate is each drop's flux: the same for both methods.
  EXPECT_NEAR(p.r, s.k * kPi / 6 * std::pow(s.d, 3) / (s.a * 1e6) / s.dt * 3600, 1e-12);
  EXPECT_NEAR(p.tke, s.k * 0.5 * 1000 * kPi / 6 * std::pow(s.d * 1e-3, 3) * vl * vl / s.a, 1e-12);
  // The measured velocity still gives the bin's average.
  EXPECT_NEAR(p.average_velocity[5], 4.0, 1e-6);
}

TEST(DsdParameters, TwoSizesGiveTheMassDiametersAndTheGammaFit) {
  // Ten drops of 1.0f (bin 5, 1.1 mm) and ten of 2.0f (bin 10, 2.1 mm),
  // both at 5 m/s through 0.01 m² in 60 s: n = 10 / (0.01 * 5 * 60) / 0.2
  // per m³ and mm in each bin.
  dsd::Interval iv;
  for (int j = 0; j < 10; ++j) {
    iv.add(1.0f, 5.0f, false, 0.01, 1);
    iv.add(2.0f, 5.0f, false, 0.01, 2);
  }
  const dsd::Parameters p = dsd::compute(iv, 60, dsd::VelocityMethod::kMeasured);
  const double n = 10 / (0.01 * 5 * 60) / 0.2;
  // Moments by hand: 1.1² = 1.21, 2.1² = 4.41, 1.1³ = 1.331, 2.1³ = 9.261,
  // 1.1⁴ = 1.4641, 2.1⁴ = 19.4481, 1.1⁶ = 1.771561, 2.1⁶ = 85.766121.
  const double m2 = 0.2 * n * (1.21 + 4.41), m3 = 0.2 * n * (1.331 + 9.261);
  const double m4 = 0.2 * n * (1.4641 + 19.4481), m6 = 0.2 * n * (1.771561 + 85.766121);
  EXPECT_NEAR(p.m[2], m2, 1e-9 * m2);
  EXPECT_NEAR(p.m[6], m6, 1e-9 * m6);
  EXPECT_NEAR(p.dm, m4 / m3, 1e-12);
  EXPECT_NEAR(p.nw, 256.0 / 6 * m3 / std::pow(m4 / m3, 4), 1e-9 * p.nw);
  // Mass fraction: 1.331 / 10.592 of the mass lies in 1.0 .. 1.2 mm, none
  // from 1.2 to 2.0, the rest in 2.0 .. 2.2 mm.
  const double f5 = 1.331 / 10.592;
  EXPECT_NEAR(p.d10, 1.0 + 0.1 / f5 * 0.2, 1e-12);
  EXPECT_NEAR(p.d50, 2.0 + (0.5 - f5) / (1 - f5) * 0.2, 1e-12);
  EXPECT_NEAR(p.d90, 2.0 + (0.9 - f5) / (1 - f5) * 0.2, 1e-12);
  // Equal concentrations: the first of the two bins is the mode.
  EXPECT_DOUBLE_EQ(p.dmode, 1.1);
  EXPECT_DOUBLE_EQ(p.dmin, 1.0);
  EXPECT_DOUBLE_EQ(p.dmax, 2.0);
  EXPECT_EQ(iv.by_type[1], 10);
  EXPECT_EQ(iv.by_type[2], 10);
  // eta = (20.9122)² / (5.62 * 87.537682) = 0.888931...; then mu from the
  // quadratic of the moment ratios and Lambda from M2 / M4.
  const double eta = 20.9122 * 20.9122 / (5.62 * 87.537682);
  EXPECT_NEAR(eta, 0.88893, 1e-5);
  const double mu = ((7 - 11 * eta) - std::sqrt(eta * eta + 14 * eta + 1)) / (2 * (eta - 1));
  const double lambda = std::sqrt((mu + 3) * (mu + 4) * 5.62 / 20.9122);
  EXPECT_NEAR(p.gamma.mu, mu, 1e-9);
  EXPECT_NEAR(p.gamma.lambda, lambda, 1e-9);
  // N0 such that the fitted M6 = N0 Gamma(mu + 7) / Lambda^(mu + 7) is M6.
  EXPECT_NEAR(p.gamma.n0 * std::tgamma(mu + 7) / std::pow(lambda, mu + 7), m6, 1e-9 * m6);
  // sigma_m² = M5/M3 - Dm².
  const double m5 = 0.2 * n * (std::pow(1.1, 5) + std::pow(2.1, 5));
  EXPECT_NEAR(p.sigma_m, std::sqrt(m5 / m3 - p.dm * p.dm), 1e-9);
}

TEST(DsdParameters, NarrowSpectraAndDryIntervalsGiveFillsNotInfinities) {
  // Two neighbouring bins of big drops: eta lies so close to 1 that mu
  // would be far above 50 (and N0 overflow): no fit.
  dsd::Interval narrow;
  for (int j = 0; j < 3; ++j) {
    narrow.add(9.1f, 9.0f, false, 0.01, 1);
    narrow.add(9.3f, 9.0f, false, 0.01, 1);
  }
  const dsd::Parameters p = dsd::compute(narrow, 60, dsd::VelocityMethod::kMeasured);
  EXPECT_TRUE(std::isnan(p.gamma.mu));
  EXPECT_TRUE(std::isnan(p.gamma.lambda));
  EXPECT_TRUE(std::isnan(p.gamma.n0));
  EXPECT_TRUE(std::isfinite(p.z));
  EXPECT_TRUE(std::isfinite(p.dm));
  // The fit itself refuses eta >= 1 and a mu beyond 50.
  EXPECT_TRUE(std::isnan(dsd::gamma_fit(1, 1, 1, 2).mu));
  EXPECT_TRUE(std::isnan(dsd::gamma_fit(1, 1.0000001, 1.0000001, 2).mu));

  // A dry interval (particles all removed): zeros and fills.
  dsd::Interval dry;
  dry.add(1.0f, 30.0f, true, 0.01, 1);
  const dsd::Parameters q = dsd::compute(dry, 60, dsd::VelocityMethod::kMeasured);
  EXPECT_EQ(dry.n(), 0);
  EXPECT_EQ(q.nt, 0.0);
  EXPECT_EQ(q.r, 0.0);
  EXPECT_EQ(q.p, 0.0);
  EXPECT_EQ(q.lwc, 0.0);
  EXPECT_EQ(q.tke, 0.0);
  EXPECT_EQ(q.kef, 0.0);
  for (double m : q.m) EXPECT_EQ(m, 0.0);
  for (double v : {q.z, q.dm, q.sigma_m, q.d10, q.d50, q.d90, q.dmode, q.dmin, q.dmax, q.nw, q.gamma.mu,
                   q.gamma.lambda, q.gamma.n0, q.ked})
    EXPECT_TRUE(std::isnan(v));
  // Removed particles still count in nraw.
  EXPECT_EQ(dry.nraw, 1);
  EXPECT_EQ(dry.nremoved, 1);
}

}  // namespace
