// TIMLIST: the walk of the header file.  The 32-bit revision decides the
// data format from the main headers stored behind the minute index; the
// 16-bit revision builds the minute list and lists every main header.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "convert.h"
#include "nimbo.h"

namespace nimbo {

namespace {

void open_header(State& st) {
  int err = 0;
  // A header file handed over in memory (in-process tests, fuzzing) has no
  // path to open again; opening it again is starting over at its first byte.
  if (st.headfil.in_memory()) {
    st.headfil.seek(0, &err);
    return;
  }
  if (!st.headfil.open(st.head_fil, &err)) {
    say(st.out, "could not open %s \n", st.head_fil.c_str());
    fatal_syserr(st, "", err);
  }
}

// Steps over the minute index (calling take for each entry) and reads the
// length word.
template <typename F>
void read_index(State& st, F take) {
  int err = 0;
  st.headfil.seek(kHeaderIndexPos, &err);
  for (int min = 1; min <= kHeaderMinutes; ++min) {
    unsigned char b[kHeaderEntrySize];
    ByteFile::Result r = st.headfil.read(b, kHeaderEntrySize, &err);
    if (r == ByteFile::kEof) {
      say(st.out, "min=%d EOF .... ", min);
      fatal();
    }
    if (r == ByteFile::kError) {
      say(st.out, "min=%d\n", min);
      say(st.out, "Could not read position from headfil !!!\n");
      fatal_syserr(st, "", err);
    }
    take(min, get<int32_t>(b));
  }
  unsigned char w[2];
  err = 0;
  if (st.headfil.read(w, 2, &err) != ByteFile::kOk) {
    say(st.out, "timlist: Could not read oldlen from headfil !!!\n");
    fatal_syserr(st, "", err);
  }
  st.oldlen = get<int16_t>(w);
  st.headfil.seek(0, &err);
  st.headfil.seek(kHeaderMainPos, &err);
}

[[noreturn]] void no_format(State& st) {
  say(st.out, "could not determine data format \n");
  fatal();
}

// Bytes behind the leading word of a main header in the header file; 0 for
// a word that introduces none.
int main_header_rest(int16_t w) {
  const bool is_main = w == kLeadMain64 || w == kLeadMain72 || w == kLeadMain74;
  return is_main ? -w - kLeadSize : 0;
}

// The data format one main header gives: the year comes first (before 1996
// every header is format 1, whatever its length, negative times included),
// then the leading word.  0: a word of no main header after 1995.
int16_t format_of_header(int32_t time, int16_t w) {
  if (time < kFirstOf1996) return 1;
  return w == kLeadMain64 ? 2 : w == kLeadMain72 ? 3 : w == kLeadMain74 ? 4 : 0;
}


// The holes of the header file being walked; none for one in memory.
void find_holes(const State& st, std::optional<FileHoles>* holes) {
  if (!st.headfil.in_memory()) holes->emplace(st.head_fil);
}

bool all_zero(const unsigned char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// Moves f over the whole steps of `step` bytes from pos on that lie in a
// hole: they hold zeros only.
void skip_zero_steps(ByteFile& f, FileHoles& holes, int64_t pos, int step) {
  const int64_t steps = (holes.zeros_to(pos) - pos) / step;
  int err = 0;
  if (steps > 0) f.seek(pos + steps * step, &err);
}

}  // namespace

FileHoles::FileHoles(const std::string& path) { fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

FileHoles::~FileHoles() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t FileHoles::zeros_to(int64_t pos) {
  if (fd_ < 0 || (pos >= data_from_ && pos < data_to_)) return pos;
  const off_t d = ::lseek(fd_, static_cast<off_t>(pos), SEEK_DATA);
  if (d < 0) {
    struct stat sb;
    // No data from pos on: a hole to the end (or pos at or past it).
    if (errno == ENXIO && ::fstat(fd_, &sb) == 0) return std::max<int64_t>(pos, sb.st_size);
    // The file system cannot tell: all of it is data.
    ::close(fd_);
    fd_ = -1;
    return pos;
  }
  if (d > pos) return d;
  const off_t h = ::lseek(fd_, d, SEEK_HOLE);
  data_from_ = pos;
  data_to_ = h > d ? static_cast<int64_t>(h) : pos + 1;
  return pos;
}

void BuildTimeList(State& st) {
  open_header(st);
  read_index(st, [](int, int32_t) {});
  std::optional<FileHoles> holes;
  find_holes(st, &holes);
  bool have_time = false;
  int32_t time = 0;
  for (;;) {
    unsigned char rec[kLongestMain];
    int err = 0;
    const int64_t at = st.headfil.tell();
    ByteFile::Result r = st.headfil.read(rec, kLeadSize, &err);
    if (r == ByteFile::kEof) break;
    if (r == ByteFile::kError) fatal_syserr(st, "gethyd02:", err);
    const int16_t w = get<int16_t>(rec + kLeadOffset);
    const int rest = main_header_rest(w);
    if (rest > 0) {
      if (st.headfil.read(rec + kLeadSize, static_cast<size_t>(rest), &err) != ByteFile::kOk) {
        say(st.err, " could not read main header ! \n");
        fatal_syserr(st, "gethyd03:", err);
      }
      if (w == kLeadMain64) {
        convert_main64(rec, &st.main_h);
        st.clock_frequ = st.main_h.line_frequ;
      } else if (w == kLeadMain72) {
        convert_main72(rec, &st.main_h);
        st.clock_frequ = st.main_h.line_frequ;
        // Data sets of this layout store a rounded line rate; the clock
        // runs at the cameras' nominal rate.
        if (st.clock_frequ > 34089 && st.clock_frequ < 34091) st.clock_frequ = kNominalLineRate;
      } else {
        convert_main74(rec, &st.main_h);
        st.clock_frequ = st.main_h.line_frequ;
      }
      time = st.main_h.main_time;
      have_time = true;
    } else if (!have_time) {
      // No header before it to take the time from.
      no_format(st);
    }
    // The last header decides.
    st.data_format = format_of_header(time, w);
    if (st.data_format == 0) no_format(st);
    st.mainh_len = static_cast<int16_t>(kMainLenOfFormat[st.data_format]);
    st.pixh_len = static_cast<int16_t>(kPixLenOfFormat[st.data_format]);
    // A zero word that did not end the walk decided format 1, and so does
    // every zero word behind it: those of a hole are stepped over unread.
    if (w == 0 && holes) skip_zero_steps(st.headfil, *holes, at + kLeadSize, kLeadSize);
  }
  int err = 0;
  st.headfil.seek(0, &err);
}

int header_data_format(const std::string& head_path) {
  // Only a regular file is looked at beforehand: a pipe or a terminal read
  // here would be read empty by the program after.
  struct stat sb;
  if (stat(head_path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return 0;
  ByteFile f;
  int err = 0;
  if (!f.open(head_path, &err)) return 0;
  // A file shorter than its minute index and length word has no main
  // header there: the first read below meets the end.
  f.seek(kHeaderMainPos, &err);
  int format = 0;
  for (;;) {
    unsigned char rec[kLongestMain];
    const ByteFile::Result r = f.read(rec, kLeadSize, &err);
    if (r == ByteFile::kEof) return format;
    if (r == ByteFile::kError) return 0;
    const int16_t w = get<int16_t>(rec + kLeadOffset);
    const int rest = main_header_rest(w);
    // A word of no main header, or a main header cut short, leaves the
    // header file undecided: the programs then read it as they always did.
    if (rest == 0) return 0;
    if (f.read(rec + kLeadSize, static_cast<size_t>(rest), &err) != ByteFile::kOk) return 0;
    format = format_of_header(get<int32_t>(rec + Main64::kMainTime), w);
  }
}

void BuildTimeList16(State& st, TimeList** Tl) {
  open_header(st);
  auto push = [&](int16_t minute, int32_t fpos) {
    TimeList& n = st.tl_nodes.emplace_back();
    n.hour = minute;
    n.fpos = fpos;
    n.next = *Tl;
    *Tl = &n;
  };
  push(0, 0);
  read_index(st, [&](int min, int32_t pos) {
    if (pos >= 0) push(static_cast<int16_t>(min), pos);
  });
  if (st.lmh_start != nullptr) {
    say(st.out, " header list ... where from ??? \n");
    fatal();
  }
  std::optional<FileHoles> holes;
  find_holes(st, &holes);
  bool zero_before = false;  // the record before was all zeros
  for (;;) {
    // The 16-bit revision knows one layout: every record is taken as a
    // 64-byte main header.
    unsigned char rec[Main64::kSize];
    int err = 0;
    const int64_t at = st.headfil.tell();
    ByteFile::Result r = st.headfil.read(rec, Main64::kSize, &err);
    if (r == ByteFile::kEof) break;  // a record cut short at the end counts as the end
    if (r == ByteFile::kError) {
      say(st.out, " could not read main header from headfil! \n");
      fatal_syserr(st, "", err);
    }
    convert_main64(rec, &st.main_h);
    main_tim(st);
    // A record of zeros is listed, or met as the list's first node, or a
    // time jump.  A second one in a row that passed was met, and changed
    // nothing: so would every record of zeros behind it, and those of a
    // hole are stepped over unread.
    const bool zero = all_zero(rec, sizeof rec);
    if (zero && zero_before && holes) skip_zero_steps(st.headfil, *holes, at + Main64::kSize, Main64::kSize);
    zero_before = zero;
  }
  st.headfil.close();
}

}  // namespace nimbo
