// DECOMP: the packed pixel columns of a particle record.
//
// Behind the pixel header lie 2 * (lines_a + lines_b) values of one bit
// width, packed from the least significant bit of the first little-endian
// word upward and straddling words where they must: camera A's first
// columns, camera A's last columns, then the same for camera B, each an
// offset from the particle's first column in that camera.  Data shorter
// than the values need are read as if zero bytes followed them.
//
// The values are unpacked by vector instructions where the processor has
// them and the record suits them, else in groups of 8 by shifts; in
// reference mode (State::reference) the data are read from the file and
// unpacked value by value, as the bit stream is defined (unpack_plain).
#include <cstring>
#include <immintrin.h>
#include <utility>

#include "convert.h"
#include "decomp_runs.h"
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
  (void)((w == Ws + 1 ? (done = unpack_groups<Ws + 1>(bytes, nbytes, jmax, out), true) : false) || ...);
  return done;
}

}  // namespace

// Unpacks m values of width w from the nbytes bytes at src, behind which at
// least kPad more bytes can be read (their bits are never kept).  Data
// shorter than the m values need are read as if zero bytes followed them:
// a value cut by their end keeps the bits they hold.
static void unpack_padded(const unsigned char* src, int nbytes, int w, int m, uint16_t* out) {
  int j = 0;
  if (w > 0 && nbytes > 0) {
    // Value j is stream bits j*w .. j*w+w-1, of which the 16-bit result
    // keeps the lowest 16; the data hold 8*nbytes / w complete values.
    // The bulk goes in groups of 8 (above); each value after them is one
    // 32-bit load at its first byte, shift and mask (16 bits at a bit offset
    // of at most 7 lie within those four bytes).  The loads reach up to 16
    // bytes past a value, hence the readable bytes behind the data.  The
    // words are little-endian, as is the host.
    const uint32_t mask = w >= 16 ? 0xFFFFu : (1u << w) - 1;
    const int64_t nbits = int64_t{8} * nbytes;
    const int64_t whole = nbits / w;
    const int jmax = whole < m ? static_cast<int>(whole) : m;
    const int64_t readable = int64_t{nbytes} + kPad;
    j = unpack_groups_of(w, src, readable, jmax, out, std::make_integer_sequence<int, 16>{});
    int64_t bit = static_cast<int64_t>(j) * w;
    for (; j < jmax; ++j, bit += w) {
      uint32_t x;
      std::memcpy(&x, src + (bit >> 3), 4);
      out[j] = static_cast<uint16_t>((x >> (bit & 7)) & mask);
    }
    if (j < m && bit < nbits) {
      // The value the end of the data cuts: its bits up to there.
      uint32_t x;
      std::memcpy(&x, src + (bit >> 3), 4);
      out[j++] = static_cast<uint16_t>((x >> (bit & 7)) & mask & ((1u << (nbits - bit)) - 1));
    }
  }
  // Values behind the data (or of a width of 0, which holds nothing) are
  // made of zero bits only.
  for (; j < m; ++j) out[j] = 0;
}

// The reference mode's unpacking, as the stream is defined: words in order,
// each adding 16 bits to a carry of fewer than w bits, every complete value
// in the carry emitted before the next word; behind the last byte, zero
// bits (an odd last byte is the low half of a word whose high half is 0).
static void unpack_plain(const unsigned char* src, int nbytes, int w, int m, uint16_t* out) {
  int j = 0;
  if (w > 0) {
    const uint32_t mask = (1u << w) - 1;
    uint32_t carry = 0;
    int bits = 0;
    for (int k = 0; k < nbytes && j < m; k += kPackedWordBytes) {
      uint32_t word = src[k];
      if (k + 1 < nbytes) word |= static_cast<uint32_t>(src[k + 1]) << 8;
      carry |= word << bits;
      bits += 16;
      for (; bits >= w && j < m; bits -= w, carry >>= w) out[j++] = static_cast<uint16_t>(carry & mask);
    }
    if (j < m && bits > 0) out[j++] = static_cast<uint16_t>(carry & mask);
  }
  for (; j < m; ++j) out[j] = 0;
}

void unpack_values(const uint16_t* words, int nwords, int w, int m, uint16_t* out) {
  if (nwords > kPackedWords) nwords = kPackedWords;  // more than any record holds
  unsigned char padded[kPackedWords * 2 + kPad];
  std::memcpy(padded, words, static_cast<size_t>(nwords) * 2);
  std::memset(padded + nwords * 2, 0, kPad);
  unpack_padded(padded, nwords * 2, w, m, out);
}

