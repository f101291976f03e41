// The fuzz targets' drivers: each takes outside input the way one entry
// point of the system takes it.  The data sets go through the programs'
// own run functions, so everything a program does with a particle (the
// particle stream with its read-ahead, the program's caches, the rows) is
// fuzzed as it runs.  The same drivers replay the regression inputs in the
// test suite.
//
// Data-set inputs are one byte string holding both files of a day:
//   byte 0      flags: bit 0 set = the header file is the standard minute
//               index (4 zero bytes, 1441 entries, a length word of 0)
//               followed by the header part; clear = the header part is the
//               whole header file.  Bit 1: index entries 0 instead of -1.
//               Bit 2: narrow camera windows (200 to 300 instead of
//               50 to 450), so that the window test drops particles.
//               Bit 3: the 16-bit day goes through OMBRIX rather than
//               GRANDO (one program per input: each run starts the
//               read-ahead's threads, which costs more than the day).
//   bytes 1-2   length L of the header part, little-endian
//   then        L bytes of header part (fewer when the input ends first)
//   then        the particle file
// The compact form keeps the fuzzer's mutations on the main headers instead
// of on 5770 bytes of index that nothing but the index walk reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "captured_stream.h"
#include "droplist.h"
#include "grando.h"
#include "nimbo.h"
#include "ombrix.h"
#include "particle_stream.h"
#include "quotus.h"
#include "run_files.h"

namespace fuzzh {

constexpr uint8_t kCompactHeader = 1;
constexpr uint8_t kIndexZero = 2;
constexpr uint8_t kNarrowWindows = 4;
constexpr uint8_t kOmbrix = 8;

struct Day {
  uint8_t flags = 0;
  std::string head;  // the whole header file
  std::string hyd;   // the particle file
};

inline std::string index_prefix(bool zero_entries) {
  std::string s(nimbo::kHeaderMainPos, '\0');
  if (!zero_entries) std::memset(&s[nimbo::kHeaderIndexPos], 0xFF, 4 * nimbo::kHeaderMinutes);
  return s;
}

inline Day split_day(const uint8_t* data, size_t size) {
  Day d;
  if (size == 0) return d;
  d.flags = data[0];
  size_t len = 0;
  if (size >= 3) len = data[1] | static_cast<size_t>(data[2]) << 8;
  size_t pos = size < 3 ? size : 3;
  if (len > size - pos) len = size - pos;
  std::string part(reinterpret_cast<const char*>(data + pos), len);
  pos += len;
  d.head = (d.flags & kCompactHeader) ? index_prefix(d.flags & kIndexZero) + part : part;
  d.hyd.assign(reinterpret_cast<const char*>(data + pos), size - pos);
  return d;
}

// The inverse, for writing seeds: head_part is what follows the index in the
// compact form, or the whole header file.
inline std::string join_day(uint8_t flags, const std::string& head_part, const std::string& hyd) {
  std::string s;
  s += static_cast<char>(flags);
  s += static_cast<char>(head_part.size() & 0xFF);
  s += static_cast<char>((head_part.size() >> 8) & 0xFF);
  return s + head_part + hyd;
}

// Every particle costs the reader at least its pixel header; more calls
// than the file has bytes means it stopped making progress.
[[noreturn]] inline void no_progress(const char* who) {
  std::fprintf(stderr, "%s: the particle reader makes no progress\n", who);
  std::abort();
}

// Both files of the day into st, read from memory, and both cameras'
// windows lo .. hi: what the programs' own opening does from the settings
// file and the command line.
inline void load_day(nimbo::State& st, const Day& d, int16_t lo, int16_t hi) {
  st.use_lo_a = st.use_lo_b = lo;
  st.use_hi_a = st.use_hi_b = hi;
  st.head_fil = "fuzz.hd";
  st.hyd_fil.open_memory(d.hyd.data(), d.hyd.size());
  st.headfil.open_memory(d.head.data(), d.head.size());
}

// The same, with messages to out and err.
inline void open_day(nimbo::State& st, const Day& d, FILE* out, FILE* err, int16_t lo, int16_t hi) {
  st.out = out;
  st.err = err;
  load_day(st, d, lo, hi);
}

// The camera windows of a day: the usual wide ones, or narrow ones that
// the window test makes drop many particles.
inline void windows_of(const Day& d, int16_t* lo, int16_t* hi) {
  const bool narrow = (d.flags & kNarrowWindows) != 0;
  *lo = narrow ? 200 : 50;
  *hi = narrow ? 300 : 450;
}

// A stream whose text is read back; the fuzzer needs one: without memory for one it stops at once.
class MemoryStream : public nimbo::CapturedStream {
 public:
  MemoryStream() {
    if (!file()) std::abort();
  }
};

// The files a program run opens, caught in memory.  A file the run would
// read (OMBRIX's param) is not there, so the run takes its defaults.  The
// streams write through to strings (fopencookie), so they take any
// buffering the program sets, unbuffered too, as a file does.
class MemoryFiles {
 public:
  MemoryFiles() = default;
  MemoryFiles(const MemoryFiles&) = delete;
  MemoryFiles& operator=(const MemoryFiles&) = delete;

  FILE* open(const char* name, const char* mode) {
    if (mode[0] == 'r') {
      errno = ENOENT;
      return nullptr;
    }
    File& f = files_.emplace_back();
    f.name = name;
    cookie_io_functions_t io{};
    io.write = [](void* c, const char* buf, size_t n) -> ssize_t {
      static_cast<File*>(c)->text.append(buf, n);
      return static_cast<ssize_t>(n);
    };
    return fopencookie(&f, mode, io);
  }
  // Name and contents of every file, in the order of opening.
  std::vector<std::pair<std::string, std::string>> contents() const {
    std::vector<std::pair<std::string, std::string>> v;
    for (const File& f : files_) v.emplace_back(f.name, f.text);
    return v;
  }

