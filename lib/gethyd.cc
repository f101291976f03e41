// GETHYD: the particle readers.
//
// Every reader is the same three steps around its own decoding:
//   walk      from the current position to the next particle record, listing
//             the main headers and stepping over the quarter markers it meets;
//   decode    the pixel header and pixel runs into the caller's hyd_header;
//   scan      forward to the next particle record (listing main headers on the
//             way) for succ, backward over non-particle records for pred, and
//             leave the file at succ.
// The readers differ in record lengths, in how a main header is converted,
// in their messages and in the arithmetic of the derived quantities.
//
// The fast paths around these steps -- the usual record decoded where it
// lies in the file's window (usual_particle), looks into the window in place
// of reads, the memo of long backward walks, the calibration and spacing
// kept from the particle before -- all give way in reference mode
// (State::reference): every record then goes through the three steps alone.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "convert.h"
#include "decomp_runs.h"
#include "nimbo.h"

namespace nimbo {

namespace {

// What distinguishes one reader's walk and scans from another's.
struct Flavor {
  int mainh_len;
  int pixh_len;
  void (*convert)(const unsigned char*, main_head*);
  const char* walk_msg;      // main header unreadable in the walk
  const char* scan_msg;      // ... in the forward scan
  const char* scan_heading;  // its system error heading
};

constexpr const char* kOldMsg = " could not read old main header ! \n";
constexpr const char* kMainMsg = " could not read main header ! \n";

const Flavor kFormat1 = {Main64::kSize, Pix24::kSize, convert_main64, kOldMsg, kOldMsg, "gethyd03:"};
const Flavor kFormat2 = {Main64::kSize, Pix26::kSize, convert_main64, kOldMsg, kOldMsg, "gethyd03:"};
const Flavor kFormat3 = {Main72::kSize, Pix26::kSize, convert_main72, kMainMsg, kMainMsg, "gethyd10:"};
const Flavor kFormat4 = {Main74::kSize, Pix30::kSize, convert_main74, kMainMsg, kMainMsg, "gethyd10:"};
const Flavor k16Bit = {Main64::kSize, Pix26::kSize, convert_main64, kMainMsg, kMainMsg, "gethyd10:"};

// A record stepped over, noted for a caller that asked (State::other_log):
// its kind, place and first len bytes (the leading word included).
[[gnu::noinline, gnu::cold]] void note_record(State& st, RecordKind kind, int64_t at, const unsigned char* rec,
                                              int len) {
  OtherRecord& r = st.other_log->emplace_back();
  r.kind = kind;
  r.pos = at;
  std::memcpy(&r.lead, rec + kLeadOffset, kLeadSize);
  if (len >= kRecordStart) std::memcpy(&r.len_prev, rec + kLenPrevOffset, kLenPrevSize);
  if (kind != RecordKind::kOther) std::memcpy(r.bytes, rec, static_cast<size_t>(std::min(len, kLongestMain)));
}

// The main header at `at`, whose leading word w has been read.
void read_main_header(State& st, const Flavor& f, int64_t at, int16_t w, const char* msg, const char* heading) {
  unsigned char rec[kLongestMain];
  int err = 0;
  if (st.hyd_fil.read(rec + kLeadSize, static_cast<size_t>(f.mainh_len - kLeadSize), &err) != ByteFile::kOk) {
    say(st.err, "%s", msg);
    fatal_syserr(st, heading, err);
  }
  std::memcpy(rec + kLeadOffset, &w, kLeadSize);
  if (st.other_log) note_record(st, RecordKind::kMainHeader, at, rec, f.mainh_len);
  f.convert(rec, &st.main_h);
  main_tim(st);
}

// A quarter marker is read only to be stepped over.  Cut short by the end of
// the file it is reported and the walk goes on (to the end); any other read
// failure ends the run.
void skip_quarter(State& st, int64_t at, const char* heading) {
  unsigned char q[kQuarterLen];
  int err = 0;
  ByteFile::Result r = st.hyd_fil.read(q + kLeadSize, kQuarterLen - kLeadSize, &err);
  if (r == ByteFile::kEof) syserr(st, heading, 0);
  if (r == ByteFile::kError) fatal_syserr(st, heading, err);
  if (r == ByteFile::kOk && st.other_log) {
    const int16_t w = kLeadQuarter;
    std::memcpy(q + kLeadOffset, &w, kLeadSize);
    note_record(st, RecordKind::kQuarter, at, q, kQuarterLen);
  }
}

// A record of another negative leading word w at `at`: for the notes, its
// len_prev too, read where it lies (the scan sets the position anew).
[[gnu::noinline, gnu::cold]] void note_other(State& st, int64_t at, int16_t w) {
  unsigned char b[kRecordStart] = {};
  std::memcpy(b + kLeadOffset, &w, kLeadSize);
  int err = 0;
  int len = kLeadSize;
  if (st.hyd_fil.read(b + kLeadSize, kLenPrevSize, &err) == ByteFile::kOk) len = kRecordStart;
  note_record(st, RecordKind::kOther, at, b, len);
}

// A particle record that the end of the file cuts short is not a particle:
// it is reported, and the reader reports the end of the file.
void cut_short(State& st, int64_t start) {
  say(st.err, "particle record at %lld cut short by end of file\n", static_cast<long long>(start));
}

// A record of another kind is stepped over by its length alone.  A length
// that runs past the end of the file (a damaged length word near the end)
// would end the reading there without a word, dropping every particle
// behind it: like a particle record cut short, it is reported.
void check_record_end(State& st, int64_t start, int64_t end) {
  int64_t size = 0;
  int err = 0;
  if (st.hyd_fil.size(&size, &err) && end > size)
    say(st.err, "record at %lld cut short by end of file\n", static_cast<long long>(start));
}

// The record walk.  Returns false at the end of the file; otherwise the
// particle record's start, leading word and pixel header bytes (ph, f.pixh_len
// bytes including the leading word).
bool walk_records(State& st, const Flavor& f, int64_t* start, unsigned char* ph) {
  for (;;) {
    *start = st.hyd_fil.tell();
    int err = 0;
    ByteFile::Result r = st.hyd_fil.read(ph, kLeadSize, &err);
    if (r == ByteFile::kEof) return false;
    if (r == ByteFile::kError) fatal_syserr(st, "gethyd02:", err);
    int16_t w = get<int16_t>(ph + kLeadOffset);
    if (w == -f.mainh_len) {
      read_main_header(st, f, *start, w, f.walk_msg, "gethyd03:");
    } else if (w == kLeadQuarter) {
      skip_quarter(st, *start, "gethyd04:");
    } else if (w < 0) {
      say(st.err, "gethyd 05: len <0 ??? \n");
      fatal();
    } else {
      // The pixel header (at most 30 bytes) is copied in one fixed-size
      // piece when the window holds enough; the rest of those bytes is
      // never looked at.
      const size_t rest = static_cast<size_t>(f.pixh_len - kLeadSize);
      if (const char* p = st.reference ? nullptr : st.hyd_fil.peek(kLongestPix - kLeadSize)) {
        std::memcpy(ph + kLeadSize, p, kLongestPix - kLeadSize);
        st.hyd_fil.skip(rest);
        return true;
      }
      r = st.hyd_fil.read(ph + kLeadSize, rest, &err);
      if (r == ByteFile::kEof) {
        cut_short(st, *start);
        return false;
      }
      if (r == ByteFile::kError) fatal_syserr(st, "gethyd05:", err);
      return true;
    }
  }
}

// The walk as the readers take it: nullptr at the end of the file, else the
// pixel header bytes -- where they lie in the window when the next record is
// a particle record the window holds the header of (nearly always), else
// copied into ph.
inline const unsigned char* walk(State& st, const Flavor& f, int64_t* start, unsigned char* ph) {
  *start = st.hyd_fil.tell();
  if (const char* p = st.reference ? nullptr : st.hyd_fil.peek(kLongestPix)) {
    if (get<int16_t>(reinterpret_cast<const unsigned char*>(p) + kLeadOffset) >= 0) {
      st.hyd_fil.skip(static_cast<size_t>(f.pixh_len));
      return reinterpret_cast<const unsigned char*>(p);
    }
  }
  return walk_records(st, f, start, ph) ? ph : nullptr;
}

// Forward from succ over every record with a negative leading word.
void scan_forward(State& st, const Flavor& f, int64_t* succ) {
  for (;;) {
    int err = 0;
    if (!st.hyd_fil.seek(*succ, &err)) fatal_syserr(st, "gethyd08:", err);
    unsigned char b[kLeadSize];
    ByteFile::Result r = st.hyd_fil.read(b, kLeadSize, &err);
    if (r == ByteFile::kEof) return;
    if (r == ByteFile::kError) fatal_syserr(st, "gethyd09:", err);
    int16_t w = get<int16_t>(b);
    if (w >= 0) return;
    const int64_t at = *succ;
    *succ += -static_cast<int>(w);
    if (w == -f.mainh_len) {
      read_main_header(st, f, at, w, f.scan_msg, f.scan_heading);
    } else if (w == kLeadQuarter) {
      skip_quarter(st, at, "gethyd11:");
    } else {
      if (st.other_log) note_other(st, at, w);
      check_record_end(st, at, *succ);
    }
  }
}

// One step of the backward walk at position p: true with *next when the
// walk goes on from there, false with *result when it ends at p.
bool back_step(State& st, int64_t p, int64_t* next, int64_t* result) {
  int err = 0;
  *result = p;
  if (!st.hyd_fil.seek(p, &err)) {
    // Behind the file's last particle the forward scan has just run into
    // the end: a position before the start then ends the scan like the end
    // of the data does.  Anywhere else it is a broken file.
    if (st.hyd_fil.at_end()) return false;
    fatal_syserr(st, "gethyd12:", err);
  }
  // The leading word, then len_prev right behind it.
  unsigned char b[kLeadSize];
  ByteFile::Result r = st.hyd_fil.read(b, kLeadSize, &err);
  if (r == ByteFile::kEof) return false;
  if (r == ByteFile::kError) fatal_syserr(st, "gethyd13:", err);
  if (get<int16_t>(b) >= 0) return false;
  r = st.hyd_fil.read(b, kLeadSize, &err);
  if (r == ByteFile::kEof) return false;
  if (r == ByteFile::kError) fatal_syserr(st, "gethyd14:", err);
  int step = get<int16_t>(b) % kLenPrevModulus;
  if (step <= 0) {
    // A step that would not move back means the chain is broken; stopping
    // here, with pred 0, is what keeps the walk from looping.
    *result = 0;
    return false;
  }
  *next = p - step;
  if (*next == 0) {
    *result = 0;
    return false;
  }
  return true;
}

// Backward from pred over records with a negative leading word, by their
// len_prev, to the previous particle record (or 0).
//
// Where the walk goes from a position depends only on the file's bytes, so
// the end reached from every position of a long walk is remembered: corrupt
// data can chain each particle's walk back over all earlier ones, and
// without this a day would cost time quadratic in its size.  Short walks,
// the normal case, are not remembered.
void scan_backward(State& st, int64_t* pred) {
  constexpr int kWorthRemembering = 4;
  const int64_t from = *pred;
  int64_t p = from, next = 0, result = 0;
  int steps = 0;
  const PredMemo::Entry* hit = nullptr;
  const bool remember = !st.reference;
  for (;;) {
    if (remember && steps >= kWorthRemembering && (hit = st.pred_memo.find(p))) {
      result = hit->result;
      break;
    }
    ++steps;
    if (!back_step(st, p, &next, &result)) break;
    p = next;
  }
  if (remember && steps > kWorthRemembering) {
    // Walk the same way again and note the end for every position on it.
    int64_t q = from;
    int64_t ignored;
    for (int i = 0; i < steps; ++i) {
      st.pred_memo.put(q, result);
      if (!back_step(st, q, &q, &ignored)) break;
    }
  }
  *pred = result;
}

// Takes the two positions alone: the particle itself is never handed out
// of line, so that a caller's compiler may leave out what nobody reads.
void scan_both(State& st, const Flavor& f, int64_t* succ, int64_t* pred) {
  scan_forward(st, f, succ);
  scan_backward(st, pred);
  int err = 0;
  if (!st.hyd_fil.seek(*succ, &err)) fatal_syserr(st, "gethyd15:", err);
}

inline void finish_scans(State& st, const Flavor& f, hyd_header* h) {
  // Mostly the record behind is the next particle and the one before the
  // last: both scans then end at their first word, which the window holds.
  // pred lies before succ: one look at the window covers both words.
  const auto* prev =
      !st.reference && h->pred < h->succ ? reinterpret_cast<const unsigned char*>(st.hyd_fil.at(h->pred, h->succ + kLeadSize - h->pred)) : nullptr;
  const unsigned char* next = prev ? prev + (h->succ - h->pred) : nullptr;
  if (prev && get<int16_t>(next) >= 0 && get<int16_t>(prev) >= 0) {
    int err = 0;
    st.hyd_fil.seek(h->succ, &err);
    return;
  }
  int64_t succ = h->succ, pred = h->pred;
  scan_both(st, f, &succ, &pred);
  h->succ = succ;
  h->pred = pred;
}

// One spacing for the whole field: each step of the interpolation below then
// adds a zero to D0 and gives D0 back exactly.  Not so for a zero (its sign
// may change) or a value that is not finite.
bool one_spacing(const main_head& m) {
  const double D0 = m.DELTA_H[0], D1 = m.DELTA_H[1], D2 = m.DELTA_H[2];
  return D0 == D1 && D1 == D2 && D0 != 0 && std::isfinite(D0);
}

// In reference mode nothing is remembered: every particle copies, and the
// spacing is always interpolated.
__attribute__((noinline)) void copy_oeu_from(State& st, const list_m_h* p) {
  st.oeu_node = st.reference ? nullptr : p;
  const main_head& m = p->m_h;
  st.oeu_one_spacing = !st.reference && one_spacing(m);
  oeu_par& o = st.oeu;
  o.line_frequ = m.line_frequ;
  o.delta_h[0] = m.DELTA_H[0];
  o.delta_h[1] = m.DELTA_H[1];
  o.delta_h[2] = m.DELTA_H[2];
  o.half_width = m.half_width;
  o.g1 = m.gate1;
  o.g2 = m.gate2;
  o.xscale0_1 = m.XSCALE0_1;
  o.xscale0_2 = m.XSCALE0_2;
  o.l0_1 = m.L0_1;
  o.l0_2 = m.L0_2;
}

// A particle of the same header as the one before copies nothing: one
// comparison, in the reader's own code.
inline void copy_oeu(State& st, const list_m_h* p) {
  if (st.oeu_node != p) copy_oeu_from(st, p);
}

// Light-plane spacing at the particle's centre columns: bilinear between the
// three corner values over a field of `span` columns.  The values are read
// from the packed header itself: DELTA_H lies at an offset that is no
// multiple of four, so no float pointer may be taken to it.
float spacing(const State& st, const main_head& m, double ca, float cb, double span) {
  if (!st.reference && one_spacing(m)) return m.DELTA_H[0];
  const double D0 = m.DELTA_H[0], D1 = m.DELTA_H[1], D2 = m.DELTA_H[2];
  float E = static_cast<float>(D0 + D2 - D1);
  float F = static_cast<float>(D0 + (D1 - D0) * ca / span);
  float G = static_cast<float>(E + (D2 - E) * ca / span);
  return static_cast<float>(F + (static_cast<double>(G) - F) * cb / span);
}

float velocity_of(float D, double line_frequ, int16_t diff_lins) {
  if (diff_lins == 0) return 100.0f;
  return static_cast<float>(D * line_frequ / (std::abs(diff_lins) * 0.5 * 1000));
}

float volume_of(float eq, float pi) {
  if (eq > 0) return static_cast<float>(static_cast<double>(eq) * eq * eq * pi / 6);
  return 0.001f;
}

// The square root as the processor takes it, which is what the library
// returns too (a not-a-number for a negative product), without the
// library's call that sets errno for one, which nothing reads.
inline double root(double x) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(x)));
#else
  return std::sqrt(x);