// Rare (records without pixel data): kept out of the readers' usual path.
__attribute__((noinline)) void table_extents(const State& st, int la, int lb, Extents* e) {
  ++st.stale_table_reads;
  // A record without pixel data may claim more lines than the tables hold;
  // only the tables' lines exist to be looked at.
  auto one = [](const int16_t (&pix)[2][kMaxLines], int lines, int* maxw, int* maxc) {
    int n = lines < kMaxLines ? lines : kMaxLines;
    int mw = 0, mc = 0;
    for (int i = 0; i < n; ++i) {
      int w = pix[1][i] - pix[0][i];
      if (w > mw) mw = w;
      if (pix[1][i] > mc) mc = pix[1][i];
    }
    *maxw = mw;
    *maxc = mc;
  };
  one(st.pixA, la, &e->maxw_a, &e->max_a);
  one(st.pixB, lb, &e->maxw_b, &e->max_b);
}

namespace {

// One camera's runs into its table, with the widest run and the rightmost
// column on the way: first columns v[0..n), last columns v[n..2n), both
// offsets from the camera's first column, summed in 16 bits.
void distribute(const uint16_t* v, int n, int16_t min, int16_t (&pix)[2][kMaxLines], int* maxw, int* maxc) {
  int mw = 0, mc = 0;
  for (int i = 0; i < n; ++i) {
    const int16_t f = static_cast<int16_t>(v[i] + min);
    const int16_t l = static_cast<int16_t>(v[n + i] + min);
    pix[0][i] = f;
    pix[1][i] = l;
    const int w = l - f;
    mw = w > mw ? w : mw;
    mc = l > mc ? l : mc;
  }
  *maxw = mw;
  *maxc = mc;
}

// ---- the same with SSE4.1, for widths up to 8 ----------------------------------
//
// Eight consecutive values of width W starting at stream bit s lie in the 16
// bytes from byte s/8 on.  A byte shuffle puts the 16-bit window holding
// value i into lane i, a multiply by 2^(8 - shift) and a shift right by 8
// bring its W bits down, and a mask keeps them: one group of 8 scan lines is
// a handful of instructions, and the runs never pass through memory between
// unpacking and the tables.  Shuffles and multipliers depend on W and on
// s % 8 only and are made once.
struct GroupCtl {
  alignas(16) uint8_t shuf[16];
  alignas(16) uint16_t mul[8];
};

struct GroupCtls {
  GroupCtl c[9][8];  // [W][s % 8]
  constexpr GroupCtls() : c{} {
    for (int w = 1; w <= 8; ++w)
      for (int k = 0; k < 8; ++k)
        for (int i = 0; i < 8; ++i) {
          const int bit = k + i * w;
          c[w][k].shuf[2 * i] = static_cast<uint8_t>(bit >> 3);
          c[w][k].shuf[2 * i + 1] = static_cast<uint8_t>((bit >> 3) + 1);
          c[w][k].mul[i] = static_cast<uint16_t>(1u << (8 - (bit & 7)));
        }
  }
};

// Both made before the program starts: a particle pays no check whether
// they exist yet.
constexpr GroupCtls kGroupCtls{};

}  // namespace

const bool kHaveSse41 = [] {
  __builtin_cpu_init();  // needed before the program's own start
  return __builtin_cpu_supports("sse4.1") != 0;
}();

namespace {

__attribute__((target("sse4.1"))) inline __m128i group8(const unsigned char* src, int64_t s,
                                                        const GroupCtl (&ctl)[8], __m128i mask) {
  const GroupCtl& c = ctl[s & 7];
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (s >> 3)));
  x = _mm_shuffle_epi8(x, _mm_load_si128(reinterpret_cast<const __m128i*>(c.shuf)));
  x = _mm_mullo_epi16(x, _mm_load_si128(reinterpret_cast<const __m128i*>(c.mul)));
  return _mm_and_si128(_mm_srli_epi16(x, 8), mask);
}

// The largest of 8 lanes that all lie in 0..32767.
__attribute__((target("sse4.1"))) inline int hmax_nonneg(__m128i v) {
  const __m128i ones = _mm_set1_epi32(-1);
  // minpos leaves the smallest lane in bits 0-15 and its index above them.
  return 0xFFFF - (_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_xor_si128(v, ones))) & 0xFFFF);
}

