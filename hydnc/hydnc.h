// hydnc: measuring days of every data format as CF-netCDF time series of
// drop size distributions with the standard parameters.
//
// A day is read once, through the particle stream; the particles inside the
// camera windows are put into time intervals (dsd::Interval) as they come,
// with the removal tests' verdicts; every interval becomes a time step of
// DAY.nc (and of DAY.csv with --csv), written under a temporary name in the
// target directory and renamed when complete.  A day alone is written by a
// child process while it is read (StepFeed); several days are read and
// written by day processes, each taking one day after another.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dsd.h"

namespace hydnc {

// Bits of drop_removed, one per removal test.
enum RemovalBit : uint8_t {
  kRemovedInvalid = 1,    // OMBRIX's validity test (flim, oliml, olimu)
  kRemovedRange = 2,      // not 0 < D < 10 mm with v > 0
  kRemovedType = 4,       // type code not among --types
  kRemovedTolerance = 8,  // outside --velocity-tolerance of the law
};

struct Station {
  std::string name;
  double latitude = 0, longitude = 0, altitude = 0;
};

// The command line, resolved: every setting a day's processing needs.
struct Options {
  std::vector<std::string> days;
  std::string out_dir;  // empty: beside each input
  int jobs = 0;         // 0: the number of processors
  int interval = 60;    // s
  bool csv = false, drops = false, force = false;
  std::optional<Station> station;
  bool windows_given = false;
  int16_t windows[4] = {0, 0, 0, 0};  // use_lo_a, use_hi_a, use_lo_b, use_hi_b
  float flim = 10.0f, oliml = 0.3f, olimu = 3.0f;
  uint32_t types = 0xffffffffu;  // bit c set: type code c kept
  std::optional<double> velocity_tolerance;
  std::optional<double> area_m2;  // fixed sampling area instead of the windows'
  dsd::VelocityMethod velocity = dsd::VelocityMethod::kMeasured;
  std::string command_line;  // for the history attribute
};

enum class Parsed { kRun, kHelp, kVersion, kUsage, kFailed };
// Reads the command line into *o; the files it names (--param, --station)
// too.  kUsage / kFailed come with *error (a usage error, an unreadable
// file); kHelp and kVersion ask for the texts below.
Parsed parse_command_line(int argc, char** argv, Options* o, std::string* error);
extern const char kUsage[];

// One particle as a drop of the file's per-particle variables.
struct Drop {
  double time;  // s since 1970
  float diameter, velocity, oblateness, area_mm2;
  uint16_t type;
  uint8_t removed;
};

// Memory for a day's intervals that a writing process sees as well: mapped
// shared before that process is forked, so the reading side fills in
// intervals and the writing side reads them without a copy.  Pages are
// taken only as intervals are made.
//
// An interval is 22 kB, five pages and a half, and the first touch of each
// page stops the reading thread for a page fault: a tenth of the reading
// time of a day alone.  While populating, a thread of its own maps the
// pages of the next intervals before they are made (the system's
// MADV_POPULATE_WRITE, which leaves the contents alone; where the system
// lacks it, nothing happens).  It must run only after the writing process
// is forked: a process is forked single-threaded.
class SharedIntervals {
 public:
  SharedIntervals() = default;
  ~SharedIntervals();
  SharedIntervals(const SharedIntervals&) = delete;
  SharedIntervals& operator=(const SharedIntervals&) = delete;
  bool map(size_t capacity);  // false: none (make() then always fails)
  dsd::Interval* make();      // a zeroed interval, or nullptr when full
  void start_populating();
  void stop_populating();
  // The interval of a slot (the writing side), and the slot of an
  // interval (the reading side; -1 for one not in the shared memory).
  dsd::Interval* at(int64_t slot) const {
    return slot >= 0 && static_cast<size_t>(slot) < capacity_ ? base_ + slot : nullptr;
  }
  int64_t slot_of(const dsd::Interval* iv) const {
    return base_ && iv >= base_ && iv < base_ + capacity_ ? iv - base_ : -1;
  }
  // Gives the pages back to the system, for both processes, at once: the
  // intervals read as empty ones after it.  Freeing the pages of a day of
  // minutes takes some milliseconds, which the writing process spends
  // beside the end of its writing instead of each process at its end.
  void give_back_pages();

 private:
  // Intervals populated ahead of those made.
  static constexpr size_t kAhead = 64;
  void populate();

