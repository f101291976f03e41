// A whole file as bytes, for the tools that keep a small file in memory
// (hydinfo its header file, hydnc the defined file of a batch).
#pragma once

#include <string>

namespace nimbo {

// Appends the bytes of the file at path to *bytes; false with *err (an
// errno) when it cannot be opened or read.
bool read_whole(const std::string& path, std::string* bytes, int* err);

}  // namespace nimbo
