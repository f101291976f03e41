// Threads that take no signals.
//
// A signal that ends a run (Ctrl-C, a hang-up, a kill) is the business of
// the thread that does the run's work: it may hold signals off while it
// writes whole rows, and a program that removes its temporary files on a
// signal must do so in the thread that writes them, or the writing thread
// could create a file again after it was removed.  Threads that only help
// -- the read-ahead workers, compression, mapping pages -- are started
// with every signal blocked, so the signals go to the others.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace nimbo {

// A thread running f with every signal blocked.  Throws as std::thread
// does; the calling thread's signal mask is as before either way.
template <typename F>
std::thread thread_without_signals(F&& f) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  struct Restore {
    sigset_t* before;
    ~Restore() { pthread_sigmask(SIG_SETMASK, before, nullptr); }
  } restore{&before};
  return std::thread(std::forward<F>(f));
}

}  // namespace nimbo
