// hydnc's radar options and the scattering tables they call for.
#pragma once

#include <string>
#include <vector>

#include "radar_product.h"

namespace hydnc {

struct RadarOptions {
  nimbo::RadarSettings settings;
  std::string cache_dir;  // empty: $XDG_CACHE_HOME/nimbo, else ~/.cache/nimbo
  bool measured_shape = false;  // --axis-ratio measured
};

// Takes option a with value v when it is one of the radar options:
// returns 1 when taken, 0 when a is not a radar option, -1 with *error for
// a bad value.
int take_radar_option(const std::string& a, const std::string& v, RadarOptions* r, std::string* error);

// The cache directory the tables are kept in.
std::string scattering_cache_dir(const RadarOptions& r);

}  // namespace hydnc
