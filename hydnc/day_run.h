// What hydnc's parts share: one day's processing, its outputs, and the
// sockets of the day processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "hydnc.h"
#include "product.h"

namespace hydnc {

struct DayResult {
  enum Status { kWritten, kSkipped, kFailed } status = kFailed;
  std::string hyd;      // the day as named
  std::string nc_path;  // its output
  std::string message;  // the reason of a failure, the note of a skip, warnings
  // What was written, when it is not every output anew ("d.csv written
  // beside the existing d.nc").
  std::string note;
  uint64_t particles = 0;
  bool end_at_once = false;  // see RunEnd
};

// Output path of a day: DAY.nc beside DAY.hyd or in out_dir.
std::string output_path(const std::string& hyd, const std::string& out_dir, const char* ext);

// The whole processing of one day, the same for a day alone and a day of a
// batch: find its camera windows, read it, compute the product, see what
// exists of its outputs, write the others (or all), commit them.
// one_thread: read in the calling thread only, and compress there (days
// side by side already keep the processors busy).
DayResult process_day(const std::string& hyd, const Options& o, bool one_thread);

// A child process connected to this one by a pair of sockets: it runs
// run on its end, and run ends it (_exit); this process keeps the other
// end in fd.  False when no process could be had.
struct Child {
  pid_t pid = -1;
  int fd = -1;
};
bool fork_connected(const std::function<void(int)>& run, Child* c);
// n bytes to a socket (no SIGPIPE when the other side has gone), and n
// bytes from a pipe or socket; false on an error, or its end first.
bool send_all(int fd, const void* data, size_t n);
bool read_exact(int fd, void* to, size_t n);

// The directory a day's outputs go to ("" for the working directory).
std::string output_directory(const std::string& hyd, const std::string& out_dir);

// The process's umask (read once, before any thread creates files).
unsigned creation_mask();

}  // namespace hydnc
