/*
 * Computes how a spheroid scatters a plane wave, by the T-matrix (extended boundary condition)
 * method. The constructor is the costly step: it turns the drop into size parameters, and solve()
 * raises the number of terms and surface points until the cross sections settle, leaving one
 * matrix block per azimuthal index. amplitude() then serves many directions and orientations
 * without a new solve: it changes to the particle frame, sums the blocks and turns the
 * polarisation back to the laboratory frame. phase_matrix() makes real quantities from the result.
 */
#include "nimbo/scattering/tmatrix.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "special.h"

namespace nimbo::scattering {

namespace {

using detail::pi_v;

// Solves A^T X^T = B^T for X = B A^{-1}, in place, by LU factorisation with
// partial pivoting; A and B are n x n row-major.  Returns false for a
// singular A.
template <class R>
bool right_divide(int n, std::vector<std::complex<R>>& a, std::vector<std::complex<R>>& b) {
  using C = std::complex<R>;
  // Work on A^T: at(i, j) = a[j * n + i].
  std::vector<C> at(static_cast<size_t>(n * n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) at[static_cast<size_t>(i * n + j)] = a[static_cast<size_t>(j * n + i)];
  std::vector<int> piv(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    int p = k;
    R best = std::abs(at[static_cast<size_t>(k * n + k)]);
    for (int i = k + 1; i < n; ++i) {
      const R v = std::abs(at[static_cast<size_t>(i * n + k)]);
      if (v > best) {
        best = v;
        p = i;
      }
    }
    // !(best > 0) catches a zero column and a NaN alike. The cast also refuses a long double too
    // large for a double, the type the blocks are stored in.
    if (!(best > 0) || !std::isfinite(static_cast<double>(best))) return false;
    piv[static_cast<size_t>(k)] = p;
    // Whole rows are swapped, with the multipliers already stored left of the diagonal. That is
    // why the solve below may apply the swaps to a right-hand side in one go, before the forward
    // substitution.
    if (p != k)
      for (int j = 0; j < n; ++j) std::swap(at[static_cast<size_t>(k * n + j)], at[static_cast<size_t>(p * n + j)]);
    const C inv = C(1) / at[static_cast<size_t>(k * n + k)];
    for (int i = k + 1; i < n; ++i) {
      const C f = at[static_cast<size_t>(i * n + k)] * inv;
      at[static_cast<size_t>(i * n + k)] = f;
      for (int j = k + 1; j < n; ++j) at[static_cast<size_t>(i * n + j)] -= f * at[static_cast<size_t>(k * n + j)];
    }
  }
  // Each row of B is one right-hand side (a column of B^T).
  std::vector<C> y(static_cast<size_t>(n));
  for (int r = 0; r < n; ++r) {
    for (int i = 0; i < n; ++i) y[static_cast<size_t>(i)] = b[static_cast<size_t>(r * n + i)];
    for (int k = 0; k < n; ++k) std::swap(y[static_cast<size_t>(k)], y[static_cast<size_t>(piv[static_cast<size_t>(k)])]);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < i; ++j) y[static_cast<size_t>(i)] -= at[static_cast<size_t>(i * n + j)] * y[static_cast<size_t>(j)];
    for (int i = n - 1; i >= 0; --i) {
      for (int j = i + 1; j < n; ++j) y[static_cast<size_t>(i)] -= at[static_cast<size_t>(i * n + j)] * y[static_cast<size_t>(j)];
      y[static_cast<size_t>(i)] /= at[static_cast<size_t>(i * n + i)];
    }
    for (int i = 0; i < n; ++i) b[static_cast<size_t>(r * n + i)] = y[static_cast<size_t>(i)];
  }
  return true;
}

// The EBCM computation in one real type.  Lengths are scaled by the
// wavenumber (k = 1): the semi-axes are size parameters.
template <class R>
class Ebcm {
 public:
  using C = std::complex<R>;

  // a is the semi-axis across the symmetry axis, c the one along it, and s the refractive index.
  // setup() must run before block(); its arrays then serve every m until the next setup().
  Ebcm(R a, R c, C s) : a_(a), c_(c), s_(s) {}

