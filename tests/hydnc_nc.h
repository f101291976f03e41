// Reading hydnc's netCDF files back in the tests, and running hydnc on days
// written for them.
#pragma once

#include <netcdf.h>

#include <string>
#include <vector>

namespace hydnc_test {

// A netCDF file opened for reading; every failure is recorded in ok().
class NcIn {
 public:
  explicit NcIn(const std::string& path) { status_ = nc_open(path.c_str(), NC_NOWRITE, &id_); }
  ~NcIn() {
    if (status_ == NC_NOERR || id_ >= 0) nc_close(id_);
  }
  // A copy would hold the same netCDF id, and both destructors would close it.
  NcIn(const NcIn&) = delete;
  NcIn& operator=(const NcIn&) = delete;
  bool ok() const { return status_ == NC_NOERR; }
  std::string error() const { return nc_strerror(status_); }

  bool has(const char* name) const {
    int v;
    return nc_inq_varid(id_, name, &v) == NC_NOERR;
  }
  // An absent dimension gives 0, the same as an unlimited one that has no records yet.
  size_t dim(const char* name) const {
    int d;
    size_t len = 0;
    if (nc_inq_dimid(id_, name, &d) == NC_NOERR) nc_inq_dimlen(id_, d, &len);
    return len;
  }
  // The values come flattened with the last dimension varying fastest: for 5 steps by 50 classes,
  // step 1 and class 5 are at 1 * 50 + 5 = 55. The library converts from the stored type. An
  // absent variable gives an empty vector, so check the size before indexing.
  std::vector<double> doubles(const char* name) const {
    std::vector<double> out(size_of(name));
    int v;
    if (!out.empty() && nc_inq_varid(id_, name, &v) == NC_NOERR) nc_get_var_double(id_, v, out.data());
    return out;
  }
  std::vector<int> ints(const char* name) const {
    std::vector<int> out(size_of(name));
    int v;
    if (!out.empty() && nc_inq_varid(id_, name, &v) == NC_NOERR) nc_get_var_int(id_, v, out.data());
    return out;
  }
  // A text attribute of a variable (NC_GLOBAL: var = nullptr); "" when absent.
  std::string text(const char* var, const char* att) const {
    int v = NC_GLOBAL;
    if (var && nc_inq_varid(id_, var, &v) != NC_NOERR) return "";
    size_t len = 0;
    if (nc_inq_attlen(id_, v, att, &len) != NC_NOERR) return "";
    // The attribute's stored length sizes the string, since netCDF does not promise a terminating
    // null.
    std::string s(len, '\0');
    nc_get_att_text(id_, v, att, s.data());
    return s;
  }
  bool has_att(const char* var, const char* att) const {
    int v = NC_GLOBAL;
    if (var && nc_inq_varid(id_, var, &v) != NC_NOERR) return false;
    int a;
    return nc_inq_attid(id_, v, att, &a) == NC_NOERR;
  }
  // Gives 0 when the variable or attribute is absent; has_att() tells that from a stored 0.
  int int_att(const char* var, const char* att) const {
    int v = NC_GLOBAL, x = 0;
    if (var && nc_inq_varid(id_, var, &v) != NC_NOERR) return 0;
    nc_get_att_int(id_, v, att, &x);
    return x;
  }

 private:
  size_t size_of(const char* name) const {
    int v, nd = 0, dims[NC_MAX_VAR_DIMS];
    if (nc_inq_varid(id_, name, &v) != NC_NOERR) return 0;
    nc_inq_varndims(id_, v, &nd);
    nc_inq_vardimid(id_, v, dims);
    // Starting at 1 makes a scalar variable count as one value, while any dimension of length 0
    // makes the product 0.
    size_t n = 1;
    for (int k = 0; k < nd; ++k) {
      size_t len = 0;
      nc_inq_dimlen(id_, dims[k], &len);
      n *= len;
    }
    return n;
  }
  int id_ = -1;
  // Holds the result of nc_open alone; the reading methods leave it unchanged.
  int status_;
};

}  // namespace hydnc_test
