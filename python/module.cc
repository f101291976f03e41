// The Python module `nimbo`: the days of the NIMBOSCAN disdrometer, their
// particles and their products, from the reading library itself.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <algorithm>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "dataset.h"
#include "day.h"
#include "errors.h"
#include "hydinfo.h"
#include "particles.h"
#include "product.h"
#include "radar_product.h"
#include "settings.h"
#include "settings_files.h"

namespace py = pybind11;

namespace nimbo_py {

namespace {

const char kModuleDoc[] =
    "The days of the NIMBOSCAN optical disdrometer in Python.\n\n"
    "A measuring day is a particle file DAY.hyd with its header file DAY.hd\n"
    "(derived from the particle file's name).  The reading library of the\n"
    "day tools reads them; this module gives what it reads:\n\n"
    "  read_particles(path)  every particle as numpy arrays (a dict of columns)\n"
    "  product(path)         the drop size product as an xarray.Dataset, the\n"
    "                        same as hydnc's netCDF file of the day\n"
    "  inspect(path)         hydinfo's report of the day as a dict\n\n"
    "Errors: FileNotFoundError for a missing file, DayError (a ValueError) for\n"
    "a day that gives nothing, TypeError or ValueError for a bad argument.  A\n"
    "day hydnc writes but counts as failed gives its data with a DayWarning.";

// The first line is the signature help() shows, as pybind11's generated ones are switched off; it
// has to be kept in step with the arguments declared in the module's definition below.
const char kReadParticlesDoc[] =
    "read_particles(path, *, windows=None, inside_only=False) -> dict[str, numpy.ndarray]\n\n"
    "Every particle of the day at path (the particle file; its header file is\n"
    "derived from the name as the day tools derive it), in file order, as a\n"
    "table: a dict of one-dimensional arrays of equal length, so that\n"
    "pandas.DataFrame(read_particles(path)) is a data frame.  All four data\n"
    "formats are read.\n\n"
    "Columns:\n"
    "  time           datetime64[ms]  the particle's time (UTC): the applying main\n"
    "                                 header's day plus the clock time of its line\n"
    "                                 count\n"
    "  diameter       float32  equivolumetric sphere diameter, mm\n"
    "  velocity       float32  fall velocity, m/s\n"
    "  oblateness     float32  height over width (NaN when undefined)\n"
    "  width_a, width_b    float32  widest scan line of the image on camera A, B, mm\n"
    "  height_a, height_b  float32  height of the image on camera A, B, mm\n"
    "  pixel_width_a, pixel_width_b  float32  pixel widths of the cameras, mm\n"
    "  area           float32  sampling area, m2: the camera windows' widths times\n"
    "                          the pixel widths, as hydnc takes it\n"
    "  type           uint16   type code of the record (0 not classified, 1 rain,\n"
    "                          2 melting, 3 snow, 4 hail, 5 manual, 6 invalid)\n"
    "  inside         bool     both image centres inside both camera windows\n"
    "  main_time      datetime64[s]  time of the main header that applies\n"
    "  position       int64    byte position of the particle's record in the file\n\n"
    "windows: None finds DROPLIST.SET as hydnc does (the working directory's,\n"
    "else the one beside the day); a settings file's path; or four integers\n"
    "(lo_a, hi_a, lo_b, hi_b).  inside_only: only the particles inside the\n"
    "camera windows.\n\n"
    "The arrays are filled by the library while the interpreter is free for\n"
    "other threads; Ctrl-C ends the reading with KeyboardInterrupt.  A day the\n"
    "reading ends early at a fatal condition gives the particles before it\n"
    "with a DayWarning.";

const char kInspectDoc[] =
    "inspect(path) -> dict\n\n"
    "What the day at path holds and whether it is whole: the report of\n"
    "`hydinfo --json` for that day, the same keys and content, parsed into a\n"
    "dict.  A day hydinfo cannot read gives its report too (its 'unreadable'\n"
    "says why); only a particle file that does not exist raises\n"
    "FileNotFoundError.";

// The binding takes plain keyword arguments, so the names and defaults written here are tied to
// the code by hand: a new option needs a line here, an entry in kNames and a lookup in product().
const char kProductDoc[] =
    "product(path, *, interval=60, windows=None, flim=None, oliml=None, olimu=None,\n"
    "        param=None, types=None, velocity_tolerance=None, area_m2=None,\n"
    "        velocity='measured', drops=False, station=None, radar=None,\n"
    "        axis_ratio=None, canting_std=None, water_temperature=None,\n"
    "        permittivity=None, kw2=None, elevation=None, scattering_cache=None)\n"
    "        -> xarray.Dataset\n\n"
    "The day's drop size product, computed in memory: the same Dataset as\n"
    "xarray.open_dataset of the file hydnc writes for the day with the same\n"
    "options (but for its history and date_created).  The keyword arguments\n"
    "are hydnc's options:\n\n"
    "  interval            length of a time step in s, a divisor of 86400 from 10 up\n"
    "  windows             camera windows, as for read_particles (--windows)\n"
    "  flim, oliml, olimu  validity limits (10.0, 0.3, 3.0); given ones win over param\n"
    "  param               OMBRIX's parameter file for flim, oliml, olimu (--param)\n"
    "  types               type codes kept, e.g. [1, 2] (default all)\n"
    "  velocity_tolerance  remove drops with |v - v_law(D)| > F v_law(D)\n"
    "  area_m2             a fixed sampling area in m2 (default the windows')\n"
    "  velocity            'measured' or 'law': the velocity of the concentrations\n"
    "  drops               also the per-particle variables (dimension drop)\n"
    "  station             a station file's path, or a dict of its keys\n"
    "                      (station_name, latitude, longitude, altitude needed;\n"
    "                      station_id, institution, creator_*, ... optional)\n"
    "  radar               radar variables at these bands: 'S,C,X', or names and\n"
    "                      frequencies in GHz, e.g. ['S', 35.5] (--radar)\n"
    "  axis_ratio          drop shape model: thurai2007 (default), brandes2002,\n"
    "                      andsager1999, beard1987, pruppacher1970, or 'measured'\n"
    "                      (the day's own drops)\n"
    "  canting_std         standard deviation of the canting angle, degrees (7)\n"
    "  water_temperature   temperature of the drops, degrees C (10)\n"
    "  permittivity        turner2016 (default) or liebe1991\n"
    "  kw2                 a fixed |K_w|^2 (default: from the refractive index)\n"
    "  elevation           radar elevation, degrees (0)\n"
    "  scattering_cache    where the scattering tables are kept (default, as for\n"
    "                      hydnc: $XDG_CACHE_HOME/nimbo, else ~/.cache/nimbo)\n\n"
    "The raw numbers (raw_drop_number) are made from the day when they are\n"
    "first read, as open_dataset reads a file's arrays, and kept then.\n\n"
    "A day hydnc writes but counts as failed (read only up to a fatal\n"
    "condition, particles left out for a far-off time) gives its Dataset with a\n"
    "DayWarning carrying hydnc's message.";

// Called now and then from the reading, with the interpreter free: a
// signal (Ctrl-C) caught by Python's handler since ends the reading.
// Only the main thread takes signals in Python.
class SignalCheck {
 public:
  // Asks Python's threading module for the main thread, so it must be constructed with the
  // interpreter lock held, before the reading releases it.
  SignalCheck() : main_(PyThread_get_thread_ident() == main_thread_ident()) {}
  bool operator()() const {
    if (!main_) return false;
    py::gil_scoped_acquire locked;
    // A nonzero result means that a signal handler raised, usually KeyboardInterrupt. The Python
    // error stays set in this thread, and read_particles picks it up once the reading has unwound.
    return PyErr_CheckSignals() != 0;
  }

