#include "dataset.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "settings.h"

namespace py = pybind11;

namespace nimbo_py {

namespace {

// The numpy type of a product type, as a netCDF-4 file holds it: double,
// float, int, short and ubyte (the netCDF writer's NC_DOUBLE ... NC_UBYTE).
const char* numpy_type(nimbo::ValueType t) {
  switch (t) {
    case nimbo::ValueType::kDouble:
      return "float64";
    case nimbo::ValueType::kFloat:
      return "float32";
    case nimbo::ValueType::kInt:
      return "int32";
    case nimbo::ValueType::kShort:
      return "int16";
    case nimbo::ValueType::kUByte:
      return "uint8";
    case nimbo::ValueType::kString:
      return "object";
  }
  throw std::logic_error("unknown value type");
}

// Numbers of a numeric type as the netCDF library stores them: converted
// to the type (the writer converts each attribute number so).
template <typename T>
py::array typed_numbers(const std::vector<double>& v) {
  py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
  T* to = a.mutable_data();
  for (size_t k = 0; k < v.size(); ++k) to[k] = static_cast<T>(v[k]);
  return a;
}

py::array attribute_numbers(nimbo::ValueType t, const std::vector<double>& v) {
  switch (t) {
    case nimbo::ValueType::kDouble:
      return typed_numbers<double>(v);
    case nimbo::ValueType::kFloat:
      return typed_numbers<float>(v);
    case nimbo::ValueType::kInt:
      return typed_numbers<int32_t>(v);
    case nimbo::ValueType::kShort:
      return typed_numbers<int16_t>(v);
    case nimbo::ValueType::kUByte:
      return typed_numbers<uint8_t>(v);
    case nimbo::ValueType::kString:
      break;
  }
  throw std::logic_error("a text attribute has no numbers");
}

// The fill value the netCDF writer declares: NaN of the variable's
// floating type.  For another type the writer hands the library the bytes
// of a double NaN, of which the library takes the type's width.
py::object fill_value(nimbo::ValueType var_type) {
  const double nan = std::nan("");
  py::array a;
  switch (var_type) {
    case nimbo::ValueType::kFloat:
      a = typed_numbers<float>({nan});
      break;
    case nimbo::ValueType::kDouble:
      a = typed_numbers<double>({nan});
      break;
    case nimbo::ValueType::kInt:
    case nimbo::ValueType::kShort:
    case nimbo::ValueType::kUByte:
      a = py::array(py::dtype(numpy_type(var_type)), std::vector<py::ssize_t>{1});
      std::memcpy(a.mutable_data(), &nan, static_cast<size_t>(a.itemsize()));
      break;
    case nimbo::ValueType::kString:
      throw std::logic_error("a text variable declares no fill value");
  }
  return a[py::int_(0)];
}

// An attribute as the netCDF4 module reads it back: text as str, one
// number as a numpy scalar of its type, several as an array.
py::object attribute_value(const nimbo::Attribute& a) {
  if (a.type == nimbo::ValueType::kString) return text_object(a.text);
  py::array n = attribute_numbers(a.type, a.numbers);
  if (a.numbers.size() == 1) return n[py::int_(0)];
  return n;
}

py::dict attributes(const std::vector<nimbo::Attribute>& list, nimbo::ValueType var_type) {
  py::dict d;
  for (const nimbo::Attribute& a : list)
    d[text_object(a.name)] = a.name == "_FillValue" ? fill_value(var_type) : attribute_value(a);
  return d;
}

template <typename T>
py::array values_of(const std::vector<T>& v, const std::vector<py::ssize_t>& shape, size_t numbers) {
  if (v.size() != numbers) throw std::logic_error("a variable's values do not fill its dimensions");
  py::array_t<T> a(shape);
  if (numbers) std::memcpy(a.mutable_data(), v.data(), numbers * sizeof(T));
  return a;
}

py::object variable_values(const nimbo::Product& p, const nimbo::Variable& v) {
  if (v.type == nimbo::ValueType::kString) {
    // A netCDF string scalar reads back as a zero-dimensional object array.
    return py::module_::import("numpy").attr("array")(text_object(v.text), py::arg("dtype") = "object");
  }
  std::vector<py::ssize_t> shape;
  size_t numbers = 1;
  for (const std::string& d : v.dimensions) {
    const size_t len = p.length(d);
    shape.push_back(static_cast<py::ssize_t>(len));
    numbers *= len;
  }
  if (v.fill_steps) {
    py::array_t<int32_t> a(shape);
    if (numbers) {
      int32_t* out = a.mutable_data();
      py::gil_scoped_release unlocked;
      v.fill_steps(0, p.steps, out);
    }
    return a;
  }
  switch (v.type) {
    case nimbo::ValueType::kDouble:
      return values_of(v.f64, shape, numbers);
    case nimbo::ValueType::kFloat:
      return values_of(v.f32, shape, numbers);
    case nimbo::ValueType::kInt:
      return values_of(v.i32, shape, numbers);
    case nimbo::ValueType::kShort:
      return values_of(v.i16, shape, numbers);
    case nimbo::ValueType::kUByte:
      return values_of(v.u8, shape, numbers);
    case nimbo::ValueType::kString:
      break;
  }
  throw std::logic_error("unknown value type");
}

}  // namespace

py::object product_dataset(const nimbo::Product& p) {
  const py::module_ xr = py::module_::import("xarray");
  py::dict vars;
  for (const nimbo::Variable& v : p.variables) {
    py::list dims;
    for (const std::string& d : v.dimensions) dims.append(text_object(d));
    vars[text_object(v.name)] =
        xr.attr("Variable")(py::tuple(dims), variable_values(p, v), attributes(v.attributes, v.type));
  }
  const py::object raw = xr.attr("Dataset")(vars, py::arg("attrs") = attributes(p.globals, nimbo::ValueType::kString));
  return xr.attr("decode_cf")(raw);
}

}  // namespace nimbo_py