#endif
}

void set_obl(hyd_header* h) {
  h->obl_a = static_cast<float>(static_cast<double>(h->height_a) / h->width_a);
  h->obl_b = static_cast<float>(static_cast<double>(h->height_b) / h->width_b);
  h->obl = static_cast<float>(root(static_cast<double>(h->obl_a) * h->obl_b));
}

// The fields formats 2 to 4 and the 16-bit reader take from the pixel header.
struct Ph26 {
  int16_t lead;
  uint16_t len_prev;
  uint16_t eq_diam;
  int16_t up_lins, lo_up_lins, diff_lins, min_up, min_lo;
  uint16_t y_scal, x_scale_up, x_scale_lo;
};

// L: the layout, Pix26 or Pix30.
template <typename L>
Ph26 parse26(const unsigned char* ph) {
  Ph26 p;
  p.lead = get<int16_t>(ph + L::kLead);
  p.len_prev = get<uint16_t>(ph + L::kLenPrev);
  p.eq_diam = get<uint16_t>(ph + L::kEqDiam);
  p.up_lins = get<int16_t>(ph + L::kUpLins);
  p.lo_up_lins = get<int16_t>(ph + L::kLoUpLins);
  p.diff_lins = get<int16_t>(ph + L::kDiffLins);
  p.min_up = get<int16_t>(ph + L::kMinUp);
  p.min_lo = get<int16_t>(ph + L::kMinLo);
  p.y_scal = get<uint16_t>(ph + L::kYScal);
  p.x_scale_up = get<uint16_t>(ph + L::kXScaleUp);
  p.x_scale_lo = get<uint16_t>(ph + L::kXScaleLo);
  return p;
}