  // Nodes over the upper half of the surface (x = cos(theta) > 0): the
  // integrands that do not vanish are even in x for a spheroid.
  void setup(int nmax, int ngauss) {
    nmax_ = nmax;
    ng_ = ngauss;
    std::vector<R> x, w;
    detail::gauss_legendre<R>(2 * ngauss, x, w);
    // The nodes rise and their number is even, so the second half holds x > 0 and none falls on 0.
    // The doubled weights stand for the mirrored half: ngauss = 2 keeps the nodes 0.340 and 0.861
    // with weights 1.304 and 0.696.
    x_.assign(x.begin() + ngauss, x.end());
    w_.assign(w.begin() + ngauss, w.end());
    for (auto& v : w_) v *= 2;
    const size_t np = static_cast<size_t>(ngauss), nn = static_cast<size_t>(nmax + 1);
    sin_.resize(np);
    r_.resize(np);
    rth_.resize(np);
    j_.assign(np * nn, R(0));
    jt_.assign(np * nn, R(0));
    h_.assign(np * nn, C(0));
    ht_.assign(np * nn, C(0));
    jm_.assign(np * nn, C(0));
    jmt_.assign(np * nn, C(0));
    std::vector<R> jr, yr;
    std::vector<C> jc;
    for (size_t g = 0; g < np; ++g) {
      const R cx = x_[g];
      const R sx = std::sqrt((1 - cx) * (1 + cx));
      sin_[g] = sx;
      // The ellipse in polar form, with dr/dtheta below. For a = 2 and c = 1 the radius is 1 at
      // the pole and 2 at the equator. For a sphere the derivative is zero and the terms with rt
      // in block() drop out.
      const R q = sx * sx / (a_ * a_) + cx * cx / (c_ * c_);
      const R r = 1 / std::sqrt(q);
      r_[g] = r;
      rth_[g] = -r * r * r * sx * cx * (1 / (a_ * a_) - 1 / (c_ * c_));
      detail::bessel_jy<R>(r, nmax, jr, yr);
      const C sr = s_ * r;
      detail::bessel_j<R>(sr, nmax, jc);
      for (int n = 1; n <= nmax; ++n) {
        const size_t i = g * nn + static_cast<size_t>(n);
        const size_t u = static_cast<size_t>(n);
        j_[i] = jr[u];
        // The derivative of x j_n(x) divided by x, taken from j_(n-1) - n j_n / x. ht_ is the same
        // for the outgoing wave and jmt_ for the field inside, where the argument is s r.
        jt_[i] = jr[u - 1] - R(n) * jr[u] / r;
        h_[i] = C(jr[u], yr[u]);
        ht_[i] = C(jr[u - 1], yr[u - 1]) - R(n) * C(jr[u], yr[u]) / r;
        jm_[i] = jc[u];
        jmt_[i] = jc[u - 1] - R(n) * jc[u] / sr;
      }
    }
  }

