// Drop size distributions of a disdrometer: the drops counted in one time
// interval, sorted into diameter bins of 0.2 mm, and the standard parameters
// made from them (concentrations, moments, rain rate, reflectivity, water
// content, characteristic diameters, the normalized intercept, the gamma fit
// by moments and the kinetic energy).
//
// Units: diameters in mm, velocities in m/s, sampling areas in m², interval
// lengths in s.  Everything is summed and computed in double precision.
// Nothing here reads or writes a file.
#pragma once

#include <cstdint>
#include <limits>

namespace dsd {

constexpr int kDiameterBins = 50;   // 0 .. 10 mm
constexpr int kVelocityBins = 100;  // 0 .. 20 m/s
constexpr int kTypeCodes = 32;      // the five type bits of a record
constexpr double kDiameterWidth = 0.2;  // mm
constexpr double kVelocityWidth = 0.2;  // m/s
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Bin of a diameter: floor(D * 5) with the single-precision diameter widened
// first, so a stored 0.2f (slightly above 0.2) falls into bin 1.  -1 unless
// 0 < D < 10 (a NaN too).
inline int diameter_bin(float d) {
  if (!(d > 0.0f && d < 10.0f)) return -1;
  return static_cast<int>(static_cast<double>(d) * 5.0);
}
// Bin of a velocity: floor(v * 5); -1 unless 0 <= v < 20.
inline int velocity_bin(float v) {
  if (!(v >= 0.0f && v < 20.0f)) return -1;
  return static_cast<int>(static_cast<double>(v) * 5.0);
}
inline double diameter_center(int i) { return 0.2 * i + 0.1; }
inline double diameter_lower(int i) { return 0.2 * i; }
inline double diameter_upper(int i) { return 0.2 * (i + 1); }
inline double velocity_center(int i) { return 0.2 * i + 0.1; }
inline double velocity_lower(int i) { return 0.2 * i; }
inline double velocity_upper(int i) { return 0.2 * (i + 1); }

// Fall speed of a rain drop of diameter d (mm), m/s: 9.65 - 10.3 exp(-0.6 d),
// at least 0.1 m/s (the law turns negative below 0.03 mm).
double v_law(double d);

// Which velocity enters the concentrations and the kinetic energy: each
// drop's measured one, or the law's at the bin centre.
enum class VelocityMethod { kMeasured, kLaw };

// The sampling areas of an interval's counted drops, m²: their sum, and
// the area all of them had while they had one (NaN before the first), so
// that a mean of equal areas is that area exactly.
struct AreaSums {
  double sum = 0;
  double one = std::numeric_limits<double>::quiet_NaN();
  bool mixed = false;
  void add(double area) {
    sum += area;
    if (area != one) note(area);
  }
  [[gnu::noinline]] void note(double area) {
    if (one != one) one = area;
    else mixed = true;
  }
};

// The sums of one interval.
struct Interval {
  int64_t nraw = 0;
  int64_t nremoved = 0;
  int32_t counts[kDiameterBins] = {};
  double inv_av[kDiameterBins] = {};    // sum of 1 / (A v)
  double inv_a[kDiameterBins] = {};     // sum of 1 / A
  double v_sum[kDiameterBins] = {};     // sum of v
  double v2_inv_a[kDiameterBins] = {};  // sum of v² / A
  int32_t by_type[kTypeCodes] = {};
  double dmin = std::numeric_limits<double>::infinity();
  double dmax = -std::numeric_limits<double>::infinity();
  // The areas of the counted drops, for callers that add them (the raw
  // sums above need only their inverses).
  AreaSums areas;

  // A particle inside the camera windows, counted in nraw; unless a removal
  // test took it out (removed) also counted as a drop, which then has
  // 0 < d < 10 and v > 0, its sampling area in m² and a type code 0..31.
  void add(float d, float v, bool removed, double area, unsigned type) {
    add_inverse(d, v, removed, 1.0 / area, type);
  }
  // The same with the area's inverse, 1 / area, given: particles come many
  // to one area, and a caller that keeps the inverse saves a division for
  // each.
  void add_inverse(float d, float v, bool removed, double per_area, unsigned type) {
    ++nraw;
    if (removed) {
      ++nremoved;
      return;
    }
    const int i = diameter_bin(d);
    const double vd = v;
    ++counts[i];
    inv_av[i] += per_area / vd;
    inv_a[i] += per_area;
    v_sum[i] += vd;
    v2_inv_a[i] += vd * vd * per_area;
    ++by_type[type & (kTypeCodes - 1)];
    const double dd = d;
    if (dd < dmin) dmin = dd;
    if (dd > dmax) dmax = dd;
  }
  int64_t n() const { return nraw - nremoved; }
};

// The gamma distribution N(D) = N0 D^mu exp(-Lambda D) fitted by the
// moments M2, M4 and M6.  All NaN where the fit has no answer: fewer than
// two bins with drops, eta >= 1, mu > 50, or a result that is not finite.
struct Gamma {
  double mu = kNaN, lambda = kNaN, n0 = kNaN;
};
Gamma gamma_fit(double m2, double m4, double m6, int bins_with_drops);

// Diameter at which the mass fraction reaches `fraction` (0 < fraction <= 1):
// the fraction rises linearly inside each bin from its lower to its upper
// edge.  n: the concentrations per bin; m3 their third moment (> 0).
double mass_diameter(const double* n, double m3, double fraction);

// Every parameter of one interval.  NaN marks a value that does not exist
// (see the fills in compute()).
struct Parameters {
  double concentration[kDiameterBins];  // m-3 mm-1
  double average_velocity[kDiameterBins];  // m/s, NaN in a bin without drops
  double m[7];                          // M0 .. M6, m-3 mm^n
  double nt, r, p, z, lwc;
  double dm, sigma_m, d10, d50, d90, dmode, dmin, dmax, nw;
  Gamma gamma;
  double tke, kef, ked;
};
Parameters compute(const Interval& in, double dt, VelocityMethod method);

}  // namespace dsd
