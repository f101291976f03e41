// Polarimetric radar variables of a binned drop size distribution from a
// scattering table (Bringi & Chandrasekar 2001, "Polarimetric Doppler
// Weather Radar", ch. 2-3).  N(D) is constant inside each bin of the
// product (lower edge excluded, upper included); the integrals over D run
// over the table's diameters by the trapezoid rule with the first and the
// last diameter at half weight and nothing below the first, as pytmatrix's
// PSD integrator does (numpy's trapz over D_max k / n, k = 1..n).
#pragma once

#include <array>
#include <span>
#include <vector>

#include "nimbo/scattering/table.h"

namespace nimbo::scattering {

// Per bin, the weighted sums over the table's diameters in the bin of the
// quantities the radar variables are linear in.
struct BinnedTable {
  enum Quantity {
    kSigmaH,    // Z11 - Z12 - Z21 + Z22, mm^2
    kSigmaV,    // Z11 + Z12 + Z21 + Z22
    kLdrNum,    // Z11 - Z12 + Z21 - Z22
    kZ33Z44,    // Z33 + Z44
    kZ43Z34,    // Z43 - Z34
    kReS11, kImS11, kReS22, kImS22,  // forward S, mm
    kCount
  };
  std::vector<double> edges_mm;
  std::vector<std::array<double, kCount>> sums;  // times mm (the dD)
  double wavelength_mm = 0;
  double kw2 = 0;
  double d_max_mm = 0;
};

// Throws std::invalid_argument unless the edges increase.
BinnedTable bin_table(const ScatteringTable& t, std::span<const double> edges_mm);

struct RadarVariables {
  double dbzh, dbzv;  // dBZ
  double zdr;         // dB
  double kdp;         // deg / km
  double ah, av, adp; // dB / km
  double rhohv;
  double deltahv;     // deg
  double ldr;         // dB
  // The integrals stop at d_max_mm (9.5 mm at W band): drops_left_out tells
  // that some of N lies in a bin reaching above it.
  double d_max_mm;
  bool drops_left_out;
};

// N per bin in m^-3 mm^-1, one value per bin.  A value that is not finite
// (no drops, or LDR without canting) is NaN.  Throws std::invalid_argument
// for a wrong count of values.
RadarVariables radar_variables(const BinnedTable& b, std::span<const double> n_per_bin);

}  // namespace nimbo::scattering
