/*
 * Turns the Python arguments of a call into the settings structs the libraries take, and raises a
 * Python exception for the first argument that does not fit. The product settings and the radar
 * settings are built apart; in both, a value is converted, checked against its range and only then
 * stored, and for the optional settings None keeps the struct's default. File names travel as raw
 * bytes and become Python text again only for messages and exceptions. A camera window is found,
 * read from a file or given as numbers, and the three ways end in one common check. Nearly every
 * step touches Python objects, so the caller must hold the GIL.
 */
#include "settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "nimbo/scattering/drop_shape.h"
#include "nimbo/scattering/water.h"
#include "settings_files.h"
#include "windows_lookup.h"

namespace py = pybind11;

namespace nimbo_py {

namespace {

// The bare class name without its module, so a numpy array reads as "ndarray" in the TypeErrors.
std::string type_name(const py::handle& o) { return py::str(py::type::handle_of(o).attr("__name__")); }

[[noreturn]] void raise_missing_file(const std::string& path, const std::string& message) {
  // With three arguments OSError fills errno, strerror and filename, so a Python caller can read
  // the path from the exception. The error must be set before error_already_set is built, which
  // picks up the pending one.
  PyErr_SetObject(PyExc_FileNotFoundError,
                  py::make_tuple(ENOENT, text_object(message), path_object(path)).ptr());
  throw py::error_already_set();
}

// bytes count as text here, which keeps a bytes object from being walked as a series of integers
// where type codes are expected.
bool is_text(const py::handle& o) { return py::isinstance<py::str>(o) || py::isinstance<py::bytes>(o); }

// A real number: int, float or a numpy number, not text and not a bool.
double number_arg(const py::handle& o, const char* what) {
  // bool is a subclass of int and would otherwise pass as 0 or 1.
  if (is_text(o) || py::isinstance<py::bool_>(o) || !PyNumber_Check(o.ptr()))
    throw py::type_error(std::string(what) + " must be a number, not " + type_name(o));
  // This can still fail with Python's own error, as for 10**400, which no double holds; that error
  // goes on unchanged. NaN and infinity come through, so callers test for them. The result is a
  // new reference, released once the double is read out.
  PyObject* f = PyNumber_Float(o.ptr());
  if (!f) throw py::error_already_set();
  const double v = PyFloat_AsDouble(f);
  Py_DECREF(f);
  return v;
}

// Takes what has __index__: Python and numpy integers pass, while 60.0 is refused rather than cut
// to an integer.
long int_arg(const py::handle& o, const char* what) {
  if (py::isinstance<py::bool_>(o) || !PyIndex_Check(o.ptr()))
    throw py::type_error(std::string(what) + " must be an integer, not " + type_name(o));
  const long v = PyLong_AsLong(o.ptr());
  // -1 is both a possible value and the failure mark, so only a pending error tells them apart. It
  // is cleared because a ValueError naming the argument takes its place.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    throw py::value_error(std::string(what) + " is out of range");
  }
  return v;
}

// Six significant digits, for messages only: 0.01 stays "0.01", but 1234567 becomes "1.23457e+06".
// The stored values never pass through here.
std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// A small text file named by an argument, read by the product library's
// rules; a file that is not there is a FileNotFoundError.
std::string read_settings_file(const std::string& path) {
  std::string text, why;
  int err = 0;
  if (nimbo::read_settings_file(path, &text, &why, &err)) return text;
  // raise_missing_file does not return, so the ValueError below is for files that exist but cannot
  // be used, or fail for another reason than ENOENT.
  if (err == ENOENT) raise_missing_file(path, path + ": " + why);
  throw py::value_error(std::string(py::str(path_object(path))) + ": " + why);
}

// For " 51.5\r\n" the first kept character is at 1 and the last at 4, giving "51.5". Text of
// blanks alone needs its own return, since substr from npos would throw.
std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

using nimbo::kStationKeys;
using nimbo::StationKey;

// One key's value into *st; false with *why.
bool put_station_value(const StationKey& k, const std::string& value, nimbo::Station* st, std::string* why) {
  // A key points at either a text member or a number member of the station. Text is stored as it
  // came; a number goes on to be parsed and checked.
  if (k.text) {
    // An empty text leaves the field out, but for the name, which the
    // product's time series is known by.
    if (value.empty() && k.needed) {
      *why = std::string(k.name) + ": empty";
      return false;
    }
    st->*k.text = value;
    return true;
  }
  // strtod on an empty text stops at its end at once and returns 0, which the test below would
  // accept as a number.
  if (value.empty()) {
    *why = std::string(k.name) + ": no value";
    return false;
  }
  char* stop = nullptr;
  const double v = std::strtod(value.c_str(), &stop);
  // The whole text must be the number: for "51.5N" strtod stops at the N, and the value is
  // refused.
  if (*stop != '\0') {
    *why = std::string(k.name) + ": '" + value + "' is not a number";
    return false;
  }
  // strtod also reads "nan" and "inf". NaN compares false with both bounds, so the range test
  // alone would let it through.
  if (!std::isfinite(v) || v < k.lo || v > k.hi) {
    *why = std::string(k.name) + ": " + value + " is not a finite number from " + number_text(k.lo) + " to " +
           number_text(k.hi);
    return false;
  }
  st->*k.number = v;
  return true;
}

// A station file, as hydnc reads it.
nimbo::Station station_from_file(const std::string& path) {
  const std::string text = read_settings_file(path);
  nimbo::Station st;
  std::string error;
  if (!nimbo::parse_station(text, py::str(path_object(path)), &st, &error)) throw py::value_error(error);
  return st;
}

// The station file's keys as a mapping: text for the text fields, numbers
// (or their text) for latitude, longitude and altitude.
nimbo::Station station_from_mapping(const py::handle& m) {
  nimbo::Station st;
  // One mark per key, at the key's place in kStationKeys, from which the missing ones are worked
  // out at the end.
  bool given[nimbo::kStationKeyCount] = {};
  for (const py::handle item : m.attr("items")()) {
    const py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    if (!py::isinstance<py::str>(kv[0])) throw py::type_error("station keys must be str, not " + type_name(kv[0]));
    const std::string key = py::str(kv[0]);
    const StationKey* k = nimbo::station_key(key);
    if (!k) throw py::value_error("'" + key + "' is not a station key (the keys: " + nimbo::station_key_list() + ")");
    // The difference is the key's index only because station_key returns a pointer into
    // kStationKeys itself.
    given[k - kStationKeys] = true;
    const py::handle v = kv[1];
    std::string value;
    if (py::isinstance<py::str>(v)) {
      value = py::str(v);
    } else if (k->number) {
      // A Python number goes straight into the field, with the same bounds as put_station_value
      // but no detour through text, which could round it.
      const double x = number_arg(v, k->name);
      if (!std::isfinite(x) || x < k->lo || x > k->hi)
        throw py::value_error(key + ": " + number_text(x) + " is not a finite number from " + number_text(k->lo) +
                              " to " + number_text(k->hi));
      st.*(k->number) = x;
      continue;
    } else {
      throw py::type_error("station " + key + " must be str, not " + type_name(v));
    }
    std::string why;
    // Only a number's text is trimmed: " 51.5 " would otherwise fail on its trailing blank. A text
    // field keeps its blanks.
    if (!put_station_value(*k, k->text ? value : trim(value), &st, &why)) throw py::value_error(why);
  }
  // Asked after the whole mapping is read, so the order of the keys does not matter.
  const std::string missing = nimbo::missing_station_keys(given);
  if (!missing.empty()) throw py::value_error("station: " + missing);
  return st;
}

// OMBRIX's parameter file as hydnc reads it; a value it does not supply
// is left alone.
void read_param(const std::string& path, float* flim, float* oliml, float* olimu) {
  unsigned given = 0;
  // A false from the parser is passed on as std::bad_alloc, which pybind11 turns into a
  // MemoryError.
  if (!nimbo::parse_param(read_settings_file(path), flim, oliml, olimu, &given)) throw std::bad_alloc();
}

// Limits that would let no particle through are refused, as hydnc refuses
// them: the product would be empty and look like a day without rain.
void check_limits(float flim, float oliml, float olimu) {
  const std::string problem = nimbo::limits_problem(flim, oliml, olimu);
  if (!problem.empty()) throw py::value_error(problem);
}

}  // namespace