 private:
  struct File {
    std::string name, text;
  };
  std::deque<File> files_;  // the streams keep the addresses of their File
};

enum class Program { kDroplist, kGrando, kOmbrix };

// Everything a program run gave.
struct RunResult {
  int status = -1;
  std::string out, err;
  std::vector<std::pair<std::string, std::string>> files;
  bool operator==(const RunResult&) const = default;
};

// The program's own run function on the day in memory, as a user would run
// it on the two files fuzz.hyd and fuzz.hd: messages, exit status and every
// file written.  OMBRIX's pauses read from an empty input.  GRANDO and
// OMBRIX refuse a day whose header file on disk holds another data format
// than 2; no fuzz.hd is on disk, so here they read every day, whatever its
// header file holds.
inline RunResult run_program(Program prog, const Day& d, bool reference) {
  static FILE* no_input = std::fopen("/dev/null", "r");
  int16_t lo, hi;
  windows_of(d, &lo, &hi);
  MemoryFiles files;
  nimbo::RunFiles rf;
  rf.open_day = [&](nimbo::State& st) { load_day(st, d, lo, hi); };
  rf.open_file = [&](const char* name, const char* mode) { return files.open(name, mode); };
  char a0[] = "program", a1[] = "fuzz.hyd", a2[] = "fuzz.hd";
  char* argv[] = {a0, a1, a2, nullptr};
  RunResult r;
  MemoryStream out, err;
  {
    nimbo::State st(prog == Program::kDroplist ? nimbo::Revision::k32 : nimbo::Revision::k16);
    st.reference = reference;
    st.out = out.file();
    st.err = err.file();
    switch (prog) {
      case Program::kDroplist: r.status = droplist::run(st, 2, argv, droplist::Options{false}, rf); break;
      case Program::kGrando: r.status = grando::run(st, 3, argv, rf); break;
      case Program::kOmbrix: r.status = ombrix::run(st, 3, argv, no_input, rf); break;
    }
  }
  r.out = out.text();
  r.err = err.text();
  r.files = files.contents();
  return r;
}

// Runs the program on the day twice: as it runs (read-ahead, caches, fast
// paths) and in the library's reference mode, where every particle is read
// the plain way.  Anything that differs aborts, after saying what it was.
inline void run_both_ways(Program prog, const Day& d) {
  const RunResult fast = run_program(prog, d, false);
  const RunResult plain = run_program(prog, d, true);
  if (fast == plain) return;
  const char* what = fast.status != plain.status ? "exit status"
                     : fast.out != plain.out     ? "standard output"
                     : fast.err != plain.err     ? "standard error"
                                                 : "an output file";
  std::fprintf(stderr, "program %d: %s differs between the fast and the reference reading\n",
               static_cast<int>(prog), what);
  std::abort();
}

// The 16-bit revision's header-file walk alone: minute list and main-header
// list.  True when a fatal condition ended it.
inline bool header16(const std::string& head, FILE* out, FILE* err) {
  nimbo::State st(nimbo::Revision::k16);
  st.out = out;
  st.err = err;
  st.head_fil = "fuzz.hd";
  st.headfil.open_memory(head.data(), head.size());
  nimbo::TimeList* tl = nullptr;
  try {
    nimbo::BuildTimeList16(st, &tl);
    // The minute list is walked as the programs would, to its end.
    long n = 0;
    for (const nimbo::TimeList* p = tl; p; p = p->next)
      if (++n > nimbo::kHeaderMinutes + 1) no_progress("header16 minute list");
  } catch (const nimbo::Exit&) {
    return true;
  }
  return false;
}

// A private scratch directory for the entry points that read a fixed file
// name from the working directory; each call goes there and comes back.
class Scratch {
 public:
  Scratch() {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string t = std::string(base) + "/nimbo_fuzz_XXXXXX";
    dir_ = t;
    if (!mkdtemp(dir_.data())) std::abort();
  }
  ~Scratch() {
    std::string set = dir_ + "/DROPLIST.SET";
    unlink(set.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& dir() const { return dir_; }

  // Runs f with the scratch directory as working directory.
  template <typename F>
  void in_dir(F f) const {
    int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (back < 0 || chdir(dir_.c_str()) != 0) std::abort();
    f();
    if (fchdir(back) != 0) std::abort();
    close(back);
  }

 private:
  std::string dir_;
};

inline void write_whole(const char* path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path, "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

struct Settings {
  bool exited = false;
  int status = 0;
  int16_t v[4] = {0, 0, 0, 0};
};

// The four settings read from a DROPLIST.SET of these contents; runs in the
// scratch directory.
inline Settings settings(const Scratch& s, const uint8_t* data, size_t size, FILE* out, FILE* err) {
  Settings r;
  s.in_dir([&] {
    write_whole("DROPLIST.SET", data, size);
    nimbo::State st(nimbo::Revision::k32);
    st.out = out;
    st.err = err;
    static const char* const keys[4] = {"USE_LO_A", "USE_HI_A", "USE_LO_B", "USE_HI_B"};
    try {
      for (int i = 0; i < 4; ++i) nimbo::readline(st, keys[i], &r.v[i]);
    } catch (const nimbo::Exit& x) {
      r.exited = true;
      r.status = x.status;
    }
  });
  return r;
}

// A stream over bytes in memory (fmemopen refuses nothing but size 0 on some
// C libraries; an empty input is /dev/null).
inline FILE* open_bytes(const uint8_t* data, size_t size) {
  if (size == 0) return std::fopen("/dev/null", "r");
  return fmemopen(const_cast<uint8_t*>(data), size, "r");
}

}  // namespace fuzzh