// The readers' scale conversions, k / 100, k / 1000 and k / 10000 of a
// 16-bit field, each the division itself done once for every k rather than
// once per particle.
struct ScaleTables {
  float by100[65536], by1000[65536], by10000[65536];
  ScaleTables() {
    for (int k = 0; k < 65536; ++k) {
      by100[k] = static_cast<float>(k / 100.0);
      by1000[k] = static_cast<float>(k / 1000.0);
      by10000[k] = static_cast<float>(k / 10000.0);
    }
  }
};

// Made before the program starts (it lives to the end of the run), so a
// particle pays no check whether it exists yet.
const ScaleTables& kScales = *new ScaleTables;

const ScaleTables& scales() { return kScales; }

// The runs of a record (or, without pixel data, what the tables still hold)
// and their extents; false when the end of the file cut the data short.
inline bool runs(State& st, int16_t lead, int pixh_len, int la, int lb, int16_t min_a, int16_t min_b, bool unpack,
          Extents* e) {
  DecompResult r = kRunsTablesOnly;
  if (lead > 0) r = read_runs(st, lead, pixh_len, la, lb, min_a, min_b, unpack, e);
  if (r == kRunsCutShort) return false;
  if (r == kRunsTablesOnly) table_extents(st, la, lb, e);
  return true;
}

