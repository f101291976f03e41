// The particles of a day as the 16-bit reader delivers them, read ahead by
// worker threads.
//
// next() gives exactly what GetHyd(st, hyd, dcmp) would give in its place,
// particle by particle, with every message and failure of the reader, while
// the decoding of later particles goes on in the background.
//
// How: one thread follows the chain of records by their leading words alone
// (each particle record's length, the negative records stepped over as the
// forward scan steps over them) and marks every `segment`-th particle.  Each
// worker takes a segment, seeks to its first particle and runs the ordinary
// reader on a copy of the state until it arrives at the next segment's
// first particle.  A segment whose reading was not exactly what the reader
// does on its own in that place -- a message, a failure, a main header not
// listed yet, a record that takes its extents from the particle before, or
// an arrival anywhere but at the next mark -- is not used: from its first
// particle on, next() reads the rest of the file the ordinary way, with the
// state as the segments before it left it.  So damaged days cost speed,
// never a different result.
//
// The stream owns its threads and their copies of the state; it must not
// outlive st, and while it lives, st's particle file is read only through it.
// Of what the reader leaves in st, the tables and actpos follow the
// particles delivered; oeu and main_h stay as they were while particles come
// from the workers (no program looks at them between particles).
#pragma once

#include <memory>

#include "records.h"

namespace nimbo {

class ReadAhead {
 public:
  struct Options {
    int workers = 0;       // 0: from the machine's processors (none below four)
    int segment = 2048;    // particles per segment
  };

  // st has its data set open and its main headers listed, the particle
  // file where the reading starts.
  ReadAhead(State& st, int dcmp, Options opt);
  ReadAhead(State& st, int dcmp) : ReadAhead(st, dcmp, Options{}) {}
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // As GetHyd(st, hyd, dcmp): 0 with the next particle in *hyd, 1 at the end.
  int next(hyd_header* hyd);
  // GetDayTime(st, hyd->lin_day, td) of the particle next() gave last: the
  // workers work it out with the particle; read alone, it is worked out
  // here, for the particles a program asks it for only.
  void time(TimeDate* td) const;

  // How the reading went so far: segments delivered from the workers, and
  // whether the ordinary reading took over.
  struct Stats {
    int64_t segments_ahead = 0;
    bool alone = false;
  };
  Stats stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbo
