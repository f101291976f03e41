/*
 * Gives the axis ratio of a raindrop from its diameter in millimetres, by one of five published
 * fits or by a table of ratios per diameter bin. The fits are evaluated unbounded, then checked
 * and clamped in axis_ratio, which the table also falls back on where it has no usable value.
 * Models are chosen by name, with the spellings kept in one function.
 */
#include "nimbo/scattering/drop_shape.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string>

#include "special.h"

namespace nimbo::scattering {

namespace {

double poly4(double d, double c0, double c1, double c2, double c3, double c4) {
  return c0 + d * (c1 + d * (c2 + d * (c3 + d * c4)));
}

// Beard & Chuang (1987): the polynomial fit to their equilibrium shapes,
// for 1-7 mm.
double beard1987(double d) { return poly4(d, 1.0048, 5.7e-4, -2.628e-2, 3.682e-3, -1.677e-4); }

double raw(DropShape s, double d) {
  switch (s) {
    case DropShape::thurai2007:
      // Spheres up to 0.7 mm; Beard & Kubesh (1991) up to 1.5 mm; the fit to
      // the 2D-video disdrometer shapes above.
      if (d <= 0.7) return 1.0;
      if (d <= 1.5) return poly4(d, 1.173, -0.5165, 0.4698, -0.1317, -8.5e-3);
      return poly4(d, 1.065, -6.25e-2, -3.99e-3, 7.66e-4, -4.095e-5);
    case DropShape::brandes2002:
      // Fitted for 0.1-8.1 mm.
      return poly4(d, 0.9951, 0.0251, -0.03644, 0.005303, -0.0002492);
    case DropShape::andsager1999: {
      // Kubesh & Beard (1993)'s mean ratio, D in cm, for 1.1-4.4 mm;
      // Beard & Chuang's equilibrium shapes elsewhere.
      if (d >= 1.1 && d < 4.4) {
        // The fit takes centimetres: 2 mm gives dc = 0.2 and a ratio of 1.012 - 0.0288 - 0.0412 =
        // 0.942.
        const double dc = 0.1 * d;
        return 1.012 - 0.144 * dc - 1.03 * dc * dc;
      }
      return beard1987(d);
    }
    case DropShape::beard1987:
      return beard1987(d);
    case DropShape::pruppacher1970:
      // Linear fit to the wind-tunnel shapes, 1-9 mm.
      return 1.03 - 0.062 * d;
  }
  return 1.0;
}

}  // namespace

// Names are compared with drop_shape_name's, so a new model needs an entry in this list as well as
// there.
DropShape drop_shape_from_name(std::string_view name) {
  for (DropShape s : {DropShape::thurai2007, DropShape::brandes2002, DropShape::andsager1999, DropShape::beard1987,
                      DropShape::pruppacher1970})
    if (detail::iequal(name, drop_shape_name(s))) return s;
  throw std::invalid_argument("unknown drop shape model: " + std::string(name));
}

const char* drop_shape_name(DropShape s) {
  switch (s) {
    case DropShape::thurai2007: return "thurai2007";
    case DropShape::brandes2002: return "brandes2002";
    case DropShape::andsager1999: return "andsager1999";
    case DropShape::beard1987: return "beard1987";
    case DropShape::pruppacher1970: return "pruppacher1970";
  }
  return "thurai2007";
}

double axis_ratio(DropShape s, double d_mm) {
  // Written as a negation so that NaN is refused too.
  if (!(d_mm > 0) || !std::isfinite(d_mm)) throw std::invalid_argument("axis_ratio: the diameter must be positive");
  // The fits leave the range at the ends: pruppacher1970 gives 1.0238 at 0.1 mm, clamped to 1, and
  // falls below 0 at 17 mm.
  return std::clamp(raw(s, d_mm), 0.0, 1.0);
}

void AxisRatioTable::validate() const {
  if (edges_mm.size() < 2 || values.size() + 1 != edges_mm.size())
    throw std::invalid_argument("AxisRatioTable: needs n+1 edges for n values");
  // The negated comparison also catches a NaN edge. The lookup's binary search relies on this
  // order.
  for (size_t i = 0; i + 1 < edges_mm.size(); ++i)
    if (!(edges_mm[i] < edges_mm[i + 1]) || !std::isfinite(edges_mm[i + 1]))
      throw std::invalid_argument("AxisRatioTable: the edges must increase");
}

double AxisRatioTable::operator()(double d) const {
  if (edges_mm.size() >= 2 && d > edges_mm.front() && d <= edges_mm.back()) {
    // Bins exclude their lower edge and include their upper one: with edges 1, 2, 3, a diameter of
    // 2 finds index 1 and so bin 0. As d lies above the first edge, the index is at least 1 and
    // the subtraction cannot wrap.
    const auto it = std::lower_bound(edges_mm.begin(), edges_mm.end(), d);
    const size_t b = static_cast<size_t>(it - edges_mm.begin()) - 1;
    // A value that is zero, negative or not finite counts as no measurement, and the fallback
    // model answers for that bin.
    if (b < values.size() && values[b] > 0 && std::isfinite(values[b])) return values[b];
  }
  return axis_ratio(fallback, d);
}

}  // namespace nimbo::scattering