  // The T-matrix block of azimuthal index m; false when a solve fails.
  bool block(int m, TMatrix::Block& out) {
    // Integrates Q with the outgoing functions h and RgQ with the regular j over the same nodes,
    // then forms T = -RgQ Q^-1. Rows belong to n, columns to n2, both from max(m, 1), since waves
    // of azimuthal index m exist for n >= m and n = 0 carries no transverse field. out may be
    // partly filled when the result is false.
    const int nmin = std::max(m, 1);
    const int nb = nmax_ - nmin + 1;
    const size_t np = static_cast<size_t>(ng_), nn = static_cast<size_t>(nmax_ + 1);
    // Angular functions at every node.
    std::vector<R> d(np * nn), pi(np * nn), tau(np * nn), dd, pp, tt;
    for (size_t g = 0; g < np; ++g) {
      detail::wigner_d<R>(m, nmax_, x_[g], sin_[g], dd, pp, tt);
      std::copy(dd.begin(), dd.end(), d.begin() + static_cast<long>(g * nn));
      std::copy(pp.begin(), pp.end(), pi.begin() + static_cast<long>(g * nn));
      std::copy(tt.begin(), tt.end(), tau.begin() + static_cast<long>(g * nn));
    }
    const size_t N = static_cast<size_t>(nb);
    // Full 2N x 2N matrices, block order (1, 2) by (1, 2).
    std::vector<C> q(4 * N * N, C(0)), rq(4 * N * N, C(0));
    auto at = [&](std::vector<C>& v, int bi, int bj, int i, int jcol) -> C& {
      return v[(static_cast<size_t>(bi) * N + static_cast<size_t>(i)) * 2 * N + static_cast<size_t>(bj) * N +
               static_cast<size_t>(jcol)];
    };
    const C I(0, 1);
    for (int n = nmin; n <= nmax_; ++n) {
      const R dn = std::sqrt(R(2 * n + 1) / (4 * pi_v<R> * R(n) * R(n + 1)));
      const R nn1 = R(n) * R(n + 1);
      for (int n2 = nmin; n2 <= nmax_; ++n2) {
        const R dn2 = std::sqrt(R(2 * n2 + 1) / (4 * pi_v<R> * R(n2) * R(n2 + 1)));
        const R n2n21 = R(n2) * R(n2 + 1);
        const R cst = 2 * pi_v<R> * dn * dn2;
        const int i = n - nmin, jc = n2 - nmin;
        // Mirror symmetry about the equator makes half of the integrals vanish: an even n + n2
        // leaves the two diagonal blocks, an odd one the off-diagonal blocks. The latter carry a
        // factor m through pi, so for m = 0 they are zero and the entries keep their initial
        // value.
        if ((n + n2) % 2 == 0) {
          C k1(0), k2(0), rk1(0), rk2(0);
          for (size_t g = 0; g < np; ++g) {
            const size_t a = g * nn + static_cast<size_t>(n), b = g * nn + static_cast<size_t>(n2);
            const R r2 = r_[g] * r_[g], w = w_[g], rt = rth_[g];
            const R ang = pi[a] * pi[b] + tau[a] * tau[b];
            const C jm = jm_[b], jmt = jmt_[b];
            const R t1 = rt * nn1 * tau[b] * d[a];
            const R t2 = rt * n2n21 * tau[a] * d[b];
            k1 += w * (r2 * ang * jm * ht_[a] + t1 * jm * h_[a]);
            k2 += w * (r2 * ang * jmt * h_[a] + t2 * jm * h_[a] / s_);
            rk1 += w * (r2 * ang * jm * jt_[a] + t1 * jm * j_[a]);
            rk2 += w * (r2 * ang * jmt * j_[a] + t2 * jm * j_[a] / s_);
          }
          at(q, 0, 0, i, jc) = I * cst * (s_ * k2 - k1);
          at(q, 1, 1, i, jc) = I * cst * (k2 - s_ * k1);
          at(rq, 0, 0, i, jc) = I * cst * (s_ * rk2 - rk1);
          at(rq, 1, 1, i, jc) = I * cst * (rk2 - s_ * rk1);
        } else if (m > 0) {
          C k3(0), k4(0), rk3(0), rk4(0);
          for (size_t g = 0; g < np; ++g) {
            const size_t a = g * nn + static_cast<size_t>(n), b = g * nn + static_cast<size_t>(n2);
            const R r2 = r_[g] * r_[g], w = w_[g], rt = rth_[g];
            const R ang = pi[b] * tau[a] + tau[b] * pi[a];
            const C jm = jm_[b], jmt = jmt_[b];
            const R t = rt * pi[a] * d[b];
            k3 += w * (r2 * ang * jm * h_[a]);
            k4 += w * (r2 * ang * jmt * ht_[a] + t * (nn1 * jmt * h_[a] + n2n21 * jm * ht_[a] / s_));
            rk3 += w * (r2 * ang * jm * j_[a]);
            rk4 += w * (r2 * ang * jmt * jt_[a] + t * (nn1 * jmt * j_[a] + n2n21 * jm * jt_[a] / s_));
          }
          at(q, 0, 1, i, jc) = -cst * (s_ * k3 + k4);
          at(q, 1, 0, i, jc) = -cst * (s_ * k4 + k3);
          at(rq, 0, 1, i, jc) = -cst * (s_ * rk3 + rk4);
          at(rq, 1, 0, i, jc) = -cst * (s_ * rk4 + rk3);
        }
      }
    }
    out.nmin = nmin;
    out.size = nb;
    out.t11.assign(N * N, {});
    out.t12.assign(N * N, {});
    out.t21.assign(N * N, {});
    out.t22.assign(N * N, {});
    // The two mirror-symmetry halves: (block 1, n of parity p) with
    // (block 2, n of the other parity).
    for (int p = 0; p < 2; ++p) {
      std::vector<std::pair<int, int>> idx;  // (block, i)
      // With m = 1, nmax = 4 and p = 0 this takes n = 1 and 3 from block 2, and n = 2 and 4 from
      // block 1. No nonzero element of q or rq couples the two halves, so two systems of size nb
      // replace one of size 2 nb, at about a quarter of the elimination work.
      for (int n = nmin; n <= nmax_; ++n) idx.push_back({(n % 2 == p) ? 0 : 1, n - nmin});
      const int k = static_cast<int>(idx.size());
      std::vector<C> qa(static_cast<size_t>(k * k)), rb(static_cast<size_t>(k * k));
      for (int u = 0; u < k; ++u)
        for (int v = 0; v < k; ++v) {
          qa[static_cast<size_t>(u * k + v)] = at(q, idx[static_cast<size_t>(u)].first, idx[static_cast<size_t>(v)].first,
                                                  idx[static_cast<size_t>(u)].second, idx[static_cast<size_t>(v)].second);
          rb[static_cast<size_t>(u * k + v)] = -at(rq, idx[static_cast<size_t>(u)].first, idx[static_cast<size_t>(v)].first,
                                                   idx[static_cast<size_t>(u)].second, idx[static_cast<size_t>(v)].second);
        }
      if (!right_divide<R>(k, qa, rb)) return false;
      for (int u = 0; u < k; ++u)
        for (int v = 0; v < k; ++v) {
          const int bu = idx[static_cast<size_t>(u)].first, bv = idx[static_cast<size_t>(v)].first;
          // Each half fills its own elements of the four blocks; those that would couple the
          // halves keep the zero from assign().
          const size_t e = static_cast<size_t>(idx[static_cast<size_t>(u)].second) * N +
                           static_cast<size_t>(idx[static_cast<size_t>(v)].second);
          const C t = rb[static_cast<size_t>(u * k + v)];
          if (!std::isfinite(static_cast<double>(t.real())) || !std::isfinite(static_cast<double>(t.imag()))) return false;
          const std::complex<double> td(static_cast<double>(t.real()), static_cast<double>(t.imag()));
          (bu == 0 ? (bv == 0 ? out.t11 : out.t12) : (bv == 0 ? out.t21 : out.t22))[e] = td;
        }
    }
    return true;
  }

