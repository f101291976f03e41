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
// How the particles are read is the stream's business, not the caller's.
// Both revisions -- the 32-bit one through the reader of the decided data
// format (1 to 4), the 16-bit one (data format 2 only) through its own --
// read ahead on worker threads where the machine has processors to spare
// (read_ahead.h), the 32-bit revision on particle files long enough for
// the threads to pay; otherwise they read in the calling thread.  Both ways give the same particles with the same
// messages; a caller that reads many days at once, or whose measure is
// its own processor time, asks for the calling thread only (Options).
//
// A caller may ask for the records between the particles as well (the
// main headers, quarter markers and records of other negative leading
// words the readers step over): each is handed to Options::records once,
// in file order, from within next() -- before the particle behind it is
// given, and those behind the last particle in the call that gives
// nullptr.  Both ways of reading report the same records; a caller that
// does not ask pays nothing for them.  Records met by a reading that fails
// (nimbo::Exit) and not reported before are not reported.
//
// The stream does not own st: st must outlive it, and while it lives st's
// particle file is read only through it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "nimbo.h"
#include "particle.h"

namespace nimbo {

class ParticleStream {
 public:
  // Takes the records between the particles (Options::records).
  class OtherRecords {
   public:
    virtual ~OtherRecords() = default;
    virtual void record(const OtherRecord& r) = 0;
  };

  struct Options {
    // Read in the calling thread only: for a caller that already keeps the
    // processors busy with several days at once.
    bool one_thread = false;
    // Reference mode: every particle read the plain way -- no read-ahead
    // threads, no vector unpacking, no in-place decoding of the usual
    // record, no lookup caches.  The results are the same either way; the
    // tests ask for it to demand exactly that.  The state's own switch
    // (State::reference) turns it on as well.
    bool reference = false;
    // The particles' sizes too (ParticleSizes, next(ParticleSizes*)): the
    // read-ahead's workers then keep them beside the particles.
    bool sizes = false;
    // The records between the particles go here (see above); null: none.
    OtherRecords* records = nullptr;
  };

  // st has its day open and its header file walked: for the 32-bit
  // revision BuildTimeList(st) has decided the data format (a format of 0
  // gives no particle); for the 16-bit revision BuildTimeList16(st, &Tl) has
  // listed the main headers.  The particle file is rewound here.
  ParticleStream(State& st, Options opt)
      : st_(st), notes_(start_notes(st, opt.records)), reading_(start(st, opt, notes_.get())),
        ready_(ready_of(reading_.get())) {}
  explicit ParticleStream(State& st) : ParticleStream(st, Options{}) {}
  ParticleStream(const ParticleStream&) = delete;
  ParticleStream& operator=(const ParticleStream&) = delete;

  // The next particle, valid until the following call; nullptr at the end.
  const Particle* next() { return take<false>(nullptr); }
  // The same, and its sizes into *sizes: only for a stream made with
  // Options::sizes (std::logic_error otherwise).
  const Particle* next(ParticleSizes* sizes) { return take<true>(sizes); }

  // The data format the particles are read as (2 for the 16-bit revision).
  int data_format() const { return st_.rev == Revision::k32 ? st_.data_format : 2; }

  // Whether the particles come from worker threads.
  bool reads_ahead() const;

  // The reading out of line: the read-ahead, or the plain 16-bit reader
  // (defined in particle_stream.cc).
  struct Reading;
  struct ReadingFree {
    void operator()(Reading* r) const;
  };
  // The particles of the batch not given out yet.  With Options::sizes,
  // sizes[k] are the sizes of the batch's particle first[k].
  struct Ready {
    const Particle* at = nullptr;
    const Particle* end = nullptr;
    const Particle* first = nullptr;
    const ParticleSizes* sizes = nullptr;
  };
  // The records the readers noted and not reported yet, in file order, and
  // where they are reported to (Options::records).
  struct Notes {
    State* st;
    OtherRecords* sink;
    std::vector<OtherRecord> log;
    ~Notes() { st->other_log = nullptr; }
  };
  // Reports the noted records that lie before file position `before`.
  static void pass_notes(Notes& n, int64_t before);

 private:
  // next(), with the sizes where Sizes.
  template <bool Sizes>
  [[gnu::always_inline]] const Particle* take(ParticleSizes* sizes) {
    // The 32-bit readers are compiled into the caller's loop, where the
    // compiler leaves out whatever the caller never reads of the particle.
    // That needs the particle given out to be current_ always, and the
    // stream never to be handed out of line (so the constructor, the
    // destructor and the reading out of line below take only what they
    // need, never `this`).  That reading's particle is copied in: of the
    // copy, too, only what the caller reads is made.
    //
    // The particles read otherwise come in batches (a read-ahead segment,
    // or one particle): the next one is taken here, and only an empty
    // batch takes a call.
    if (ready_) {
      if (ready_->at == ready_->end && !refill(st_, reading_.get())) return nullptr;
      const Particle* p = ready_->at++;
      // The workers' items lie in another processor's caches: ask for the
      // lines of the ones a little further on early.
      __builtin_prefetch(ready_->at + 16);
      if constexpr (Sizes) {
        if (!ready_->sizes) no_sizes();
        const ParticleSizes* z = ready_->sizes + (p - ready_->first);
        __builtin_prefetch(z + 16);
        *sizes = *z;
      }
      st_.actpos = p->succ;
      current_ = *p;
      to_succ(st_, current_.succ);
      return &current_;
    }
    hyd_header h;
    if (GetHydOfFormat(st_, &h) != 0) {
      if (notes_) [[unlikely]]
        pass_notes(*notes_, std::numeric_limits<int64_t>::max());
      return nullptr;
    }
    if (notes_ && !notes_->log.empty()) [[unlikely]]
      pass_notes(*notes_, h.f_pos);
    TimeDate t;
    GetDayTime(st_, h.lin_day, &t);
    current_ = particle_of(h, t);
    if constexpr (Sizes) *sizes = sizes_of(h);
    to_succ(st_, current_.succ);
    return &current_;
  }
  [[noreturn]] static void no_sizes();

  static std::unique_ptr<Notes> start_notes(State& st, OtherRecords* sink);
  static std::unique_ptr<Reading, ReadingFree> start(State& st, Options opt, Notes* notes);
  static std::unique_ptr<Reading, ReadingFree> start_ahead(State& st, bool rev16, bool sizes, Notes* notes);
  // The next batch into the reading's Ready; false at the end.
  static bool refill(State& st, Reading* r);
  static Ready* ready_of(Reading* r);
  // Leaves the file at the record behind the particle.  A failed
  // positioning is fatal, with the message every program has given for it.
  static void to_succ(State& st, int64_t succ) {
    int err = 0;
    if (!set_position(st, succ, &err)) position_failed(st, succ, err);
  }
  [[noreturn]] static void position_failed(State& st, int64_t succ, int err);

  State& st_;
  std::unique_ptr<Notes> notes_;  // null: no records asked for
  // Null: the 32-bit revision's reader in the calling thread.
  std::unique_ptr<Reading, ReadingFree> reading_;
  Ready* ready_;  // in *reading_; null when the 32-bit reader reads here
  Particle current_;
};


}  // namespace nimbo
