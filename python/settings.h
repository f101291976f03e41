// The module's arguments as the libraries take them: paths, camera
// windows, and the keyword arguments of nimbo.product as the settings of
// a product, checked as hydnc checks its options.  A bad argument is a
// TypeError or ValueError; a file an argument names that does not exist,
// a FileNotFoundError.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "day.h"
#include "nimbo.h"
#include "radar_product.h"

namespace nimbo_py {

// A str, bytes or os.PathLike as the bytes of a file name.
std::string path_arg(const pybind11::handle& p, const char* what);
// Bytes of a file name as Python shows them (os.fsdecode).
pybind11::object path_object(const std::string& path);
// Text of the libraries (UTF-8, or bytes of a file name) as a str.
pybind11::str text_object(const std::string& s);

// The camera windows of the day at hyd: None finds DROPLIST.SET as hydnc
// does (the working directory's, else the one beside the day); a path
// names a settings file; four integers (lo_a, hi_a, lo_b, hi_b) give them.
// *source: where they came from, as the product names it.
nimbo::CameraWindows camera_windows(const std::string& hyd, const pybind11::handle& windows, std::string* source);

// nimbo.product's keyword arguments.
struct ProductArgs {
  pybind11::object interval, windows, flim, oliml, olimu, param, types, velocity_tolerance, area_m2, velocity,
      drops, station;
  // The radar variables: hydnc's --radar and its scattering settings.
  pybind11::object radar, axis_ratio, canting_std, water_temperature, permittivity, kw2, elevation,
      scattering_cache;
};
nimbo::ProductSettings product_settings(const std::string& hyd, const ProductArgs& a);

// The radar settings of the arguments (no bands: no radar variables).
struct Radar {
  nimbo::RadarSettings settings;
  bool measured_shape = false;  // axis_ratio='measured': the day's own drops
  std::string cache_dir;        // where the scattering tables are kept ("": nowhere)
};
Radar radar_settings(const ProductArgs& a);

}  // namespace nimbo_py
