// The netCDF writer: the product's dimensions, attributes and variables
// through the netCDF library, then its arrays along time as finished
// chunks (time_chunks.h) once the library has closed the file.
#include <netcdf.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "time_chunks.h"
#include "writers.h"

namespace hydnc {

namespace {

// Maps a product value type to its netCDF type. The switch has no default, so a value outside the
// enumeration falls through to NC_NAT, the library's "not a type".
nc_type nc_type_of(nimbo::ValueType t) {
  switch (t) {
    case nimbo::ValueType::kDouble:
      return NC_DOUBLE;
    case nimbo::ValueType::kFloat:
      return NC_FLOAT;
    case nimbo::ValueType::kInt:
      return NC_INT;
    case nimbo::ValueType::kShort:
      return NC_SHORT;
    case nimbo::ValueType::kUByte:
      return NC_UBYTE;
    case nimbo::ValueType::kString:
      return NC_STRING;
  }
  return NC_NAT;
}

// The netCDF calls of one file, stopping at the first failure.
class NcFile {
 public:
  bool ok() const { return status_ == NC_NOERR; }
  std::string error() const {
    std::string e = nc_strerror(status_);
    if (errno_) e += std::string(" (") + std::strerror(errno_) + ")";
    return e;
  }
  // Takes the status of a call that has already run as the argument, so calls after a failure are
  // still made. Only the first failure is kept, with errno as it stood then, and error() reports
  // that one.
  void operator()(int status) {
    if (status_ != NC_NOERR) return;
    if (status != NC_NOERR) {
      status_ = status;
      errno_ = errno;
    }
  }
  int id = -1;

  // Writes one attribute of variable var, or of the file when var is NC_GLOBAL. var_type matters
  // only for _FillValue.
  void attribute(int var, const nimbo::Attribute& a, nc_type var_type) {
    const char* name = a.name.c_str();
    // The fill value is NaN whatever numbers the attribute holds. nc_def_var_fill reads it through
    // an untyped pointer as the variable's own type, so a float variable needs a float here.
    if (a.name == "_FillValue") {
      if (var_type == NC_FLOAT) {
        const float f = std::nanf("");
        (*this)(nc_def_var_fill(id, var, 0, &f));
      } else {
        const double d = std::nan("");
        (*this)(nc_def_var_fill(id, var, 0, &d));
      }
      return;
    }
    const size_t n = a.numbers.size();
    switch (a.type) {
      case nimbo::ValueType::kString:
        (*this)(nc_put_att_text(id, var, name, a.text.size(), a.text.c_str()));
        break;
      case nimbo::ValueType::kDouble:
        (*this)(nc_put_att_double(id, var, name, NC_DOUBLE, n, a.numbers.data()));
        break;
      case nimbo::ValueType::kFloat: {
        std::vector<float> f(a.numbers.begin(), a.numbers.end());
        (*this)(nc_put_att_float(id, var, name, NC_FLOAT, n, f.data()));
        break;
      }
      case nimbo::ValueType::kInt:
      case nimbo::ValueType::kShort: {
        // One int buffer serves both types: the library converts from int to the NC_INT or
        // NC_SHORT named in the call.
        std::vector<int> v(n);
        for (size_t k = 0; k < n; ++k) v[k] = static_cast<int>(a.numbers[k]);
        (*this)(nc_put_att_int(id, var, name, a.type == nimbo::ValueType::kInt ? NC_INT : NC_SHORT, n, v.data()));
        break;
      }
      case nimbo::ValueType::kUByte: {
        std::vector<unsigned char> v(n);
        for (size_t k = 0; k < n; ++k) v[k] = static_cast<unsigned char>(a.numbers[k]);
        (*this)(nc_put_att_uchar(id, var, name, NC_UBYTE, n, v.data()));
        break;
      }
    }
  }

