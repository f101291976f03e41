#include "temporary_files.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace nimbo {

namespace {

// A slot is free (0), being filled in (1) or guards the file it names (2).
// The handler reads only slots in state 2, whose name is complete.
struct Slot {
  std::atomic<int> state{0};
  char path[PATH_MAX];
};
Slot slots[kMostHeld];
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots");

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_and_end(int sig) {
  for (Slot& s : slots)
    if (s.state.load() == 2) unlink(s.path);
  // The handler was reset on entry: the signal, raised again, ends the
  // process as soon as the handler returns.
  raise(sig);
}

// The three signals held off in the calling thread while a slot changes.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &before_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_;
};

}  // namespace

void remove_temporaries_on_signal() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  for (int sig : kSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) continue;
    // A signal the run was started to ignore (nohup, a background job of a
    // shell without job control) stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = remove_and_end;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(sig, &sa, nullptr);
  }
}

int HeldTemporary::create(const std::string& pattern) {
  release();
  path_.clear();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  SignalsHeld held;
  int slot = -1;
  if (name.size() <= PATH_MAX) {
    for (int i = 0; i < kMostHeld && slot < 0; ++i) {
      int expected = 0;
      if (slots[i].state.compare_exchange_strong(expected, 1)) slot = i;
    }
  }
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    const int e = errno;
    if (slot >= 0) slots[slot].state.store(0);
    errno = e;
    return -1;
  }
  path_ = name.data();
  if (slot >= 0) {
    std::memcpy(slots[slot].path, name.data(), name.size());
    slots[slot].state.store(2);
    slot_ = slot;
  }
  return fd;
}

void HeldTemporary::release() {
  if (slot_ >= 0) slots[slot_].state.store(0);
  slot_ = -1;
}

}  // namespace nimbo
