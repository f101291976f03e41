// Temporary output files that an interrupted run does not leave behind.
//
// The new tools write each output under a temporary name beside its target
// and rename it when it is whole.  A run ended by a signal (Ctrl-C, a hang-up
// of the terminal, a kill) would leave the temporary file behind, a hidden
// piece of a product that nobody removes.  A program that calls
// remove_temporaries_on_signal() once in main gets handlers for SIGINT,
// SIGTERM and SIGHUP that unlink every temporary file held at that moment
// and then end the process by the same signal, as the signal would have
// ended it (the shell and a parent see the same status).
//
// A temporary file is held by a HeldTemporary from just after it is created
// until it is renamed or removed.  Any thread may hold files, up to
// kMostHeld at once in a process; beyond that a file is simply not guarded.
//
// The handler must run in a thread that writes the files: run in another
// one, it would unlink a file while the writing thread goes on and may
// create it again (the netCDF library opens its file anew) before the
// process ends.  So threads that only help (compressing, mapping pages)
// are started with the reading library's thread_without_signals
// (threads.h), and take none of them.
#ifndef NIMBO_COMMON_TEMPORARY_FILES_H
#define NIMBO_COMMON_TEMPORARY_FILES_H

#include <string>

namespace nimbo {

inline constexpr int kMostHeld = 64;

// Installs the handlers (once per process; later calls do nothing).
void remove_temporaries_on_signal();

// One temporary file, guarded from its creation to release().
class HeldTemporary {
 public:
  HeldTemporary() = default;
  ~HeldTemporary() { release(); }
  HeldTemporary(const HeldTemporary&) = delete;
  HeldTemporary& operator=(const HeldTemporary&) = delete;

  // Creates a fresh, empty file from `pattern` (mkstemp's, ending in
  // XXXXXX), with the signals held off until it is guarded.  Returns its
  // open descriptor (path() names it), or -1 with errno.
  int create(const std::string& pattern);
  const std::string& path() const { return path_; }
  // No longer guarded: the file has its final name, or is gone.
  void release();

 private:
  std::string path_;
  int slot_ = -1;
};

}  // namespace nimbo

#endif  // NIMBO_COMMON_TEMPORARY_FILES_H
