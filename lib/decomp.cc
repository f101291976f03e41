// DECOMP: the packed pixel columns of a particle record.
//
// Behind the pixel header lie 2 * (lines_a + lines_b) values of one bit
// width, packed from the least significant bit of the first little-endian
// word upward and straddling words where they must: camera A's first
// columns, camera A's last columns, then the same for camera B, each an
// offset from the particle's first column in that camera.
#include <cstring>
#include <utility>

#include "convert.h"
#include "nimbo.h"

namespace nimbo {

namespace {

// Whole groups of 8 values of a width W known at compile time: a group fills
// exactly W bytes and starts on a byte, so its values sit at fixed shifts of
// one 64-bit load (W up to 8) or of two (W up to 16).  Stops before a group
// whose loads would reach past the words; returns the values done.
template <int W>
int unpack_groups(const unsigned char* bytes, int64_t nbytes, int jmax, uint16_t* out) {
  constexpr uint64_t mask = W >= 16 ? 0xFFFFu : (uint64_t{1} << W) - 1;
  constexpr int64_t need = W <= 8 ? 8 : 16;
  int j = 0;
  for (int64_t at = 0; j + 8 <= jmax && at + need <= nbytes; j += 8, at += W) {
    uint64_t lo, hi = 0;
    std::memcpy(&lo, bytes + at, 8);
    if constexpr (W > 8) std::memcpy(&hi, bytes + at + 8, 8);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      const int b = i * W;
      uint64_t v;
      if (b + W <= 64)
        v = lo >> b;
      else if (b >= 64)
        v = hi >> (b - 64);
      else
        v = (lo >> b) | (hi << (64 - b));
      out[j + i] = static_cast<uint16_t>(v & mask);
    }
  }
  return j;
}

template <int... Ws>
int unpack_groups_of(int w, const unsigned char* bytes, int64_t nbytes, int jmax, uint16_t* out,
                     std::integer_sequence<int, Ws...>) {
  int done = 0;
  ((w == Ws + 1 ? (done = unpack_groups<Ws + 1>(bytes, nbytes, jmax, out), true) : false) || ...);
  return done;
}

}  // namespace

void unpack_values(const uint16_t* words, int nwords, int w, int m, uint16_t* out) {
  int j = 0;
  if (w > 0 && nwords > 0) {
    // Value j is stream bits j*w .. j*w+w-1, of which the 16-bit result
    // keeps the lowest 16; the words hold 16*nwords / w complete values.
    // The bulk goes in groups of 8 (above); each value after them is one
    // 32-bit load at its first byte, shift and mask (16 bits at a bit offset
    // of at most 7 lie within those four bytes).  The loads reach up to 16
    // bytes past a value, so a record's words are copied behind which there
    // are 16 zero bytes; only bits of complete values are ever kept.  The
    // words are little-endian, as is the host.
    const uint32_t mask = w >= 16 ? 0xFFFFu : (1u << w) - 1;
    const int64_t whole = static_cast<int64_t>(nwords) * 16 / w;
    const int jmax = whole < m ? static_cast<int>(whole) : m;
    const int64_t nbytes = static_cast<int64_t>(nwords) * 2;
    constexpr int kPad = 16;
    unsigned char padded[kPackedWords * 2 + kPad];
    const unsigned char* src = reinterpret_cast<const unsigned char*>(words);
    int64_t readable = nbytes;
    if (nwords <= kPackedWords) {
      std::memcpy(padded, words, static_cast<size_t>(nbytes));
      std::memset(padded + nbytes, 0, kPad);
      src = padded;
      readable = nbytes + kPad;
    }
    j = unpack_groups_of(w, src, readable, jmax, out, std::make_integer_sequence<int, 16>{});
    int64_t bit = static_cast<int64_t>(j) * w;
    for (; j < jmax && (bit >> 3) + 4 <= readable; ++j, bit += w) {
      uint32_t x;
      std::memcpy(&x, src + (bit >> 3), 4);
      out[j] = static_cast<uint16_t>((x >> (bit & 7)) & mask);
    }
    // Only for words longer than a record: the last values, where four
    // bytes would reach past them.
    for (; j < jmax; ++j, bit += w) {
      uint32_t x = 0;
      for (int64_t b = bit >> 3, s = 0; b < nbytes && s < 32; ++b, s += 8)
        x |= static_cast<uint32_t>(src[b]) << s;
      out[j] = static_cast<uint16_t>((x >> (bit & 7)) & mask);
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
