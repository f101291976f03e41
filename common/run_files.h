// Where a program run takes its data set from and puts its own files.
//
// The programs run with the defaults: the camera windows from the settings
// file, the data set named on the command line, and their own files
// (splot.txt, param, ...) in the working directory.  The fuzz targets hand
// in a day held in memory and catch the files in memory, so that they run
// the programs' real run functions without touching the disk.
#pragma once

#include <cstdio>
#include <functional>

#include "nimbo.h"

namespace nimbo {

struct RunFiles {
  // Reads the camera windows and opens both files of the day into st, in
  // place of the program's own opening (OpenDataSet, OpenDataSet16).
  // Empty: the program's own opening.
  std::function<void(State& st)> open_day;
  // Opens one of the program's own files by name, as std::fopen does.
  // Empty: std::fopen in the working directory.
  std::function<FILE*(const char* name, const char* mode)> open_file;

  FILE* open(const char* name, const char* mode) const {
    return open_file ? open_file(name, mode) : std::fopen(name, mode);
  }
  // The same, where the program opens the file its own way (own()) when
  // open_file is empty.
  template <typename Own>
  FILE* open(const char* name, const char* mode, Own own) const {
    return open_file ? open_file(name, mode) : own();
  }
};

}  // namespace nimbo
