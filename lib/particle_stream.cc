#include "particle_stream.h"

#include <atomic>

#include "read_ahead.h"

namespace nimbo {

namespace {
std::atomic<bool> g_reference_mode{false};
}  // namespace

void set_reference_mode(bool on) { g_reference_mode.store(on, std::memory_order_relaxed); }
bool reference_mode() { return g_reference_mode.load(std::memory_order_relaxed); }

ParticleStream::ParticleStream(State& st, Options opt) : st_(st) {
  int err = 0;
  st_.hyd_fil.seek(0, &err);
  // Only the 16-bit revision has a reader made for worker threads; the
  // 32-bit readers keep pace with their callers as they are.
  if (st_.rev == Revision::k16 && !opt.one_thread && !st_.reference) {
    ReadAhead::Options ra;
    // The consumer finds the items in the caches: for a loop that does
    // much with each particle that is quicker, and for one that does
    // little it costs next to nothing.
    ra.past_caches = false;
    ahead_ = std::make_unique<ReadAhead>(st_, 1, ra);
  }
}

ParticleStream::~ParticleStream() = default;

const Particle* ParticleStream::next_ahead() {
  const Particle* p = ahead_->next();
  if (p) to_succ(p->succ);
  return p;
}

void ParticleStream::position_failed(int64_t succ, int err) {
  say(st_.out, "Could not set hyd.succ = %ld \n", static_cast<long>(static_cast<int32_t>(succ)));
  fatal_syserr(st_, "", err);
}

}  // namespace nimbo
