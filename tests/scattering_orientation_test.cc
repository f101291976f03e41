// The canting averages: the fast path (particle-frame amplitudes sampled in
// cos(theta_p) and rotated) against the T-matrix evaluated in the laboratory
// frame at every orientation, and the quadrature against its refinement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "nimbo/scattering/orientation.h"
#include "nimbo/scattering/water.h"

namespace {

using namespace nimbo::scattering;

// Compares pairs of orientation averages that must agree: the fast one with the direct one, a
// coarse quadrature with a finer one, and zero canting with a single fixed orientation. The drops'
// frequency, diameter and axis ratio give a TMatrix, whose averages hold a backward phase matrix
// and a forward amplitude matrix. The helpers zdiff and sdiff reduce a pair of these to one
// relative number, scaled by the second argument, so the reference result goes second.
double zmax(const PhaseMatrix& z) {
  double m = 0;
  for (const auto& row : z)
    for (double v : row) m = std::max(m, std::fabs(v));
  return m;
}

// Largest element difference relative to the largest element.
double zdiff(const PhaseMatrix& a, const PhaseMatrix& b) {
  double d = 0;
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 4; ++j) d = std::max(d, std::fabs(a[i][j] - b[i][j]));
  // An element that is zero by symmetry cannot cause a division by zero here, but a large relative
  // error in a small element goes unnoticed.
  return d / zmax(b);
}

// Scaled by the larger co-polar element of b, because s12 and s21 can vanish, as they do for an
// upright drop seen from the side.
double sdiff(const Amplitude& a, const Amplitude& b) {
  const double scale = std::max(std::abs(b.s11), std::abs(b.s22));
  return std::max({std::abs(a.s11 - b.s11), std::abs(a.s12 - b.s12), std::abs(a.s21 - b.s21), std::abs(a.s22 - b.s22)}) /
         scale;
}

// Frequency in GHz, diameter in mm and axis ratio, below 1 for a flattened drop. TMatrix takes a
// radius, so the tests pass d_mm / 2.
struct Drop {
  double freq, d_mm, ar;
};

// C and X band drops of 2 and 5 mm, flattened as rain is.
const Drop kDrops[] = {{5.6, 2.0, 0.93}, {9.4, 5.0, 0.68}};

TEST(ScatteringOrientation, FastAverageEqualsLaboratoryFrameAverage) {
  struct Case {
    double elevation, sigma;
  } cases[] = {{0, 0}, {0, 7}, {20, 30}, {90, 10}};
  for (const Drop& d : kDrops) {
    const double lam = wavelength_mm(d.freq);
    const TMatrix t({d.d_mm / 2, d.ar}, lam, water_refractive_index(d.freq, 10));
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << d.d_mm << " mm, elevation " << c.elevation << ", sigma " << c.sigma);
      const AveragedScattering fast = orientation_average(t, c.elevation, c.sigma);
      const AveragedScattering direct =
          orientation_average_direct(t, c.elevation, c.sigma, orientation_quadrature(t, c.sigma));
      EXPECT_LT(zdiff(fast.back, direct.back), 1e-9);
      EXPECT_LT(sdiff(fast.forward, direct.forward), 1e-9);
    }
  }
}

TEST(ScatteringOrientation, RefiningTheQuadratureChangesNothing) {
  for (const Drop& d : kDrops) {
    const double lam = wavelength_mm(d.freq);
    const TMatrix t({d.d_mm / 2, d.ar}, lam, water_refractive_index(d.freq, 10));
    for (double sigma : {7.0, 40.0}) {
      SCOPED_TRACE(testing::Message() << d.d_mm << " mm, sigma " << sigma);
      const AveragedScattering a = orientation_average(t, 0, sigma, 1);
      const AveragedScattering b = orientation_average(t, 0, sigma, 2.5);
      for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 4; ++j) {
          const double v = b.back[i][j];
          // The bound is relative to each element, so for an exact zero it would ask for 0 < 0 and
          // fail.
          if (v != 0) {
            EXPECT_LT(std::fabs(a.back[i][j] - v), 1e-5 * std::fabs(v)) << i << j;
          }
        }
      EXPECT_LT(std::abs(a.forward.s11 - b.forward.s11), 1e-5 * std::abs(b.forward.s11));
      EXPECT_LT(std::abs(a.forward.s22 - b.forward.s22), 1e-5 * std::abs(b.forward.s22));
      // The difference S22 - S11 carries KDP: it too must hold.
      EXPECT_LT(std::abs((a.forward.s22 - a.forward.s11) - (b.forward.s22 - b.forward.s11)),
                1e-5 * std::abs(b.forward.s22 - b.forward.s11));
    }
  }
}

// Without canting the average is the single vertical orientation.
TEST(ScatteringOrientation, NoCantingIsTheVerticalDrop) {
  const Drop d = kDrops[1];
  const TMatrix t({d.d_mm / 2, d.ar}, wavelength_mm(d.freq), water_refractive_index(d.freq, 10));
  const AveragedScattering a = orientation_average(t, 0, 0);
  const Amplitude f = t.amplitude({90, 0, 90, 0});
  // Elevation 0 is a zenith angle of 90 degrees. Equal azimuths give the forward direction above;
  // turning the scattered azimuth by 180 gives backscatter.
  const PhaseMatrix z = phase_matrix(t.amplitude({90, 0, 90, 180}));
  EXPECT_LT(sdiff(a.forward, f), 1e-12);
  EXPECT_LT(zdiff(a.back, z), 1e-12);
}

TEST(ScatteringOrientation, RejectsBadGeometry) {
  // Built outside EXPECT_THROW, so that only the bad sigma or elevation can satisfy the checks.
  const TMatrix t({0.5, 0.9}, 30, {8, 2});
  EXPECT_THROW(orientation_average(t, 0, -1), std::invalid_argument);
  EXPECT_THROW(orientation_average(t, 91, 7), std::invalid_argument);
}

}  // namespace
