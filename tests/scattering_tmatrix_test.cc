// The T-matrix and the Mie series against each other, against published
// values of a widely used T-matrix code's own tests, and against the
// Rayleigh limit of a small spheroid.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "nimbo/scattering/mie.h"
#include "nimbo/scattering/tmatrix.h"

namespace {

using namespace nimbo::scattering;
using C = std::complex<double>;

double rel(double a, double b) { return std::fabs(a - b) / std::fabs(b); }
double rel(C a, C b) { return std::abs(a - b) / std::abs(b); }

// Gauss-Legendre nodes on [-1, 1] for the tests' own integrals.
void gauss(int n, std::vector<double>& x, std::vector<double>& w) {
  x.resize(static_cast<size_t>(n));
  w.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    double z = std::cos(M_PI * (i + 0.75) / (n + 0.5)), dp = 1;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1, p1 = z;
      for (int k = 2; k <= n; ++k) {
        const double p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      dp = n * (z * p1 - p0) / (z * z - 1);
      const double dz = p1 / dp;
      z -= dz;
      if (std::fabs(dz) < 1e-15) break;
    }
    x[static_cast<size_t>(i)] = z;
    w[static_cast<size_t>(i)] = 2 / ((1 - z * z) * dp * dp);
  }
}

// Values of a sphere of radius 1 at wavelength 1 with m = 3 + 0.5i, as the
// test suite of a widely used T-matrix package gives them.
constexpr double kCsca = 4.4471684294079958;
constexpr double kCext = 7.8419745883848435;
constexpr double kG = 0.76146646088675629;

TEST(ScatteringMie, PublishedSphere) {
  const MieResult r = mie(1, 1, {3, 0.5});
  EXPECT_LT(rel(r.csca, kCsca), 1e-6);
  EXPECT_LT(rel(r.cext, kCext), 1e-6);
  EXPECT_LT(rel(r.g, kG), 1e-6);
}

TEST(ScatteringMie, RejectsNonPositiveSizes) {
  EXPECT_THROW(mie(0, 1, {1.5, 0}), std::invalid_argument);
  EXPECT_THROW(mie(1, -1, {1.5, 0}), std::invalid_argument);
}

TEST(ScatteringTmatrix, PublishedSphere) {
  TmatrixOptions o;
  o.tolerance = 1e-10;
  const TMatrix t({1, 1}, 1, {3, 0.5}, o);
  EXPECT_LT(rel(t.csca_random(), kCsca), 1e-6);
  EXPECT_LT(rel(t.cext_random(), kCext), 1e-6);
  // The asymmetry parameter from the phase function Z11(theta) of
  // unpolarised light, integrated over the sphere.
  std::vector<double> x, w;
  gauss(96, x, w);
  double g = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const PhaseMatrix z = phase_matrix(t.amplitude_particle(0, 0, std::acos(x[i]), 0));
    g += w[i] * x[i] * z[0][0];
  }
  g *= 2 * M_PI / t.csca_random();
  EXPECT_LT(rel(g, kG), 1e-6);
}

TEST(ScatteringTmatrix, PublishedSpheroidBackscatter) {
  // Equal-volume radius 2, wavelength 6.5, m = 1.5 + 0.5i, horizontal over
  // vertical axis ratio 1/0.6; horizontal backscatter, symmetry axis vertical.
  const TMatrix t(Spheroid::from_horizontal_over_vertical(2, 1 / 0.6), 6.5, {1.5, 0.5});
  const Amplitude s = t.amplitude({90, 0, 90, 180}, {0, 0});
  EXPECT_LT(rel(s.s11, C(3.89338755e-2, -2.43467777e-1)), 1e-3);
  EXPECT_LT(rel(s.s22, C(-8.38637654e-2, 3.10409912e-1)), 1e-3);
  EXPECT_LT(std::abs(s.s12) + std::abs(s.s21), 1e-12);
}

// At axis ratio 1 the T-matrix is the Mie series: cross sections and the
// amplitude matrix in the plane phi = 0, where S11 = (i/k) S2 and
// S22 = (i/k) S1 of Bohren & Huffman.  Size parameters from 0.01 to 10 with
// the refractive index of water at 10 degC in the radar bands (S to W).
TEST(ScatteringTmatrix, SphereEqualsMie) {
  struct Case {
    double x;
    C m;
  } cases[] = {
      {0.01, {9.019, 0.887}}, {0.1, {8.601, 1.687}}, {1.0, {7.942, 2.332}},
      {3.0, {4.638, 2.672}},  {10.0, {3.117, 1.665}},
  };
  TmatrixOptions o;
  o.tolerance = 1e-12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    const double r = c.x / (2 * M_PI);
    const MieResult m = mie(r, 1, c.m);
    const TMatrix t({r, 1}, 1, c.m, o);
    EXPECT_LT(rel(t.cext_random(), m.cext), 1e-8);
    EXPECT_LT(rel(t.csca_random(), m.csca), 1e-8);
    const Amplitude back = t.amplitude_particle(0, 0, M_PI, 0);
    EXPECT_LT(rel(4 * M_PI * std::norm(back.s11), m.cback), 1e-8);
    const double k = 2 * M_PI;
    for (double th : {0.0, M_PI / 3, 2.0, M_PI}) {
      SCOPED_TRACE(th);
      const MieAmplitude a = mie_amplitude(m, th);
      const Amplitude s = t.amplitude_particle(0, 0, th, 0);
      EXPECT_LT(rel(s.s11, C(0, 1) / k * a.s2), 1e-8);
      EXPECT_LT(rel(s.s22, C(0, 1) / k * a.s1), 1e-8);
      EXPECT_LT(std::abs(s.s12) + std::abs(s.s21), 1e-12 * std::abs(s.s11));
    }
  }
}

