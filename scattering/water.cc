#include "nimbo/scattering/water.h"

#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string>

#include "special.h"

namespace nimbo::scattering {

namespace {

// Turner, Kneifel & Cadeddu (2016), eqs. 4-10: a static permittivity cubic
// in temperature and two relaxation terms, each with a strength
// a_i exp(-b_i T) and a relaxation time c_i exp(d_i / (T + t_c)) seconds.
std::complex<double> turner2016(double f_ghz, double t) {
  const double a[2] = {8.111e1, 2.025};
  const double b[2] = {4.434e-3, 1.073e-2};
  const double c[2] = {1.302e-13, 1.012e-14};
  const double d[2] = {6.627e2, 6.089e2};
  const double tc = 1.342e2;
  const double es = 8.79144e1 + t * (-4.04399e-1 + t * (9.58726e-4 + t * -1.32802e-6));
  const double w = 2 * M_PI * f_ghz * 1e9;
  double re = es, im = 0;
  for (int i = 0; i < 2; ++i) {
    const double delta = a[i] * std::exp(-b[i] * t);
    const double tau = c[i] * std::exp(d[i] / (t + tc));
    const double den = 1 + (w * tau) * (w * tau);
    re -= w * w * tau * tau * delta / den;
    im += w * tau * delta / den;
  }
  return {re, im};
}

// Liebe, Hufford & Manabe (1991), eqs. 1 and 4-5: with theta = 300 / T(K),
// eps_0 = 77.66 + 103.3 (theta - 1), eps_1 = 0.0671 eps_0,
// eps_2 = 3.52 - 7.52 (theta - 1), the principal relaxation frequency
// gamma_1 = 20.20 - 146.4 (theta - 1) + 316 (theta - 1)^2 GHz and the second
// gamma_2 = 39.8 gamma_1.
std::complex<double> liebe1991(double f_ghz, double t) {
  const double th = 300.0 / (t + 273.15) - 1;
  const double e0 = 77.66 + 103.3 * th;
  const double e1 = 0.0671 * e0;
  const double e2 = 3.52 - 7.52 * th;
  const double g1 = 20.20 - 146.4 * th + 316 * th * th;
  const double g2 = 39.8 * g1;
  using C = std::complex<double>;
  const C i(0, 1);
  return e2 + (e0 - e1) / (1.0 - i * f_ghz / g1) + (e1 - e2) / (1.0 - i * f_ghz / g2);
}

}  // namespace

WaterModel water_model_from_name(std::string_view name) {
  if (detail::iequal(name, "turner2016")) return WaterModel::turner2016;
  if (detail::iequal(name, "liebe1991")) return WaterModel::liebe1991;
  throw std::invalid_argument("unknown water permittivity model: " + std::string(name));
}

const char* water_model_name(WaterModel m) { return m == WaterModel::liebe1991 ? "liebe1991" : "turner2016"; }

std::complex<double> water_permittivity(double f, double t, WaterModel model) {
  if (!std::isfinite(f) || !std::isfinite(t)) throw std::invalid_argument("water_permittivity: non-finite input");
  if (model == WaterModel::turner2016) {
    if (f < 0.5 || f > 500 || t < -40 || t > 50)
      throw std::invalid_argument("water_permittivity: Turner et al. (2016) holds for 0.5-500 GHz and -40 to 50 degC");
    return turner2016(f, t);
  }
  if (!(f > 0) || f > 1000 || t < -23.15 || t > 56.85)
    throw std::invalid_argument("water_permittivity: Liebe et al. (1991) holds below 1000 GHz and for 250-330 K");
  return liebe1991(f, t);
}

std::complex<double> water_refractive_index(double f, double t, WaterModel model) {
  std::complex<double> m = std::sqrt(water_permittivity(f, t, model));
  if (m.imag() < 0) m = -m;
  return m;
}

double dielectric_factor(std::complex<double> m) {
  const std::complex<double> e = m * m;
  return std::norm((e - 1.0) / (e + 2.0));
}

}  // namespace nimbo::scattering