  dsd::Interval* base_ = nullptr;
  size_t capacity_ = 0, used_ = 0;
  std::thread populator_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t wanted_ = 0;  // intervals asked to be populated (under mu_)
  bool stopping_ = false;
};

// What the reading of a day gives.
struct DayData {
  int data_format = 0;
  uint64_t particles = 0;  // particles the stream gave
  // Intervals by number (time / interval length), those holding a
  // particle inside the camera windows only: in shared memory while it
  // lasts, then in the store.
  SharedIntervals shared;
  std::deque<dsd::Interval> store;  // grows at its end: the map's pointers stay valid
  std::map<int64_t, dsd::Interval*> intervals;
  std::vector<Drop> drops;  // with --drops
  std::string warnings;     // the reading library's messages
  bool cut = false;         // a fatal reading condition ended the day early
  // Particles inside the camera windows whose time lay far outside the
  // measuring day (a damaged main-header time), left out of the product.
  uint64_t far_off = 0;
};

struct DayResult {
  enum Status { kWritten, kSkipped, kFailed } status = kFailed;
  std::string hyd;      // the day as named
  std::string nc_path;  // its output
  std::string message;  // the reason of a failure, the note of a skip, warnings
  uint64_t particles = 0;
  bool fed = false;     // written while it was read (StepFeed)
};

// Output path of a day: DAY.nc beside DAY.hyd or in out_dir.
std::string output_path(const std::string& hyd, const std::string& out_dir, const char* ext);

// A child process that does one job and sends back a text, its answer.
// Only a process with one thread starts one: a child forked beside other
// threads may find a lock (the memory allocator's, say) taken by a thread
// it does not have, and wait for it forever.
struct Child {
  pid_t pid = -1;
  int fd = -1;  // this process's end of the socket to it
};
// Forks a process connected to this one by a pair of sockets: it runs
// run on its end, and run ends it (_exit); this process keeps the other
// end in c->fd.  False when no process could be had.
bool fork_connected(const std::function<void(int)>& run, Child* c);
// Forks a child that runs job, sends the status job returns and what job
// leaves in its argument, and exits with that status.  False when no child
// could be had.
bool start_child(const std::function<int(std::string*)>& job, Child* c);
// How a child of start_child ended: with its answer whole (status is then
// the status its job returned), or without (a crash, a kill: status is
// then its wait status, and the answer empty).
struct ChildEnd {
  bool answered = false;
  int status = 0;
};
// Reads the child's answer into *answer.  A child that answered is not
// waited for (it is reaped later); one that did not is.
ChildEnd end_child(Child* c, std::string* answer);
// n bytes to a socket (no SIGPIPE when the other side has gone), and n
// bytes from a pipe or socket; false on an error, or its end first.
bool send_all(int fd, const void* data, size_t n);
bool read_exact(int fd, void* to, size_t n);
// Makes the C library keep the memory this process frees for its next
// use (see child.cc).
void keep_freed_memory();
// "the process <what> the day ended abnormally (status N)", N a wait status
std::string ended_abnormally(const char* what, int status);

// The steps of a day fed to a writing process while the day is read.
//
// The reading side (StepFeed) hands over each interval once the reading
// has moved past it to a later one; the writing side (write_fed, in a
// child process forked before the reading starts) writes each step as it
// comes, so the compression runs beside the reading instead of after it.
// This holds only while the particles come in time order: a particle
// earlier than the interval being read, or a jump of more than two days
// (a damaged main-header time), withdraws the feed, and the day is then
// written from memory after the reading, the plain way (as with --drops,
// whose per-particle variables are written only then, and in the
// library's reference mode, where every fast path is off).
//
// Messages on the feed's socket, each a FeedMessage:
//   kBegin  n = the data format
//   kStep   n = the interval number, slot = its index in the shared memory
//   kEnd    n = bytes of the reading's warnings, which follow
//   kWithdraw (or the end of the socket): the file is not to be written
struct FeedMessage {
  enum Kind : int64_t { kBegin = 1, kStep, kEnd, kWithdraw } kind;
  int64_t n;
  int64_t slot;
};

class StepFeed {
 public:
  StepFeed() = default;
  ~StepFeed();
  StepFeed(const StepFeed&) = delete;
  StepFeed& operator=(const StepFeed&) = delete;

  // Maps the shared memory of d and forks the writing process for path.
  // False when either cannot be had: the day is then written the plain
  // way.
  bool start(const std::string& path, const std::string& hyd, const Options& o, int deflate_threads, DayData* d);
  bool active() const { return fd_ >= 0 && !withdrawn_; }
  void begin(int data_format);
  // The reading met interval n (iv): called whenever the interval of the
  // particles may have changed.
  void met(int64_t n, const dsd::Interval* iv) {
    if (fd_ < 0 || withdrawn_ || (have_ && n == cur_n_)) return;
    advance(n, iv);
  }
  void withdraw();
  // The day is read: hands over the last step and the end, and waits for
  // the writing process.  True when it wrote the files; false with *error
  // when it failed, or with *withdrawn when the feed had been withdrawn
  // (nothing was written and nothing is left).
  bool finish(const std::string& warnings, bool* withdrawn, std::string* error);