// A spheroid much smaller than the wavelength scatters as a dipole with the
// polarisabilities of its depolarisation factors L: forward S = k^2 alpha,
// alpha = r^3 (eps - 1) / (3 (1 + L (eps - 1))).  Incidence horizontal, so
// S11 sees the symmetry axis and S22 an equatorial one.
TEST(ScatteringTmatrix, SmallSpheroidIsARayleighDipole) {
  const C m(9.0, 0.9), eps = m * m;
  const double x = 0.005, r = x / (2 * M_PI), k = 2 * M_PI;
  for (double ar : {0.5, 0.8, 1.0, 1.5}) {
    SCOPED_TRACE(ar);
    double lc;
    if (ar < 1) {
      const double e = std::sqrt(1 - ar * ar);
      lc = (1 - std::sqrt(1 - e * e) / e * std::asin(e)) / (e * e);
    } else if (ar > 1) {
      const double e = std::sqrt(1 - 1 / (ar * ar));
      lc = (1 - e * e) / (e * e) * (std::log((1 + e) / (1 - e)) / (2 * e) - 1);
    } else {
      lc = 1.0 / 3;
    }
    const double la = (1 - lc) / 2;
    auto alpha = [&](double l) { return r * r * r * (eps - 1.0) / (3.0 * (1.0 + l * (eps - 1.0))); };
    const TMatrix t({r, ar}, 1, m);
    const Amplitude s = t.amplitude({90, 0, 90, 0});
    EXPECT_LT(rel(s.s11, k * k * alpha(lc)), 1e-3);
    EXPECT_LT(rel(s.s22, k * k * alpha(la)), 1e-3);
  }
}

// The extinction of random orientation from the trace of the T-matrix
// equals the optical theorem applied to the forward amplitude, averaged
// over the directions of the symmetry axis.
TEST(ScatteringTmatrix, RandomExtinctionIsTheAveragedOpticalTheorem) {
  struct Case {
    double r, ar;
    C m;
  } cases[] = {{0.3, 0.6, {7.942, 2.332}}, {0.5, 1.4, {1.5, 0.02}}, {0.2, 0.45, {9.0, 0.9}}};
  std::vector<double> x, w;
  gauss(48, x, w);
  const double k = 2 * M_PI;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ar);
    const TMatrix t({c.r, c.ar}, 1, c.m);
    double avg = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const Amplitude s = t.amplitude({0, 0, 0, 0}, {0, std::acos(x[i]) * 180 / M_PI});
      avg += 0.5 * w[i] * (2 * M_PI / k) * (s.s11 + s.s22).imag();
    }
    EXPECT_LT(rel(avg, t.cext_random()), 1e-6);
  }
}

// Double and long double give one answer where both converge.
TEST(ScatteringTmatrix, ExtendedPrecisionAgrees) {
  TmatrixOptions d, l;
  d.precision = Precision::standard;
  l.precision = Precision::extended;
  const Spheroid p{0.45, 0.55};
  const C m(4.638, 2.672);
  const TMatrix a(p, 1, m, d), b(p, 1, m, l);
  EXPECT_FALSE(a.extended_precision());
  EXPECT_TRUE(b.extended_precision());
  EXPECT_LT(rel(a.cext_random(), b.cext_random()), 1e-6);
  EXPECT_LT(rel(a.csca_random(), b.csca_random()), 1e-6);
  const Geometry g{70, 0, 110, 180};
  const Orientation o{30, 20};
  const Amplitude sa = a.amplitude(g, o), sb = b.amplitude(g, o);
  EXPECT_LT(rel(sa.s11, sb.s11), 1e-5);
  EXPECT_LT(rel(sa.s22, sb.s22), 1e-5);
  EXPECT_LT(std::abs(sa.s12 - sb.s12), 1e-5 * std::abs(sb.s11));
}

TEST(ScatteringTmatrix, RejectsBadInput) {
  EXPECT_THROW(TMatrix({0, 1}, 1, {1.5, 0}), std::invalid_argument);
  EXPECT_THROW(TMatrix({1, 0}, 1, {1.5, 0}), std::invalid_argument);
  EXPECT_THROW(TMatrix({1, 1}, 1, {1.5, -0.1}), std::invalid_argument);
}

}  // namespace
