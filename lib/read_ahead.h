// The particles of a day as the readers deliver them, read ahead by worker
// threads: one way of the particle stream (particle_stream.h), which
// chooses it.  For the 16-bit revision the reader is GetHyd16(st, hyd, dcmp);
// for the 32-bit revision the reader of the decided data format
// (GetHydOfFormat, formats 1 to 4).
//
// next() gives, particle by particle, exactly the Particle that the reader
// and GetDayTime would give in its place, with every message and failure
// of the reader, while the decoding of later particles goes on in the
// background.  A Particle is half a hyd_header with its clock time: the
// one thread that takes the particles in order reads every byte the workers
// hand over, and at some ten nanoseconds a particle the bytes are what it
// has time for.
//
// How: the file is cut into stretches of `segment_bytes`.  A segment holds
// the particles from the first record start in its stretch up to the first
// record start of the next stretch (or to the end of the file).  A record
// start is taken where a particle record's length leads to a few records
// in a row whose len_prev each give the length of the one before: so the
// workers find their segments themselves, all at once, and the file is read
// once, by them.  The record lengths are those of the format read.  Each
// worker takes a segment, seeks to its first particle and runs the
// ordinary reader on a state of its own -- which shares a main-header
// list, read only, and takes the open day's facts -- until it arrives at
// the next segment's first particle.  The 16-bit revision has listed every
// main header before the first particle; the 32-bit revision lists them
// as it meets them, so its workers read with the list the header file
// gives, and a segment is used only where every lookup and every main
// header of its reading fell within the list as the reader alone has it
// at that place (the segment's main headers are then listed as it is
// delivered).  Format 1 decodes by the main header read last; a worker
// takes the one of its first particle's line count, and the segment is
// used only where that was so.  A segment whose reading was not
// exactly what the reader does on its own in that place -- a message, a
// failure, a main header not listed yet, a record that takes its extents
// from the particle before, or an arrival anywhere but at the next
// segment's start (a start taken wrongly, in a damaged file), or one
// whose next stretch has no record start to end at (damage, or the zeros
// a preallocated file holds after a power cut) -- is not
// used: from its first particle on, next() reads the rest of the file the
// ordinary way, with the state as the segments before it left it.  As the
// first segment starts where the reading does, every segment used begins
// where the one before arrived.  So damaged days cost speed, never a
// different result, and never much speed: no stretch is searched for a
// record start more than twice, and no segment waits for a search beyond
// the next stretch, so the read-ahead hands over to the ordinary reading
// soon after the damage begins.  Memory is that of the ordinary reading
// plus a window and a few segments' items per worker, however many main
// headers the day has.
//
// The stream owns its threads and their states; it must not
// outlive st, and while it lives, st's particle file is read only through it.
// Of what the reader leaves in st, the tables, actpos and (32-bit) the
// main-header list follow the particles delivered; oeu and main_h stay as
// they were while particles come from the workers (no program looks at
// them between particles), main_h being brought up to date where the
// ordinary reading takes over and at the end.
#pragma once

#include <deque>
#include <memory>

#include "particle.h"

namespace nimbo {

class ReadAhead {
 public:
  struct Options {
    int workers = 0;  // 0: from the machine's processors (none below four)
    // Bytes of the file per segment: some 6500 particles of a rain day,
    // read by a worker in one window.  Each segment is a hand-over between
    // a worker and next(), which may cost a wake-up (tens of microseconds
    // on a virtual machine): a quarter of the segments that 64 kB gave
    // made GRANDO's and OMBRIX's whole day a quarter to a third quicker.
    int64_t segment_bytes = 1 << 18;
    // The workers' items go to memory past the caches, which spares a worker
    // fetching the lines next() read last.  A program that does much with
    // each particle is better off finding them in the caches.
    bool past_caches = true;
    // Each particle's sizes (ParticleSizes) kept beside it, for the
    // next_batch that gives them.
    bool sizes = false;
  };
  // Workers at most: beyond eight a day read little faster on fifteen
  // processors, and each costs a window and room for its segments.
  static constexpr int kMostWorkers = 8;

  // st has its data set open and its header file walked (16-bit: the main
  // headers listed; 32-bit: the data format decided), the particle file
  // where the reading starts.  dcmp is the 16-bit reader's; the 32-bit
  // readers always unpack.
  ReadAhead(State& st, int dcmp, Options opt);
  ReadAhead(State& st, int dcmp) : ReadAhead(st, dcmp, Options{}) {}
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // As the reader: the next particle, nullptr at the end.  It stays valid
  // until the following call.
  const Particle* next() {
    if (at_ != end_) {
      const Particle* d = at_++;
      // The workers' items went to memory past the caches: ask for the
      // lines of the ones a little further on early.
      __builtin_prefetch(at_ + 16);
      st_->actpos = d->succ;
      return d;
    }
    return next_segment();
  }

  // The particles ready from the next one on, as next() would give them one
  // by one: [*at, *end), valid until the following call of either; false at
  // the end.  The caller then keeps actpos as next() does.
  bool next_batch(const Particle** at, const Particle** end) {
    const Particle* d = next();
    if (!d) return false;
    *at = d;
    if (d + 1 == at_) {
      *end = end_;
      at_ = end_;
    } else {
      *end = d + 1;
    }
    return true;
  }

  // The same with the sizes of the batch's particles: (*sizes)[k] those of
  // (*at)[k].  Only for a read-ahead made with Options::sizes.
  bool next_batch(const Particle** at, const Particle** end, const ParticleSizes** sizes) {
    if (!next_batch(at, end)) return false;
    *sizes = batch_sizes(*at);
    return true;
  }

  // How the reading went so far: segments delivered from the workers, and
  // whether the ordinary reading took over.
  // Where st.other_log is set when the read-ahead is made (where the
  // reading in this thread notes the records between the particles, and
  // the workers note theirs for each segment): those records, in file
  // order, each with the ordinal (counted from 0 over every particle
  // given) of the particle it lies before.  A record is here before the
  // particle it lies before is given; the caller takes them from the front.
  // At the end all the rest are here.
  struct Noted {
    OtherRecord record;
    uint64_t before = 0;
  };
  std::deque<Noted>& noted();

  struct Stats {
    int64_t segments_ahead = 0;
    bool alone = false;
  };
  Stats stats() const;

  struct Impl;

 private:
  const Particle* next_segment();
  // The sizes of a particle next() gave last.
  const ParticleSizes* batch_sizes(const Particle* p) const;

  std::unique_ptr<Impl> impl_;
  State* st_;
  // The particles of the segment being delivered not yet given out.
  const Particle* at_ = nullptr;
  const Particle* end_ = nullptr;
};

}  // namespace nimbo