 private:
  static unsigned long main_thread_ident() {
    return py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  }
  bool main_;
};

// Runs when the last reference to a column's capsule goes. The pages are unmapped first, as their
// address and length stand in the heap object deleted after.
void free_mapping(void* p) {
  const Mapping* m = static_cast<const Mapping*>(p);
  unmap(*m);
  delete m;
}

// Reads the day into mapped columns with the interpreter free, turns the reader's C++ exceptions
// into Python ones, and wraps the columns as numpy arrays without copying them.
py::dict read_particles(const py::object& path, const py::object& windows, bool inside_only) {
  ParticleRequest rq;
  rq.hyd = path_arg(path, "path");
  std::string source;
  rq.windows = camera_windows(rq.hyd, windows, &source);
  rq.inside_only = inside_only;
  const SignalCheck check;
  // Holds check by reference; check is declared outside the try block and so outlives the reading
  // that calls this.
  rq.interrupted = [&check] { return check(); };
  ParticleTable t;
  try {
    // Unwinding destroys this object before a handler below runs, so the handlers hold the
    // interpreter lock again and may call Python.
    py::gil_scoped_release unlocked;
    read_particle_table(rq, &t);
  } catch (const MissingFile& m) {
    raise_missing(m.path, m.err);
  } catch (const DayFailure& f) {
    raise_day_error(rq.hyd, f.message);
  } catch (const Interrupted&) {
    // The signal check has already set the Python error; error_already_set takes over that one, so
    // the caller sees KeyboardInterrupt or whatever else the handler raised.
    throw py::error_already_set();
  }
  py::dict out;
  for (Column& c : t.columns) {
    const py::dtype dt(c.dtype);
    // The mapping goes with the array: numpy's freeing of it unmaps it.
    auto* m = new Mapping(c.rows);
    // The pages now belong to m alone; emptying the table's entry keeps them from having two
    // holders.
    c.rows = Mapping{};
    const py::capsule owner(m, free_mapping);
    // Given a base object, numpy uses the memory where it lies and keeps a reference to the
    // capsule. The stride is the item size: 1000 rows of float32 are 4-byte steps over the first
    // 4000 bytes. A column has its own capsule, so dropping one array frees that column's pages
    // without touching the others.
    out[c.name] = py::array(dt, {static_cast<py::ssize_t>(t.rows)}, {dt.itemsize()}, m->data, owner);
  }
  // Comes after the columns are wrapped, so an ordinary warning still lets the caller have them.
  // If warnings are errors, warn_day throws and the dict is released instead.
  if (t.cut)
    warn_day(rq.hyd, "day read only up to a fatal condition; the particles before it are given:\n" + t.messages);
  return out;
}

py::object inspect(const py::object& path) {
  const std::string hyd = path_arg(path, "path");
  struct stat sb;
  // Only a file that does not exist ends here. Another failure of stat, such as a directory
  // without search permission, goes on to hydinfo, whose report is to tell it.
  if (stat(hyd.c_str(), &sb) != 0 && errno == ENOENT) raise_missing(hyd, ENOENT);
  std::string json;
  {
    py::gil_scoped_release unlocked;
    // Both the inspection and the making of the JSON text run without the interpreter lock; the
    // string is plain C++ data, and Python parses it after the block.
    json = hydinfo::to_json(hydinfo::inspect(hyd, ""));
  }
  return py::module_::import("json").attr("loads")(text_object(json));
}

std::string iso_now() { return nimbo::iso_time(static_cast<int64_t>(std::time(nullptr))); }

// The call as the history attribute tells it.
std::string call_text(const std::string& hyd, const py::kwargs& given) {
  std::string s = "nimbo.product(" + std::string(py::repr(path_object(hyd)));
  // Keyword arguments keep the order of the call, and defaults are not among them: interval=30,
  // drops=True adds ", interval=30, drops=True" and nothing for the other options.
  for (const auto& [k, v] : given) s += ", " + std::string(py::str(k)) + "=" + std::string(py::repr(v));
  return s + ")";
}

// Works in a fixed order: check the names, check the files, settle the options, make the
// scattering tables, read the day, make the product, build the Dataset. Bad arguments and missing
// files thus end the call before the long work. Taking the keywords as a dict lets the history
// tell just those that were given.
py::object product(const py::object& path, const py::kwargs& kw) {
  // Has to agree with the lookups below: a name absent here is refused, while a name listed here
  // but not looked up would be accepted and have no effect.
  static const char* const kNames[] = {"interval",     "windows",      "flim",        "oliml",
                                       "olimu",        "param",        "types",       "velocity_tolerance",
                                       "area_m2",      "velocity",     "drops",       "station",
                                       "radar",        "axis_ratio",   "canting_std", "water_temperature",
                                       "permittivity", "kw2",          "elevation",   "scattering_cache"};
  for (const auto& [k, v] : kw) {
    const std::string name = py::str(k);
    bool known = false;
    for (const char* n : kNames) known = known || name == n;
    if (!known) throw py::type_error("product() got an unexpected keyword argument '" + name + "'");
  }
  // Tests for presence, not for None: an explicit interval=None is passed on as None and does not
  // become 60.
  auto arg = [&](const char* name, py::object dflt) { return kw.contains(name) ? kw[name] : dflt; };
  ProductArgs a;
  a.interval = arg("interval", py::int_(60));
  a.windows = arg("windows", py::none());
  a.flim = arg("flim", py::none());
  a.oliml = arg("oliml", py::none());
  a.olimu = arg("olimu", py::none());
  a.param = arg("param", py::none());
  a.types = arg("types", py::none());
  a.velocity_tolerance = arg("velocity_tolerance", py::none());
  a.area_m2 = arg("area_m2", py::none());
  a.velocity = arg("velocity", py::str("measured"));
  a.drops = arg("drops", py::bool_(false));
  a.station = arg("station", py::none());
  a.radar = arg("radar", py::none());
  a.axis_ratio = arg("axis_ratio", py::none());
  a.canting_std = arg("canting_std", py::none());
  a.water_temperature = arg("water_temperature", py::none());
  a.permittivity = arg("permittivity", py::none());
  a.kw2 = arg("kw2", py::none());
  a.elevation = arg("elevation", py::none());
  a.scattering_cache = arg("scattering_cache", py::none());

  const std::string hyd = path_arg(path, "path");
  std::string hd;
  try {
    // Done before the settings and tables, so that a missing file is reported without computing
    // tables for it.
    check_day_files(hyd, &hd);
  } catch (const MissingFile& m) {
    raise_missing(m.path, m.err);
  } catch (const DayFailure& f) {
    raise_day_error(hyd, f.message);
  }
  nimbo::ProductSettings s = product_settings(hyd, a);
  Radar radar = radar_settings(a);
  // Must be set before read_day: with measured shapes, the axis ratios are later taken from the
  // day's shape_sum and shape_count.
  s.shape_sums = radar.measured_shape;
  // hardware_concurrency may give 0 when the count is not known; the maximum makes that one
  // thread.
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // The scattering tables before the day, as hydnc makes them: from the
  // cache, else computed (and kept there).
  std::vector<nimbo::scattering::ScatteringTable> tables;
  // Measured shapes are left out here because their tables need the day's drops, which are not
  // read yet; they are made after the product.
  if (!radar.settings.bands.empty() && !radar.measured_shape) {
    std::string notes, why;
    {
      py::gil_scoped_release unlocked;
      try {
        // An exception is kept as text in why and raised after the block with the lock held. At
        // this point the day has not been read, so it becomes a ValueError and not a DayError.
        tables = nimbo::radar_tables(radar.settings, radar.cache_dir, std::string("hydnc ") + nimbo::product_version(),
                                     threads, &notes);
      } catch (const std::exception& e) {
        why = e.what();
      }
    }
    if (!why.empty()) throw py::value_error("the scattering tables could not be made: " + why);
    // Notes do not stop the product, unless the caller's filters turn warnings into errors; the
    // call then ends here, before the day is read.
    if (!notes.empty())
      py::module_::import("warnings").attr("warn")(text_object(notes), py::module_::import("builtins").attr("RuntimeWarning"));
  }
  // The clock is read once, so the history and the source's own time agree even when the reading
  // takes long.
  const std::string now = iso_now();
  const std::string history = now + " " + call_text(hyd, kw);
  // Day and product share one owner because numbers made step by step read the day's intervals
  // later. The Dataset's lazy variables hold this pointer, so the day lives as long as they need
  // it.
  auto held = std::make_shared<DayProduct>();
  held->day = std::make_unique<nimbo::Day>();
  nimbo::Day* day = held->day.get();
  std::string error;
  bool ok;
  {
    py::gil_scoped_release unlocked;
    // A day that cannot be used comes back as false with its message in error. A day cut short
    // still counts as ok here and is told by the warning at the end.
    ok = nimbo::read_day(hyd, s, nimbo::ReadOptions{}, day, &error);
  }
  if (!ok) raise_day_error(hyd, error);
  // The library's messages name files, whose names may be any bytes.
  day->warnings = nimbo::escape_text(day->warnings);
  const nimbo::ProductSource source{nimbo::escape_name(hyd), std::string("hydnc ") + nimbo::product_version(),
                                    nimbo::escape_name(history), now};
  std::string why;
  {
    py::gil_scoped_release unlocked;
    // Comes before the radar step, which adds its variables to this product.
    held->product = nimbo::make_product(*day, s, source);
    if (radar.measured_shape) {
      // The day's own drop shapes: tables of this day alone.
      try {
        // Uses the sums gathered while the day was read, and must run before radar_tables, which
        // takes the measured shapes from the settings.
        radar.settings.measured = nimbo::measured_axis_ratios(day->shape_sum, day->shape_count, radar.settings.shape);
        std::string unused;
        tables = nimbo::radar_tables(radar.settings, "", "", threads, &unused);
      } catch (const std::exception& e) {
        why = std::string("the scattering tables of the day's drop shapes could not be made: ") + e.what();
      }
    }
    // Skipped when the tables of the measured shapes failed, as tables would then not be filled;
    // the reason in why is raised just after the block.
    if (why.empty() && !radar.settings.bands.empty()) nimbo::add_radar_variables(&held->product, radar.settings, tables);
  }
  // A DayError, unlike the table failure above, because these tables are made from the day's own
  // drops.
  if (!why.empty()) raise_day_error(hyd, why);
  // The pointer is passed by copy, so day stays valid for the failure check that follows. The
  // warning gets the damage the reading collected, which spares a second inspection of the file by
  // hydinfo.
  py::object ds = product_dataset(held);
  // Written by hydnc, and still failed: damage that fails the day,
  // particles left out, a fatal reading condition.
  if (day->failed)
    warn_day(hyd,
             day->cut ? "day read only up to a fatal condition; written with the particles before it:\n" + day->warnings
                      : day->warnings,
             &day->damage);
  return ds;
}

}  // namespace

}  // namespace nimbo_py

PYBIND11_MODULE(nimbo, m) {
  using namespace nimbo_py;
  // The docstrings carry the signatures, as help() should show them.
  py::options options;
  // Acts while the options object lives, so it has to stand before the definitions below and in
  // the same scope.
  options.disable_function_signatures();
  m.doc() = kModuleDoc;
  m.attr("__version__") = nimbo::product_version();
  // Fills the class objects that the raising and warning functions use, so it belongs to the
  // import and not to a first call.
  add_exceptions(m);
  m.def("read_particles", &read_particles, kReadParticlesDoc, py::arg("path"), py::kw_only(),
        py::arg("windows") = py::none(), py::arg("inside_only") = false);
  m.def("inspect", &inspect, kInspectDoc, py::arg("path"));
  // Only path is declared; other keywords are collected into the function's kwargs, where
  // product() checks their names itself.
  m.def("product", &product, kProductDoc, py::arg("path"));
}
