/*
 * Makes the module's Python exception and warning classes, and raises or issues instances of them
 * with the day's damage attached. The two class objects are globals that add_exceptions must fill
 * before a day error is raised or a day warned of. An instance is built from the message and given
 * its path, kind, position and damage; it is then either set as the Python error and thrown as
 * error_already_set, or passed to warnings.warn. The damage comes from the caller's reading or,
 * without one, from a fresh hydinfo inspection. Callers must hold the interpreter lock.
 */
#include "errors.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "hydinfo.h"
#include "settings.h"

namespace py = pybind11;

namespace nimbo_py {

namespace {

// Owned by the module for the life of the interpreter.
PyObject* g_day_error = nullptr;
PyObject* g_day_warning = nullptr;

const char kDayErrorDoc[] =
    "A day that gives nothing: not a regular file, a header file that decides\n"
    "no data format, or a fatal condition of the reading before the first\n"
    "particle.  The message is the one hydnc prints for the day.\n\n"
    "Attributes: path (the particle file), kind and position (the first damage\n"
    "hydinfo finds that explains it: its kind, e.g. 'chain_break', and the byte\n"
    "position of its record; None when the day is not damaged), damage (every\n"
    "damage hydinfo finds, as in nimbo.inspect: dicts of kind, position,\n"
    "skipped and detail).";
const char kDayWarningDoc[] =
    "A day that gives its data but counts as failed, as hydnc counts it: the\n"
    "reading ended at a fatal condition (the particles before it are given),\n"
    "or particles timed far outside the day were left out of a product.  The\n"
    "message is the one hydnc prints; the attributes are those of DayError.";

py::dict damage_dict(const std::string& kind, int64_t position, int64_t skipped, const std::string& detail) {
  py::dict x;
  x["kind"] = text_object(kind);
  x["position"] = position;
  x["skipped"] = skipped;
  x["detail"] = text_object(detail);
  return x;
}

void set_damage(const py::object& e, const std::string& hyd, const py::list& damage, const py::object& kind,
                const py::object& position) {
  e.attr("path") = path_object(hyd);
  e.attr("kind") = kind;
  e.attr("position") = position;
  e.attr("damage") = damage;
}

// The reading's damage: every one, and the first that fails the day (else
// the first).
void add_reading_damage(const std::string& hyd, const std::vector<nimbo::Damage>& list, const py::object& e) {
  py::list damage;
  const nimbo::Damage* pick = nullptr;
  for (const nimbo::Damage& d : list) {
    damage.append(damage_dict(d.kind, d.position, d.skipped, d.detail));
    // Holds the first damage until one that fails the day turns up, then stays with that one:
    // flags no, yes, yes pick the second.
    if (!pick || (d.fails && !pick->fails)) pick = &d;
  }
  set_damage(e, hyd, damage, pick ? py::object(text_object(pick->kind)) : py::object(py::none()),
             pick ? py::object(py::int_(pick->position)) : py::object(py::none()));
}

// What hydinfo finds wrong with the day: every damage, and the one that
// explains the readers' stop (the first one where they did not stop).
// Only for a regular file: nothing else holds damage.
void add_damage(const std::string& hyd, const py::object& e) {
  py::list damage;
  py::object kind = py::none(), position = py::none();
  struct stat sb;
  if (stat(hyd.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
    // Stays empty when the inspection throws; the error then carries an empty damage list, with
    // kind and position None.
    std::optional<hydinfo::Report> r;
    {
      // The inspection runs without the interpreter lock, so no Python object may be touched in
      // this block.
      py::gil_scoped_release unlocked;
      try {
        r = hydinfo::inspect(hyd, "");
      } catch (const std::exception&) {
        // The report is an extra; the failure stands without it.
      }
    }
    if (r && !r->damage.empty()) {
      const hydinfo::Damage* pick = &r->damage.front();
      if (r->readers_stop) {
        // The damage nearest to the stop wins, the earlier in the list on a tie, since only a
        // smaller distance replaces it: a stop at 1000 with damage at 400, 980 and 1020 gives
        // distances 600, 20 and 20, and picks 980. The -1 means none measured yet.
        int64_t best = -1;
        for (const hydinfo::Damage& d : r->damage) {
          const int64_t off = std::llabs(d.position - *r->readers_stop);
          if (best < 0 || off < best) best = off, pick = &d;
        }
      }
      for (const hydinfo::Damage& d : r->damage) damage.append(damage_dict(d.kind, d.position, d.skipped, d.detail));
      kind = text_object(pick->kind);
      position = py::int_(pick->position);
    }
  }
  set_damage(e, hyd, damage, kind, position);
}

}  // namespace

void add_exceptions(py::module_& m) {
  // Gives a new reference, or null with the Python error set, which the throw then passes on.
  g_day_error = PyErr_NewExceptionWithDoc("nimbo.DayError", kDayErrorDoc, PyExc_ValueError, nullptr);
  if (!g_day_error) throw py::error_already_set();
  g_day_warning = PyErr_NewExceptionWithDoc("nimbo.DayWarning", kDayWarningDoc, PyExc_UserWarning, nullptr);
  if (!g_day_warning) throw py::error_already_set();
  // The module holds a reference of its own; the ones above stay for the
  // life of the interpreter.
  m.attr("DayError") = py::reinterpret_borrow<py::object>(g_day_error);
  m.attr("DayWarning") = py::reinterpret_borrow<py::object>(g_day_warning);
}

void raise_day_error(const std::string& hyd, const std::string& message) {
  py::object e = py::reinterpret_borrow<py::object>(g_day_error)(text_object(message));
  add_damage(hyd, e);
  PyErr_SetObject(g_day_error, e.ptr());
  throw py::error_already_set();
}

void raise_missing(const std::string& path, int err) {
  // OSError classes take these three arguments as errno, strerror and filename, so Python code
  // finds them as attributes.
  py::object e =
      py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(err, std::strerror(err), path_object(path));
  PyErr_SetObject(PyExc_FileNotFoundError, e.ptr());
  throw py::error_already_set();
}

void warn_day(const std::string& hyd, const std::string& message, const std::vector<nimbo::Damage>* damage) {
  py::object w = py::reinterpret_borrow<py::object>(g_day_warning)(text_object(message));
  if (damage)
    add_reading_damage(hyd, *damage, w);
  else
    add_damage(hyd, w);
  // The category is taken from the instance's class. Where a filter turns the warning into an
  // error, this call throws.
  py::module_::import("warnings").attr("warn")(w);
}

}  // namespace nimbo_py