// The runs of a decoder's record and the position behind it (succ): from
// the window where the record lies there (InWindow, usual_particle has
// checked it), else by the reader's steps from the file's position; false
// when the end of the file cut the data short.
template <bool InWindow>
inline bool runs_and_succ(State& st, int64_t start, const unsigned char* ph, int pixh_len, const Ph26& x,
                          int16_t lines_b, bool unpack, Extents* ex, int64_t* succ) {
  if constexpr (InWindow) {
    kRunsSimd(ph + pixh_len, x.up_lins, lines_b, value_width(x.lead), x.min_up, x.min_lo, st, ex);
    *succ = start + record_length(x.lead);
  } else {
    if (!runs(st, x.lead, pixh_len, x.up_lins, lines_b, x.min_up, x.min_lo, unpack, ex)) return false;
    *succ = st.hyd_fil.tell();
  }
  return true;
}

// ---- format 1 ----------------------------------------------------------------

bool decode_format1(State& st, int64_t start, const unsigned char* ph, hyd_header* hyd) {
  using L = Pix24;
  const int16_t lead = get<int16_t>(ph + L::kLead);
  const uint16_t len_prev = get<uint16_t>(ph + L::kLenPrev);
  const uint32_t tim = get<uint32_t>(ph + L::kTim);
  const int16_t up_lins = get<int16_t>(ph + L::kUpLins);
  const int8_t lo_up_lins = get<int8_t>(ph + L::kLoUpLins);
  const int16_t diff_lins = get<int16_t>(ph + L::kDiffLins);
  const int16_t min_a = get<int16_t>(ph + L::kMinUp), min_b = get<int16_t>(ph + L::kMinLo);
  const uint16_t x_scale_up = get<uint16_t>(ph + L::kXScaleUp), x_scale_lo = get<uint16_t>(ph + L::kXScaleLo);
  // The 24-byte header counts camera A's lines minus 1.
  const int16_t lines_a = static_cast<int16_t>(up_lins + 1);
  const int16_t lines_b = static_cast<int16_t>(lines_a + lo_up_lins);
  st.pixh_len = L::kSize;

  list_m_h* p = lookup_main_header(st, tim);
  copy_oeu(st, p);
  Extents ex;
  if (!runs(st, lead, st.pixh_len, lines_a, lines_b, min_a, min_b, true, &ex)) return false;

  hyd_header& h = *hyd;
  h.mh = p;
  h.lin_day = static_cast<double>(tim);
  h.lines_a = lines_a;
  h.lines_b = lines_b;
  h.min_a = min_a;
  h.min_b = min_b;
  h.type = static_cast<uint16_t>((len_prev >> kTypeShift) & kTypeMask1);
  h.n_area = 0;
  h.x_scale_a = scales().by1000[x_scale_up];
  h.x_scale_b = scales().by1000[x_scale_lo];
  h.max_a = static_cast<int16_t>(ex.max_a);
  h.max_b = static_cast<int16_t>(ex.max_b);
  const double ca = (h.min_a + ex.max_a) * 0.5;
  const float cb = static_cast<float>((h.min_b + ex.max_b) * 0.5);
  const float D = spacing(st, p->m_h, ca, cb, kFixedSpan);
  h.y_scale = diff_lins == 0 ? 100.0f : static_cast<float>(D / (std::abs(diff_lins) * 0.5));
  h.f_pos = start;

  // Volume: every scan line an elliptic disc of the two cameras' widths,
  // summed over the lines both cameras saw and scaled to the mean count.
  const double lf = p->m_h.line_frequ;
  const bool slow = lf < 26000;  // slow cameras see each edge 0.6 px wide
  const double pi = kPI;
  int n = h.lines_a < h.lines_b ? h.lines_a : h.lines_b;
  int nt = n < kMaxLines ? n : kMaxLines;
  double S = 0;
  for (int i = 0; i < nt; ++i) {
    double wa, wb;
    if (slow) {
      wa = (st.pixA[1][i] - st.pixA[0][i] - 0.6) * h.x_scale_a;
      wb = (st.pixB[1][i] - st.pixB[0][i] - 0.6) * h.x_scale_b;
    } else {
      wa = (st.pixA[1][i] - st.pixA[0][i]) * static_cast<double>(h.x_scale_a);
      wb = (st.pixB[1][i] - st.pixB[0][i]) * static_cast<double>(h.x_scale_b);
    }
    S += wa * wb * pi * 0.25 * h.y_scale;
  }
  if (S == 0) S = 0.001;
  if (n != 0) S = S * (h.lines_a + h.lines_b) / (2 * n);
  const float d1 = static_cast<float>(std::pow(6 * S / pi, 1.0 / 3));
  double K;
  switch (st.main_h.oeu_nr) {
    case 0: K = 1 / (1 - 0.25 * std::exp(-1.25 * d1)); break;
    case 1: K = 1 / (1 - 0.36 * std::exp(-1.25 * d1)); break;
    case 2:
    case 3: K = 1 / (1 - std::exp(-2.5 * d1)); break;
    default: K = 1; break;
  }
  h.eq_diameter = static_cast<float>(std::pow(K, 1.0 / 3) * d1);
  h.volume = volume_of(h.eq_diameter, kPI);
  h.succ = st.hyd_fil.tell();
  h.velocity = velocity_of(D, lf, diff_lins);
  if (slow) {
    const double edge = 0.4f;
    h.width_a = static_cast<float>((ex.maxw_a - 0.6) * h.x_scale_a);
    h.width_b = static_cast<float>((ex.maxw_b - 0.6) * h.x_scale_b);
    h.height_a = static_cast<float>((h.lines_a + edge) * h.y_scale * K);
    h.height_b = static_cast<float>((h.lines_b + edge) * h.y_scale * K);
  } else {
    h.width_a = static_cast<float>(ex.maxw_a * static_cast<double>(h.x_scale_a));
    h.width_b = static_cast<float>(ex.maxw_b * static_cast<double>(h.x_scale_b));
    h.height_a = static_cast<float>(h.lines_a * static_cast<double>(h.y_scale) * K);
    h.height_b = static_cast<float>(h.lines_b * static_cast<double>(h.y_scale) * K);
  }
  set_obl(&h);
  h.pred = start - prev_length(len_prev);
  h.len_prev = len_prev;
  return true;
}

