#include "settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "byte_file.h"
#include "nimbo/scattering/drop_shape.h"
#include "nimbo/scattering/water.h"
#include "windows_lookup.h"

namespace py = pybind11;

namespace nimbo_py {

namespace {

// The most a settings file named by an argument may hold, as hydnc has it.
constexpr size_t kMostSettingsBytes = 64 * 1024;

std::string type_name(const py::handle& o) { return py::str(py::type::handle_of(o).attr("__name__")); }

[[noreturn]] void raise_missing_file(const std::string& path, const std::string& message) {
  PyErr_SetObject(PyExc_FileNotFoundError,
                  py::make_tuple(ENOENT, text_object(message), path_object(path)).ptr());
  throw py::error_already_set();
}

bool is_text(const py::handle& o) { return py::isinstance<py::str>(o) || py::isinstance<py::bytes>(o); }

// A real number: int, float or a numpy number, not text and not a bool.
double number_arg(const py::handle& o, const char* what) {
  if (is_text(o) || py::isinstance<py::bool_>(o) || !PyNumber_Check(o.ptr()))
    throw py::type_error(std::string(what) + " must be a number, not " + type_name(o));
  PyObject* f = PyNumber_Float(o.ptr());
  if (!f) throw py::error_already_set();
  const double v = PyFloat_AsDouble(f);
  Py_DECREF(f);
  return v;
}

long int_arg(const py::handle& o, const char* what) {
  if (py::isinstance<py::bool_>(o) || !PyIndex_Check(o.ptr()))
    throw py::type_error(std::string(what) + " must be an integer, not " + type_name(o));
  const long v = PyLong_AsLong(o.ptr());
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    throw py::value_error(std::string(what) + " is out of range");
  }
  return v;
}

std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// A small text file named by an argument: a regular file (a FIFO would
// hold the call, a device never end) of at most kMostSettingsBytes.
std::string read_settings_file(const std::string& path) {
  int err = 0;
  const int fd = nimbo::open_regular(path.c_str(), &err);
  if (fd < 0) {
    if (err == ENOENT) raise_missing_file(path, path + ": " + nimbo::error_text(err));
    throw py::value_error(std::string(py::str(path_object(path))) + ": " + nimbo::error_text(err));
  }
  std::string text;
  char buf[16384];
  while (text.size() <= kMostSettingsBytes) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int e = errno;
      close(fd);
      throw py::value_error(std::string(py::str(path_object(path))) + ": " + std::strerror(e));
    }
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  close(fd);
  if (text.size() > kMostSettingsBytes)
    throw py::value_error(std::string(py::str(path_object(path))) + ": larger than " +
                          std::to_string(kMostSettingsBytes / 1024) + " kB, not a settings file");
  return text;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// The station's keys: a text field, or a number with its range.
struct StationKey {
  const char* name;
  std::string nimbo::Station::*text;
  double nimbo::Station::*number;
  double lo, hi;
  bool needed;
};
const StationKey kStationKeys[] = {
    {"station_name", &nimbo::Station::name, nullptr, 0, 0, true},
    {"station_id", &nimbo::Station::id, nullptr, 0, 0, false},
    {"latitude", nullptr, &nimbo::Station::latitude, -90, 90, true},
    {"longitude", nullptr, &nimbo::Station::longitude, -180, 360, true},
    {"altitude", nullptr, &nimbo::Station::altitude, -HUGE_VAL, HUGE_VAL, true},
    {"institution", &nimbo::Station::institution, nullptr, 0, 0, false},
    {"creator_name", &nimbo::Station::creator_name, nullptr, 0, 0, false},
    {"creator_email", &nimbo::Station::creator_email, nullptr, 0, 0, false},
    {"creator_url", &nimbo::Station::creator_url, nullptr, 0, 0, false},
    {"publisher_name", &nimbo::Station::publisher_name, nullptr, 0, 0, false},
    {"publisher_email", &nimbo::Station::publisher_email, nullptr, 0, 0, false},
    {"publisher_url", &nimbo::Station::publisher_url, nullptr, 0, 0, false},
    {"naming_authority", &nimbo::Station::naming_authority, nullptr, 0, 0, false},
    {"project", &nimbo::Station::project, nullptr, 0, 0, false},
    {"license", &nimbo::Station::license, nullptr, 0, 0, false},
    {"summary", &nimbo::Station::summary, nullptr, 0, 0, false},
    {"comment", &nimbo::Station::comment, nullptr, 0, 0, false},
    {"acknowledgement", &nimbo::Station::acknowledgement, nullptr, 0, 0, false},
    {"instrument_serial", &nimbo::Station::instrument_serial, nullptr, 0, 0, false},
};

std::string station_key_list() {
  std::string s;
  for (const StationKey& k : kStationKeys) s += std::string(s.empty() ? "" : ", ") + k.name;
  return s;
}

// One key's value into *st; false with *why.
bool put_station_value(const StationKey& k, const std::string& value, nimbo::Station* st, std::string* why) {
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
  if (value.empty()) {
    *why = std::string(k.name) + ": no value";
    return false;
  }
  char* stop = nullptr;
  const double v = std::strtod(value.c_str(), &stop);
  if (*stop != '\0') {
    *why = std::string(k.name) + ": '" + value + "' is not a number";
    return false;
  }
  if (!std::isfinite(v) || v < k.lo || v > k.hi) {
    *why = std::string(k.name) + ": " + value + " is not a finite number from " + number_text(k.lo) + " to " +
           number_text(k.hi);
    return false;
  }
  st->*k.number = v;
  return true;
}

const StationKey* station_key(const std::string& name) {
  for (const StationKey& k : kStationKeys)
    if (name == k.name) return &k;
  return nullptr;
}

std::string missing_station_keys(const bool* given) {
  std::string missing;
  for (size_t k = 0; k < std::size(kStationKeys); ++k)
    if (kStationKeys[k].needed && !given[k]) missing += std::string(missing.empty() ? "" : ", ") + kStationKeys[k].name;
  return missing;
}

// A station file: key = value lines; blank lines and lines starting with
// # are skipped; every key at most once.
nimbo::Station station_from_file(const std::string& path) {
  const std::string text = read_settings_file(path);
  const std::string name = py::str(path_object(path));
  nimbo::Station st;
  bool given[std::size(kStationKeys)] = {};
  size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  int line = 0;
  while (pos < text.size()) {
    ++line;
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string l = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (l.empty() || l[0] == '#') continue;
    const auto refuse = [&](const std::string& why) {
      throw py::value_error(name + ":" + std::to_string(line) + ": " + why);
    };
    const size_t eq = l.find('=');
    if (eq == std::string::npos) refuse("not a key = value line");
    const std::string key = trim(l.substr(0, eq));
    const StationKey* k = station_key(key);
    if (!k) refuse("'" + key + "' is not a station key (the keys: " + station_key_list() + ")");
    const size_t index = static_cast<size_t>(k - kStationKeys);
    if (given[index]) refuse(key + " given again");
    given[index] = true;
    std::string why;
    if (!put_station_value(*k, trim(l.substr(eq + 1)), &st, &why)) refuse(why);
  }
  const std::string missing = missing_station_keys(given);
  if (!missing.empty())
    throw py::value_error(name + ": no " + missing + " (station_name, latitude, longitude and altitude are needed)");
  return st;
}

// The station file's keys as a mapping: text for the text fields, numbers
// (or their text) for latitude, longitude and altitude.
nimbo::Station station_from_mapping(const py::handle& m) {
  nimbo::Station st;
  bool given[std::size(kStationKeys)] = {};
  for (const py::handle item : m.attr("items")()) {
    const py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    if (!py::isinstance<py::str>(kv[0])) throw py::type_error("station keys must be str, not " + type_name(kv[0]));
    const std::string key = py::str(kv[0]);
    const StationKey* k = station_key(key);
    if (!k) throw py::value_error("'" + key + "' is not a station key (the keys: " + station_key_list() + ")");
    given[k - kStationKeys] = true;
    const py::handle v = kv[1];
    std::string value;
    if (py::isinstance<py::str>(v)) {
      value = py::str(v);
    } else if (k->number) {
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
    if (!put_station_value(*k, k->text ? value : trim(value), &st, &why)) throw py::value_error(why);
  }
  const std::string missing = missing_station_keys(given);
  if (!missing.empty())
    throw py::value_error("station: no " + missing + " (station_name, latitude, longitude and altitude are needed)");
  return st;
}

// OMBRIX's parameter file: "%i %i %i %f %f %f" (bum dano dano2 flim oliml
// olimu) read from its text; a value it does not supply is left alone.
void read_param(const std::string& path, float* flim, float* oliml, float* olimu) {
  std::string text = read_settings_file(path);
  if (text.empty()) return;
  FILE* f = fmemopen(text.data(), text.size(), "r");
  if (!f) throw std::bad_alloc();
  int bum = 0, dano = 56, dano2 = 87;
  float v[3] = {*flim, *oliml, *olimu};
  const int got = std::fscanf(f, "%i %i %i %f %f %f", &bum, &dano, &dano2, &v[0], &v[1], &v[2]);
  std::fclose(f);
  if (got >= 4) *flim = v[0];
  if (got >= 5) *oliml = v[1];
  if (got >= 6) *olimu = v[2];
}

// Limits that would let no particle through are refused, as hydnc refuses
// them: the product would be empty and look like a day without rain.
void check_limits(float flim, float oliml, float olimu) {
  const struct {
    const char* name;
    float v;
  } limits[] = {{"flim", flim}, {"oliml", oliml}, {"olimu", olimu}};
  for (const auto& l : limits)
    if (!std::isfinite(l.v)) throw py::value_error(std::string(l.name) + " " + number_text(l.v) + " is not a finite number");
  if (!(flim > 0))
    throw py::value_error("flim " + number_text(flim) + " is not above 0: no particle is slow enough to pass the velocity limit");
  if (oliml > olimu)
    throw py::value_error("oliml " + number_text(oliml) + " is above olimu " + number_text(olimu) +
                          ": no oblateness lies between them");
}

// The code point of the UTF-8 sequence at s[i] and its length; length 0
// when the byte there starts no valid sequence.
uint32_t decode_utf8(const std::string& s, size_t i, size_t* len) {
  const auto byte = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned b = byte(i);
  *len = 0;
  if (b < 0x80) {
    *len = 1;
    return b;
  }
  unsigned n, lo = 0x80, hi = 0xBF;
  uint32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  for (unsigned k = 1; k < n; ++k) {
    const unsigned c = byte(i + k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  *len = n;
  return cp;
}

bool xml_char(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

std::string product_text(const std::string& s, bool keep_lines) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const uint32_t cp = decode_utf8(s, i, &len);
    const bool control = cp < 0x20 && !(keep_lines && (cp == '\n' || cp == '\t'));
    if (len > 0 && xml_char(cp) && !control) {
      out.append(s, i, len);
      i += len;
      continue;
    }
    // Byte by byte: a stray byte, or every byte of a character that
    // cannot stand.
    for (size_t k = 0; k < (len ? len : 1); ++k) {
      const unsigned char c = static_cast<unsigned char>(s[i + k]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    i += len ? len : 1;
  }
  return out;
}

std::string path_arg(const py::handle& p, const char* what) {
  if (!is_text(p) && !py::hasattr(p, "__fspath__"))
    throw py::type_error(std::string(what) + " must be a path (str, bytes or os.PathLike), not " + type_name(p));
  const py::object b = py::module_::import("os").attr("fsencode")(p);
  std::string s = b.cast<std::string>();
  if (s.empty()) throw py::value_error(std::string(what) + " is empty");
  if (s.find('\0') != std::string::npos) throw py::value_error(std::string(what) + " holds a NUL byte");
  return s;
}

py::object path_object(const std::string& path) { return py::module_::import("os").attr("fsdecode")(py::bytes(path)); }

py::str text_object(const std::string& s) {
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
      if (f.path.empty()) raise_missing_file("DROPLIST.SET", error);
      throw py::value_error(std::string(text_object(error)));
    }
    w.use_lo_a = f.lo_a, w.use_hi_a = f.hi_a, w.use_lo_b = f.lo_b, w.use_hi_b = f.hi_b;
    *source = f.path;
  } else if (is_text(windows) || py::hasattr(windows, "__fspath__")) {
    const std::string path = path_arg(windows, "windows");
    if (!nimbo::read_camera_windows_file(path, &w, &error)) {
      struct stat sb;
      if (stat(path.c_str(), &sb) != 0 && errno == ENOENT) raise_missing_file(path, error);
      throw py::value_error(std::string(text_object(error)));
    }
    *source = path;
  } else {
    if (!py::isinstance<py::sequence>(windows) || py::len(windows) != 4)
      throw py::type_error("windows must be None, a settings file's path or four integers (lo_a, hi_a, lo_b, hi_b)");
    const py::sequence s = py::reinterpret_borrow<py::sequence>(windows);
    int16_t* to[4] = {&w.use_lo_a, &w.use_hi_a, &w.use_lo_b, &w.use_hi_b};
    for (size_t k = 0; k < 4; ++k) {
      const long v = int_arg(s[k], "a camera window edge");
      if (v < -32768 || v > 32767) throw py::value_error("camera window edge " + std::to_string(v) + " is outside -32768 to 32767");
      *to[k] = static_cast<int16_t>(v);
    }
    // As hydnc names the windows given on its command line.
    *source = "--windows";
  }
  const int16_t edges[4] = {w.use_lo_a, w.use_hi_a, w.use_lo_b, w.use_hi_b};
  for (int cam = 0; cam < 2; ++cam) {
    const int lo = edges[2 * cam], hi = edges[2 * cam + 1];
    if (lo < hi) continue;
    throw py::value_error(std::string("camera window ") + (cam ? "B" : "A") + " of " +
                          std::string(py::str(path_object(*source))) + " selects nothing: its low edge " +
                          std::to_string(lo) + " is not below its high edge " + std::to_string(hi));
  }
  return w;
}

nimbo::ProductSettings product_settings(const std::string& hyd, const ProductArgs& a) {
  nimbo::ProductSettings s;
  const long interval = int_arg(a.interval, "interval");
  if (interval < 10 || interval > 86400 || 86400 % interval != 0)
    throw py::value_error("interval " + std::to_string(interval) + " s is not a divisor of 86400 from 10 up");
  s.interval = static_cast<int>(interval);

  // The parameter file first; limits given one by one win.
  if (!a.param.is_none()) read_param(path_arg(a.param, "param"), &s.flim, &s.oliml, &s.olimu);
  // The limits are single-precision numbers, as hydnc takes them.
  if (!a.flim.is_none()) s.flim = static_cast<float>(number_arg(a.flim, "flim"));
  if (!a.oliml.is_none()) s.oliml = static_cast<float>(number_arg(a.oliml, "oliml"));
  if (!a.olimu.is_none()) s.olimu = static_cast<float>(number_arg(a.olimu, "olimu"));
  check_limits(s.flim, s.oliml, s.olimu);

  if (!a.types.is_none()) {
    s.types = 0;
    py::list codes;
    if (PyIndex_Check(a.types.ptr()) && !py::isinstance<py::bool_>(a.types)) {
      codes.append(a.types);
    } else if (py::isinstance<py::iterable>(a.types) && !is_text(a.types)) {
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
  const nimbo::CameraWindows w = camera_windows(hyd, a.windows, &s.windows_source);
  s.windows[0] = w.use_lo_a, s.windows[1] = w.use_hi_a, s.windows[2] = w.use_lo_b, s.windows[3] = w.use_hi_b;
  return s;
}

Radar radar_settings(const ProductArgs& a) {
  Radar r;
  nimbo::RadarSettings& s = r.settings;
  if (a.radar.is_none()) return r;
  // "S,C,X", or the bands one by one: names and frequencies in GHz.
  std::string list;
  if (py::isinstance<py::str>(a.radar)) {
    list = py::str(a.radar);
  } else if (py::isinstance<py::iterable>(a.radar) && !py::isinstance<py::bytes>(a.radar)) {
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
    if (!py::isinstance<py::str>(o)) throw py::type_error(std::string(what) + " must be a model's name, not " + type_name(o));
    return std::string(py::str(o));
  };
  if (!a.axis_ratio.is_none()) {
    const std::string v = name_arg(a.axis_ratio, "axis_ratio");
    try {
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
  s.kw2_given = !a.kw2.is_none();
  // The tables are kept where hydnc keeps them.
  if (!a.scattering_cache.is_none()) {
    r.cache_dir = path_arg(a.scattering_cache, "scattering_cache");
  } else if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') {
    r.cache_dir = std::string(x) + "/nimbo";
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    r.cache_dir = std::string(home) + "/.cache/nimbo";
  }
  return r;
}

}  // namespace nimbo_py
