#include "netcdf_library.h"

#include <dlfcn.h>

namespace hydnc {

namespace {

struct Loaded {
  NetcdfLibrary calls;
  std::string error;  // empty when every call was found
};

// The address of one call into *to; false (with the loader's message) when
// the library has no such call.
template <typename F>
bool find(void* library, const char* name, F* to, std::string* error) {
  dlerror();
  void* p = dlsym(library, name);
  if (!p) {
    const char* why = dlerror();
    *error = why ? why : std::string("no call ") + name;
    return false;
  }
  *to = reinterpret_cast<F>(p);
  return true;
}

Loaded load() {
  Loaded l;
  // The loader searches the system's directories for a bare file name.
  void* library = dlopen(HYDNC_NETCDF_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    l.error = std::string("cannot load the netCDF library: ") + (why ? why : HYDNC_NETCDF_SONAME);
    return l;
  }
  NetcdfLibrary& c = l.calls;
  std::string why;
#define HYDNC_FIND(call) find(library, #call, &c.call, &why)
  const bool all = HYDNC_FIND(nc_strerror) && HYDNC_FIND(nc_create) && HYDNC_FIND(nc_open) &&
                   HYDNC_FIND(nc_close) && HYDNC_FIND(nc_redef) && HYDNC_FIND(nc_enddef) &&
                   HYDNC_FIND(nc_def_dim) && HYDNC_FIND(nc_inq_dimlen) && HYDNC_FIND(nc_inq_type) &&
                   HYDNC_FIND(nc_def_var) && HYDNC_FIND(nc_def_var_chunking) && HYDNC_FIND(nc_def_var_deflate) &&
                   HYDNC_FIND(nc_def_var_fill) && HYDNC_FIND(nc_set_var_chunk_cache) && HYDNC_FIND(nc_inq_natts) &&
                   HYDNC_FIND(nc_inq_attname) && HYDNC_FIND(nc_del_att) && HYDNC_FIND(nc_put_att_text) &&
                   HYDNC_FIND(nc_put_att_int) && HYDNC_FIND(nc_put_att_double) && HYDNC_FIND(nc_put_att_uchar) &&
                   HYDNC_FIND(nc_put_var_double) && HYDNC_FIND(nc_put_var_float) &&
                   HYDNC_FIND(nc_put_var_short) && HYDNC_FIND(nc_put_var_uchar) &&
                   HYDNC_FIND(nc_put_var_string) && HYDNC_FIND(nc_put_vara_int) &&
                   HYDNC_FIND(nc_put_vara_double) &&
                   // dlsym on the netCDF library's handle also searches the
                   // libraries it loaded: its HDF5.
                   HYDNC_FIND(H5open) && HYDNC_FIND(H5Eset_auto2) && HYDNC_FIND(H5Fopen) && HYDNC_FIND(H5Fclose) &&
                   HYDNC_FIND(H5Dopen2) && HYDNC_FIND(H5Dclose) && HYDNC_FIND(H5Dset_extent) &&
                   HYDNC_FIND(H5Dwrite_chunk);
#undef HYDNC_FIND
  if (!all) l.error = "the netCDF library " HYDNC_NETCDF_SONAME " lacks a call: " + why;
  return l;
}

}  // namespace

const NetcdfLibrary* netcdf_library(std::string* error) {
  // Loaded once; a second thread waits for the first.
  static const Loaded loaded = load();
  if (!loaded.error.empty()) {
    *error = loaded.error;
    return nullptr;
  }
  return &loaded.calls;
}

}  // namespace hydnc