// ---- formats 2 to 4 ------------------------------------------------------------

// Inside its reader: a call would cost a tenth of what the decoding does.
// InWindow: the record lies in the window, its runs for the vector
// unpacker (usual_particle has made sure), and ph points into it.
template <int Format, bool InWindow = false>
__attribute__((always_inline)) inline bool decode_format234(State& st, int64_t start, const unsigned char* ph,
                                                             hyd_header* hyd) {
  constexpr bool f4 = Format == 4;
  using L = std::conditional_t<f4, Pix30, Pix26>;
  const Ph26 x = parse26<L>(ph);
  const int16_t lines_b = static_cast<int16_t>(x.up_lins + x.lo_up_lins);
  list_m_h* p;
  double lin;
  if constexpr (f4) {
    lin = get<double>(ph + L::kTim);
    p = lookup_main_header(st, lin);
  } else {
    const uint32_t tim = get<uint32_t>(ph + L::kTim);
    p = lookup_main_header(st, tim);
    lin = static_cast<double>(tim);
  }
  copy_oeu(st, p);
  Extents ex;
  int64_t succ;
  if (!runs_and_succ<InWindow>(st, start, ph, st.pixh_len, x, lines_b, true, &ex, &succ)) return false;

  const ScaleTables& sc = scales();
  hyd_header& h = *hyd;
  h.lin_day = lin;
  h.mh = p;
  h.lines_a = x.up_lins;
  h.min_a = x.min_up;
  h.eq_diameter = sc.by100[x.eq_diam];
  h.lines_b = lines_b;
  h.min_b = x.min_lo;
  h.type = static_cast<uint16_t>(x.len_prev >> kTypeShift);
  h.n_area = 0;
  h.y_scale = sc.by10000[x.y_scal];
  h.x_scale_a = sc.by10000[x.x_scale_up];
  h.x_scale_b = sc.by10000[x.x_scale_lo];
  h.f_pos = start;
  h.volume = volume_of(h.eq_diameter, f4 ? 3.1415f : kPI);
  h.succ = succ;
  h.max_a = static_cast<int16_t>(ex.max_a);
  h.max_b = static_cast<int16_t>(ex.max_b);
  float D;
  if (st.oeu_one_spacing) {
    // What spacing() gives for such a header, without the interpolation.
    D = p->m_h.DELTA_H[0];
  } else if constexpr (f4) {
    const float ca = static_cast<float>((h.min_a + ex.max_a) * 0.5);
    const float cb = static_cast<float>((h.min_b + ex.max_b) * 0.5);
    const int16_t hw = p->m_h.half_width;
    // A header without a usable half width gives no field to interpolate
    // across; the spacing at the origin stands for the whole field.
    D = hw > 0 ? spacing(st, p->m_h, ca, cb, static_cast<double>(hw + hw)) : p->m_h.DELTA_H[0];
  } else {
    const double ca = (h.min_a + ex.max_a) * 0.5;
    const float cb = static_cast<float>((h.min_b + ex.max_b) * 0.5);
    D = spacing(st, p->m_h, ca, cb, kFixedSpan);
  }
  h.velocity = velocity_of(D, p->m_h.line_frequ, x.diff_lins);
  h.width_a = static_cast<float>(static_cast<double>(h.x_scale_a) * ex.maxw_a);
  h.width_b = static_cast<float>(static_cast<double>(h.x_scale_b) * ex.maxw_b);
  h.height_a = static_cast<float>(h.lines_a * static_cast<double>(h.y_scale));
  h.height_b = static_cast<float>(h.lines_b * static_cast<double>(h.y_scale));
  set_obl(&h);
  h.pred = start - prev_length(x.len_prev);
  h.len_prev = x.len_prev;
  return true;
}

