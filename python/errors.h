// The module's exceptions and warnings: DayError (a ValueError) for a day
// that gives nothing, DayWarning (a UserWarning) for a day that gives its
// data but counts as failed, both with the messages hydnc prints and,
// where the day is damaged, the kind and byte position of the damage.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "day.h"

namespace nimbo_py {

// Made once, when the module is imported.
void add_exceptions(pybind11::module_& m);

// Raises DayError for the day at hyd with message (throws
// pybind11::error_already_set).
[[noreturn]] void raise_day_error(const std::string& hyd, const std::string& message);
// Raises FileNotFoundError for path.
[[noreturn]] void raise_missing(const std::string& path, int err);
// Issues DayWarning for the day at hyd with message; throws
// pybind11::error_already_set when the warning is turned into an error.
// The damage: the reading's (damage), else what hydinfo finds.
void warn_day(const std::string& hyd, const std::string& message, const std::vector<nimbo::Damage>* damage = nullptr);

}  // namespace nimbo_py
