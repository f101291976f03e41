// The particles of a day, one call each: the one way every program and tool
// reads them.
//
//   State st(Revision::k32);                    // or k16
//   ... open the day (OpenDataSet / OpenDataSet16 / open_day) ...
//   ... walk the header file (BuildTimeList) ...
//   ParticleStream particles(st);
//   while (const Particle* p = particles.next()) { ... }
//
// next() reads the next particle record of the particle file, decodes it,
// works out its clock time and leaves the file at the record behind it
// (succ).  At the end of the file it gives nullptr.  A fatal condition of
// the reading (a bad record, a time jump, a failed read) is reported on
// st.out / st.err as the readers report it and thrown as nimbo::Exit: the
// stream never ends the process, and the particles given before stay given.
//
// How the particles are read is the stream's business, not the caller's:
//   - the 32-bit revision (data formats 1 to 4) reads them in the calling
//     thread, through the reader of the decided data format;
//   - the 16-bit revision (data format 2 only)
//     reads ahead on worker threads where the machine has processors to
//     spare (read_ahead.h), and otherwise in the calling thread.
// Both ways give the same particles with the same messages; a caller that
// reads many days at once asks for one thread per day (Options).
//
// The stream does not own st: st must outlive it, and while it lives st's
// particle file is read only through it.
#pragma once

#include <cstdint>
#include <memory>

#include "nimbo.h"
#include "particle.h"

namespace nimbo {

class ParticleStream {
 public:
  struct Options {
    // Read in the calling thread only: for a caller that already keeps the
    // processors busy with several days at once.
    bool one_thread = false;
  };

  // st has its day open and its header file walked: for the 32-bit
  // revision BuildTimeList(st) has decided the data format (a format of 0
  // gives no particle); for the 16-bit revision BuildTimeList(st, &Tl) has
  // listed the main headers.  The particle file is rewound here.
  ParticleStream(State& st, Options opt) : st_(st), reading16_(start(st, opt)) {}
  explicit ParticleStream(State& st) : ParticleStream(st, Options{}) {}
  ParticleStream(const ParticleStream&) = delete;
  ParticleStream& operator=(const ParticleStream&) = delete;

  // The next particle, valid until the following call; nullptr at the end.
  const Particle* next() {
    // The 32-bit readers are compiled into the caller's loop, where the
    // compiler leaves out whatever the caller never reads of the particle.
    // That needs the particle given out to be current_ always, and the
    // stream never to be handed out of line (so the constructor, the
    // destructor and the 16-bit reading below take only what they need,
    // never `this`).  The 16-bit reading's particle is copied in: of the
    // copy, too, only what the caller reads is made.
    if (reading16_) {
      const Particle* p = next16(st_, reading16_.get());
      if (!p) return nullptr;
      current_ = *p;
      return &current_;
    }
    hyd_header h;
    if (GetHydOfFormat(st_, &h) != 0) return nullptr;
    TimeDate t;
    GetDayTime(st_, h.lin_day, &t);
    current_ = particle_of(h, t);
    to_succ(st_, current_.succ);
    return &current_;
  }

  // The data format the particles are read as (2 for the 16-bit revision).
  int data_format() const { return st_.rev == Revision::k32 ? st_.data_format : 2; }

  // Whether the particles come from worker threads.
  bool reads_ahead() const;

  // The 16-bit reading, plain or ahead (defined in particle_stream.cc).
  struct Reading16;
  struct Reading16Free {
    void operator()(Reading16* r) const;
  };

 private:
  static std::unique_ptr<Reading16, Reading16Free> start(State& st, Options opt);
  static const Particle* next16(State& st, Reading16* r);
  // Leaves the file at the record behind the particle.  A failed
  // positioning is fatal, with the message every program has given for it.
  static void to_succ(State& st, int64_t succ) {
    int err = 0;
    if (!set_position(st, succ, &err)) position_failed(st, succ, err);
  }
  [[noreturn]] static void position_failed(State& st, int64_t succ, int err);

  State& st_;
  std::unique_ptr<Reading16, Reading16Free> reading16_;  // null for the 32-bit revision
  Particle current_;
};

// Library-wide switch of the fast paths.  In reference mode every particle
// is read the plain way: no read-ahead threads, no vector unpacking, no
// in-place decoding of the usual record, no lookup caches.  The results are
// the same either way; the tests set it to demand exactly that.
void set_reference_mode(bool on);
bool reference_mode();

}  // namespace nimbo
