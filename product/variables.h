// The pieces every variable and attribute of a product is made of, for the
// code that adds variables to a product (product.cc, radar_product.cc).
#pragma once

#include <string>
#include <vector>

#include "product.h"

namespace nimbo {

Attribute text(const std::string& name, std::string v);
Attribute numbers(const std::string& name, ValueType t, std::vector<double> v);
// The fill value of floating variables, NaN, as a double.
Attribute fill_value();
// A variable with its long name and units (none where units is null);
// floating ones also declare NaN as their fill value unless fill is
// false, and those along time take the product's chunks of steps.
Variable var(const char* name, ValueType type, std::vector<std::string> dims, const char* long_name,
             const char* units, bool fill = true);

}  // namespace nimbo
