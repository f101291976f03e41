#include "particle_stream.h"

#include <atomic>

#include "read_ahead.h"

namespace nimbo {

namespace {
std::atomic<bool> g_reference_mode{false};
}  // namespace

void set_reference_mode(bool on) { g_reference_mode.store(on, std::memory_order_relaxed); }
bool reference_mode() { return g_reference_mode.load(std::memory_order_relaxed); }

struct ParticleStream::Reading16 {
  std::unique_ptr<ReadAhead> ahead;  // null: the plain reader
  Particle current;
};

void ParticleStream::Reading16Free::operator()(Reading16* r) const { delete r; }

std::unique_ptr<ParticleStream::Reading16, ParticleStream::Reading16Free> ParticleStream::start(State& st,
                                                                                               Options opt) {
  int err = 0;
  st.hyd_fil.seek(0, &err);
  if (st.rev != Revision::k16) return nullptr;
  std::unique_ptr<Reading16, Reading16Free> r(new Reading16);
  // Only the 16-bit revision has a reader made for worker threads; the
  // 32-bit readers keep pace with their callers as they are.
  if (!opt.one_thread && !st.reference) {
    ReadAhead::Options ra;
    // The consumer finds the items in the caches: for a loop that does
    // much with each particle that is quicker, and for one that does
    // little it costs next to nothing.
    ra.past_caches = false;
    r->ahead = std::make_unique<ReadAhead>(st, 1, ra);
  }
  return r;
}

bool ParticleStream::reads_ahead() const { return reading16_ && reading16_->ahead; }

const Particle* ParticleStream::next16(State& st, Reading16* r) {
  if (r->ahead) {
    const Particle* p = r->ahead->next();
    if (p) to_succ(st, p->succ);
    return p;
  }
  hyd_header h;
  if (GetHyd(st, &h, 1) != 0) return nullptr;
  TimeDate t;
  GetDayTime(st, h.lin_day, &t);
  r->current = particle_of(h, t);
  to_succ(st, r->current.succ);
  return &r->current;
}

void ParticleStream::position_failed(State& st, int64_t succ, int err) {
  say(st.out, "Could not set hyd.succ = %ld \n", static_cast<long>(static_cast<int32_t>(succ)));
  fatal_syserr(st, "", err);
}

}  // namespace nimbo
