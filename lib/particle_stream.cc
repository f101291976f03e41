#include "particle_stream.h"

#include <stdexcept>

#include "read_ahead.h"

namespace nimbo {

struct ParticleStream::Reading {
  Ready ready;
  std::unique_ptr<ReadAhead> ahead;  // null: the plain 16-bit reader
  bool sizes = false;                // Options::sizes
  Particle current;
  ParticleSizes current_sizes;
};

ParticleStream::Ready* ParticleStream::ready_of(Reading* r) { return r ? &r->ready : nullptr; }

void ParticleStream::ReadingFree::operator()(Reading* r) const { delete r; }

namespace {

// The 32-bit revision reads ahead on particle files of at least this many
// bytes: two of the read-ahead's segments, so that at least two workers
// read at once; their couple of milliseconds are then well worth the
// hundred microseconds that starting the workers costs.
constexpr int64_t kAheadFrom = 2 * ReadAhead::Options{}.segment_bytes;

// The plain 16-bit reader's next particle into the reading's one-particle
// batch; its sizes too where Sizes (only then is anything more made of the
// record).
template <bool Sizes>
bool read16(State& st, ParticleStream::Reading* r) {
  hyd_header h;
  if (GetHyd16(st, &h, kUnpackRuns) != 0) return false;
  TimeDate t;
  GetDayTime(st, h.lin_day, &t);
  r->current = particle_of(h, t);
  if constexpr (Sizes) r->current_sizes = sizes_of(h);
  r->ready.at = &r->current;
  r->ready.end = &r->current + 1;
  return true;
}

}  // namespace

// The read-ahead, or nothing when the 32-bit revision's reader in the
// calling thread is the better way.
std::unique_ptr<ParticleStream::Reading, ParticleStream::ReadingFree> ParticleStream::start_ahead(State& st,
                                                                                                 bool rev16,
                                                                                                 bool sizes) {
  int err = 0;
  int64_t size = 0;
  if (!rev16 && !(st.data_format >= 1 && st.data_format <= 4 && st.hyd_fil.size(&size, &err) && size >= kAheadFrom))
    return nullptr;
  std::unique_ptr<Reading, ReadingFree> r(new Reading);
  r->sizes = sizes;
  // The workers' items go to memory past the caches (the read-ahead's
  // default): measured on GRANDO's and OMBRIX's loops, with a particle of a
  // cache line, that was as quick for the busy loop and quicker for the
  // light one.
  ReadAhead::Options ahead;
  ahead.sizes = sizes;
  r->ahead = std::make_unique<ReadAhead>(st, kUnpackRuns, ahead);
  // The 32-bit readers run in the caller's loop unless workers read.
  if (!rev16 && r->ahead->stats().alone) return nullptr;
  return r;
}

std::unique_ptr<ParticleStream::Reading, ParticleStream::ReadingFree> ParticleStream::start(State& st,
                                                                                           Options opt) {
  int err = 0;
  st.hyd_fil.seek(0, &err);
  const bool rev16 = st.rev == Revision::k16;
  if (opt.reference) st.reference = true;
  if (!opt.one_thread && !st.reference) return start_ahead(st, rev16, opt.sizes);
  if (!rev16) return nullptr;
  std::unique_ptr<Reading, ReadingFree> r(new Reading);
  r->sizes = opt.sizes;
  r->ready.first = &r->current;
  if (opt.sizes) r->ready.sizes = &r->current_sizes;
  return r;
}

bool ParticleStream::reads_ahead() const { return reading_ && reading_->ahead; }

bool ParticleStream::refill(State& st, Reading* r) {
  if (r->ahead) {
    if (!r->sizes) return r->ahead->next_batch(&r->ready.at, &r->ready.end);
    if (!r->ahead->next_batch(&r->ready.at, &r->ready.end, &r->ready.sizes)) return false;
    r->ready.first = r->ready.at;
    return true;
  }
  return r->sizes ? read16<true>(st, r) : read16<false>(st, r);
}

void ParticleStream::no_sizes() {
  throw std::logic_error("ParticleStream::next(ParticleSizes*) needs a stream made with Options::sizes");
}

void ParticleStream::position_failed(State& st, int64_t succ, int err) {
  say(st.out, "Could not set hyd.succ = %ld \n", static_cast<long>(static_cast<int32_t>(succ)));
  fatal_syserr(st, "", err);
}

}  // namespace nimbo
