// TIMLIST: the walk of the header file.  The 32-bit revision decides the
// data format from the main headers stored behind the minute index; the
// 16-bit revision builds the minute list and lists every main header.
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

}  // namespace

void BuildTimeList(State& st) {
  open_header(st);
  read_index(st, [](int, int32_t) {});
  bool have_time = false;
  int32_t time = 0;
  for (;;) {
    unsigned char rec[kLongestMain];
    int err = 0;
    ByteFile::Result r = st.headfil.read(rec, kLeadSize, &err);
    if (r == ByteFile::kEof) break;
    if (r == ByteFile::kError) fatal_syserr(st, "gethyd02:", err);
    const int16_t w = get<int16_t>(rec + kLeadOffset);
    const bool is_main = w == kLeadMain64 || w == kLeadMain72 || w == kLeadMain74;
    if (is_main) {
      if (st.headfil.read(rec + kLeadSize, static_cast<size_t>(-w - kLeadSize), &err) != ByteFile::kOk) {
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
    // The last header decides.  The year comes first: before 1996 every
    // header is format 1, whatever its length (negative times included).
    st.data_format = 0;
    if (time < kFirstOf1996) {
      st.data_format = 1;
    } else if (w == kLeadMain64) {
      st.data_format = 2;
    } else if (w == kLeadMain72) {
      st.data_format = 3;
    } else if (w == kLeadMain74) {
      st.data_format = 4;
    } else {
      no_format(st);
    }
    st.mainh_len = static_cast<int16_t>(kMainLenOfFormat[st.data_format]);
    st.pixh_len = static_cast<int16_t>(kPixLenOfFormat[st.data_format]);
  }
  int err = 0;
  st.headfil.seek(0, &err);
}

void BuildTimeList(State& st, TimeList** Tl) {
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
  for (;;) {
    // The 16-bit revision knows one layout: every record is taken as a
    // 64-byte main header.
    unsigned char rec[Main64::kSize];
    int err = 0;
    ByteFile::Result r = st.headfil.read(rec, Main64::kSize, &err);
    if (r == ByteFile::kEof) break;  // a record cut short at the end counts as the end
    if (r == ByteFile::kError) {
      say(st.out, " could not read main header from headfil! \n");
      fatal_syserr(st, "", err);
    }
    convert_main64(rec, &st.main_h);
    main_tim(st);
  }
  st.headfil.close();
}

}  // namespace nimbo
