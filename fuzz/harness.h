// The fuzz targets' drivers: each takes outside input the way one entry
// point of the system takes it and runs it the way the programs do.  The
// same drivers replay the regression inputs in the test suite.
//
// Data-set inputs are one byte string holding both files of a day:
//   byte 0      flags: bit 0 set = the header file is the standard minute
//               index (4 zero bytes, 1441 entries, a length word of 0)
//               followed by the header part; clear = the header part is the
//               whole header file.  Bit 1: index entries 0 instead of -1.
//               Bit 2: the 16-bit reader runs without unpacking (dcmp 0).
//   bytes 1-2   length L of the header part, little-endian
//   then        L bytes of header part (fewer when the input ends first)
//   then        the particle file
// The compact form keeps the fuzzer's mutations on the main headers instead
// of on 5770 bytes of index that nothing but the index walk reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "droplist.h"
#include "fall_speed.h"
#include "grando.h"
#include "nimbo.h"
#include "ombrix.h"
#include "quotus.h"
#include "row_format.h"

namespace fuzzh {

constexpr uint8_t kCompactHeader = 1;
constexpr uint8_t kIndexZero = 2;
constexpr uint8_t kNoUnpack = 4;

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

struct Outcome {
  bool exited = false;  // a fatal condition ended the run
  int status = 0;       // its status
  long particles = 0;   // particles the reader returned
  long rows = 0;        // printout rows formatted
};

// Every particle costs the reader at least its pixel header; more calls
// than the file has bytes means it stopped making progress.
[[noreturn]] inline void no_progress(const char* who) {
  std::fprintf(stderr, "%s: the particle reader makes no progress\n", who);
  std::abort();
}

// A state reading the day from memory, messages to out and err, both
// cameras' windows lo .. hi.
inline void open_day(nimbo::State& st, const Day& d, FILE* out, FILE* err, int16_t lo, int16_t hi) {
  st.out = out;
  st.err = err;
  st.use_lo_a = st.use_lo_b = lo;
  st.use_hi_a = st.use_hi_b = hi;
  st.head_fil = "fuzz.hd";
  st.hyd_fil.open_memory(d.hyd.data(), d.hyd.size());
  st.headfil.open_memory(d.head.data(), d.head.size());
}

// DROPLIST's run over a day in memory, 32-bit revision: the header-file walk
// decides the data format, then every particle is read, tested for the
// printout, timed and formatted.
inline Outcome day32(const Day& d, FILE* out, FILE* err, int16_t lo = 50, int16_t hi = 450) {
  Outcome o;
  nimbo::State st(nimbo::Revision::k32);
  open_day(st, d, out, err, lo, hi);
  try {
    nimbo::BuildTimeList(st);
    if (st.data_format == 0) return o;
    char row[512];
    nimbo::ParticleStream particles(st);
    while (const nimbo::Particle* p = particles.next()) {
      const nimbo::Particle& hyd = *p;
      if (++o.particles > static_cast<long>(d.hyd.size())) no_progress("day32");
      if (!droplist::accepted(st, hyd)) continue;
      const float fall = nimbo::rain_fall_speed(hyd.eq_diameter);
      nimbo::format_row(row, hyd.hour, hyd.min, hyd.sec, hyd.msec, hyd.eq_diameter, hyd.velocity, fall,
                        hyd.obl);
      ++o.rows;
    }
  } catch (const nimbo::Exit& x) {
    o.exited = true;
    o.status = x.status;
  }
  return o;
}

// The 16-bit header-file walk alone: minute list and main-header list.
inline Outcome header16(const std::string& head, FILE* out, FILE* err) {
  Outcome o;
  nimbo::State st(nimbo::Revision::k16);
  st.out = out;
  st.err = err;
  st.head_fil = "fuzz.hd";
  st.headfil.open_memory(head.data(), head.size());
  nimbo::TimeList* tl = nullptr;
  try {
    nimbo::BuildTimeList(st, &tl);
    // The minute list is walked as the programs would, to its end.
    long n = 0;
    for (const nimbo::TimeList* p = tl; p; p = p->next)
      if (++n > nimbo::kHeaderMinutes + 1) no_progress("header16 minute list");
  } catch (const nimbo::Exit& x) {
    o.exited = true;
    o.status = x.status;
  }
  return o;
}

// GRANDO's and OMBRIX's run over a day in memory, 16-bit revision: the
// header file lists the main headers, the reader returns every particle,
// which is tested, timed, classed and formatted.
inline Outcome reader16(const Day& d, FILE* out, FILE* err, int16_t lo = 50, int16_t hi = 450) {
  Outcome o;
  nimbo::State st(nimbo::Revision::k16);
  open_day(st, d, out, err, lo, hi);
  const int dcmp = (d.flags & kNoUnpack) ? 0 : 1;
  nimbo::TimeList* tl = nullptr;
  try {
    nimbo::BuildTimeList(st, &tl);
    int e = 0;
    st.hyd_fil.seek(0, &e);
    nimbo::hyd_header hyd;
    nimbo::TimeDate td;
    char row[512];
    grando::Counts counts;
    ombrix::Params par;
    while (nimbo::GetHyd(st, &hyd, dcmp) == 0) {
      if (++o.particles > static_cast<long>(d.hyd.size())) no_progress("reader16");
      if (!nimbo::in_camera_windows(st, hyd)) continue;
      nimbo::GetDayTime(st, hyd.lin_day, &td);
      if (grando::count_particle(&counts, nimbo::particle_of(hyd, td))) {
        const float fall = nimbo::rain_fall_speed(hyd.eq_diameter);
        nimbo::format_row(row, td.hour, td.min, td.sec, td.msec, hyd.eq_diameter, hyd.velocity, fall,
                          hyd.obl);
        ++o.rows;
      }
      // OMBRIX classes the valid ones (any class; it limits them itself).
      if (nimbo::valid(par.limits(), nimbo::particle_of(hyd, td)) && ombrix::size_class(hyd.eq_diameter) < 0)
        std::abort();
      if (!nimbo::set_position(st, hyd.succ, &e)) nimbo::fatal_syserr(st, "", e);
    }
    grando::print_summary(out, counts);
  } catch (const nimbo::Exit& x) {
    o.exited = true;
    o.status = x.status;
  }
  return o;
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
