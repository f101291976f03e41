#pragma once

#include <cstdio>

namespace probex {

// Prints the check line to `out` and flushes it.  Returns the exit status:
// 0, or 1 when the line could not be written (reported on `err` under the
// heading "standard output").
int probex_main(std::FILE* out, std::FILE* err);

}  // namespace probex
