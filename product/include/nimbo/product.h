// A day's product: every variable of the day's drop size distributions with
// its name, dimensions, attributes and values, computed once from the
// day's intervals (day.h).  Writers (netCDF, CSV, an in-memory dataset)
// only serialise it: adding an output means adding a writer.
//
// The variables along time are held whole, but for the raw numbers
// (raw_drop_number, diameter by velocity bins every step), which are made a block of steps at a
// time from the day's intervals when a writer asks (Variable::fill_steps):
// a product refers to its day and must not outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "day.h"

namespace nimbo {

enum class ValueType { kDouble, kFloat, kInt, kShort, kUByte, kString };

// A named attribute: text, or numbers of the given type.
struct Attribute {
  std::string name;
  ValueType type = ValueType::kString;
  std::string text;
  std::vector<double> numbers;  // exact in a double for every type used
};

struct Dimension {
  std::string name;
  size_t length = 0;
  bool unlimited = false;
};

struct Variable {
  std::string name;
  ValueType type = ValueType::kDouble;
  std::vector<std::string> dimensions;  // none: a scalar
  // In file order.  "_FillValue" stands where the fill value is declared;
  // its value is that of the variable's type (NaN for floating ones).
  std::vector<Attribute> attributes;
  // Length of a chunk along time (variables along time only).
  size_t chunk_steps = 0;
  // The values, in the vector of the variable's type, laid out in the
  // order of the dimensions (the last one varying fastest).
  std::vector<double> f64;
  std::vector<float> f32;
  std::vector<int32_t> i32;
  std::vector<int16_t> i16;
  std::vector<uint8_t> u8;
  std::string text;  // kString: the one value of a scalar
  std::vector<std::string> strings;  // kString with dimensions: every value
  // The unit as a table's column heading shows it, for a variable without
  // CF units (N0, whose unit depends on mu); empty for the others.
  std::string unit_label;
  // Set instead of the values for an int variable along time too large to
  // hold: puts steps [first, first + count) into out, count times the
  // numbers of one step.
  std::function<void(size_t first, size_t count, int32_t* out)> fill_steps;
  // Beside fill_steps, where the product knows it: whether steps [first,
  // first + count) hold nothing but zeros (a writer need not make them).
  std::function<bool(size_t first, size_t count)> steps_zero;

  bool along_time() const { return !dimensions.empty() && dimensions[0] == "time"; }
  const Attribute* attribute(const std::string& n) const;
};

// What a product says of where it comes from.
struct ProductSource {
  std::string day;         // the particle file as named ("ab0615.hyd")
  std::string software;    // "hydnc 1.1.0"
  std::string history;     // the history attribute
  std::string created;     // date_created, ISO 8601
};

struct Product {
  std::vector<Dimension> dimensions;
  std::vector<Attribute> globals;
  std::vector<Variable> variables;
  int64_t first_interval = 0;  // interval number of the first step
  size_t steps = 0;            // length of the time dimension
  int interval = 60;           // s

  const Variable* variable(const std::string& name) const;
  const Attribute* global(const std::string& name) const;
  size_t length(const std::string& dimension) const;
  // The numbers of one step of a variable along time.
  size_t step_numbers(const Variable& v) const;
};

// The product of a day.  The time steps run over every interval of the UTC
// days that the day's recording span touches, 00:00 to 24:00 (for a day
// made without a span, from its first interval to its last); `recorded`
// tells where the instrument recorded.
Product make_product(const Day& day, const ProductSettings& s, const ProductSource& source);

// The product's version (the programs' --version).
const char* product_version();

// A number as the shortest decimal that reads back as the same double
// ("9.4", not "9.4000000000000004").
std::string decimal_text(double v);

}  // namespace nimbo