// Lines i .. i+7 of a camera, their first columns from stream bit bf, their
// last from bl, into the tables at p0 and p1 and into the extents; with
// `keep`, the lanes whose lines are to stay as the tables hold them and to
// take no part in the extents.
__attribute__((target("sse4.1"), always_inline)) inline void lines8(const unsigned char* src, int64_t bf,
                                                                    int64_t bl, const GroupCtl (&ctl)[8],
                                                                    __m128i mask, __m128i vmin, int16_t* p0,
                                                                    int16_t* p1, const __m128i* keep,
                                                                    __m128i* accw, __m128i* accc) {
  const __m128i f = _mm_add_epi16(group8(src, bf, ctl, mask), vmin);
  __m128i l = _mm_add_epi16(group8(src, bl, ctl, mask), vmin);
  __m128i d = _mm_sub_epi16(l, f);
  auto* q0 = reinterpret_cast<__m128i*>(p0);
  auto* q1 = reinterpret_cast<__m128i*>(p1);
  if (!keep) {
    _mm_storeu_si128(q0, f);
    _mm_storeu_si128(q1, l);
  } else {
    _mm_storeu_si128(q0, _mm_blendv_epi8(f, _mm_loadu_si128(q0), *keep));
    _mm_storeu_si128(q1, _mm_blendv_epi8(l, _mm_loadu_si128(q1), *keep));
    d = _mm_andnot_si128(*keep, d);
    l = _mm_andnot_si128(*keep, l);
  }
  *accw = _mm_max_epi16(*accw, d);
  *accc = _mm_max_epi16(*accc, l);
}

// One camera as distribute() does it, for w up to 8 and a first column that
// cannot carry an offset past 32767 (so every run's width is the difference
// of the two offsets, which 16-bit lanes hold exactly).
__attribute__((target("sse4.1"), always_inline)) inline void camera_sse41(
    const unsigned char* src, int64_t s, int n, int w, const GroupCtl (&ctl)[8], __m128i mask, int16_t min,
    int16_t (&pix)[2][kMaxLines], int* maxw, int* maxc) {
  const __m128i vmin = _mm_set1_epi16(min);
  const int64_t sl = s + static_cast<int64_t>(n) * w;
  __m128i accw = _mm_setzero_si128(), accc = _mm_setzero_si128();
  if (n >= 8) {
    int i = 0;
    for (; i + 8 <= n; i += 8)
      lines8(src, s + int64_t{i} * w, sl + int64_t{i} * w, ctl, mask, vmin, &pix[0][i], &pix[1][i], nullptr, &accw,
             &accc);
    // The last lines as the last 8: those already done are written again
    // with the same values and count again in the same maxima.
    if (i < n)
      lines8(src, s + int64_t{n - 8} * w, sl + int64_t{n - 8} * w, ctl, mask, vmin, &pix[0][n - 8], &pix[1][n - 8],
             nullptr, &accw, &accc);
  } else if (n > 0) {
    const __m128i lane = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i keep = _mm_cmpgt_epi16(lane, _mm_set1_epi16(static_cast<int16_t>(n - 1)));
    lines8(src, s, sl, ctl, mask, vmin, &pix[0][0], &pix[1][0], &keep, &accw, &accc);
  }
  *maxw = hmax_nonneg(accw);
  *maxc = hmax_nonneg(accc);
}

}  // namespace

__attribute__((target("sse4.1"))) void runs_sse41(const unsigned char* src, int la, int lb, int w, int16_t min_a,
                                                  int16_t min_b, State& st, Extents* e) {
  const GroupCtl(&ctl)[8] = kGroupCtls.c[w];
  const __m128i mask = _mm_set1_epi16(static_cast<int16_t>((1 << w) - 1));
  camera_sse41(src, 0, la, w, ctl, mask, min_a, st.pixA, &e->maxw_a, &e->max_a);
  camera_sse41(src, static_cast<int64_t>(2 * la) * w, lb, w, ctl, mask, min_b, st.pixB, &e->maxw_b, &e->max_b);
}

// ---- the same with AVX2: 16 lines at a time --------------------------------
//
// Lines i+8 .. i+15 begin 8 * W bits, W whole bytes, after lines i .. i+7:
// their window lies W bytes further on and needs the same shuffle and
// multipliers, so one 256-bit step does 16 lines with the tables above.  A
// particle of up to 16 lines per camera is then one step for each camera's
// first and one for its last columns.

const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

