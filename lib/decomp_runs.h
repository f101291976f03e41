// The pixel-run step as the particle readers use it: the runs of both
// cameras, and the widest run and rightmost column of each on the way.
#pragma once

#include "records.h"

namespace nimbo {

// Bytes that may be read behind a record's packed words when unpacking.
constexpr int kPad = 16;

struct Extents {
  int maxw_a, max_a;  // widest run, rightmost column of camera A
  int maxw_b, max_b;  // the same for camera B
};

enum DecompResult {
  kRunsDone,        // tables filled, *ext set
  kRunsTablesOnly,  // data stepped over without unpacking (the 16-bit dcmp 0)
  kRunsCutShort,    // the end of the file cut the data short
};

// Reads the packed data behind the pixel header just read (its length from
// the leading word and pixh_len) and unpacks la + lb lines into pixA and
// pixB.  Failures are reported with the revision's messages.
DecompResult read_runs(State& st, int16_t lead, int pixh_len, int la, int lb, int16_t min_a, int16_t min_b,
                       bool unpack, Extents* ext);

// The extents of what the tables hold, for a record without pixel data.
void table_extents(const State& st, int la, int lb, Extents* e);

}  // namespace nimbo
