/*
 * Computes the scattering coefficients of a sphere by recurrence, and from them its cross
 * sections, asymmetry parameter and angular amplitudes. The first function sums the series once
 * and keeps the coefficients in its result; the second reads only those, so one result serves any
 * number of angles. Both index the coefficients by order, with slot 0 left at zero.
 */
#include "nimbo/scattering/mie.h"

#include <cmath>
#include <stdexcept>

namespace nimbo::scattering {

MieResult mie(double radius, double wavelength, std::complex<double> m) {
  // Written as negations so that NaN is rejected too.
  if (!(radius > 0) || !(wavelength > 0)) throw std::invalid_argument("mie: radius and wavelength must be positive");
  using C = std::complex<double>;
  const double x = 2 * M_PI * radius / wavelength;
  const C mx = m * x;
  // Wiscombe's number of terms, with a margin so that the truncation error
  // stays far below the 1e-8 comparisons with the T-matrix.
  const int nstop = static_cast<int>(x + 4.05 * std::cbrt(x) + 2) + 8;
  // The downward recurrence starts from zero, so it begins at least 16 orders above the last one
  // used, letting the error of that start die out. For x = 1 and |m| below 15, nstop = 7 + 8 = 15
  // and nmx = 31.
  const int nmx = std::max(nstop, static_cast<int>(std::abs(mx))) + 16;
  // Logarithmic derivative D_n(mx) by downward recurrence: stable for any m.
  std::vector<C> dn(static_cast<size_t>(nmx + 1), C(0));
  for (int n = nmx; n >= 1; --n) {
    const C nm = static_cast<double>(n) / mx;
    dn[static_cast<size_t>(n - 1)] = nm - 1.0 / (dn[static_cast<size_t>(n)] + nm);
  }
  MieResult r;
  r.size_parameter = x;
  r.a.assign(static_cast<size_t>(nstop + 1), C(0));
  r.b.assign(static_cast<size_t>(nstop + 1), C(0));
  // psi_n = x j_n(x), chi_n = -x y_n(x), xi_n = psi_n - i chi_n, upward.
  double psi0 = std::cos(x), psi1 = std::sin(x);
  // Before the loop the pairs hold orders -1 and 0, so the first pass yields order 1.
  double chi0 = -std::sin(x), chi1 = std::cos(x);
  C xi1(psi1, -chi1);
  double qext = 0, qsca = 0, gsum = 0;
  C back(0);
  C an1(0), bn1(0);
  for (int n = 1; n <= nstop; ++n) {
    const double fn = n;
    const double psi = (2 * fn - 1) * psi1 / x - psi0;
    const double chi = (2 * fn - 1) * chi1 / x - chi0;
    const C xi(psi, -chi);
    const C d = dn[static_cast<size_t>(n)];
    // psi1 and xi1 must still be of order n - 1 here; the shift comes at the end of the pass.
    const C an = ((d / m + fn / x) * psi - psi1) / ((d / m + fn / x) * xi - xi1);
    const C bn = ((m * d + fn / x) * psi - psi1) / ((m * d + fn / x) * xi - xi1);
    r.a[static_cast<size_t>(n)] = an;
    r.b[static_cast<size_t>(n)] = bn;
    qext += (2 * fn + 1) * (an.real() + bn.real());
    qsca += (2 * fn + 1) * (std::norm(an) + std::norm(bn));
    gsum += (2 * fn + 1) / (fn * (fn + 1)) * (an.real() * bn.real() + an.imag() * bn.imag());
    if (n > 1) {
      gsum += (fn - 1) * (fn + 1) / fn *
              (an1.real() * an.real() + an1.imag() * an.imag() + bn1.real() * bn.real() + bn1.imag() * bn.imag());
    }
    back += (2 * fn + 1) * ((n % 2 == 0) ? 1.0 : -1.0) * (an - bn);
    an1 = an;
    bn1 = bn;
    psi0 = psi1;
    psi1 = psi;
    chi0 = chi1;
    chi1 = chi;
    // Rebuilt from the shifted psi1 and chi1, hence last.
    xi1 = C(psi1, -chi1);
  }
  const double k = 2 * M_PI / wavelength;
  r.cext = 2 * M_PI / (k * k) * qext;
  r.csca = 2 * M_PI / (k * k) * qsca;
  // qsca is the bare sum without its 2 / x^2, which leaves the factor 2.
  r.g = 2 * gsum / qsca;
  // |S(180)|^2 = |sum (2n+1)(-1)^n (a_n - b_n)|^2 / 4.
  r.cback = M_PI / (k * k) * std::norm(back);
  return r;
}

MieAmplitude mie_amplitude(const MieResult& r, double theta) {
  using C = std::complex<double>;
  const double mu = std::cos(theta);
  double pi0 = 0, pi1 = 1;
  C s1(0), s2(0);
  // Empty coefficients give -1, so the loop is skipped and both amplitudes are zero.
  const int nstop = static_cast<int>(r.a.size()) - 1;
  for (int n = 1; n <= nstop; ++n) {
    const double fn = n;
    // Needs no division by sin(theta), so 0 and 180 degrees work: at mu = 1, n = 2, pi1 = 3 and
    // tau = 2 * 3 - 3 * 1 = 3.
    const double tau = fn * mu * pi1 - (fn + 1) * pi0;
    const double f = (2 * fn + 1) / (fn * (fn + 1));
    s1 += f * (r.a[static_cast<size_t>(n)] * pi1 + r.b[static_cast<size_t>(n)] * tau);
    s2 += f * (r.a[static_cast<size_t>(n)] * tau + r.b[static_cast<size_t>(n)] * pi1);
    const double p = ((2 * fn + 1) * mu * pi1 - (fn + 1) * pi0) / fn;
    pi0 = pi1;
    pi1 = p;
  }
  return {s1, s2};
}

}  // namespace nimbo::scattering