// ---- the 16-bit reader ------------------------------------------------------------

// InWindow as for decode_format234 (and dcmp then not 0).
template <bool InWindow = false>
__attribute__((always_inline)) inline bool decode_16(State& st, int64_t start, const unsigned char* ph,
                                                      hyd_header* hyd, int dcmp) {
  const Ph26 x = parse26<Pix26>(ph);
  const uint32_t tim = get<uint32_t>(ph + Pix26::kTim);
  const int16_t lines_b = static_cast<int16_t>(x.up_lins + x.lo_up_lins);
  list_m_h* p = lookup_main_header(st, tim);
  copy_oeu(st, p);
  Extents ex;
  int64_t succ;
  if (!runs_and_succ<InWindow>(st, start, ph, Pix26::kSize, x, lines_b, dcmp != 0, &ex, &succ)) return false;

  const ScaleTables& sc = scales();
  hyd_header& h = *hyd;
  h.lin_day = tim;
  h.mh = p;
  h.lines_a = x.up_lins;
  h.lines_b = lines_b;
  h.velocity = x.diff_lins == 0 ? 100.0f
                                : static_cast<float>(p->m_h.line_frequ * p->m_h.DELTA_H[0] /
                                                     (1000 * std::abs(x.diff_lins) * 0.5));
  h.eq_diameter = sc.by100[x.eq_diam];
  h.n_area = 0;
  h.type = static_cast<uint16_t>(x.len_prev >> kTypeShift);
  h.min_a = x.min_up;
  h.min_b = x.min_lo;
  h.y_scale = sc.by10000[x.y_scal];
  h.x_scale_a = sc.by10000[x.x_scale_up];
  h.x_scale_b = sc.by10000[x.x_scale_lo];
  h.volume = volume_of(h.eq_diameter, 3.1415f);
  h.max_a = static_cast<int16_t>(ex.max_a);
  h.max_b = static_cast<int16_t>(ex.max_b);
  h.width_a = static_cast<float>(static_cast<double>(h.x_scale_a) * ex.maxw_a);
  h.width_b = static_cast<float>(static_cast<double>(h.x_scale_b) * ex.maxw_b);
  h.height_a = static_cast<float>(h.lines_a * static_cast<double>(h.y_scale));
  h.height_b = static_cast<float>(h.lines_b * static_cast<double>(h.y_scale));
  set_obl(&h);
  st.actpos = succ;
  h.succ = succ;
  h.pred = start - prev_length(x.len_prev);
  h.len_prev = x.len_prev;
  h.f_pos = start;
  return true;
}

