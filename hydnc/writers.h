// The writers of a day's product: each serialises a nimbo::Product into
// a file it is given (a temporary name: outputs.h commits it), and knows
// nothing of the reading.
#pragma once

#include <string>

#include "product.h"

namespace hydnc {

// The product as netCDF-4 (CF-1.10) into the file at path, created anew.
// threads: helpers that compress the arrays along time (0: the calling
// thread alone).  False with *error, which names `name`; *hdf5_broken is
// then set when the HDF5 layer failed in a way it does not recover from
// in this process (see RunEnd).
bool write_netcdf(const nimbo::Product& p, const std::string& path, const std::string& name, int threads,
                  std::string* error, bool* hdf5_broken);

// The per-interval scalars as a CSV table into the file at path.
bool write_csv(const nimbo::Product& p, const std::string& path, const std::string& name, std::string* error);

}  // namespace hydnc
