// The extended-boundary-condition T-matrix (Waterman 1971) of a homogeneous
// spheroid, in the form of Mishchenko & Travis (1994, Opt. Commun. 109, 16)
// and Mishchenko, Travis & Mackowski (1996, JQSRT 55, 535): the matrix is
// block diagonal in the azimuthal index m, each block splits by the mirror
// symmetry of the spheroid into two halves, and n_max and the number of
// Gauss points grow until the cross sections stop changing.
//
// Conventions: time dependence exp(-i omega t); lengths in the unit of the
// wavelength; the amplitude matrix S relates the (theta, phi) components of
// the incident and the far scattered field, E_sca = exp(ikr)/r S E_inc, so
// S11 is the vertical (theta-theta) and S22 the horizontal (phi-phi) element.
#pragma once

#include <array>
#include <complex>
#include <vector>

namespace nimbo::scattering {

// A spheroid by its equal-volume radius and its axis ratio.  The axis ratio
// is the symmetry (vertical) semi-axis over the equatorial (horizontal) one:
// below 1 for an oblate drop, as the drop-shape models give it.  pytmatrix's
// "axis_ratio" is the inverse: use from_horizontal_over_vertical for it.
struct Spheroid {
  double equal_volume_radius = 0;
  double vertical_over_horizontal = 1;

  static Spheroid from_horizontal_over_vertical(double radius, double horizontal_over_vertical) {
    return {radius, 1.0 / horizontal_over_vertical};
  }
};

enum class Precision {
  automatic,  // double, and long double when double fails to converge
  standard,   // double only
  extended,   // long double throughout
};

struct TmatrixOptions {
  // Relative change of the cross sections at which n_max and the number of
  // Gauss points stop growing, and below which an m block is neglected.
  double tolerance = 1e-7;
  int max_nmax = 120;
  // Where rounding stops the changes short of the tolerance, the largest
  // change still accepted; above it the constructor throws.
  double loose_tolerance = 1e-3;
  Precision precision = Precision::automatic;
};

struct Amplitude {
  std::complex<double> s11, s12, s21, s22;
};

// The 4x4 real phase (Mueller) matrix of the Stokes vector (I, Q, U, V),
// indices from 0 here.
using PhaseMatrix = std::array<std::array<double, 4>, 4>;
PhaseMatrix phase_matrix(const Amplitude& s);

// Directions of incidence and scattering in the laboratory frame, zenith and
// azimuth angles in degrees (z points up).
struct Geometry {
  double theta_i = 90, phi_i = 0, theta_s = 90, phi_s = 180;
};

// Orientation of the spheroid's symmetry axis: azimuth alpha and tilt beta
// from the vertical (Euler angles, degrees).
struct Orientation {
  double alpha = 0, beta = 0;
};

class TMatrix {
 public:
  // Throws std::invalid_argument for a bad input (non-positive sizes,
  // Im m < 0) and std::runtime_error when no precision converges.
  TMatrix(const Spheroid& particle, double wavelength, std::complex<double> m,
          const TmatrixOptions& options = {});

  int nmax() const { return nmax_; }
  int mmax() const { return static_cast<int>(blocks_.size()) - 1; }
  int ngauss() const { return ngauss_; }
  bool extended_precision() const { return extended_; }
  double wavelength() const { return wavelength_; }

  // Cross sections averaged over random orientation (wavelength units squared).
  double cext_random() const { return cext_; }
  // The relative change of the cross sections at the last step of the
  // convergence in n_max and Gauss points.
  double residual() const { return residual_; }
  double csca_random() const { return csca_; }

  // Amplitude matrix in the particle's frame (symmetry axis along z), angles
  // in radians.
  Amplitude amplitude_particle(double theta_i, double phi_i, double theta_s, double phi_s) const;

  // Amplitude matrix in the laboratory frame for an orientation of the particle.
  Amplitude amplitude(const Geometry& g, const Orientation& o = {}) const;

  // One m block of the T-matrix: four N x N blocks (row n, column n', both
  // from max(m,1) to nmax), row-major.
  struct Block {
    int nmin = 1;
    int size = 0;
    std::vector<std::complex<double>> t11, t12, t21, t22;
  };
  const Block& block(int m) const { return blocks_.at(static_cast<size_t>(m)); }

 private:
  double wavelength_;
  int nmax_ = 0, ngauss_ = 0;
  bool extended_ = false;
  double cext_ = 0, csca_ = 0, residual_ = 0;
  std::vector<Block> blocks_;
};

}  // namespace nimbo::scattering