// Nearly every record of a day: a particle record the window holds, kPad
// bytes behind it, with a particle record before and behind it and runs
// the vector unpacker takes.  The reader's steps -- the walk, the reads of
// the runs, both scans -- would then each end at their first look into the
// window; that is done here at once, before anything is changed, and the
// record is decoded where it lies.  False, with nothing done, for any other
// record: the reader's steps take it.
// Format: 2 to 4, or 16 for the 16-bit reader (which unpacks the runs).
template <int Format>
__attribute__((always_inline)) inline bool usual_particle(State& st, const Flavor& f, hyd_header* hyd) {
  const int64_t start = st.hyd_fil.tell();
  int64_t before, after;
  const auto* b = reinterpret_cast<const unsigned char*>(st.hyd_fil.around(start, &before, &after));
  if (!b) return false;
  using L = std::conditional_t<Format == 4, Pix30, Pix26>;
  const int16_t lead = get<int16_t>(b + L::kLead);
  const int len = record_length(lead);
  // The runs' reader takes its pixel header length from the state, the
  // 16-bit one from its layout.
  const int pixh_len = Format == 16 ? Pix26::kSize : st.pixh_len;
  const int n_bytes = len - pixh_len;
  // A record is at most 2047 bytes: the window ends are compared first, so
  // no word outside it is looked at.
  // Reference mode reads every record the reader's way.
  if ((lead < 0) | (n_bytes <= 0) | (pixh_len != f.pixh_len) | (after < len + kPad) | st.reference) return false;
  const int back = prev_length(get<uint16_t>(b + L::kLenPrev));
  if (back > before) return false;
  if (get<int16_t>(b + len) < 0 || get<int16_t>(b - back) < 0) return false;
  const int la = get<int16_t>(b + L::kUpLins);
  const int lb = static_cast<int16_t>(la + get<int16_t>(b + L::kLoUpLins));
  if (!lines_fit(la, lb) || !sse41_takes(value_width(lead), n_bytes / kPackedWordBytes, 2 * la + 2 * lb,
                                         get<int16_t>(b + L::kMinUp), get<int16_t>(b + L::kMinLo)))
    return false;
  if constexpr (Format == 16) {
    decode_16<true>(st, start, b, hyd, 1);
  } else {
    decode_format234<Format, true>(st, start, b, hyd);
  }
  int err = 0;
  st.hyd_fil.seek(start + len, &err);
  return true;
}

