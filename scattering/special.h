// Special functions of the scattering computations: Gauss-Legendre nodes,
// spherical Bessel functions and the normalised Wigner d functions with
// their angular derivatives.  Templated on the real type so that the
// T-matrix can run in double or long double.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <complex>
#include <limits>
#include <string_view>
#include <vector>

namespace nimbo::scattering::detail {

// Names of models compared without regard to case ("Thurai2007").
inline bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

template <class R>
constexpr R pi_v = R(3.141592653589793238462643383279502884L);

// Nodes and weights of the n-point Gauss-Legendre rule on [-1, 1], by Newton
// iteration on the Legendre polynomial from Chebyshev-like first guesses.
template <class R>
void gauss_legendre(int n, std::vector<R>& x, std::vector<R>& w) {
  x.assign(static_cast<size_t>(n), R(0));
  w.assign(static_cast<size_t>(n), R(0));
  // P_n(z) by the three-term recurrence, and P_n'(z) from P_n and P_n-1.
  auto legendre = [n](R z, R* pn, R* dpn) {
    R p0 = 1, p1 = z;
    for (int k = 2; k <= n; ++k) {
      const R p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
      p0 = p1;
      p1 = p2;
    }
    *pn = p1;
    *dpn = n * (z * p1 - p0) / (z * z - 1);
  };
  const int half = (n + 1) / 2;
  for (int i = 0; i < half; ++i) {
    R z = std::cos(pi_v<R> * (R(i) + R(0.75)) / (R(n) + R(0.5)));
    R p = 0, dp = 1;
    for (int it = 0; it < 100; ++it) {
      legendre(z, &p, &dp);
      const R dz = p / dp;
      z -= dz;
      if (std::fabs(dz) <= std::numeric_limits<R>::epsilon() * 4) {
        // The weight from the derivative at the refined value.
        legendre(z, &p, &dp);
        break;
      }
    }
    x[static_cast<size_t>(i)] = -z;
    x[static_cast<size_t>(n - 1 - i)] = z;
    const R wi = 2 / ((1 - z * z) * dp * dp);
    w[static_cast<size_t>(i)] = wi;
    w[static_cast<size_t>(n - 1 - i)] = wi;
  }
}

// Spherical Bessel j_n(z), n = 0..nmax, of a complex argument, by Miller's
// downward recurrence from well above nmax and above |z|, normalised by the
// larger of j_0 and j_1.  No ratio of two j's is formed, so a zero of one
// j_n does not spoil the others.
template <class R>
void bessel_j(std::complex<R> z, int nmax, std::vector<std::complex<R>>& j) {
  using C = std::complex<R>;
  j.assign(static_cast<size_t>(std::max(nmax, 1) + 1), C(0));
  const R az = std::abs(z);
  const int top = std::max(nmax, 1) + 20 + static_cast<int>(1.5 * static_cast<double>(az) +
                                                            4 * std::sqrt(static_cast<double>(az)));
  C f1(0), f0(R(1e-30));
  const R big = R(1e200);
  for (int n = top; n >= 1; --n) {
    // f0 = f_n, f1 = f_{n+1}; next f_{n-1}.
    const C fm = R(2 * n + 1) / z * f0 - f1;
    f1 = f0;
    f0 = fm;
    if (n - 1 <= nmax) j[static_cast<size_t>(n - 1)] = f0;
    if (std::abs(f0) > big) {
      f0 /= big;
      f1 /= big;
      for (int k = n - 1; k <= std::max(nmax, 1); ++k) j[static_cast<size_t>(k)] /= big;
    }
  }
  C j0, j1;
  if (az < R(1e-3)) {
    const C z2 = z * z;
    j0 = C(1) - z2 / R(6) + z2 * z2 / R(120);
    j1 = z / R(3) * (C(1) - z2 / R(10) + z2 * z2 / R(280));
  } else {
    j0 = std::sin(z) / z;
    j1 = std::sin(z) / (z * z) - std::cos(z) / z;
  }
  const C scale = (std::abs(j0) >= std::abs(j1)) ? j0 / j[0] : j1 / j[1];
  for (auto& v : j) v *= scale;
  j.resize(static_cast<size_t>(nmax + 1));
}

// Spherical Bessel j_n(x) and y_n(x), n = 0..nmax, of a real argument x > 0.
template <class R>
void bessel_jy(R x, int nmax, std::vector<R>& j, std::vector<R>& y) {
  std::vector<std::complex<R>> jc;
  bessel_j(std::complex<R>(x, 0), nmax, jc);
  j.resize(static_cast<size_t>(nmax + 1));
  for (int n = 0; n <= nmax; ++n) j[static_cast<size_t>(n)] = jc[static_cast<size_t>(n)].real();
  // Upward recurrence is stable for y_n.
  y.resize(static_cast<size_t>(nmax + 1));
  y[0] = -std::cos(x) / x;
  if (nmax >= 1) y[1] = -std::cos(x) / (x * x) - std::sin(x) / x;
  for (int n = 1; n < nmax; ++n)
    y[static_cast<size_t>(n + 1)] = R(2 * n + 1) / x * y[static_cast<size_t>(n)] - y[static_cast<size_t>(n - 1)];
}

// The normalised Wigner functions d^n_{0m}(theta) for one m >= 0 and
// n = 0..nmax, written through u_n = d^n_{0m} / sin(theta) for m >= 1 so that
// the poles need no division.  Outputs, indexed by n (zero below max(m,1)):
//   d   = d^n_{0m},   pi = m d / sin(theta),   tau = d d / d theta.
// Their normalisation: the integral of d^2 sin(theta) over [0, pi] is 2/(2n+1).
template <class R>
void wigner_d(int m, int nmax, R x, R sinth, std::vector<R>& d, std::vector<R>& pi,
              std::vector<R>& tau) {
  d.assign(static_cast<size_t>(nmax + 1), R(0));
  pi.assign(static_cast<size_t>(nmax + 1), R(0));
  tau.assign(static_cast<size_t>(nmax + 1), R(0));
  if (m == 0) {
    // d = P_n(x); tau = -sqrt(n(n+1)) sin(theta) u_n^{(1)}.
    std::vector<R> u(static_cast<size_t>(nmax + 1), R(0));
    R p0 = 1, p1 = x;
    d[0] = 1;
    if (nmax >= 1) d[1] = x;
    for (int n = 1; n < nmax; ++n) {
      const R p2 = (R(2 * n + 1) * x * p1 - R(n) * p0) / R(n + 1);
      p0 = p1;
      p1 = p2;
      d[static_cast<size_t>(n + 1)] = p2;
    }
    // u for m = 1.
    R um1 = 0, un = std::sqrt(R(0.5));
    if (nmax >= 1) u[1] = un;
    for (int n = 1; n < nmax; ++n) {
      const R next = (R(2 * n + 1) * x * un - std::sqrt(R(n * n - 1)) * um1) / std::sqrt(R((n + 1) * (n + 1) - 1));
      um1 = un;
      un = next;
      u[static_cast<size_t>(n + 1)] = un;
    }
    for (int n = 1; n <= nmax; ++n) tau[static_cast<size_t>(n)] = -std::sqrt(R(n * (n + 1))) * sinth * u[static_cast<size_t>(n)];
    return;
  }
  if (m > nmax) return;
  // u_m = A_m sin^{m-1}(theta), A_m = sqrt((2m)!)/(2^m m!).
  R a = 1;
  for (int k = 1; k <= m; ++k) a *= std::sqrt(R(2 * k - 1) / R(2 * k));
  R s = 1;
  for (int k = 1; k < m; ++k) s *= sinth;
  std::vector<R> u(static_cast<size_t>(nmax + 1), R(0));
  u[static_cast<size_t>(m)] = a * s;
  R um1 = 0, un = a * s;
  for (int n = m; n < nmax; ++n) {
    const R next = (R(2 * n + 1) * x * un - std::sqrt(R(n * n - m * m)) * um1) / std::sqrt(R((n + 1) * (n + 1) - m * m));
    um1 = un;
    un = next;
    u[static_cast<size_t>(n + 1)] = un;
  }
  for (int n = m; n <= nmax; ++n) {
    const R un_ = u[static_cast<size_t>(n)];
    const R unm1 = (n > m) ? u[static_cast<size_t>(n - 1)] : R(0);
    d[static_cast<size_t>(n)] = sinth * un_;
    pi[static_cast<size_t>(n)] = R(m) * un_;
    tau[static_cast<size_t>(n)] = R(n) * x * un_ - std::sqrt(R(n * n - m * m)) * unm1;
  }
}

}  // namespace nimbo::scattering::detail
