#include "dataset.h"

#include <pybind11/eval.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "settings.h"
#include "threads.h"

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
  std::vector<py::ssize_t> shape;
  size_t numbers = 1;
  for (const std::string& d : v.dimensions) {
    const size_t len = p.length(d);
    shape.push_back(static_cast<py::ssize_t>(len));
    numbers *= len;
  }
  if (v.type == nimbo::ValueType::kString) {
    // netCDF strings read back as an object array of str: a scalar's
    // zero-dimensional.
    const py::module_ np = py::module_::import("numpy");
    if (v.dimensions.empty()) return np.attr("array")(text_object(v.text), py::arg("dtype") = "object");
    if (v.strings.size() != numbers) throw std::logic_error("a variable's texts do not fill its dimensions");
    py::list texts;
    for (const std::string& t : v.strings) texts.append(text_object(t));
    py::list dims;
    for (py::ssize_t n : shape) dims.append(n);
    return np.attr("array")(texts, py::arg("dtype") = "object").attr("reshape")(py::tuple(dims));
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

// What makes a variable's numbers step by step when they are read: an
// xarray backend array (as a netCDF file's variable is one), read lazily
// and kept once read, as xarray.open_dataset keeps a file's.
const char kStepNumbers[] = R"(
import numpy
from xarray.backends import BackendArray
from xarray.core import indexing

class StepNumbers(BackendArray):
    """The numbers of a product's variable made step by step: made from the
    day's intervals when they are read."""

    def __init__(self, make, shape, dtype):
        self.shape = tuple(shape)
        self.dtype = numpy.dtype(dtype)
        self._make = make

    def __getitem__(self, key):
        # Any indexer xarray hands over, applied to the steps it reaches.
        # (xarray's own decomposition for backends takes slices with a
        # negative step one element off.)
        n = self.shape[0]
        if isinstance(key, indexing.VectorizedIndexer):
            return indexing.NumpyIndexingAdapter(self._make(0, n))[key]
        first, rest = key.tuple[0], tuple(key.tuple[1:])
        if isinstance(first, (int, numpy.integer)):
            first = int(first) + n if first < 0 else int(first)
            return indexing.NumpyIndexingAdapter(self._make(first, 1))[indexing.OuterIndexer((0,) + rest)]
        steps = numpy.arange(n)[first]
        if steps.size == 0:
            made, first = self._make(0, 0), slice(None)
        else:
            lo, hi = int(steps.min()), int(steps.max()) + 1
            made = self._make(lo, hi - lo)
            if isinstance(first, slice) and first.step in (None, 1):
                first = slice(None)
            else:
                first = steps - lo
        return indexing.NumpyIndexingAdapter(made)[indexing.OuterIndexer((first,) + rest)]

    def __reduce__(self):
        # Pickled as the numbers themselves: the day stays behind.
        return (numpy.asarray, (self._make(0, self.shape[0]),))

def lazy(make, shape, dtype):
    return indexing.MemoryCachedArray(indexing.CopyOnWriteArray(indexing.LazilyIndexedArray(
        StepNumbers(make, shape, dtype))))
)";

// The wrapper of kStepNumbers, made once (it needs xarray, which the module
// does not import until a product is asked for).
py::object lazy_step_numbers() {
  static py::object* lazy = nullptr;
  if (!lazy) {
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    scope["__name__"] = "nimbo";
    py::exec(kStepNumbers, scope);
    // Kept for the life of the interpreter.
    lazy = new py::object(scope["lazy"]);
  }
  return *lazy;
}

// Steps [from, from + count) of a variable made step by step, by a few
// threads side by side for many steps (the raw numbers of a day are tens
// of megabytes): their time is mostly the first touch of the array's
// pages, which one thread alone waits for page by page.
void fill_steps(const nimbo::Variable& v, size_t from, size_t count, size_t per_step, int32_t* out) {
  const size_t threads = std::min<size_t>(4, std::max(1u, std::thread::hardware_concurrency() / 2));
  const size_t share = (count + threads - 1) / threads;
  if (threads < 2 || count * per_step * sizeof(int32_t) < (size_t{4} << 20)) {
    v.fill_steps(from, count, out);
    return;
  }
  std::vector<std::thread> helpers;
  std::exception_ptr failed;
  std::mutex mu;
  auto part = [&](size_t k) {
    try {
      if (k < count) v.fill_steps(from + k, std::min(share, count - k), out + k * per_step);
    } catch (...) {
      std::lock_guard<std::mutex> lk(mu);
      failed = std::current_exception();
    }
  };
  try {
    for (size_t t = 1; t < threads; ++t)
      helpers.push_back(nimbo::thread_without_signals([&part, t, share] { part(t * share); }));
  } catch (...) {
    // Fewer threads, or none: this one makes the rest.
  }
  for (size_t t = helpers.size() + 1; t < threads; ++t) part(t * share);
  part(0);
  for (std::thread& h : helpers) h.join();
  if (failed) std::rethrow_exception(failed);
}

// The lazily made numbers of variable k of the product.
py::object step_numbers(const std::shared_ptr<const DayProduct>& held, size_t k, const std::vector<py::ssize_t>& shape) {
  const nimbo::Variable& v = held->product.variables[k];
  if (v.type != nimbo::ValueType::kInt) throw std::logic_error("numbers made step by step are int numbers");
  size_t per_step = 1;
  for (size_t d = 1; d < shape.size(); ++d) per_step *= static_cast<size_t>(shape[d]);
  const size_t steps = static_cast<size_t>(shape.at(0));
  const py::cpp_function make([held, k, shape, per_step, steps](size_t from, size_t count) {
    if (from > steps || count > steps - from) throw py::index_error("steps beyond the product's");
    std::vector<py::ssize_t> s = shape;
    s[0] = static_cast<py::ssize_t>(count);
    py::array_t<int32_t> a(s);
    if (count && per_step) {
      int32_t* out = a.mutable_data();
      py::gil_scoped_release unlocked;
      fill_steps(held->product.variables[k], from, count, per_step, out);
    }
    return a;
  });
  py::list dims;
  for (py::ssize_t n : shape) dims.append(n);
  return lazy_step_numbers()(make, py::tuple(dims), "int32");
}

}  // namespace

py::object product_dataset(std::shared_ptr<const DayProduct> held) {
  const nimbo::Product& p = held->product;
  const py::module_ xr = py::module_::import("xarray");
  py::dict vars;
  for (size_t k = 0; k < p.variables.size(); ++k) {
    const nimbo::Variable& v = p.variables[k];
    py::list dims;
    std::vector<py::ssize_t> shape;
    for (const std::string& d : v.dimensions) {
      dims.append(text_object(d));
      shape.push_back(static_cast<py::ssize_t>(p.length(d)));
    }
    const py::object values = v.fill_steps ? step_numbers(held, k, shape) : variable_values(p, v);
    vars[text_object(v.name)] = xr.attr("Variable")(py::tuple(dims), values, attributes(v.attributes, v.type));
  }
  const py::object raw = xr.attr("Dataset")(vars, py::arg("attrs") = attributes(p.globals, nimbo::ValueType::kString));
  return xr.attr("decode_cf")(raw);
}

}  // namespace nimbo_py