// ph may point into the file's window: a decoder takes what it needs of the
// pixel header before reading the pixel data, which may move the window.
template <typename Decode>
int read_particle(State& st, const Flavor& f, hyd_header* hyd, Decode decode) {
  int64_t start;
  unsigned char buf[32];
  const unsigned char* ph = walk(st, f, &start, buf);
  if (!ph) return 1;
  if (!decode(start, ph)) {
    cut_short(st, start);
    return 1;
  }
  finish_scans(st, f, hyd);
  return 0;
}

// The reader's steps, for the records usual_particle leaves to them: out of
// line, so that the usual way stays small enough to go inside its caller.
// The particle is read into one of their own and copied: the caller's is
// then never handed out of line, and its compiler may still leave out the
// fields nobody reads.
template <int Format>
__attribute__((noinline)) uint16_t read_steps234(State& st, const Flavor& f, hyd_header* h) {
  return static_cast<uint16_t>(read_particle(st, f, h, [&](int64_t s, const unsigned char* ph) {
    return decode_format234<Format>(st, s, ph, h);
  }));
}

__attribute__((noinline)) int read_steps16(State& st, hyd_header* hyd, int dcmp) {
  return read_particle(st, k16Bit, hyd, [&](int64_t s, const unsigned char* ph) {
    return decode_16(st, s, ph, hyd, dcmp);
  });
}

// steps(h) read into a particle of their own, copied to *hyd when one was
// read (0): *hyd itself is never handed out of line.
template <typename Steps>
inline auto into_own(hyd_header* hyd, Steps steps) {
  hyd_header h;
  const auto r = steps(&h);
  if (r == 0) *hyd = h;
  return r;
}

template <int Format>
inline uint16_t read_234(State& st, const Flavor& f, hyd_header* hyd) {
  if (usual_particle<Format>(st, f, hyd)) return 0;
  return into_own(hyd, [&](hyd_header* h) { return read_steps234<Format>(st, f, h); });
}

}  // namespace

uint16_t GetHydFormat1(State& st, hyd_header* hyd) {
  return static_cast<uint16_t>(read_particle(st, kFormat1, hyd, [&](int64_t s, const unsigned char* ph) {
    return decode_format1(st, s, ph, hyd);
  }));
}

uint16_t GetHydFormat2(State& st, hyd_header* hyd) {
  return read_234<2>(st, kFormat2, hyd);
}

uint16_t GetHydFormat3(State& st, hyd_header* hyd) {
  return read_234<3>(st, kFormat3, hyd);
}

uint16_t GetHydFormat4(State& st, hyd_header* hyd) {
  return read_234<4>(st, kFormat4, hyd);
}

int GetHyd16(State& st, hyd_header* hyd, int dcmp) {
  if (dcmp != 0 && usual_particle<16>(st, k16Bit, hyd)) return 0;
  return into_own(hyd, [&](hyd_header* h) { return read_steps16(st, h, dcmp); });
}

uint16_t GetHydOfFormat(State& st, hyd_header* hyd) {
  switch (st.data_format) {
    case 1: return GetHydFormat1(st, hyd);
    case 2: return GetHydFormat2(st, hyd);
    case 3: return GetHydFormat3(st, hyd);
    case 4: return GetHydFormat4(st, hyd);
    default: return 1;
  }
}

}  // namespace nimbo
