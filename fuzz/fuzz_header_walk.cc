// hydinfo's walk of the header file: the whole input is the header file.
//
// It is walked twice, plainly and with every run of zero bytes taken for
// a hole of a sparse file (counted, not read): both walks must tell the
// same.  And its decision must be the reading library's: the library's
// walk decides a data format exactly when hydinfo's finds the minute index
// whole and no step that decides nothing, and then the format of the last
// step.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "byte_file.h"
#include "header_walk.h"
#include "hydinfo.h"
#include "nimbo.h"

namespace {

hydinfo::Report walk(const uint8_t* data, size_t size, bool holes) {
  nimbo::ByteFile f;
  f.open_memory(reinterpret_cast<const char*>(data), size);
  hydinfo::Report r;
  hydinfo::MainHeaderKeys keys;
  hydinfo::ZerosTo zeros_to;
  if (holes)
    zeros_to = [data, size](int64_t pos) {
      size_t p = static_cast<size_t>(pos);
      while (p < size && data[p] == 0) ++p;
      return static_cast<int64_t>(p < size ? p : size);
    };
  hydinfo::walk_header_file(f, zeros_to, &r, &keys);
  return r;
}

bool same_step(const hydinfo::Evidence& a, const hydinfo::Evidence& b) {
  return a.position == b.position && a.lead == b.lead && a.main_time == b.main_time && a.has_time == b.has_time &&
         a.whole == b.whole && a.decides == b.decides;
}

bool same_header(const std::optional<hydinfo::MainHeaderInfo>& a, const std::optional<hydinfo::MainHeaderInfo>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->position == b->position && a->length == b->length && a->main_time == b->main_time);
}

bool same(const hydinfo::Report& a, const hydinfo::Report& b) {
  if (a.unreadable != b.unreadable || a.hd_size != b.hd_size || a.minutes_listed != b.minutes_listed ||
      a.unknown_words != b.unknown_words || a.undecided_at != b.undecided_at || a.omitted_steps != b.omitted_steps ||
      a.hd_main_count != b.hd_main_count || a.omitted_changes != b.omitted_changes ||
      a.evidence.size() != b.evidence.size() || a.changes.size() != b.changes.size() ||
      !same_header(a.hd_first, b.hd_first) || !same_header(a.hd_last, b.hd_last))
    return false;
  for (size_t i = 0; i < a.evidence.size(); ++i)
    if (!same_step(a.evidence[i], b.evidence[i])) return false;
  for (size_t i = 0; i < a.changes.size(); ++i)
    if (a.changes[i].main_time != b.changes[i].main_time || a.changes[i].what != b.changes[i].what ||
        a.changes[i].from != b.changes[i].from || a.changes[i].to != b.changes[i].to)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* null = std::fopen("/dev/null", "w");
  const hydinfo::Report plain = walk(data, size, false);
  const hydinfo::Report holed = walk(data, size, true);
  if (!same(plain, holed)) {
    std::fprintf(stderr, "the walk over holes differs from the plain walk\n");
    std::abort();
  }

  nimbo::State st(nimbo::Revision::k32);
  st.out = st.err = null;
  st.headfil.open_memory(reinterpret_cast<const char*>(data), size);
  bool decided = true;
  try {
    nimbo::BuildTimeList(st);
  } catch (const nimbo::Exit&) {
    decided = false;
  }
  const bool walk_decides = size >= static_cast<size_t>(nimbo::kHeaderMainPos) && plain.undecided_at < 0;
  if (decided != walk_decides) {
    std::fprintf(stderr, "the library %s, hydinfo's walk %s\n", decided ? "decides" : "decides nothing",
                 walk_decides ? "decides" : "decides nothing");
    std::abort();
  }
  const int last = plain.evidence.empty() ? 0 : plain.evidence.back().decides;
  if (decided && st.data_format != last) {
    std::fprintf(stderr, "the library decides format %d, hydinfo's walk %d\n", st.data_format, last);
    std::abort();
  }
  return 0;
}
