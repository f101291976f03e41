// DECOMP: the packed pixel columns of a particle record.
//
// Behind the pixel header lie 2 * (lines_a + lines_b) values of one bit
// width, packed from the least significant bit of the first little-endian
// word upward and straddling words where they must: camera A's first
// columns, camera A's last columns, then the same for camera B, each an
// offset from the particle's first column in that camera.
#include <cstring>

#include "convert.h"
#include "nimbo.h"

namespace nimbo {

void unpack_values(const uint16_t* words, int nwords, int w, int m, uint16_t* out) {
  int j = 0;
  if (w > 0) {
    const uint32_t mask = (1u << w) - 1;
    uint64_t acc = 0;  // bits not yet consumed, lowest first
    int have = 0;
    for (int k = 0; k < nwords && j < m; ++k) {
      acc |= static_cast<uint64_t>(words[k]) << have;
      have += 16;
      while (have >= w && j < m) {
        out[j++] = static_cast<uint16_t>(acc & mask);
        acc >>= w;
        have -= w;
      }
    }
  }
  // Values the record's data do not hold completely (a short record, or a
  // width of 0, which holds nothing) are 0 rather than stale memory.
  for (; j < m; ++j) out[j] = 0;
}

namespace {

// The data are read, then the line counts are checked, then unpacked.
// Returns false when the end of the file cuts the data short.
template <typename LimitReport>
bool read_and_unpack(State& st, int16_t lead, int pixh_len, hyd_header* hyd, bool unpack,
                     const char* read_heading, LimitReport limit_report) {
  uint16_t inbuf[kPackedWords];
  int n_bytes = (lead & 0x7FF) - pixh_len;
  int nwords = 0;
  if (n_bytes > 0) {
    int err = 0;
    ByteFile::Result r = st.hyd_fil.read(inbuf, static_cast<size_t>(n_bytes), &err);
    if (r == ByteFile::kEof) return false;
    if (r == ByteFile::kError) fatal_syserr(st, read_heading, err);
    nwords = n_bytes / 2;
  }
  if (!unpack) return true;
  const int w = (lead >> 11) & 0xF;
  const int la = hyd->lines_a, lb = hyd->lines_b;
  const int m = 2 * la + 2 * lb;
  if (m >= kPackedWords || la >= kMaxLines || lb >= kMaxLines || la < 0 || lb < 0) {
    limit_report();
    fatal();
  }
  uint16_t v[kPackedWords];
  unpack_values(inbuf, nwords, w, m, v);
  const int16_t min_a = hyd->min_a, min_b = hyd->min_b;
  for (int i = 0; i < la; ++i) {
    st.pixA[0][i] = static_cast<int16_t>(v[i] + min_a);
    st.pixA[1][i] = static_cast<int16_t>(v[la + i] + min_a);
  }
  for (int i = 0; i < lb; ++i) {
    st.pixB[0][i] = static_cast<int16_t>(v[2 * la + i] + min_b);
    st.pixB[1][i] = static_cast<int16_t>(v[2 * la + lb + i] + min_b);
  }
  return true;
}

}  // namespace

bool decomp(State& st, int16_t lead, hyd_header* hyd) {
  return read_and_unpack(st, lead, st.pixh_len, hyd, true, " decomp01 ",
                         [&] { say(st.err, "decomp: MAXLIN exceeded"); });
}

bool decomp(State& st, hyd_header* hyd, const pix_head* pixh, int dcmp) {
  return read_and_unpack(st, pixh->len, 26, hyd, dcmp != 0, "",
                         [&] { say(st.out, "decomp 01: Buffer size error \n"); });
}

}  // namespace nimbo
