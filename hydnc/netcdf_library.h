// The calls of the netCDF library, and of the HDF5 library under it, that
// the writing makes: loaded when the first file is written, not when the
// program starts.
//
// Why: the netCDF library brings more than forty shared libraries with it
// (HDF5, curl, TLS, Kerberos, LDAP, ICU...).  Loading them takes about
// 10 ms, a tenth of the time of a whole day, and the reading needs none of
// them.  A day alone is read by the program's first process and written by
// a second one, which loads them while the first reads.
//
// The library is looked for by its file name without a directory (its
// soname, taken from the build), as the system's loader looks for a linked
// one: in the system's library directories, never in the working
// directory.  The HDF5 calls are taken from the libraries the netCDF
// library itself loaded, so they are always those of its own HDF5.
#pragma once

#include <hdf5.h>
#include <netcdf.h>

#include <string>

namespace hydnc {

struct NetcdfLibrary {
  decltype(&::nc_strerror) nc_strerror = nullptr;
  decltype(&::nc_create) nc_create = nullptr;
  decltype(&::nc_open) nc_open = nullptr;
  decltype(&::nc_close) nc_close = nullptr;
  decltype(&::nc_redef) nc_redef = nullptr;
  decltype(&::nc_enddef) nc_enddef = nullptr;
  decltype(&::nc_def_dim) nc_def_dim = nullptr;
  decltype(&::nc_inq_dimlen) nc_inq_dimlen = nullptr;
  decltype(&::nc_inq_type) nc_inq_type = nullptr;
  decltype(&::nc_def_var) nc_def_var = nullptr;
  decltype(&::nc_def_var_chunking) nc_def_var_chunking = nullptr;
  decltype(&::nc_def_var_deflate) nc_def_var_deflate = nullptr;
  decltype(&::nc_def_var_fill) nc_def_var_fill = nullptr;
  decltype(&::nc_set_var_chunk_cache) nc_set_var_chunk_cache = nullptr;
  decltype(&::nc_inq_natts) nc_inq_natts = nullptr;
  decltype(&::nc_inq_attname) nc_inq_attname = nullptr;
  decltype(&::nc_del_att) nc_del_att = nullptr;
  decltype(&::nc_put_att_text) nc_put_att_text = nullptr;
  decltype(&::nc_put_att_int) nc_put_att_int = nullptr;
  decltype(&::nc_put_att_double) nc_put_att_double = nullptr;
  decltype(&::nc_put_att_uchar) nc_put_att_uchar = nullptr;
  decltype(&::nc_put_var_double) nc_put_var_double = nullptr;
  decltype(&::nc_put_var_float) nc_put_var_float = nullptr;
  decltype(&::nc_put_var_short) nc_put_var_short = nullptr;
  decltype(&::nc_put_var_uchar) nc_put_var_uchar = nullptr;
  decltype(&::nc_put_var_string) nc_put_var_string = nullptr;
  decltype(&::nc_put_vara_int) nc_put_vara_int = nullptr;
  decltype(&::nc_put_vara_double) nc_put_vara_double = nullptr;

  decltype(&::H5open) H5open = nullptr;
  decltype(&::H5Eset_auto2) H5Eset_auto2 = nullptr;
  decltype(&::H5Fopen) H5Fopen = nullptr;
  decltype(&::H5Fclose) H5Fclose = nullptr;
  decltype(&::H5Dopen2) H5Dopen2 = nullptr;
  decltype(&::H5Dclose) H5Dclose = nullptr;
  decltype(&::H5Dset_extent) H5Dset_extent = nullptr;
  decltype(&::H5Dwrite_chunk) H5Dwrite_chunk = nullptr;
};

// The calls, loaded on the first use in this process (and kept to its end).
// nullptr with *error when the library or one of its calls is not found.
// Any thread may call it.
const NetcdfLibrary* netcdf_library(std::string* error);

}  // namespace hydnc
