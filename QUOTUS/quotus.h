#pragma once

#include <cstdio>

namespace quotus {

// Reads the class table from `in` and writes, for every line of class 9, the
// ratio of its third to its fourth field to `out` ("%6.1f\n"), divided in
// double precision from the two single-precision values.  `out_name` is
// the heading of the error report when writing to `out` fails.  Returns the
// exit status: 0 when the table was read to its end, 1 after a read or write
// error (reported on `err`).  Neither file is closed.
int quotus_convert(std::FILE* in, std::FILE* out, const char* out_name,
                   std::FILE* err);

// The whole program: splotch.txt of the working directory into quotus.dat.
// Returns the exit status.
int quotus_main(std::FILE* err);

}  // namespace quotus