 private:
  R a_, c_;
  C s_;
  int nmax_ = 0, ng_ = 0;
  std::vector<R> x_, w_, sin_, r_, rth_, j_, jt_;
  std::vector<C> h_, ht_, jm_, jmt_;
};

// Contributions of one m block (both signs of m) to the random-orientation
// extinction and scattering efficiencies times k^2 / (2 pi).
void block_sums(const TMatrix::Block& b, int m, double& ext, double& sca) {
  // The block of -m gives the same sums as that of m, so one solve counts twice; m = 0 has no
  // partner. ext and sca are overwritten, not added to: solve() does the adding.
  const double mult = (m == 0) ? 1 : 2;
  double e = 0, s = 0;
  const size_t N = static_cast<size_t>(b.size);
  for (size_t i = 0; i < N; ++i) e -= b.t11[i * N + i].real() + b.t22[i * N + i].real();
  for (size_t i = 0; i < N * N; ++i) s += std::norm(b.t11[i]) + std::norm(b.t12[i]) + std::norm(b.t21[i]) + std::norm(b.t22[i]);
  ext = mult * e;
  sca = mult * s;
}

// Relative to the larger of the two, so their order does not matter: 2.0 and 1.9 give 0.05. Two
// zeros count as no change instead of 0 / 0.
double change(double a, double b) {
  const double m = std::max(std::fabs(a), std::fabs(b));
  return m > 0 ? std::fabs(a - b) / m : 0.0;
}

struct Solved {
  int nmax = 0, ngauss = 0;
  double ext = 0, sca = 0;
  double residual = 1;  // last relative change of the cross sections
  std::vector<TMatrix::Block> blocks;
};

// Grows n_max (with 2 n_max Gauss points on the half surface) and then the
// number of Gauss points until the m = 0 contributions to the cross sections
// change by less than the tolerance.  Past the size where the series has
// converged in exact arithmetic, rounding makes the changes stall or grow
// (the Q matrix of a large flat spheroid is ill-conditioned): then the step
// with the smallest change is kept, and its change is reported so that the
// caller can try a longer real type.
template <class R>
bool solve(double a, double c, std::complex<double> s, const TmatrixOptions& opt, Solved& out) {
  Ebcm<R> e(R(a), R(c), std::complex<R>(R(s.real()), R(s.imag())));
  const double xmax = std::max(a, c);
  const double tol = opt.tolerance;
  // The internal field needs about |m| x terms: beyond twice that, more
  // terms are only rounding.
  const double mx = std::abs(s) * xmax;
  // For |m| x = 8 the size limit is 2 * (8 + 4.05 * 2) + 10, cut to 42 terms. If the cap lies
  // below the first nmax, the loop does not run and solve() returns false.
  const int ncap = std::min(opt.max_nmax, static_cast<int>(2 * (mx + 4.05 * std::cbrt(mx)) + 10));
  TMatrix::Block b;
  double pe = 0, ps = 0;
  bool have = false;
  int best_n = -1, since_best = 0;
  double best = 1e300;
  for (int nmax = std::max(2, static_cast<int>(xmax + 2 * std::cbrt(xmax))); nmax <= ncap; ++nmax) {
    e.setup(nmax, 2 * nmax);
    if (!e.block(0, b)) break;
    double qe, qs;
    block_sums(b, 0, qe, qs);
    if (have) {
      const double d = std::max(change(qe, pe), change(qs, ps));
      if (d < best) {
        best = d;
        best_n = nmax;
        since_best = 0;
      } else {
        ++since_best;
      }
      // Changes that have come down below 1e-4 and then stall for three
      // steps have met the rounding floor.
      if (d < tol || (best < 1e-4 && since_best >= 3)) break;
    }
    pe = qe;
    ps = qs;
    have = true;
  }
  if (best_n < 0) return false;
  const int nmax = best_n;
  // The object and b still hold the last size tried, which may lie past the best one, so both are
  // brought back to it.
  e.setup(nmax, 2 * nmax);
  if (!e.block(0, b)) return false;
  block_sums(b, 0, pe, ps);
  int ng = 2 * nmax, best_ng = ng;
  double best_g = 1e300;
  since_best = 0;
  for (int it = 0; it < 40; ++it) {
    const int ng2 = ng + std::max(2, ng / 8);
    e.setup(nmax, ng2);
    if (!e.block(0, b)) break;
    double qe, qs;
    block_sums(b, 0, qe, qs);
    const double d = std::max(change(qe, pe), change(qs, ps));
    if (d < best_g) {
      best_g = d;
      // ng is still the smaller set of the pair compared, whereas the loop over nmax keeps the
      // larger size. The sets grow by an eighth, at least 2: 24 points, then 27, then 30.
      best_ng = ng;
      since_best = 0;
    } else {
      ++since_best;
    }
    ng = ng2;
    if (d < tol || since_best >= 3) break;
    pe = qe;
    ps = qs;
  }
  // Keep the smaller of the two Gauss sets whose results agree.
  e.setup(nmax, best_ng);
  if (!e.block(0, b)) return false;
  out.nmax = nmax;
  out.ngauss = best_ng;
  out.residual = std::max(best, best_g);
  out.blocks.clear();
  out.blocks.push_back(b);
  double ext, sca;
  block_sums(b, 0, ext, sca);
  for (int m = 1; m <= nmax; ++m) {
    TMatrix::Block bm;
    if (!e.block(m, bm)) return false;
    double de, ds;
    block_sums(bm, m, de, ds);
    out.blocks.push_back(std::move(bm));
    ext += de;
    sca += ds;
    // The searches above look at m = 0 alone. Further blocks are added until one brings no more
    // than a tenth of the tolerance to both cross sections: with tol = 1e-3, 1e-4 of the sum so
    // far. Higher m are left out, so blocks may hold fewer than nmax + 1 entries.
    if (std::fabs(de) <= 0.1 * tol * std::fabs(ext) && ds <= 0.1 * tol * sca) break;
  }
  out.ext = ext;
  out.sca = sca;
  // With Im m >= 0 a particle cannot scatter more than it removes.
  if (!std::isfinite(ext) || !std::isfinite(sca) || !(sca > 0)) return false;
  // Without absorption sca equals ext, so the error left in the sums needs a margin: tol = 1e-3
  // with a residual of 1e-4 lets sca exceed ext by 1 percent.
  if (sca > ext * (1 + 10 * std::max(tol, out.residual))) return false;
  return true;
}

}  // namespace

// Leaves a converged object or throws: invalid_argument for bad input, runtime_error when the
// solve fails or stays above the loose limit. Radius and wavelength must share one unit; the cross
// sections come out in its square.
TMatrix::TMatrix(const Spheroid& p, double wavelength, std::complex<double> m, const TmatrixOptions& opt)
    : wavelength_(wavelength) {
  if (!(p.equal_volume_radius > 0) || !(wavelength > 0) || !(p.vertical_over_horizontal > 0) ||
      !std::isfinite(p.equal_volume_radius) || !std::isfinite(wavelength) || !std::isfinite(p.vertical_over_horizontal))
    throw std::invalid_argument("TMatrix: radius, wavelength and axis ratio must be positive and finite");
  if (!(m.imag() >= 0) || !(m.real() > 0) || !std::isfinite(m.real()) || !std::isfinite(m.imag()))
    throw std::invalid_argument("TMatrix: the refractive index needs Re m > 0 and Im m >= 0");
  if (!(opt.tolerance > 0) || opt.max_nmax < 2) throw std::invalid_argument("TMatrix: bad options");
  const double k = 2 * M_PI / wavelength;
  const double eps = p.vertical_over_horizontal;
  // Equal volume: a^2 c = r^3 with c / a = eps.
  const double a = k * p.equal_volume_radius / std::cbrt(eps);
  // With k r = 1 and eps = 0.5, a is 1.26 and c is 0.63, and a * a * c is 1 again.
  const double c = a * eps;
  // Double first; long double when double stops short of the tolerance.
  // The result with the smaller residual change wins; one whose change
  // stays above the loose limit is refused.
  Solved s, sl;
  bool ok = false, okl = false;
  if (opt.precision != Precision::extended) ok = solve<double>(a, c, m, opt, s);
  if (opt.precision == Precision::extended || (opt.precision == Precision::automatic && (!ok || s.residual > opt.tolerance))) {
    okl = solve<long double>(a, c, m, opt, sl);
    if (okl && (!ok || sl.residual < s.residual)) {
      s = std::move(sl);
      extended_ = true;
      ok = true;
    }
  }
  // A residual between the tolerance and the loose limit is accepted; residual_ keeps it, so the
  // shortfall is not lost.
  if (!ok || !(s.residual <= opt.loose_tolerance)) throw std::runtime_error("TMatrix: the T-matrix did not converge");
  residual_ = s.residual;
  nmax_ = s.nmax;
  ngauss_ = s.ngauss;
  blocks_ = std::move(s.blocks);
  cext_ = 2 * M_PI / (k * k) * s.ext;
  csca_ = 2 * M_PI / (k * k) * s.sca;
}

// Takes radians, in the frame whose z axis is the symmetry axis; because of that symmetry the
// azimuths enter as their difference. The first index of an amplitude is the scattered
// polarisation, the second the incident one, with 1 for theta and 2 for phi.
Amplitude TMatrix::amplitude_particle(double theta_i, double phi_i, double theta_s, double phi_s) const {
  using C = std::complex<double>;
  const double k = 2 * M_PI / wavelength_;
  const double dphi = phi_s - phi_i;
  const double xi = std::cos(theta_i), si = std::sin(theta_i);
  const double xs = std::cos(theta_s), ss = std::sin(theta_s);
  std::vector<double> di, pii, taui, ds, pis, taus;
  std::vector<C> Pi(static_cast<size_t>(nmax_ + 1)), Ui(Pi.size()), Ps(Pi.size()), Us(Pi.size());
  // i^n and i^-n.
  std::vector<C> ipow(static_cast<size_t>(nmax_ + 1));
  const C unit[4] = {C(1, 0), C(0, 1), C(-1, 0), C(0, -1)};
  for (int n = 0; n <= nmax_; ++n) ipow[static_cast<size_t>(n)] = unit[n % 4];
  C s11(0), s12(0), s21(0), s22(0);
  for (int m = 0; m <= mmax(); ++m) {
    const Block& b = blocks_[static_cast<size_t>(m)];
    detail::wigner_d<double>(m, nmax_, xi, si, di, pii, taui);
    detail::wigner_d<double>(m, nmax_, xs, ss, ds, pis, taus);
    const int N = b.size;
    for (int i = 0; i < N; ++i) {
      const int n = b.nmin + i;
      const double dn = std::sqrt((2.0 * n + 1) / (4 * M_PI * n * (n + 1.0)));
      const C up = ipow[static_cast<size_t>(n)] * dn, dw = std::conj(ipow[static_cast<size_t>(n)]) * dn;
      Pi[static_cast<size_t>(i)] = up * pii[static_cast<size_t>(n)];
      Ui[static_cast<size_t>(i)] = up * taui[static_cast<size_t>(n)];
      Ps[static_cast<size_t>(i)] = dw * pis[static_cast<size_t>(n)];
      Us[static_cast<size_t>(i)] = dw * taus[static_cast<size_t>(n)];
    }
    C m11(0), m12(0), m21(0), m22(0);
    for (int i = 0; i < N; ++i) {
      // A and B are the two parts of the scattered wave for incident theta polarisation, Cv and D
      // those for phi polarisation. Forming them once per row lets the four amplitudes share one
      // pass over the block.
      C A(0), B(0), Cv(0), D(0);
      const size_t row = static_cast<size_t>(i * N);
      for (int j = 0; j < N; ++j) {
        const size_t e = row + static_cast<size_t>(j);
        const C p = Pi[static_cast<size_t>(j)], u = Ui[static_cast<size_t>(j)];
        A += b.t11[e] * p + b.t12[e] * u;
        B += b.t21[e] * p + b.t22[e] * u;
        Cv += b.t11[e] * u + b.t12[e] * p;
        D += b.t21[e] * u + b.t22[e] * p;
      }
      const C ps = Ps[static_cast<size_t>(i)], us = Us[static_cast<size_t>(i)];
      m11 += ps * A + us * B;
      m22 += us * Cv + ps * D;
      m12 += ps * Cv + us * D;
      m21 += us * A + ps * B;
    }
    if (m == 0) {
      s11 += m11;
      s22 += m22;
    } else {
      // The terms of m and -m are folded together, into a cosine for equal polarisations and a
      // sine for crossed ones. At a dphi of 0 or 180 degrees the sine is zero up to rounding, and
      // so are s12 and s21 in this frame.
      const double cm = 2 * std::cos(m * dphi), sm = 2 * std::sin(m * dphi);
      s11 += cm * m11;
      s22 += cm * m22;
      s12 += sm * m12;
      s21 -= sm * m21;
    }
  }
  const C f = C(0, -4 * M_PI / k);
  return {f * s11, f * s12, f * s21, f * s22};
}

namespace {

struct Vec3 {
  double x, y, z;
};
double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 dir(double th, double ph) { return {std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph), std::cos(th)}; }
Vec3 eth(double th, double ph) { return {std::cos(th) * std::cos(ph), std::cos(th) * std::sin(ph), -std::sin(th)}; }
Vec3 eph(double ph) { return {-std::sin(ph), std::cos(ph), 0}; }
Vec3 comb(double a, const Vec3& u, double b, const Vec3& v, double c, const Vec3& w) {
  return {a * u.x + b * v.x + c * w.x, a * u.y + b * v.y + c * w.y, a * u.z + b * v.z + c * w.z};
}

}  // namespace

