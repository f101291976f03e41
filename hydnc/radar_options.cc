/*
 * Turns the radar options, one name and value at a time, into RadarOptions, and finds the
 * directory for the scattering tables. The command line parser offers an option here after its own
 * names have failed to match; names are tried in turn, and 0 hands an unknown one back. A repeated
 * option overwrites the earlier value.
 */
#include "radar_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace hydnc {

namespace {

// Both bounds are accepted, and *out is left alone on a refusal.
bool number(const std::string& s, double lo, double hi, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (*end != '\0' || errno != 0 || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int take_radar_option(const std::string& a, const std::string& v, RadarOptions* r, std::string* error) {
  nimbo::RadarSettings& s = r->settings;
  double d = 0;
  // The lookups of shapes and water models by name report through exceptions, which are turned
  // here into the -1 the caller expects.
  try {
    if (a == "--radar") {
      std::string why;
      if (!nimbo::parse_radar_bands(v, &s.bands, &why)) {
        *error = "bad value for --radar: " + why;
        return -1;
      }
      return 1;
    }
    if (a == "--axis-ratio") {
      if (v == "measured") {
        r->measured_shape = true;
      } else {
        s.shape = nimbo::scattering::drop_shape_from_name(v);
        // Reset so that the last --axis-ratio wins, even after an earlier "measured".
        r->measured_shape = false;
      }
      return 1;
    }
    if (a == "--permittivity") {
      s.permittivity = nimbo::scattering::water_model_from_name(v);
      return 1;
    }
  } catch (const std::exception&) {
    *error = "bad value for " + a + ": " + v;
    return -1;
  }
  struct Range {
    const char* name;
    double lo, hi;
    double* to;
  };
  const Range ranges[] = {{"--canting-std", 0, 90, &s.canting_std_deg},
                          {"--water-temperature", -20, 50, &s.water_temperature_c},
                          {"--kw2", 0.01, 1, &s.kw2},
                          {"--elevation", 0, 90, &s.elevation_deg}};
  for (const Range& g : ranges) {
    if (a != g.name) continue;
    if (!number(v, g.lo, g.hi, &d)) {
      *error = "bad value for " + a + ": " + v + " (a number from " + std::to_string(static_cast<int>(g.lo)) + " to " +
               std::to_string(static_cast<int>(g.hi)) + ")";
      if (a == "--kw2") *error = "bad value for --kw2: " + v + " (a number above 0 and at most 1)";
      return -1;
    }
    *g.to = d;
    // Marks the value as the user's own, since kw2 alone does not tell it from a default.
    if (a == "--kw2") s.kw2_given = true;
    return 1;
  }
  if (a == "--scattering-cache") {
    if (v.empty()) {
      *error = "bad value for --scattering-cache: an empty directory name";
      return -1;
    }
    r->cache_dir = v;
    return 1;
  }
  return 0;
}

std::string scattering_cache_dir(const RadarOptions& r) {
  if (!r.cache_dir.empty()) return r.cache_dir;
  // A relative XDG_CACHE_HOME is passed over, as the XDG base directory rules ask, and HOME is
  // tried next. With neither usable the result is empty, which callers must expect.
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') return std::string(x) + "/nimbo";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.cache/nimbo";
  return "";
}

}  // namespace hydnc