 private:
  int status_ = NC_NOERR;
  int errno_ = 0;
};

// The values of a variable that the netCDF library writes: whole, or for
// the time coordinate and its bounds every step.
void put_values(NcFile& nc, int var, const nimbo::Variable& v, const nimbo::Product& p) {
  if (v.type == nimbo::ValueType::kString && v.dimensions.empty()) {
    const char* s = v.text.c_str();
    nc(nc_put_var_string(nc.id, var, &s));
    return;
  }
  if (v.type == nimbo::ValueType::kString) {
    // These pointers borrow from v.strings, which must stay unchanged until the call returns. Only
    // a non-empty list with one dimension is written.
    std::vector<const char*> s;
    for (const std::string& x : v.strings) s.push_back(x.c_str());
    const size_t start = 0, count = s.size();
    if (v.dimensions.size() == 1 && count) nc(nc_put_vara_string(nc.id, var, &start, &count, s.data()));
    return;
  }
  // The counts are given explicitly because an unlimited dimension has length 0 until something is
  // written along it, and a whole-variable put would then write nothing.
  std::vector<size_t> start(v.dimensions.size(), 0), count;
  for (const std::string& d : v.dimensions) count.push_back(p.length(d));
  // Starts at 1 so that a scalar, with no dimensions, counts as one value. Lengths 1440 and 2 give
  // 2880; a length of 0 gives 0, and nothing is written.
  size_t numbers = 1;
  for (size_t c : count) numbers *= c;
  if (numbers == 0 && !v.dimensions.empty()) return;
  switch (v.type) {
    case nimbo::ValueType::kDouble:
      nc(nc_put_vara_double(nc.id, var, start.data(), count.data(), v.f64.data()));
      break;
    case nimbo::ValueType::kFloat:
      nc(nc_put_vara_float(nc.id, var, start.data(), count.data(), v.f32.data()));
      break;
    case nimbo::ValueType::kInt:
      nc(nc_put_vara_int(nc.id, var, start.data(), count.data(), v.i32.data()));
      break;
    case nimbo::ValueType::kShort:
      nc(nc_put_vara_short(nc.id, var, start.data(), count.data(), v.i16.data()));
      break;
    case nimbo::ValueType::kUByte:
      nc(nc_put_vara_uchar(nc.id, var, start.data(), count.data(), v.u8.data()));
      break;
    case nimbo::ValueType::kString:
      break;
  }
}

}  // namespace

// Returns false with *error set on a failure. *hdf5_broken becomes true only when the close or the
// writing of the time chunks failed, not when creating or defining did.
bool write_netcdf(const nimbo::Product& p, const std::string& path, const std::string& name, int threads,
                  std::string* error, bool* hdf5_broken) {
  *hdf5_broken = false;
  NcFile nc;
  // Cleared so that a failure which sets no errno is not reported with a stale one.
  errno = 0;
  nc(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &nc.id));
  if (!nc.ok()) {
    *error = "writing " + name + ": " + nc.error();
    return false;
  }
  // Dimension ids by name. The at() below throws if a variable uses a dimension the product does
  // not list.
  std::map<std::string, int> dims;
  for (const nimbo::Dimension& d : p.dimensions) {
    int id = -1;
    nc(nc_def_dim(nc.id, d.name.c_str(), d.unlimited ? NC_UNLIMITED : d.length, &id));
    dims[d.name] = id;
  }
  for (const nimbo::Attribute& a : p.globals) nc.attribute(NC_GLOBAL, a, NC_NAT);
  std::vector<int> ids;
  for (const nimbo::Variable& v : p.variables) {
    std::vector<int> vd;
    for (const std::string& d : v.dimensions) vd.push_back(dims.at(d));
    const nc_type t = nc_type_of(v.type);
    int id = -1;
    nc(nc_def_var(nc.id, v.name.c_str(), t, static_cast<int>(vd.size()), vd.data(), &id));
    ids.push_back(id);
    // Every array but strings (which HDF5 cannot filter) is chunked and
    // compressed: whole, or along time by its chunk length.
    if (!vd.empty() && nc.ok() && t != NC_STRING) {
      // Every array is chunked and compressed: whole, or along time by its
      // chunk length.
      std::vector<size_t> chunk;
      for (const std::string& d : v.dimensions) {
        const size_t len = p.length(d);
        // A chunk length must be at least 1 and is capped at 1048576: a length of 0 gives 1, and
        // 3000000 gives 1048576.
        chunk.push_back(std::min<size_t>(len ? len : 1, size_t{1} << 20));
      }
      // Replaces the first dimension's chunk length, so the cap above does not apply to it.
      if (v.along_time()) chunk[0] = v.chunk_steps;
      nc(nc_def_var_chunking(nc.id, id, NC_CHUNKED, chunk.data()));
      nc(nc_def_var_deflate(nc.id, id, 1, 1, kDeflateLevel));
    }
    for (const nimbo::Attribute& a : v.attributes) nc.attribute(id, a, t);
  }
  nc(nc_enddef(nc.id));
  // ids was filled in the order of p.variables, so index k fits both. Variables left out here get
  // their values from write_time_chunks below.
  for (size_t k = 0; k < p.variables.size() && nc.ok(); ++k)
    if (!written_as_chunks(p.variables[k])) put_values(nc, ids[k], p.variables[k], p);
  // Closes even after an earlier failure, to release the file. The status is kept apart because
  // nc() may already hold an older error, while *hdf5_broken depends on the close alone.
  const int closed = nc_close(nc.id);
  nc(closed);
  if (!nc.ok()) {
    *error = "writing " + name + ": " + nc.error();
    // A close that failed leaves the HDF5 layer's state behind.
    *hdf5_broken = closed != NC_NOERR;
    return false;
  }
  std::string why;
  if (!write_time_chunks(p, path, threads, &why)) {
    *error = "writing " + name + ": " + why;
    *hdf5_broken = true;
    return false;
  }
  return true;
}

}  // namespace hydnc