// Takes degrees. The result is S_lab = Rs^T S_particle Ri, with Ri and Rs the basis rotations at
// the incident and scattered directions. Two Euler angles are enough, as a turn about the symmetry
// axis changes nothing.
Amplitude TMatrix::amplitude(const Geometry& g, const Orientation& o) const {
  using C = std::complex<double>;
  const double d2r = M_PI / 180;
  const double al = o.alpha * d2r, be = o.beta * d2r;
  // Particle axes in the laboratory frame (Euler rotation alpha about z,
  // then beta about the new y).
  const Vec3 xp{std::cos(al) * std::cos(be), std::sin(al) * std::cos(be), -std::sin(be)};
  const Vec3 yp{-std::sin(al), std::cos(al), 0};
  const Vec3 zp{std::sin(be) * std::cos(al), std::sin(be) * std::sin(al), std::cos(be)};
  const double ti = g.theta_i * d2r, pi_ = g.phi_i * d2r, ts = g.theta_s * d2r, ps = g.phi_s * d2r;
  auto to_particle = [&](double th, double ph, double& tp, double& pp) {
    const Vec3 n = dir(th, ph);
    // Rounding can carry the product just past 1, where acos returns NaN.
    const double cz = std::clamp(dot(n, zp), -1.0, 1.0);
    tp = std::acos(cz);
    // Along the symmetry axis the azimuth is arbitrary. The choice cancels because the same angles
    // go into amplitude_particle() and into the bases that rot() builds, so the two must not be
    // computed separately.
    pp = std::atan2(dot(n, yp), dot(n, xp));
  };
  double tip, pip, tsp, psp;
  to_particle(ti, pi_, tip, pip);
  to_particle(ts, ps, tsp, psp);
  const Amplitude sp = amplitude_particle(tip, pip, tsp, psp);
  // Rotation of the polarisation bases: rows particle (theta, phi), columns
  // laboratory (theta, phi).
  auto rot = [&](double thl, double phl, double thp, double php, double r[2][2]) {
    const Vec3 lt = eth(thl, phl), lp = eph(phl);
    const Vec3 et = comb(std::cos(thp) * std::cos(php), xp, std::cos(thp) * std::sin(php), yp, -std::sin(thp), zp);
    const Vec3 ep = comb(-std::sin(php), xp, std::cos(php), yp, 0, zp);
    r[0][0] = dot(et, lt);
    r[0][1] = dot(et, lp);
    r[1][0] = dot(ep, lt);
    r[1][1] = dot(ep, lp);
  };
  double ri[2][2], rs[2][2];
  rot(ti, pi_, tip, pip, ri);
  rot(ts, ps, tsp, psp, rs);
  const C s[2][2] = {{sp.s11, sp.s12}, {sp.s21, sp.s22}};
  C t[2][2], out[2][2];
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) t[i][j] = s[i][0] * ri[0][j] + s[i][1] * ri[1][j];
  // The transpose serves as the inverse, since both bases are orthonormal and span the same plane
  // across the direction.
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) out[i][j] = rs[0][i] * t[0][j] + rs[1][i] * t[1][j];
  return {out[0][0], out[0][1], out[1][0], out[1][1]};
}

