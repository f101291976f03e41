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
//   - the 16-bit revision (data format 2, GRANDO's and OMBRIX's reading)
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

namespace nimbo {

// What a consumer of particles gets of one particle: the decoded record's
// quantities, its clock time, and what it needs of the main header that
// applies to it.  One cache line; the read-ahead's workers hand it over as
// it is.
struct Particle {
  float eq_diameter = 0;  // equivolumetric sphere diameter, mm
  float velocity = 0;     // fall velocity, m/s
  float obl = 0;          // oblateness (height / width; NaN when undefined)
  // Extents of the particle's image on camera A and camera B, in pixel
  // columns: the image centre is (min + max) / 2.
  int16_t min_a = 0, max_a = 0, min_b = 0, max_b = 0;
  float x_scale_a = 0, x_scale_b = 0;  // pixel widths of the two cameras, mm
  int32_t main_time = 0;  // the applying main header's time, s since 1970 (UTC)
  int64_t succ = 0;       // file position of the record behind this one
  // Clock time of the day (GetDayTime); the date is always 0.
  int32_t hour = 0, min = 0, sec = 0, msec = 0;
  uint16_t type = 0;  // type code of the record (class table: typtxt)
  // Column gates of the applying main header: the columns the cameras see
  // the whole particle between.
  int16_t gate1 = 0, gate2 = 0;
  int16_t unused = 0;
};
static_assert(sizeof(Particle) == 64, "a Particle is one cache line");

// The Particle of a decoded record and its clock time.
inline Particle particle_of(const hyd_header& h, const TimeDate& t) {
  Particle p;
  p.eq_diameter = h.eq_diameter;
  p.velocity = h.velocity;
  p.obl = h.obl;
  p.min_a = h.min_a, p.max_a = h.max_a, p.min_b = h.min_b, p.max_b = h.max_b;
  p.x_scale_a = h.x_scale_a, p.x_scale_b = h.x_scale_b;
  p.main_time = h.mh ? h.mh->m_h.main_time : 0;
  p.succ = h.succ;
  p.hour = t.hour, p.min = t.min, p.sec = t.sec, p.msec = t.msec;
  p.type = h.type;
  p.gate1 = h.mh ? h.mh->m_h.gate1 : 0;
  p.gate2 = h.mh ? h.mh->m_h.gate2 : 0;
  return p;
}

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
