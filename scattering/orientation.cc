#include "nimbo/scattering/orientation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "special.h"

namespace nimbo::scattering {

namespace {

using C = std::complex<double>;

struct Node {
  double alpha, beta, weight;  // radians; weights sum to 1
};

double beta_max(double sigma) { return std::min(M_PI, 10 * sigma); }

// Gauss-Legendre in beta over [0, min(pi, 10 sigma)] (the density beyond
// 10 sigma is below exp(-50)) and the trapezoid rule in alpha over [0, pi]:
// the uniform azimuth and the mirror symmetry of the geometry make the
// averages of the even elements those over the half circle.
std::vector<Node> nodes(double sigma, const OrientationQuadrature& q) {
  std::vector<Node> out;
  if (sigma == 0 || q.n_beta == 0) {
    out.push_back({0, 0, 1});
    return out;
  }
  std::vector<double> x, w;
  detail::gauss_legendre<double>(q.n_beta, x, w);
  const double bm = beta_max(sigma);
  double total = 0;
  const int na = std::max(1, q.n_alpha);
  for (int i = 0; i < q.n_beta; ++i) {
    const double b = 0.5 * bm * (x[static_cast<size_t>(i)] + 1);
    const double wb = w[static_cast<size_t>(i)] * std::exp(-b * b / (2 * sigma * sigma)) * std::sin(b);
    for (int j = 0; j <= na; ++j) {
      const double wa = (j == 0 || j == na) ? 0.5 : 1.0;
      out.push_back({M_PI * j / na, b, wb * wa});
      total += wb * wa;
    }
  }
  for (auto& n : out) n.weight /= total;
  return out;
}

struct Vec3 {
  double x, y, z;
};
double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(const Vec3& a, const Vec3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// Zeroes the elements that are odd under the mirror y -> -y.
void symmetrise(AveragedScattering& r) {
  r.forward.s12 = 0;
  r.forward.s21 = 0;
  for (int i = 0; i < 2; ++i)
    for (int j = 2; j < 4; ++j) {
      r.back[static_cast<size_t>(i)][static_cast<size_t>(j)] = 0;
      r.back[static_cast<size_t>(j)][static_cast<size_t>(i)] = 0;
    }
}

void check(double elevation, double sigma) {
  if (!(sigma >= 0) || !std::isfinite(sigma)) throw std::invalid_argument("orientation_average: sigma must be >= 0");
  if (!(elevation >= -90 && elevation <= 90)) throw std::invalid_argument("orientation_average: elevation outside [-90, 90]");
}

// A complex polynomial of cos(theta) sampled at Chebyshev points and
// evaluated by the barycentric formula: exact for degrees below the count.
struct Cheb {
  std::vector<double> x, w;
  explicit Cheb(int k) : x(static_cast<size_t>(k)), w(static_cast<size_t>(k)) {
    for (int j = 0; j < k; ++j) {
      const double t = (j + 0.5) * M_PI / k;
      x[static_cast<size_t>(j)] = std::cos(t);
      w[static_cast<size_t>(j)] = ((j % 2) ? -1.0 : 1.0) * std::sin(t);
    }
  }
  // Evaluates four sampled functions at once.
  void eval(double xe, const std::vector<C> f[4], C out[4]) const {
    C num[4] = {0, 0, 0, 0};
    double den = 0;
    for (size_t j = 0; j < x.size(); ++j) {
      const double d = xe - x[j];
      if (d == 0) {
        for (int q = 0; q < 4; ++q) out[q] = f[q][j];
        return;
      }
      const double c = w[j] / d;
      den += c;
      for (int q = 0; q < 4; ++q) num[q] += c * f[q][j];
    }
    for (int q = 0; q < 4; ++q) out[q] = num[q] / den;
  }
};

}  // namespace

OrientationQuadrature orientation_quadrature(const TMatrix& t, double sigma, double refine) {
  if (!(sigma >= 0)) throw std::invalid_argument("orientation_quadrature: sigma must be >= 0");
  if (sigma == 0) return {0, 0};
  const double s = sigma * M_PI / 180;
  // The backscatter phase matrix is a polynomial of degree up to 4 n_max in
  // the components of the symmetry axis.
  const int deg = 4 * t.nmax() + 4;
  const int nb = static_cast<int>(std::ceil(refine * (16 + 0.5 * deg * beta_max(s) / M_PI)));
  const int na = static_cast<int>(std::ceil(refine * (deg / 2 + 2)));
  return {nb, na};
}

AveragedScattering orientation_average(const TMatrix& t, double elevation, double sigma, double refine) {
  check(elevation, sigma);
  const OrientationQuadrature q = orientation_quadrature(t, sigma, refine);
  const double th0 = (90 - elevation) * M_PI / 180;
  if (q.n_beta == 0) {
    // The symmetry axis vertical: the particle's frame is the laboratory's.
    AveragedScattering r{};
    r.forward = t.amplitude_particle(th0, 0, th0, 0);
    r.back = phase_matrix(t.amplitude_particle(th0, 0, M_PI - th0, M_PI));
    symmetrise(r);
    return r;
  }
  // In the particle frame the forward and the backscatter amplitude matrices
  // are diagonal in the basis parallel and perpendicular to the plane of the
  // symmetry axis and the incident direction, and their elements are
  // polynomials of degree at most 2 n_max in cos(theta_p), theta_p the angle
  // between the two: sample them once.
  const Cheb cheb(2 * t.nmax() + 3);
  std::vector<C> f[4];
  for (auto& v : f) v.resize(cheb.x.size());
  for (size_t j = 0; j < cheb.x.size(); ++j) {
    const double tp = std::acos(cheb.x[j]);
    const Amplitude fw = t.amplitude_particle(tp, 0, tp, 0);
    const Amplitude bk = t.amplitude_particle(tp, 0, M_PI - tp, M_PI);
    f[0][j] = fw.s11;
    f[1][j] = fw.s22;
    f[2][j] = bk.s11;
    f[3][j] = bk.s22;
  }
  const Vec3 ni{std::sin(th0), 0, std::cos(th0)};
  // Laboratory bases: incident (theta, phi); the backscatter theta vector is
  // the same and its phi vector the opposite.
  const Vec3 lt{std::cos(th0), 0, -std::sin(th0)};
  const Vec3 lp{0, 1, 0};
  AveragedScattering r{};
  for (const Node& n : nodes(sigma * M_PI / 180, q)) {
    const Vec3 np{std::sin(n.beta) * std::cos(n.alpha), std::sin(n.beta) * std::sin(n.alpha), std::cos(n.beta)};
    const double cp = std::clamp(dot(ni, np), -1.0, 1.0);
    // Particle basis for the incident direction: e_t in the plane of the
    // axis and the direction, e_p = n x e_t.  Along the axis any plane does.
    Vec3 et{cp * ni.x - np.x, cp * ni.y - np.y, cp * ni.z - np.z};
    double len = std::sqrt(dot(et, et));
    if (len < 1e-12) {
      et = lt;
      len = 1;
    }
    et = {et.x / len, et.y / len, et.z / len};
    const Vec3 ep = cross(ni, et);
    const double c = dot(et, lt), s = dot(et, lp), c2 = dot(ep, lt), s2 = dot(ep, lp);
    C v[4];
    cheb.eval(cp, f, v);
    // Forward: S = R^T diag(f0, f1) R with R = [[c, s], [c2, s2]].
    const C a11 = c * v[0] * c + c2 * v[1] * c2;
    const C a12 = c * v[0] * s + c2 * v[1] * s2;
    const C a21 = s * v[0] * c + s2 * v[1] * c2;
    const C a22 = s * v[0] * s + s2 * v[1] * s2;
    // Backscatter: the scattered bases are (e_t, -e_p) and (lt, -lp), so
    // R_s = [[c, -s], [-c2, s2]] and S = R_s^T diag(f2, f3) R.
    Amplitude b;
    b.s11 = c * v[2] * c - c2 * v[3] * c2;
    b.s12 = c * v[2] * s - c2 * v[3] * s2;
    b.s21 = -s * v[2] * c + s2 * v[3] * c2;
    b.s22 = -s * v[2] * s + s2 * v[3] * s2;
    const PhaseMatrix z = phase_matrix(b);
    r.forward.s11 += n.weight * a11;
    r.forward.s12 += n.weight * a12;
    r.forward.s21 += n.weight * a21;
    r.forward.s22 += n.weight * a22;
    for (size_t i = 0; i < 4; ++i)
      for (size_t j = 0; j < 4; ++j) r.back[i][j] += n.weight * z[i][j];
  }
  symmetrise(r);
  return r;
}

AveragedScattering orientation_average_direct(const TMatrix& t, double elevation, double sigma,
                                              const OrientationQuadrature& q) {
  check(elevation, sigma);
  const double th0 = 90 - elevation;
  const Geometry fw{th0, 0, th0, 0}, bk{th0, 0, 180 - th0, 180};
  AveragedScattering r{};
  for (const Node& n : nodes(sigma * M_PI / 180, q)) {
    const Orientation o{n.alpha * 180 / M_PI, n.beta * 180 / M_PI};
    const Amplitude a = t.amplitude(fw, o);
    const PhaseMatrix z = phase_matrix(t.amplitude(bk, o));
    r.forward.s11 += n.weight * a.s11;
    r.forward.s12 += n.weight * a.s12;
    r.forward.s21 += n.weight * a.s21;
    r.forward.s22 += n.weight * a.s22;
    for (size_t i = 0; i < 4; ++i)
      for (size_t j = 0; j < 4; ++j) r.back[i][j] += n.weight * z[i][j];
  }
  symmetrise(r);
  return r;
}

}  // namespace nimbo::scattering
