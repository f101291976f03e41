/*
 * Turns a table of single-drop scattering into radar variables for a binned drop size
 * distribution. bin_table does the part that does not depend on the distribution: it integrates
 * the needed matrix combinations over diameter inside each bin. radar_variables then weights these
 * sums with one N value per bin and forms the ratios and logarithms, so many distributions can
 * share one BinnedTable. An undefined result comes out as NaN, not as an infinity.
 */
#include "nimbo/scattering/radar.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace nimbo::scattering {

BinnedTable bin_table(const ScatteringTable& t, std::span<const double> edges) {
  if (edges.size() < 2) throw std::invalid_argument("bin_table: needs at least two edges");
  for (size_t i = 0; i + 1 < edges.size(); ++i)
    if (!(edges[i] < edges[i + 1])) throw std::invalid_argument("bin_table: the edges must increase");
  BinnedTable b;
  b.edges_mm.assign(edges.begin(), edges.end());
  b.sums.assign(edges.size() - 1, {});
  b.wavelength_mm = t.wavelength_mm;
  b.kw2 = t.kw2;
  b.d_max_mm = t.d_max_mm;
  const size_t n = t.diameters_mm.size();
  if (n < 2) return b;
  const double dd = t.diameters_mm[1] - t.diameters_mm[0];
  for (size_t k = 0; k < n; ++k) {
    const double d = t.diameters_mm[k];
    if (!(d > edges.front() && d <= edges.back())) continue;
    // Bins are open below and closed above: with edges 0, 1, 2 a drop of 1.0 mm finds edge index 1
    // and lands in bin 0. The test above keeps the index at 1 or more, so the subtraction cannot
    // wrap.
    const size_t bin = static_cast<size_t>(std::lower_bound(edges.begin(), edges.end(), d) - edges.begin()) - 1;
    const double w = (k == 0 || k + 1 == n) ? 0.5 * dd : dd;
    const PhaseMatrix& z = t.back[k];
    const Amplitude& s = t.forward[k];
    auto& q = b.sums[bin];
    // For the phase_matrix() of one amplitude this combination reduces to 2|S22|^2, the next to
    // 2|S11|^2 and the third to 2|S12|^2.
    q[BinnedTable::kSigmaH] += w * (z[0][0] - z[0][1] - z[1][0] + z[1][1]);
    q[BinnedTable::kSigmaV] += w * (z[0][0] + z[0][1] + z[1][0] + z[1][1]);
    q[BinnedTable::kLdrNum] += w * (z[0][0] - z[0][1] + z[1][0] - z[1][1]);
    q[BinnedTable::kZ33Z44] += w * (z[2][2] + z[3][3]);
    q[BinnedTable::kZ43Z34] += w * (z[3][2] - z[2][3]);
    q[BinnedTable::kReS11] += w * s.s11.real();
    q[BinnedTable::kImS11] += w * s.s11.imag();
    q[BinnedTable::kReS22] += w * s.s22.real();
    q[BinnedTable::kImS22] += w * s.s22.imag();
  }
  return b;
}

namespace {
double finite_or_nan(double v) { return std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN(); }
}  // namespace

RadarVariables radar_variables(const BinnedTable& b, std::span<const double> nb) {
  if (nb.size() != b.sums.size()) throw std::invalid_argument("radar_variables: one N value per bin");
  std::array<double, BinnedTable::kCount> q{};
  bool left_out = false;
  for (size_t i = 0; i < nb.size(); ++i) {
    const double n = nb[i];
    if (!(n != 0)) continue;  // zero or NaN: no drops counted
    // Reached for bins with a nonzero N, so an empty bin beyond the table does not raise the flag.
    if (b.edges_mm[i + 1] > b.d_max_mm) left_out = true;
    for (size_t j = 0; j < q.size(); ++j) q[j] += n * b.sums[i][j];
  }
  const double lam = b.wavelength_mm;
  // sigma = 2 pi (Z combination); Z_e = lambda^4 / (pi^5 |K|^2) sum sigma N dD,
  // in mm^6 m^-3 with lambda in mm, sigma in mm^2 and N dD in m^-3.
  const double sh = 2 * M_PI * q[BinnedTable::kSigmaH], sv = 2 * M_PI * q[BinnedTable::kSigmaV];
  const double f = lam * lam * lam * lam / (std::pow(M_PI, 5) * b.kw2);
  RadarVariables r;
  r.dbzh = finite_or_nan(10 * std::log10(f * sh));
  r.dbzv = finite_or_nan(10 * std::log10(f * sv));
  r.zdr = finite_or_nan(10 * std::log10(sh / sv));
  const double z11_22 = q[BinnedTable::kSigmaH] * q[BinnedTable::kSigmaV];
  const double a = q[BinnedTable::kZ33Z44], c = q[BinnedTable::kZ43Z34];
  r.rhohv = finite_or_nan(std::sqrt((a * a + c * c) / z11_22));
  // The minus signs turn the angle by 180 degrees: a < 0 with c = 0 gives 0, not 180.
  r.deltahv = (sh > 0 && sv > 0) ? finite_or_nan(std::atan2(-c, -a) * 180 / M_PI) : std::numeric_limits<double>::quiet_NaN();
  r.ldr = finite_or_nan(10 * std::log10(q[BinnedTable::kLdrNum] / q[BinnedTable::kSigmaH]));
  // KDP = 1e-3 (180/pi) lambda Re(S22 - S11) deg/km, A = 4.343e-3 2 lambda Im S dB/km.
  const bool any = sh > 0 || sv > 0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Without drops the sums are 0 and would read as a true 0 deg/km; the test turns that into NaN.
  r.kdp = any ? finite_or_nan(1e-3 * (180 / M_PI) * lam * (q[BinnedTable::kReS22] - q[BinnedTable::kReS11])) : nan;
  r.ah = any ? finite_or_nan(4.343e-3 * 2 * lam * q[BinnedTable::kImS22]) : nan;
  r.av = any ? finite_or_nan(4.343e-3 * 2 * lam * q[BinnedTable::kImS11]) : nan;
  r.adp = any ? finite_or_nan(r.ah - r.av) : nan;
  r.d_max_mm = b.d_max_mm;
  r.drops_left_out = left_out;
  return r;
}

}  // namespace nimbo::scattering