// Quadratic in S, so a common phase factor drops out, and the matrix of a mean amplitude is not
// the mean of the matrices: averaging has to come after this step. For s11 = -s22 = s without
// cross terms, z[0][0] is |s|^2 and z[2][2] is -|s|^2.
PhaseMatrix phase_matrix(const Amplitude& a) {
  using std::conj;
  using std::norm;
  const auto s11 = a.s11, s12 = a.s12, s21 = a.s21, s22 = a.s22;
  PhaseMatrix z{};
  z[0][0] = 0.5 * (norm(s11) + norm(s12) + norm(s21) + norm(s22));
  z[0][1] = 0.5 * (norm(s11) - norm(s12) + norm(s21) - norm(s22));
  z[0][2] = -(s11 * conj(s12) + s22 * conj(s21)).real();
  z[0][3] = -(s11 * conj(s12) - s22 * conj(s21)).imag();
  z[1][0] = 0.5 * (norm(s11) + norm(s12) - norm(s21) - norm(s22));
  z[1][1] = 0.5 * (norm(s11) - norm(s12) - norm(s21) + norm(s22));
  z[1][2] = -(s11 * conj(s12) - s22 * conj(s21)).real();
  z[1][3] = -(s11 * conj(s12) + s22 * conj(s21)).imag();
  z[2][0] = -(s11 * conj(s21) + s22 * conj(s12)).real();
  z[2][1] = -(s11 * conj(s21) - s22 * conj(s12)).real();
  z[2][2] = (s11 * conj(s22) + s12 * conj(s21)).real();
  z[2][3] = (s11 * conj(s22) + s21 * conj(s12)).imag();
  z[3][0] = -(s21 * conj(s11) + s22 * conj(s12)).imag();
  z[3][1] = -(s21 * conj(s11) - s22 * conj(s12)).imag();
  z[3][2] = (s22 * conj(s11) - s12 * conj(s21)).imag();
  z[3][3] = (s22 * conj(s11) - s12 * conj(s21)).real();
  return z;
}

}  // namespace nimbo::scattering