namespace {

__attribute__((target("avx2"))) inline __m256i group16(const unsigned char* src, int64_t s, int w,
                                                       const GroupCtl (&ctl)[8], __m256i mask) {
  const GroupCtl& c = ctl[s & 7];
  const unsigned char* p = src + (s >> 3);
  __m256i x = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + w)), 1);
  x = _mm256_shuffle_epi8(x, _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.shuf))));
  x = _mm256_mullo_epi16(x, _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.mul))));
  return _mm256_and_si256(_mm256_srli_epi16(x, 8), mask);
}

// lines8 for 16 lines.
__attribute__((target("avx2"), always_inline)) inline void lines16(const unsigned char* src, int64_t bf, int64_t bl,
                                                                   int w, const GroupCtl (&ctl)[8], __m256i mask,
                                                                   __m256i vmin, int16_t* p0, int16_t* p1,
                                                                   const __m256i* keep, __m256i* accw,
                                                                   __m256i* accc) {
  const __m256i f = _mm256_add_epi16(group16(src, bf, w, ctl, mask), vmin);
  __m256i l = _mm256_add_epi16(group16(src, bl, w, ctl, mask), vmin);
  __m256i d = _mm256_sub_epi16(l, f);
  auto* q0 = reinterpret_cast<__m256i*>(p0);
  auto* q1 = reinterpret_cast<__m256i*>(p1);
  if (!keep) {
    _mm256_storeu_si256(q0, f);
    _mm256_storeu_si256(q1, l);
  } else {
    _mm256_storeu_si256(q0, _mm256_blendv_epi8(f, _mm256_loadu_si256(q0), *keep));
    _mm256_storeu_si256(q1, _mm256_blendv_epi8(l, _mm256_loadu_si256(q1), *keep));
    d = _mm256_andnot_si256(*keep, d);
    l = _mm256_andnot_si256(*keep, l);
  }
  *accw = _mm256_max_epi16(*accw, d);
  *accc = _mm256_max_epi16(*accc, l);
}