 private:
  void advance(int64_t n, const dsd::Interval* iv);
  bool send(const FeedMessage& m, const std::string& extra = "");
  // The steps go kStepsAtOnce to a message: each message wakes the
  // writing process, and each wake-up costs the reading thread several
  // microseconds.  Steps wait in steps_ until then (or the end).
  void queue_step(int64_t n, int64_t slot);
  bool flush_steps();
  static constexpr size_t kStepsAtOnce = 16;
  FeedMessage steps_[kStepsAtOnce] = {};
  size_t queued_ = 0;

  int fd_ = -1;    // the feed's socket
  Child writer_;   // the writing process
  const SharedIntervals* shared_ = nullptr;
  int64_t interval_ = 60;
  bool withdrawn_ = false;
  bool have_ = false;  // an interval is being read
  int64_t cur_n_ = 0, cur_slot_ = 0;  // the interval being read and its slot
};

// The writing side of a feed: reads fd to its end and writes the files of
// the day.  Run in the child process.  True when they were written; false
// with *error, or with *withdrawn set when the feed was withdrawn.
// deflate_threads: see write_netcdf.
bool write_fed(int fd, const std::string& path, const std::string& hyd, const Options& o,
               SharedIntervals& shared, int deflate_threads, bool* withdrawn, std::string* error);

// Reads one day into *d.  One thread per day when one_thread.  The feed,
// when given and active, gets the steps as they are read.  format_known,
// when given, is called with the day's data format once that is decided,
// before the particles are read.  False with *error when the day gives
// nothing to write (not opened, no data format, a fatal condition before
// any particle).
bool read_day(const std::string& hyd, const Options& o, bool one_thread, DayData* d, std::string* error,
              StepFeed* feed = nullptr, const std::function<void(int)>& format_known = {});

// Writes the day to `path` (netCDF) atomically: a temporary file in the same
// directory, renamed onto path when complete.  replace: whether an existing
// file may be replaced.  deflate_threads: threads that compress the
// arrays along time beside the writing (time_chunks.h); 0 compresses them
// in the calling thread.  False with *error; nothing is left behind then.
bool write_netcdf(const std::string& path, const std::string& hyd, const DayData& d, const Options& o,
                  bool replace, int deflate_threads, std::string* error);
// The defined, still empty file of a batch's days, kept from one day to
// the next by the process that writes them (all with the same options):
// a later day's file starts as a copy of it.  Defining the file's 60
// variables costs the netCDF library some 6 ms; opening the copy and
// putting the day's own global attributes into it, about 2.
struct DefinedFile {
  DefinedFile();
  ~DefinedFile();
  struct Impl;
  std::unique_ptr<Impl> impl;  // none until made
};

// As write_netcdf, for a day of data_format that is still being read
// (without --drops): the file is made and defined first, beside the
// reading, and then day_read() is called, which waits for the reading to
// end.  It returns the day, or null when the reading gave nothing to
// write: the file is then dropped (false, *error left as it is).
// day_read() is called once in every case, also when the file could not
// be made.  The arrays are compressed in the calling thread.  defined,
// when given: the file starts from it, made first when it is not yet
// (not in reference mode, where each file is defined).
bool write_netcdf_ahead(const std::string& path, const std::string& hyd, int data_format, const Options& o,
                        bool replace, const std::function<const DayData*()>& day_read, DefinedFile* defined,
                        std::string* error);
bool write_csv(const std::string& path, const DayData& d, const Options& o, bool replace, std::string* error);
// With --csv, the CSV of the day of hyd beside its netCDF file (replacing
// one there: the netCDF file decided that); true without --csv.
bool csv_if_asked(const std::string& hyd, const DayData& d, const Options& o, std::string* error);

// The whole processing of one day: skip, read, write.  With own_process
// the files are written by a child process: the netCDF library does one
// thing at a time in a process, so days written side by side need
// processes of their own; and its HDF5 layer does not survive a failed
// close (a full disk) to the end of the process.
// defined: the defined file a day of a batch starts from (none: defined
// anew).
DayResult process_day(const std::string& hyd, const Options& o, bool one_thread, bool own_process = false,
                      DefinedFile* defined = nullptr);

// The command: every day of o, in parallel, with progress on `out` and the
// failures on `err`.  Returns the exit status (0 all written or skipped, 1
// any failed).
int run(const Options& o, FILE* out, FILE* err);

// The process's umask (read once).
unsigned creation_mask();

// ISO 8601 UTC of seconds since 1970 ("2017-07-14T10:00:00Z").
std::string iso_time(int64_t t);

}  // namespace hydnc
