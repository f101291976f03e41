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
//
// A process ended by SIGKILL (the kernel's out-of-memory killer, say) runs
// no handler.  So the temporary names carry the host and the process id:
// "<dir>/.<name>.tmp.<host>.<pid>.XXXXXX".  The parent of a process that
// ended abnormally removes that process's files, and a later run removes
// the files of processes of its own host that are gone.
#ifndef NIMBO_COMMON_TEMPORARY_FILES_H
#define NIMBO_COMMON_TEMPORARY_FILES_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace nimbo {

inline constexpr int kMostHeld = 64;

// Installs the handlers (once per process; later calls do nothing).
void remove_temporaries_on_signal();

// The mkstemp pattern of a temporary file to be renamed to final_path, in
// its directory: "<dir>/.<name>.tmp.<host>.<pid>.XXXXXX" with this
// process's id.  The name is shortened (its <name> first, at a character
// boundary) so that it fits where final_path's name fits; the process id
// and mkstemp's letters keep it unique.
std::string temporary_pattern(const std::string& final_path);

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
  // The same with the pattern of temporary_pattern(final_path).
  int create_for(const std::string& final_path);
  const std::string& path() const { return path_; }
  // No longer guarded: the file has its final name, or is gone.
  void release();

 private:
  std::string path_;
  int slot_ = -1;
};

// This host's name as the temporary names carry it: the characters of a
// host name only, at most 64 of them.
std::string temporary_host();

// Whether `name` (a file name, without its directory) is a temporary name
// of this host; *pid is then the process that made it.
bool temporary_of_this_host(const std::string& name, pid_t* pid);

// Removes the temporary files in dir made on this host by process pid
// (one that ended abnormally); their paths go to *removed.
void remove_temporaries_of(const std::string& dir, pid_t pid, std::vector<std::string>* removed);

// Removes the temporary files in dir made on this host by processes that
// are gone; their paths and processes go to *removed.  A file of a
// process that still runs, of another host or of another naming is kept.
struct StaleTemporary {
  std::string path;
  pid_t pid;
};
void remove_stale_temporaries(const std::string& dir, std::vector<StaleTemporary>* removed);

}  // namespace nimbo

#endif  // NIMBO_COMMON_TEMPORARY_FILES_H
