// Raindrop shapes: the axis ratio b/a, vertical (symmetry axis) over
// horizontal, of the equal-volume diameter D in mm; below 1 for oblate drops.
// Each model holds for a published range of diameters; outside it the
// formula is evaluated as it stands and the result is clipped to [0, 1],
// as the disdrometer database DISDRODB does, so that results compare.
#pragma once

#include <string_view>
#include <vector>

namespace nimbo::scattering {

enum class DropShape {
  thurai2007,      // Thurai et al. (2007), J. Atmos. Oceanic Technol. 24, 1019: the default
  brandes2002,     // Brandes, Zhang & Vivekanandan (2002), J. Appl. Meteor. 41, 674
  andsager1999,    // Andsager, Beard & Laird (1999), J. Atmos. Sci. 56, 2673
  beard1987,       // Beard & Chuang (1987), J. Atmos. Sci. 44, 1509
  pruppacher1970,  // Pruppacher & Beard (1970), Q. J. R. Meteorol. Soc. 96, 247
};

// Names "thurai2007", "brandes2002", "andsager1999", "beard1987",
// "pruppacher1970", case-insensitive; throws std::invalid_argument.
DropShape drop_shape_from_name(std::string_view name);
const char* drop_shape_name(DropShape s);

// Vertical over horizontal axis ratio at diameter d_mm (> 0).
double axis_ratio(DropShape s, double d_mm);

// A per-diameter table of axis ratios, such as a day's measured mean axis
// ratio per diameter bin: bin b covers (edges[b], edges[b+1]] mm and has the
// ratio values[b] (vertical over horizontal).  A diameter outside the bins,
// or a bin whose value is not a positive finite number, takes the fallback
// model.
struct AxisRatioTable {
  std::vector<double> edges_mm;
  std::vector<double> values;
  DropShape fallback = DropShape::thurai2007;

  // Throws std::invalid_argument unless the edges increase and there is one
  // value per bin.
  void validate() const;
  double operator()(double d_mm) const;
};

}  // namespace nimbo::scattering
