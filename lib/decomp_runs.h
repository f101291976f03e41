// The pixel-run step as the particle readers use it: the runs of both
// cameras, and the widest run and rightmost column of each on the way.
#pragma once

#include <cstddef>

#include "records.h"

namespace nimbo {

// Bytes that may be read behind a record's packed words when unpacking.
constexpr int kPad = 32;

struct Extents {
  int maxw_a, max_a;  // widest run, rightmost column of camera A
  int maxw_b, max_b;  // the same for camera B
};

enum DecompResult {
  kRunsDone,        // tables filled, *ext set
  kRunsTablesOnly,  // data stepped over without unpacking (the 16-bit dcmp 0)
  kRunsCutShort,    // the end of the file cut the data short
};

// Reads the packed data behind the pixel header just read (its length from
// the leading word and pixh_len) and unpacks la + lb lines into pixA and
// pixB.  Failures are reported with the revision's messages.
DecompResult read_runs_general(State& st, int16_t lead, int pixh_len, int la, int lb, int16_t min_a,
                               int16_t min_b, bool unpack, Extents* ext);

// The SSE4.1 unpacking (widths 1 to 8, first columns that cannot wrap, all
// values in the words at src, kPad readable bytes behind them), and whether
// the processor has it.
__attribute__((target("sse4.1"))) void runs_sse41(const unsigned char* src, int la, int lb, int w, int16_t min_a,
                                                  int16_t min_b, State& st, Extents* e);
extern const bool kHaveSse41;
// runs_sse41's work 16 lines at a time, for processors with AVX2.
__attribute__((target("avx2"))) void runs_avx2(const unsigned char* src, int la, int lb, int w, int16_t min_a,
                                               int16_t min_b, State& st, Extents* e);
extern const bool kHaveAvx2;
// The quicker of the two that the processor has (runs_sse41 when it has
// neither: sse41_takes then takes no record).
using RunsFn = void (*)(const unsigned char*, int, int, int, int16_t, int16_t, State&, Extents*);
extern const RunsFn kRunsSimd;

// Whether the tables and the unpacking buffers hold la + lb lines.
inline bool lines_fit(int la, int lb) {
  return la >= 0 && lb >= 0 && la < kMaxLines && lb < kMaxLines && 2 * la + 2 * lb < kPackedWords;
}

// Whether runs_sse41 takes a record of width w whose nwords words must hold
// m values: the words hold them all when 16 * nwords / w >= m, that is when
// 16 * nwords >= m * w, and no first column can wrap past 32767.
inline bool sse41_takes(int w, int nwords, int m, int16_t min_a, int16_t min_b) {
  if (!kHaveSse41 || static_cast<unsigned>(w - 1) >= 8 || nwords * 16 < m * w) return false;
  const int top = 32768 - (1 << w);  // highest first column that cannot wrap: 32767 - (2^w - 1)
  return (min_a <= top) & (min_b <= top);
}

// read_runs_general, with the usual record (not in reference mode) -- data in the window, a width
// up to 8, lines the tables hold -- taken here, in the caller.
inline DecompResult read_runs(State& st, int16_t lead, int pixh_len, int la, int lb, int16_t min_a,
                              int16_t min_b, bool unpack, Extents* ext) {
  const int n_bytes = record_length(lead) - pixh_len;
  const int w = value_width(lead);
  const int m = 2 * la + 2 * lb;
  if (!st.reference && unpack && n_bytes > 0 && lines_fit(la, lb) &&
      sse41_takes(w, n_bytes / kPackedWordBytes, m, min_a, min_b)) {
    const size_t n = static_cast<size_t>(n_bytes);
    if (const char* p = st.hyd_fil.peek(n + kPad)) {
      st.hyd_fil.skip(n);
      kRunsSimd(reinterpret_cast<const unsigned char*>(p), la, lb, w, min_a, min_b, st, ext);
      return kRunsDone;
    }
  }
  return read_runs_general(st, lead, pixh_len, la, lb, min_a, min_b, unpack, ext);
}

// The extents of what the tables hold, for a record without pixel data.
void table_extents(const State& st, int la, int lb, Extents* e);

}  // namespace nimbo
