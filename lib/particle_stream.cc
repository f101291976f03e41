#include "particle_stream.h"

#include <deque>
#include <limits>
#include <stdexcept>

#include "read_ahead.h"

namespace nimbo {

struct ParticleStream::Reading {
  Ready ready;
  std::unique_ptr<ReadAhead> ahead;  // null: the plain 16-bit reader
  bool sizes = false;                // Options::sizes
  Particle current;
  ParticleSizes current_sizes;
  // With the records asked for, the read-ahead's batch is given in pieces
  // that end where a record lies between two particles: its particles not
  // given yet, the batch's first and its sizes, and the ordinal (counted
  // over all particles given) of the first particle not given yet.
  Notes* notes = nullptr;
  const Particle* rest_at = nullptr;
  const Particle* rest_end = nullptr;
  const Particle* rest_first = nullptr;
  const ParticleSizes* rest_sizes = nullptr;
  uint64_t ordinal = 0;
};

std::unique_ptr<ParticleStream::Notes> ParticleStream::start_notes(State& st, OtherRecords* sink) {
  if (!sink) return nullptr;
  auto n = std::unique_ptr<Notes>(new Notes{&st, sink, {}});
  st.other_log = &n->log;
  return n;
}

void ParticleStream::pass_notes(Notes& n, int64_t before) {
  size_t k = 0;
  while (k < n.log.size() && n.log[k].pos < before) n.sink->record(n.log[k++]);
  n.log.erase(n.log.begin(), n.log.begin() + static_cast<std::ptrdiff_t>(k));
}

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
  if (GetHyd16(st, &h, kUnpackRuns) != 0) {
    if (r->notes) ParticleStream::pass_notes(*r->notes, std::numeric_limits<int64_t>::max());
    return false;
  }
  if (r->notes) ParticleStream::pass_notes(*r->notes, h.f_pos);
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
                                                                                                 bool sizes,
                                                                                                 Notes* notes) {
  int err = 0;
  int64_t size = 0;
  if (!rev16 && !(st.data_format >= 1 && st.data_format <= 4 && st.hyd_fil.size(&size, &err) && size >= kAheadFrom))
    return nullptr;
  std::unique_ptr<Reading, ReadingFree> r(new Reading);
  r->sizes = sizes;
  r->notes = notes;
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
                                                                                           Options opt,
                                                                                           Notes* notes) {
  int err = 0;
  st.hyd_fil.seek(0, &err);
  const bool rev16 = st.rev == Revision::k16;
  if (opt.reference) st.reference = true;
  if (!opt.one_thread && !st.reference) return start_ahead(st, rev16, opt.sizes, notes);
  if (!rev16) return nullptr;
  std::unique_ptr<Reading, ReadingFree> r(new Reading);
  r->sizes = opt.sizes;
  r->notes = notes;
  r->ready.first = &r->current;
  if (opt.sizes) r->ready.sizes = &r->current_sizes;
  return r;
}

bool ParticleStream::reads_ahead() const { return reading_ && reading_->ahead; }

namespace {

// The read-ahead's particles, with the records between them where they were
// asked for: the next piece of its batch, up to the next record, once the
// records before it are reported (without records, the whole batch).
bool refill_ahead(ParticleStream::Reading* r) {
  ReadAhead& ahead = *r->ahead;
  if (r->rest_at == r->rest_end) {
    const Particle *at, *end;
    const ParticleSizes* sizes = nullptr;
    const bool got = r->sizes ? ahead.next_batch(&at, &end, &sizes) : ahead.next_batch(&at, &end);
    std::deque<ReadAhead::Noted>& noted = ahead.noted();
    if (!got) {
      for (const ReadAhead::Noted& n : noted) r->notes->sink->record(n.record);
      noted.clear();
      return false;
    }
    r->rest_at = r->rest_first = at;
    r->rest_end = end;
    r->rest_sizes = sizes;
  }
  std::deque<ReadAhead::Noted>& noted = ahead.noted();
  while (!noted.empty() && noted.front().before <= r->ordinal) {
    r->notes->sink->record(noted.front().record);
    noted.pop_front();
  }
  const Particle* end = r->rest_end;
  if (!noted.empty() && noted.front().before < r->ordinal + static_cast<uint64_t>(end - r->rest_at))
    end = r->rest_at + (noted.front().before - r->ordinal);
  r->ready.at = r->rest_at;
  r->ready.end = end;
  r->ready.first = r->rest_first;
  r->ready.sizes = r->rest_sizes;
  r->ordinal += static_cast<uint64_t>(end - r->rest_at);
  r->rest_at = end;
  return true;
}

}  // namespace

bool ParticleStream::refill(State& st, Reading* r) {
  if (r->ahead) return refill_ahead(r);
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
