// Lorenz-Mie scattering by a homogeneous sphere (Bohren & Huffman, 1983,
// "Absorption and Scattering of Light by Small Particles", ch. 4), kept
// separate from the T-matrix so that each checks the other.
#pragma once

#include <complex>
#include <vector>

namespace nimbo::scattering {

struct MieResult {
  double size_parameter = 0;  // x = 2 pi r / wavelength
  double cext = 0;            // extinction cross section, wavelength units squared
  double csca = 0;            // scattering cross section
  double cback = 0;           // backscattering (radar) cross section, 4 pi |S(180)|^2 / k^2
  double g = 0;               // asymmetry parameter
  std::vector<std::complex<double>> a, b;  // coefficients a_n, b_n, index n (a[0] unused)
};

// Radius and wavelength in the same unit; m the refractive index relative to
// the medium (Im m >= 0 absorbs, time dependence exp(-i omega t)).
// Throws std::invalid_argument for a non-positive radius or wavelength.
MieResult mie(double radius, double wavelength, std::complex<double> m);

// Bohren & Huffman's S1(theta) (perpendicular) and S2(theta) (parallel), for
// the scattering angle theta in radians.
struct MieAmplitude {
  std::complex<double> s1, s2;
};
MieAmplitude mie_amplitude(const MieResult& r, double theta);

}  // namespace nimbo::scattering