// The largest of 16 lanes that all lie in 0..32767.
__attribute__((target("avx2"))) inline int hmax16_nonneg(__m256i v) {
  return hmax_nonneg(_mm_max_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// A camera of fewer than 16 lines, in one step (none at all for 0 lines:
// every lane keeps the tables' value and the maxima stay 0).
__attribute__((target("avx2"), always_inline)) inline void camera_short_avx2(
    const unsigned char* src, int64_t s, int n, int w, const GroupCtl (&ctl)[8], __m256i mask, int16_t min,
    int16_t (&pix)[2][kMaxLines], int* maxw, int* maxc) {
  const __m256i lane = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i keep = _mm256_cmpgt_epi16(lane, _mm256_set1_epi16(static_cast<int16_t>(n - 1)));
  __m256i accw = _mm256_setzero_si256(), accc = _mm256_setzero_si256();
  lines16(src, s, s + static_cast<int64_t>(n) * w, w, ctl, mask, _mm256_set1_epi16(min), &pix[0][0], &pix[1][0],
          &keep, &accw, &accc);
  *maxw = hmax16_nonneg(accw);
  *maxc = hmax16_nonneg(accc);
}

// camera_sse41 in steps of 16.
__attribute__((target("avx2"), always_inline)) inline void camera_avx2(const unsigned char* src, int64_t s, int n,
                                                                       int w, const GroupCtl (&ctl)[8], __m256i mask,
                                                                       int16_t min, int16_t (&pix)[2][kMaxLines],
                                                                       int* maxw, int* maxc) {
  if (n < 16) {
    camera_short_avx2(src, s, n, w, ctl, mask, min, pix, maxw, maxc);
    return;
  }
  const __m256i vmin = _mm256_set1_epi16(min);
  const int64_t sl = s + static_cast<int64_t>(n) * w;
  __m256i accw = _mm256_setzero_si256(), accc = _mm256_setzero_si256();
  int i = 0;
  for (; i + 16 <= n; i += 16)
    lines16(src, s + int64_t{i} * w, sl + int64_t{i} * w, w, ctl, mask, vmin, &pix[0][i], &pix[1][i], nullptr, &accw,
            &accc);
  // The last lines as the last 16, as camera_sse41 does it.
  if (i < n)
    lines16(src, s + int64_t{n - 16} * w, sl + int64_t{n - 16} * w, w, ctl, mask, vmin, &pix[0][n - 16],
            &pix[1][n - 16], nullptr, &accw, &accc);
  *maxw = hmax16_nonneg(accw);
  *maxc = hmax16_nonneg(accc);
}

__attribute__((target("avx2"), noinline)) void runs_long_avx2(const unsigned char* src, int la, int lb, int w,
                                                              int16_t min_a, int16_t min_b, State& st, Extents* e) {
  const GroupCtl(&ctl)[8] = kGroupCtls.c[w];
  const __m256i mask = _mm256_set1_epi16(static_cast<int16_t>((1 << w) - 1));
  camera_avx2(src, 0, la, w, ctl, mask, min_a, st.pixA, &e->maxw_a, &e->max_a);
  camera_avx2(src, static_cast<int64_t>(2 * la) * w, lb, w, ctl, mask, min_b, st.pixB, &e->maxw_b, &e->max_b);
}

}  // namespace

// Most particles have fewer than 16 lines in each camera: straight-line code
// for them, without the loops' registers to save.
__attribute__((target("avx2"))) void runs_avx2(const unsigned char* src, int la, int lb, int w, int16_t min_a,
                                               int16_t min_b, State& st, Extents* e) {
  if (static_cast<unsigned>(la) >= 16 || static_cast<unsigned>(lb) >= 16) {
    runs_long_avx2(src, la, lb, w, min_a, min_b, st, e);
    return;
  }
  const GroupCtl(&ctl)[8] = kGroupCtls.c[w];
  const __m256i mask = _mm256_set1_epi16(static_cast<int16_t>((1 << w) - 1));
  camera_short_avx2(src, 0, la, w, ctl, mask, min_a, st.pixA, &e->maxw_a, &e->max_a);
  camera_short_avx2(src, static_cast<int64_t>(2 * la) * w, lb, w, ctl, mask, min_b, st.pixB, &e->maxw_b, &e->max_b);
}

const RunsFn kRunsSimd = kHaveAvx2 ? runs_avx2 : runs_sse41;

DecompResult read_runs_general(State& st, int16_t lead, int pixh_len, int la, int lb, int16_t min_a, int16_t min_b,
                       bool unpack, Extents* ext) {
  const RevisionRules& rules = rules_of(st.rev);
  const int n_bytes = record_length(lead) - pixh_len;
  int nbytes = 0;
  const unsigned char* src = nullptr;
  unsigned char inbuf[kPackedWords * 2 + kPad];
  if (n_bytes > 0) {
    // The data are unpacked where they lie when the window holds them and
    // a few bytes more; otherwise they are read into a padded buffer.
    const size_t n = static_cast<size_t>(n_bytes);
    if (const char* p = st.reference ? nullptr : st.hyd_fil.peek(n + kPad)) {
      src = reinterpret_cast<const unsigned char*>(p);
      st.hyd_fil.skip(n);
    } else {
      int err = 0;
      ByteFile::Result r = st.hyd_fil.read(inbuf, n, &err);
      if (r == ByteFile::kEof) return kRunsCutShort;
      if (r == ByteFile::kError) fatal_syserr(st, rules.pixel_read_heading, err);
      std::memset(inbuf + n, 0, kPad);
      src = inbuf;
    }
    nbytes = n_bytes;
  }
  if (!unpack) return kRunsTablesOnly;
  const int w = value_width(lead);
  const int m = 2 * la + 2 * lb;
  if (!lines_fit(la, lb)) {
    // Nothing is written to the tables before this check.
    say(rules.too_many_lines_to_out ? st.out : st.err, "%s", rules.too_many_lines);
    fatal();
  }
  if (!src) src = inbuf;
  uint16_t v[kPackedWords];
  if (st.reference) {
    unpack_plain(src, nbytes, w, m, v);
  } else if (sse41_takes(w, nbytes / kPackedWordBytes, m, min_a, min_b)) {
    kRunsSimd(src, la, lb, w, min_a, min_b, st, ext);
    return kRunsDone;
  } else {
    unpack_padded(src, nbytes, w, m, v);
  }
  distribute(v, la, min_a, st.pixA, &ext->maxw_a, &ext->max_a);
  distribute(v + 2 * la, lb, min_b, st.pixB, &ext->maxw_b, &ext->max_b);
  return kRunsDone;
}

bool decomp(State& st, int16_t lead, hyd_header* hyd) {
  Extents e;
  return read_runs(st, lead, st.pixh_len, hyd->lines_a, hyd->lines_b, hyd->min_a, hyd->min_b, true, &e) !=
         kRunsCutShort;
}

bool decomp16(State& st, hyd_header* hyd, const pix_head* pixh, int dcmp) {
  Extents e;
  return read_runs(st, pixh->len, Pix26::kSize, hyd->lines_a, hyd->lines_b, hyd->min_a, hyd->min_b, dcmp != 0, &e) !=
         kRunsCutShort;
}

}  // namespace nimbo
