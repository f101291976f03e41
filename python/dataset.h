// A day's product as an xarray Dataset: every dimension, attribute and
// variable of the nimbo::Product that hydnc's netCDF writer serialises, with
// the types that writer gives them, as xarray reads them from a netCDF-4
// file before decoding; then decoded as xarray.open_dataset decodes the
// file (xarray.decode_cf).  Nothing in it is made for one variable: a
// product that grows shows here as in the file.
#pragma once

#include <pybind11/pybind11.h>

#include "product.h"

namespace nimbo_py {

pybind11::object product_dataset(const nimbo::Product& p);

}  // namespace nimbo_py