std::string path_arg(const py::handle& p, const char* what) {
  // Tested before os.fsencode, so that the TypeError names the argument at fault.
  if (!is_text(p) && !py::hasattr(p, "__fspath__"))
    throw py::type_error(std::string(what) + " must be a path (str, bytes or os.PathLike), not " + type_name(p));
  // fsencode calls __fspath__ where there is one, encodes str in the file system's encoding and
  // leaves bytes as they are, so names that are not valid text survive.
  const py::object b = py::module_::import("os").attr("fsencode")(p);
  std::string s = b.cast<std::string>();
  if (s.empty()) throw py::value_error(std::string(what) + " is empty");
  // The system calls take the name up to its first NUL, so one inside it would name another file
  // than the one given.
  if (s.find('\0') != std::string::npos) throw py::value_error(std::string(what) + " holds a NUL byte");
  return s;
}

py::object path_object(const std::string& path) { return py::module_::import("os").attr("fsdecode")(py::bytes(path)); }

py::str text_object(const std::string& s) {
  // A byte that is not valid UTF-8 becomes a lone surrogate (0xE9 becomes U+DCE9) instead of an
  // error, so a message quoting an odd file name can still be shown. The new reference is handed
  // to the returned str.
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

nimbo::CameraWindows camera_windows(const std::string& hyd, const py::handle& windows, std::string* source) {
  nimbo::CameraWindows w;
  std::string error;
  if (windows.is_none()) {
    nimbo::FoundWindows f;
    if (!nimbo::find_camera_windows(hyd, &f, &error)) {
      // An empty path means that no settings file was found; a path that is set means one was
      // found but gave no usable windows, which is a ValueError.
      if (f.path.empty()) raise_missing_file("DROPLIST.SET", error);
      throw py::value_error(std::string(text_object(error)));
    }
    w.use_lo_a = f.lo_a, w.use_hi_a = f.hi_a, w.use_lo_b = f.lo_b, w.use_hi_b = f.hi_b;
    *source = f.path;
  } else if (is_text(windows) || py::hasattr(windows, "__fspath__")) {
    const std::string path = path_arg(windows, "windows");
    if (!nimbo::read_camera_windows_file(path, &w, &error)) {
      struct stat sb;
      // The reader returns only a message, so stat is asked afterwards whether the file is absent.
      // errno counts only once stat has failed.
      if (stat(path.c_str(), &sb) != 0 && errno == ENOENT) raise_missing_file(path, error);
      throw py::value_error(std::string(text_object(error)));
    }
    *source = path;
  } else {
    // Text was taken by the branch above, so a path of four characters does not end up here as a
    // sequence. A set is refused, as its elements have no order.
    if (!py::isinstance<py::sequence>(windows) || py::len(windows) != 4)
      throw py::type_error("windows must be None, a settings file's path or four integers (lo_a, hi_a, lo_b, hi_b)");
    const py::sequence s = py::reinterpret_borrow<py::sequence>(windows);
    int16_t* to[4] = {&w.use_lo_a, &w.use_hi_a, &w.use_lo_b, &w.use_hi_b};
    for (size_t k = 0; k < 4; ++k) {
      const long v = int_arg(s[k], "a camera window edge");
      // Checked before the narrowing cast: 40000 would turn into -25536.
      if (v < -32768 || v > 32767) throw py::value_error("camera window edge " + std::to_string(v) + " is outside -32768 to 32767");
      *to[k] = static_cast<int16_t>(v);
    }
    // As hydnc names the windows given on its command line.
    *source = "--windows";
  }
  // Windows from a file, from the search and from the caller all pass this check, with *source
  // naming the origin in the message.
  const int16_t edges[4] = {w.use_lo_a, w.use_hi_a, w.use_lo_b, w.use_hi_b};
  const std::string problem = nimbo::windows_problem(edges, std::string(py::str(path_object(*source))));
  if (!problem.empty()) throw py::value_error(problem);
  return w;
}

nimbo::ProductSettings product_settings(const std::string& hyd, const ProductArgs& a) {
  nimbo::ProductSettings s;
  const long interval = int_arg(a.interval, "interval");
  // The day must split into equal intervals: 60 gives 1440 of them, while 11 leaves 6 seconds over
  // and is refused.
  if (interval < 10 || interval > 86400 || 86400 % interval != 0)
    throw py::value_error("interval " + std::to_string(interval) + " s is not a divisor of 86400 from 10 up");
  s.interval = static_cast<int>(interval);

  // The parameter file first; limits given one by one win.
  if (!a.param.is_none()) read_param(path_arg(a.param, "param"), &s.flim, &s.oliml, &s.olimu);
  // The limits are single-precision numbers, as hydnc takes them.
  if (!a.flim.is_none()) s.flim = static_cast<float>(number_arg(a.flim, "flim"));
  if (!a.oliml.is_none()) s.oliml = static_cast<float>(number_arg(a.oliml, "oliml"));
  if (!a.olimu.is_none()) s.olimu = static_cast<float>(number_arg(a.olimu, "olimu"));
  // Checked after the file and the single arguments are merged, so a bad limit in the file does no
  // harm when an argument replaces it.
  check_limits(s.flim, s.oliml, s.olimu);

  if (!a.types.is_none()) {
    // The default set is dropped first: the codes given are the whole choice, not an addition.
    s.types = 0;
    py::list codes;
    if (PyIndex_Check(a.types.ptr()) && !py::isinstance<py::bool_>(a.types)) {
      codes.append(a.types);
    } else if (py::isinstance<py::iterable>(a.types) && !is_text(a.types)) {
      // Copied to a list before use, so a generator, which can be walked only once, still allows
      // the test for emptiness.
      for (const py::handle c : a.types) codes.append(c);
    } else {
      throw py::type_error("types must be a type code or type codes (integers 0 to " +
                           std::to_string(dsd::kTypeCodes - 1) + "), not " + type_name(a.types));
    }
    if (codes.empty()) throw py::value_error("types names no type code: no particle would be kept");
    for (const py::handle c : codes) {
      const long v = int_arg(c, "a type code");
      if (v < 0 || v >= dsd::kTypeCodes)
        throw py::value_error("type code " + std::to_string(v) + " is outside 0 to " + std::to_string(dsd::kTypeCodes - 1));
      // One bit per code: codes 0 and 2 give 1 + 4 = 5, and a repeated code changes nothing. The
      // shift needs kTypeCodes to be at most 32.
      s.types |= 1u << v;
    }
  }
  if (!a.velocity_tolerance.is_none()) {
    const double v = number_arg(a.velocity_tolerance, "velocity_tolerance");
    if (!std::isfinite(v) || v < 0) throw py::value_error("velocity_tolerance " + number_text(v) + " is not a finite number from 0 up");
    s.velocity_tolerance = v;
  }
  if (!a.area_m2.is_none()) {
    const double v = number_arg(a.area_m2, "area_m2");
    if (!std::isfinite(v) || v <= 0) throw py::value_error("area_m2 " + number_text(v) + " is not a finite number above 0");
    s.area_m2 = v;
  }
  if (!py::isinstance<py::str>(a.velocity)) throw py::type_error("velocity must be 'measured' or 'law', not " + type_name(a.velocity));
  const std::string velocity = py::str(a.velocity);
  if (velocity != "measured" && velocity != "law")
    throw py::value_error("velocity must be 'measured' or 'law', not '" + velocity + "'");
  s.velocity = velocity == "law" ? dsd::VelocityMethod::kLaw : dsd::VelocityMethod::kMeasured;
  s.drops = PyObject_IsTrue(a.drops.ptr()) == 1;
  if (!a.station.is_none()) {
    if (py::hasattr(a.station, "keys") && py::hasattr(a.station, "items"))
      s.station = station_from_mapping(a.station);
    else if (is_text(a.station) || py::hasattr(a.station, "__fspath__"))
      s.station = station_from_file(path_arg(a.station, "station"));
    else
      throw py::type_error("station must be a station file's path or a mapping of its keys, not " + type_name(a.station));
  }
  // Left to the end, so a bad keyword is reported before any search for the windows' file.
  const nimbo::CameraWindows w = camera_windows(hyd, a.windows, &s.windows_source);
  s.windows[0] = w.use_lo_a, s.windows[1] = w.use_hi_a, s.windows[2] = w.use_lo_b, s.windows[3] = w.use_hi_b;
  return s;
}

Radar radar_settings(const ProductArgs& a) {
  Radar r;
  nimbo::RadarSettings& s = r.settings;
  // Without bands the other radar arguments are not even looked at, and the cache directory stays
  // empty.
  if (a.radar.is_none()) return r;
  // "S,C,X", or the bands one by one: names and frequencies in GHz.
  std::string list;
  if (py::isinstance<py::str>(a.radar)) {
    list = py::str(a.radar);
  } else if (py::isinstance<py::iterable>(a.radar) && !py::isinstance<py::bytes>(a.radar)) {
    // The bands are joined into the comma-separated form, ['S', 35.5] giving "S,35.5", so both
    // spellings share one parser. A frequency is written by Python's str, which keeps the digits
    // that %g would round off.
    for (const py::handle b : a.radar) {
      if (!list.empty()) list += ",";
      if (py::isinstance<py::str>(b))
        list += std::string(py::str(b));
      else
        list += std::string(py::str(py::float_(number_arg(b, "a radar frequency"))));
    }
  } else {
    throw py::type_error("radar must be band names or frequencies in GHz ('S,C,X' or ['S', 35.5]), not " +
                         type_name(a.radar));
  }
  std::string why;
  if (!nimbo::parse_radar_bands(list, &s.bands, &why)) throw py::value_error("radar: " + why);
  const auto name_arg = [](const py::object& o, const char* what) {
    // Without this test py::str would turn any object into text, and a number would be looked up
    // as a model's name.
    if (!py::isinstance<py::str>(o)) throw py::type_error(std::string(what) + " must be a model's name, not " + type_name(o));
    return std::string(py::str(o));
  };
  if (!a.axis_ratio.is_none()) {
    const std::string v = name_arg(a.axis_ratio, "axis_ratio");
    try {
      // "measured" is no DropShape: it only raises the flag, and s.shape keeps its default.
      if (v == "measured")
        r.measured_shape = true;
      else
        s.shape = nimbo::scattering::drop_shape_from_name(v);
    } catch (const std::exception&) {
      throw py::value_error("axis_ratio: '" + v + "' is no drop shape model (thurai2007, brandes2002, andsager1999, "
                            "beard1987, pruppacher1970 or measured)");
    }
  }
  if (!a.permittivity.is_none()) {
    const std::string v = name_arg(a.permittivity, "permittivity");
    try {
      s.permittivity = nimbo::scattering::water_model_from_name(v);
    } catch (const std::exception&) {
      throw py::value_error("permittivity: '" + v + "' is no water model (turner2016 or liebe1991)");
    }
  }
  // Each row ties an argument to its inclusive bounds and to the field it sets. The rows hold
  // references into a and pointers into r, so they serve only within this call.
  const struct {
    const py::object& arg;
    const char* name;
    double lo, hi;
    double* to;
  } ranges[] = {{a.canting_std, "canting_std", 0, 90, &s.canting_std_deg},
                {a.water_temperature, "water_temperature", -20, 50, &s.water_temperature_c},
                {a.kw2, "kw2", 0.01, 1, &s.kw2},
                {a.elevation, "elevation", 0, 90, &s.elevation_deg}};
  for (const auto& g : ranges) {
    if (g.arg.is_none()) continue;
    const double v = number_arg(g.arg, g.name);
    if (!std::isfinite(v) || v < g.lo || v > g.hi)
      throw py::value_error(std::string(g.name) + " " + number_text(v) + " is not a number from " + number_text(g.lo) +
                            " to " + number_text(g.hi));
    *g.to = v;
  }
  // Kept apart from the value, since a kw2 equal to the default could not be told from one left
  // out.
  s.kw2_given = !a.kw2.is_none();
  // The tables are kept where hydnc keeps them.
  if (!a.scattering_cache.is_none()) {
    // A directory given by argument is used as it stands; the two fallbacks get a subdirectory of
    // their own. A relative XDG_CACHE_HOME is passed over for HOME, and with neither usable
    // cache_dir stays "", so no tables are kept.
    r.cache_dir = path_arg(a.scattering_cache, "scattering_cache");
  } else if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') {
    r.cache_dir = std::string(x) + "/nimbo";
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    r.cache_dir = std::string(home) + "/.cache/nimbo";
  }
  return r;
}

}  // namespace nimbo_py
