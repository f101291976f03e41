// A day's particles as a table of columns, read through the library's
// particle stream (the 32-bit reading: data formats 1 to 4), without
// Python: the module hands the columns to numpy as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "columns.h"
#include "nimbo.h"

namespace nimbo_py {

// Why a day gives nothing.
struct DayFailure {
  std::string message;  // as hydnc prints it for the day
};
// A file of the day that does not exist: the module's FileNotFoundError.
struct MissingFile {
  std::string path;
  int err;
};

// A column: its name, numpy's type text and the memory of its rows.
struct Column {
  const char* name;
  const char* dtype;
  Mapping rows;
};

struct ParticleTable {
  std::vector<Column> columns;
  size_t rows = 0;
  // The library's messages, one line each, and whether a fatal condition
  // ended the reading early (the particles before it are in the table).
  std::string messages;
  bool cut = false;
  ~ParticleTable() {
    for (const Column& c : columns) unmap(c.rows);
  }
};

struct ParticleRequest {
  std::string hyd;  // the particle file; the header file is derived from it
  nimbo::CameraWindows windows;
  bool inside_only = false;
  // Asked every few ten thousand particles; true ends the reading at once
  // (the table is then dropped).
  std::function<bool()> interrupted;
};
// Thrown when `interrupted` said so.
struct Interrupted {};

// The day's particles.  Throws MissingFile, DayFailure, Interrupted, or
// std::bad_alloc.
void read_particle_table(const ParticleRequest& rq, ParticleTable* out);

// Throws MissingFile when the day's particle file or its header file does
// not exist; the header file's path into *hd.
void check_day_files(const std::string& hyd, std::string* hd);

}  // namespace nimbo_py
