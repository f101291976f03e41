/*
 * Turns one interval's sums into its parameters: a single pass over the diameter bins builds
 * concentrations, moments, flux and energy, and the rest is derived from those totals. The mass
 * diameters and the gamma fit therefore come after the pass, once the moments are complete.
 * Nothing is kept between calls.
 */
#include "dsd.h"

#include <cmath>

namespace dsd {

namespace {

constexpr double kPi = 3.141592653589793;

// D^n by multiplication, the same way for every moment and for the mass
// fractions, so that the last fraction is exactly 1.
double power(double d, int n) {
  double x = 1;
  for (int k = 0; k < n; ++k) x *= d;
  return x;
}

}  // namespace

double v_law(double d) {
  const double v = 9.65 - 10.3 * std::exp(-0.6 * d);
  // At the first bin centre, 0.1 mm, the formula gives about -0.05; the floor keeps compute()'s
  // division by this speed positive.
  return v < 0.1 ? 0.1 : v;
}

Gamma gamma_fit(double m2, double m4, double m6, int bins_with_drops) {
  Gamma g;
  if (bins_with_drops < 2) return g;
  const double eta = m4 * m4 / (m2 * m6);
  // Negated so that a NaN eta is turned away too; eta = 1 would make the next divisor zero.
  if (!(eta < 1)) return g;
  // An exponential spectrum has eta = 0.4, and (2.6 - 2.6) / -1.2 gives mu = 0.
  const double mu = ((7 - 11 * eta) - std::sqrt(eta * eta + 14 * eta + 1)) / (2 * (eta - 1));
  if (!(mu <= 50)) return g;
  const double lambda = std::sqrt((mu + 3) * (mu + 4) * m2 / m4);
  // Summed as logarithms because the power and the gamma function grow huge for large mu.
  const double n0 = std::exp(std::log(m6) + (mu + 7) * std::log(lambda) - std::lgamma(mu + 7));
  if (!std::isfinite(mu) || !std::isfinite(lambda) || !std::isfinite(n0)) return g;
  g.mu = mu;
  g.lambda = lambda;
  g.n0 = n0;
  return g;
}

double mass_diameter(const double* n, double m3, double fraction) {
  double below = 0;  // mass fraction at the lower edge of bin i
  for (int i = 0; i < kDiameterBins; ++i) {
    const double above = below + n[i] * power(diameter_center(i), 3) * kDiameterWidth / m3;
    // Here below < fraction <= above, so the divisor is positive. With 0.4 below and 0.6 above in
    // bin 5, fraction 0.5 gives 1.1 mm.
    if (above >= fraction) return diameter_lower(i) + (fraction - below) / (above - below) * kDiameterWidth;
    below = above;
  }
  return kNaN;
}

Parameters compute(const Interval& in, double dt, VelocityMethod method) {
  Parameters p;
  const bool law = method == VelocityMethod::kLaw;
  const double per = 1.0 / (dt * kDiameterWidth);
  double flux_d3 = 0, tke = 0;
  for (double& m : p.m) m = 0;
  int bins_with_drops = 0;
  for (int i = 0; i < kDiameterBins; ++i) {
    const double d = diameter_center(i);
    const double vl = v_law(d);
    const double n = law ? in.inv_a[i] / vl * per : in.inv_av[i] * per;
    p.concentration[i] = n;
    p.average_velocity[i] = in.counts[i] > 0 ? in.v_sum[i] / in.counts[i] : kNaN;
    if (in.counts[i] > 0) ++bins_with_drops;
    for (int k = 0; k <= 6; ++k) p.m[k] += n * power(d, k) * kDiameterWidth;
    // Each drop's own flux through its area: for the law method the law's
    // speed times the concentration.
    const double w = law ? vl * n : in.inv_a[i] * per;
    flux_d3 += w * power(d, 3) * kDiameterWidth;
    // Half the drop's mass in kg, so that times v² it is kinetic energy.
    const double mass = kPi / 12 * 1000 * power(d * 1e-3, 3);
    tke += mass * (law ? vl * vl * in.inv_a[i] : in.v2_inv_a[i]);
  }
  p.nt = p.m[0];
  p.r = 6 * kPi * 1e-4 * flux_d3;
  p.p = p.r * dt / 3600;
  p.lwc = kPi / 6 * 1e-3 * p.m[3];
  p.tke = tke;
  p.kef = tke * 3600 / dt;

  p.z = p.dm = p.sigma_m = p.d10 = p.d50 = p.d90 = p.dmode = p.dmin = p.dmax = p.nw = p.ked = kNaN;
  if (in.n() > 0 && p.m[3] > 0) {
    p.z = 10 * std::log10(p.m[6]);
    p.dm = p.m[4] / p.m[3];
    // Rounding can push the variance just below zero when one bin holds all drops.
    p.sigma_m = std::sqrt(std::fmax(0.0, p.m[5] / p.m[3] - p.dm * p.dm));
    p.d10 = mass_diameter(p.concentration, p.m[3], 0.1);
    p.d50 = mass_diameter(p.concentration, p.m[3], 0.5);
    p.d90 = mass_diameter(p.concentration, p.m[3], 0.9);
    int mode = 0;
    for (int i = 1; i < kDiameterBins; ++i)
      if (p.concentration[i] > p.concentration[mode]) mode = i;
    p.dmode = diameter_center(mode);
    p.dmin = in.dmin;
    p.dmax = in.dmax;
    p.nw = 256.0 / 6.0 * p.m[3] / power(p.dm, 4);
    p.gamma = gamma_fit(p.m[2], p.m[4], p.m[6], bins_with_drops);
    if (p.r > 0) p.ked = p.kef / p.r;
  }
  return p;
}

}  // namespace dsd
