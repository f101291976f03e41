// Averages of the forward amplitude matrix and of the backscatter phase
// matrix over a three-dimensional Gaussian canting distribution: the
// azimuth alpha of the symmetry axis uniform over 0-360 degrees and its tilt
// beta from the vertical with density exp(-beta^2 / 2 sigma^2) sin(beta),
// normalised over 0-180 degrees.
//
// Geometry: a radar at elevation angle e.  The incident wave propagates at
// zenith angle theta0 = 90 - e, azimuth 0; the forward direction is the
// incident one and the backscatter direction its opposite (zenith angle
// 180 - theta0, azimuth 180), as in pytmatrix's radar geometries.
#pragma once

#include "nimbo/scattering/tmatrix.h"

namespace nimbo::scattering {

struct AveragedScattering {
  Amplitude forward;   // orientation-averaged S, forward
  PhaseMatrix back{};  // orientation-averaged Z, backscatter
};

struct OrientationQuadrature {
  int n_beta = 0;   // Gauss points in beta (0: single orientation)
  int n_alpha = 0;  // trapezoid intervals in alpha over 0-180 degrees
};

// The quadrature used for a T-matrix and a width sigma (degrees): fine
// enough for the polynomial degree that n_max allows, times refine.
OrientationQuadrature orientation_quadrature(const TMatrix& t, double sigma_deg, double refine = 1);

// sigma_deg = 0 means no canting (beta = 0).  The odd elements under the
// mirror y -> -y (S12, S21 and the Z elements coupling I, Q with U, V) average
// to zero exactly and are returned as zero.  Throws std::invalid_argument
// for sigma < 0 or an elevation outside [-90, 90].
AveragedScattering orientation_average(const TMatrix& t, double elevation_deg, double sigma_deg,
                                       double refine = 1);

// The same average with a given quadrature, evaluating the T-matrix in the
// laboratory frame at every orientation (slow; for checks).
AveragedScattering orientation_average_direct(const TMatrix& t, double elevation_deg, double sigma_deg,
                                              const OrientationQuadrature& q);

}  // namespace nimbo::scattering
