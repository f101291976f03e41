// A day's product as an xarray Dataset: every dimension, attribute and
// variable of the nimbo::Product that hydnc's netCDF writer serialises, with
// the types that writer gives them, as xarray reads them from a netCDF-4
// file before decoding; then decoded as xarray.open_dataset decodes the
// file (xarray.decode_cf).  Nothing in it is made for one variable: a
// product that grows shows here as in the file.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "day.h"
#include "product.h"

namespace nimbo_py {

// A product with the day it refers to: the numbers a product makes step
// by step when asked (Variable::fill_steps, the raw numbers) read the
// day's intervals.
struct DayProduct {
  std::unique_ptr<nimbo::Day> day;
  nimbo::Product product;
};

// The Dataset of a product.  The variables made step by step are made when
// they are first read, as xarray.open_dataset reads a file's arrays when
// they are first read, and then kept; the Dataset keeps the day for them.
pybind11::object product_dataset(std::shared_ptr<const DayProduct> p);

}  // namespace nimbo_py
