// The read-ahead of the particle readers: see read_ahead.h.
#include "read_ahead.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "convert.h"
#include "nimbo.h"
#include "threads.h"

namespace nimbo {

namespace {

constexpr int64_t kToEnd = -1;  // a segment that runs to the end of the file
// Every record of an intact file is shorter: a particle record's length has
// 11 bits, main headers and quarter markers are shorter still.
constexpr int64_t kLongestRecord = kMaxRecordLen + 1;

// A stream that keeps nothing and counts the writes: a worker's reader must
// not have had anything to say.
ssize_t count_write(void* cookie, const char*, size_t n) {
  ++*static_cast<uint64_t*>(cookie);
  return static_cast<ssize_t>(n);
}

FILE* counting_stream(uint64_t* counter) {
  cookie_io_functions_t io{};
  io.write = count_write;
  FILE* f = fopencookie(counter, "w", io);
  if (f) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// A worker: its own view of the particle file and its own reader state,
// whose messages go nowhere but are counted.
struct Worker {
  explicit Worker(Revision rev) : st(rev) {}
  State st;
  uint64_t written = 0;
  FILE* sink = nullptr;
  std::thread thread;
  ~Worker() {
    if (sink) std::fclose(sink);
  }
};

// What a worker's reader starts from.  Between particles the readers
// carry over only their position, the main-header list, caches that
// depend on nothing else (lookup, calibration, backward walks, clock) and,
// for data format 1, the main header read last; the pixel tables they
// read only when a record lacks pixel data, which the worker counts and
// refuses.  So a worker takes from the state it reads for the facts of
// the open day (the decided format, its record lengths, the clock rate)
// and a main-header list, read in place and shared by all the workers: the
// 16-bit revision's own, complete before the first particle; for the
// 32-bit revision the list the day's header file gives (see Impl::list).
// Everything else of its state starts afresh with each segment.
bool start_worker(const State& from, const State& list, Worker& w) {
  w.sink = counting_stream(&w.written);
  if (!w.sink) return false;
  w.st.out = w.st.err = w.sink;
  w.st.list_of = &list;
  w.st.data_format = from.data_format;
  w.st.mainh_len = from.mainh_len;
  w.st.pixh_len = from.pixh_len;
  w.st.clock_frequ = from.clock_frequ;
  int err = 0;
  // A segment is some 80 kB of a rain day: a window of this size reads one
  // in a piece or two without reading far past it.
  return w.st.hyd_fil.open_same(from.hyd_fil, &err, size_t{1} << 17);
}

// Stores a particle into its slot, past the caches or not (Options).  The
// slot's lines were last read on the processor of next(): written the
// ordinary way, every one of them is first fetched from there.  The slot's
// items lie back to back from a 64-byte boundary, each at a multiple of 16
// bytes.
inline void put_item(Particle* dst, const Particle& src, bool past_caches) {
#if defined(__SSE2__)
  // Made in registers from the fields: a Particle just put together in memory
  // piece by piece and loaded again 16 bytes at a time would wait for its
  // pieces to reach the cache.
  static_assert(sizeof(Particle) == 64 && offsetof(Particle, min_a) == 12 && offsetof(Particle, min_b) == 16 &&
                offsetof(Particle, x_scale_a) == 20 && offsetof(Particle, main_time) == 28 &&
                offsetof(Particle, succ) == 32 && offsetof(Particle, hour) == 40 && offsetof(Particle, type) == 56 &&
                offsetof(Particle, gate1) == 58);
  auto bits = [](float f) {
    int32_t b;
    std::memcpy(&b, &f, 4);
    return b;
  };
  auto pair = [](int16_t lo, int16_t hi) {
    return static_cast<int32_t>(static_cast<uint16_t>(lo) | (static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16));
  };
  const __m128i v0 =
      _mm_setr_epi32(bits(src.eq_diameter), bits(src.velocity), bits(src.obl), pair(src.min_a, src.max_a));
  const __m128i v1 =
      _mm_setr_epi32(pair(src.min_b, src.max_b), bits(src.x_scale_a), bits(src.x_scale_b), src.main_time);
  const __m128i v2 = _mm_set_epi32(src.min, src.hour, static_cast<int32_t>(src.succ >> 32),
                                   static_cast<int32_t>(static_cast<uint32_t>(src.succ)));
  const __m128i v3 = _mm_setr_epi32(src.sec, src.msec, pair(static_cast<int16_t>(src.type), src.gate1),
                                    pair(src.gate2, static_cast<int16_t>(src.len_prev)));
  auto* to = reinterpret_cast<__m128i*>(dst);
  if (past_caches) {
    _mm_stream_si128(to, v0);
    _mm_stream_si128(to + 1, v1);
    _mm_stream_si128(to + 2, v2);
    _mm_stream_si128(to + 3, v3);
  } else {
    _mm_store_si128(to, v0);
    _mm_store_si128(to + 1, v1);
    _mm_store_si128(to + 2, v2);
    _mm_store_si128(to + 3, v3);
  }
#else
  (void)past_caches;
  *dst = src;
#endif
}

// Stores a particle's sizes beside its item, past the caches or not, as
// put_item stores the item: next() would otherwise fetch each line of them
// from the worker's processor.  Three 8-byte pieces, each at a multiple of
// 8 bytes (the sizes lie back to back, 24 bytes each).
inline void put_sizes(ParticleSizes* dst, const ParticleSizes& src, bool past_caches) {
#if defined(__SSE2__)
  static_assert(sizeof(ParticleSizes) == 24 && offsetof(ParticleSizes, height_a) == 8 &&
                offsetof(ParticleSizes, position) == 16);
  if (past_caches) {
    auto pair = [](float lo, float hi) {
      uint32_t a, b;
      std::memcpy(&a, &lo, 4);
      std::memcpy(&b, &hi, 4);
      return static_cast<long long>(a | (static_cast<uint64_t>(b) << 32));
    };
    auto* to = reinterpret_cast<long long*>(dst);
    _mm_stream_si64(to, pair(src.width_a, src.width_b));
    _mm_stream_si64(to + 1, pair(src.height_a, src.height_b));
    _mm_stream_si64(to + 2, static_cast<long long>(src.position));
    return;
  }
#else
  (void)past_caches;
#endif
  *dst = src;
}

// Waits a little, without the lock, for *done to become seg: a segment is
// mostly a few microseconds from being handed over, and waiting on the
// condition variable costs a sleep and a wakeup many times that long, once
// for each of some thousand segments of a day.  After some 100 us the
// caller waits the ordinary way.
void wait_briefly(const std::atomic<int64_t>& done, int64_t seg) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::microseconds(100);
  for (int i = 1; done.load(std::memory_order_acquire) != seg; ++i) {
#if defined(__SSE2__)
    _mm_pause();
#endif
    if (i % 64 == 0 && Clock::now() > until) return;
  }
}

// Makes the streamed stores visible before the slot is handed over.
inline void stream_done() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// Room for a segment's items, left as the system gives it: the workers
// write every item before it is read, and pages never written (the end of
// a short day) are never touched.
constexpr std::align_val_t kItemsAlign{64};
struct ItemsFree {
  void operator()(Particle* p) const { ::operator delete[](p, kItemsAlign); }
};
std::unique_ptr<Particle[], ItemsFree> new_items(size_t n) {
  return std::unique_ptr<Particle[], ItemsFree>(static_cast<Particle*>(::operator new[](n * sizeof(Particle), kItemsAlign)));
}
// The same for the items' sizes, where they are asked for.
struct SizesFree {
  void operator()(ParticleSizes* p) const { ::operator delete[](p); }
};
std::unique_ptr<ParticleSizes[], SizesFree> new_sizes(size_t n) {
  return std::unique_ptr<ParticleSizes[], SizesFree>(static_cast<ParticleSizes*>(::operator new[](n * sizeof(ParticleSizes))));
}

struct Slot {
  int64_t start = -1;    // its first particle record (-1: none starts in its stretch)
  bool regular = false;  // read exactly as the reader alone would
  bool to_end = false;   // ... and ended at the end of the file
  // 32-bit revision: how the reading used the list (checked and repeated
  // on the real list as the segment is delivered), the oeu_nr of the main
  // header the worker took as read last (format 1 decodes by it) and the
  // main header read last at the end.
  MainHeaderList::ListUse use;
  int16_t oeu_nr_in = 0;
  main_head main_h_out{};
  std::unique_ptr<Particle[], ItemsFree> items;  // room for a segment
  std::unique_ptr<ParticleSizes[], SizesFree> sizes;  // their sizes (Options::sizes)
  size_t n = 0;                   // items held
  // Options::records: the records the segment's reading stepped over and,
  // for each, the item it lies before (n: behind the last).
  std::vector<OtherRecord> records;
  std::vector<uint32_t> record_before;
  // Table lines the segment's particles wrote (below hw_a / hw_b), as the
  // last of them left them.
  int hw_a = 0, hw_b = 0;
  int16_t pixA[2][kMaxLines];
  int16_t pixB[2][kMaxLines];
  // The segment it holds once the worker is done with it (set under the
  // lock, and watched without it by next()): on a line of its own, which
  // the worker writes once, not with every particle.
  alignas(64) std::atomic<int64_t> done_seg{-1};
};


// The leading word and len_prev of the record at q; false where the file
// does not hold both.
bool words_at(ByteFile& f, int64_t q, int16_t* w, uint16_t* len_prev) {
  unsigned char b[kRecordStart];
  if (const char* in = f.at(q, kRecordStart)) {
    std::memcpy(b, in, kRecordStart);
  } else {
    int err = 0;
    if (!f.seek(q, &err) || f.read(b, kRecordStart, &err) != ByteFile::kOk) return false;
  }
  std::memcpy(w, b + kLeadOffset, kLeadSize);
  std::memcpy(len_prev, b + kLenPrevOffset, kLenPrevSize);
  return true;
}

// The record lengths of the data format read.
struct Lengths {
  int main_len;  // of a main header
  int pix_len;   // of a pixel header
};

// The length of a record by its leading word as the chain has it: a
// particle record of at least a pixel header, a main header, a quarter
// marker; 0 for anything else.
int chain_length(const Lengths& l, int16_t w) {
  if (w >= 0) return record_length(w) >= l.pix_len ? record_length(w) : 0;
  return w == -l.main_len || w == kLeadQuarter ? -w : 0;
}

// Where a particle record starts that the records around it confirm: the
// record before it (by its len_prev) has that length, and kConfirm records
// behind it in a row each have a len_prev that is the length of the one
// before, up to exactly the end of the file if that comes first.  The
// confirmation is a guess that saves walking the chain from the start of
// the file: a wrong one only makes the segment before it arrive elsewhere,
// and that segment is then not used -- from there on the day is read by
// one thread.  Pixel headers hold runs of equal words (scales of 1000, say)
// that pass a link or two by chance, hence the long run.
bool confirmed_start(const Lengths& l, ByteFile& f, int64_t p, int64_t size) {
  constexpr int kConfirm = 16;
  int16_t w;
  uint16_t len_prev;
  if (!words_at(f, p, &w, &len_prev) || w < 0) return false;
  int len = chain_length(l, w);
  if (len == 0) return false;
  const int before = prev_length(len_prev);
  int16_t wb;
  uint16_t lb;
  if (before == 0 || !words_at(f, p - before, &wb, &lb) || chain_length(l, wb) != before) return false;
  for (int i = 0; i < kConfirm; ++i) {
    p += len;
    if (p == size) return true;
    if (!words_at(f, p, &w, &len_prev) || prev_length(len_prev) != len) return false;
    len = chain_length(l, w);
    if (len == 0) return false;
  }
  return true;
}

// The candidate list of the 32-bit revision: the nodes st has listed, then
// the main headers of the day's header file that the particle reader
// would list (those of the format's length, converted as it converts
// them), as main_tim lists them, up to the first that it would take for
// a time jump.  In an intact day it is the list the reader ends with.
// The header file is left rewound, as the header-file walk leaves it.
void candidate_list(State& st, State* list) {
  for (const list_m_h& n : st.mh_nodes) list_main_header(*list, n.m_h, n.line);
  int err = 0;
  if (!st.headfil.is_open() || !st.headfil.seek(kHeaderMainPos, &err)) return;
  const int len = st.mainh_len;
  for (;;) {
    unsigned char rec[kLongestMain];
    if (st.headfil.read(rec, kLeadSize, &err) != ByteFile::kOk) break;
    const int16_t w = get<int16_t>(rec + kLeadOffset);
    if (w != kLeadMain64 && w != kLeadMain72 && w != kLeadMain74) break;
    if (st.headfil.read(rec + kLeadSize, static_cast<size_t>(-w - kLeadSize), &err) != ByteFile::kOk) break;
    if (w != -len) continue;
    main_head m;
    if (len == Main64::kSize)
      convert_main64(rec, &m);
    else if (len == Main72::kSize)
      convert_main72(rec, &m);
    else
      convert_main74(rec, &m);
    const uint32_t L = main_header_line(m);
    const auto& lines = list->mh_lines;
    const auto it = std::lower_bound(lines.begin(), lines.end(), L);
    if (it == lines.end()) {
      list_main_header(*list, m, L);
    } else if (std::memcmp(&list->mh_nodes[static_cast<size_t>(it - lines.begin())].m_h, &m, sizeof m) != 0) {
      break;
    }
  }
  st.headfil.seek(0, &err);
}

// The oeu_nr of the main header that the reader alone has most likely read
// last when it comes to the particle record at p: in an intact day, the
// one whose line count the particle's is at or after.
int16_t likely_oeu_nr(ByteFile& f, int64_t p, const Lengths& l, const State& list, int16_t otherwise) {
  const char* b = f.at(p, static_cast<size_t>(l.pix_len));
  if (!b) return otherwise;
  const auto* ph = reinterpret_cast<const unsigned char*>(b);
  const double tim = l.pix_len == Pix30::kSize   ? get<double>(ph + Pix30::kTim)
                     : l.pix_len == Pix24::kSize ? static_cast<double>(get<uint32_t>(ph + Pix24::kTim))
                                                 : static_cast<double>(get<uint32_t>(ph + Pix26::kTim));
  const auto& lines = list.mh_lines;
  const auto it = std::upper_bound(lines.begin(), lines.end(), tim,
                                   [](double t, uint32_t line) { return t < static_cast<double>(line); });
  if (it == lines.begin()) return otherwise;
  return list.mh_nodes[static_cast<size_t>(it - lines.begin() - 1)].m_h.oeu_nr;
}

}  // namespace

struct ReadAhead::Impl {
  State& st;
  int dcmp;
  const bool rev32;  // the 32-bit revision's readers (else the 16-bit reader)
  const Lengths lengths;
  // The reader of the decided format, called through a pointer: the
  // stream's loop then stays the one caller of GetHydOfFormat, and the
  // compiler goes on building it into that loop.
  uint16_t (*const read32)(State&, hyd_header*) = GetHydOfFormat;
  bool past_caches = true;
  bool sizes = false;  // Options::sizes
  bool records = false;  // st.other_log was set: the records are noted
  std::deque<Noted> noted;
  uint64_t ordinal = 0;  // particles given so far (segments delivered and read alone)
  int64_t stretch;   // bytes of the file per segment
  size_t capacity;   // particles a slot holds
  int64_t first = 0;  // where the reading starts
  // The first particle record from there (the walk steps over main headers
  // and quarter markers to it); the stretches are counted from it.
  int64_t first_particle = 0;
  int64_t size = 0;  // of the file when the reading started
  int64_t segments = 0;

  std::mutex mu;
  // Workers wait on work_cv for a slot to fill; next() waits on done_cv for
  // its segment.
  //
  // Waking a thread costs the waker some microseconds (about fifteen on a
  // virtual machine), and next() is the thread the reading waits for: it
  // freed a slot some three hundred times in a day of 80 MB and woke a
  // worker each time, 5 ms of its time.  So the workers wake each other:
  // one that takes a slot wakes another while slots stay free, and one
  // that ends a segment takes the next free slot without a wait.  next()
  // wakes a worker only when every worker waits, or when fewer segments
  // are under way ahead of it than there are workers.
  std::condition_variable work_cv, done_cv;
  bool started = false;  // every worker thread is made: they may begin
  int64_t assigned = 0;  // segments handed to workers
  int64_t consumed = 0;  // the segment next() delivers from
  int64_t waiting = 0;   // workers waiting on work_cv
  bool stopping = false;
  std::unique_ptr<Slot[]> slots;
  int64_t nslots = 0;
  std::vector<std::unique_ptr<Worker>> workers;

  bool sequential = false;  // next() is GetHyd itself
  bool ended = false;
  Slot* cur = nullptr;  // the segment being delivered (slots[consumed % nslots])
  int64_t delivered = 0;  // segments taken from the workers
  int64_t arrived = 0;    // where the segments delivered so far arrived
  hyd_header alone_hyd;   // the particle read the ordinary way ...
  Particle alone_particle;        // ... as next() gives it
  ParticleSizes alone_sizes;      // ... and its sizes (Options::sizes)

  // The 32-bit revision lists the main headers as the particle file holds
  // them, so the list grows as the reading goes.  Its workers read with
  // the list the header file gives (candidate_list), in which the reader
  // alone at any place finds its own list as the first nodes; each
  // segment notes how far into it its reading reached, and is used only
  // where that lies within the list as the reader alone would have it
  // there.  (The 16-bit workers read with st's own, complete list.)
  std::unique_ptr<State> list;
  // The main header read last: where the reading starts, and as the
  // segments delivered so far leave it.
  main_head main_h_at_first{};
  main_head main_h{};

  Impl(State& s, int d, int64_t bytes)
      : st(s),
        dcmp(d),
        rev32(s.rev == Revision::k32),
        lengths(rev32 ? Lengths{s.mainh_len, s.pixh_len} : Lengths{Main64::kSize, Pix26::kSize}),
        stretch(bytes),
        capacity(2 * static_cast<size_t>(bytes / std::max(1, lengths.pix_len)) + 2) {}

  const State& shared_list() const { return list ? *list : st; }

  // The first confirmed particle record start of segment k's stretch of
  // the file, -1 when there is none.  The first segment starts where the
  // reading does, whatever lies there.
  int64_t mark(ByteFile& f, int64_t k) const {
    if (k == 0) return first;
    const int64_t from = first_particle + k * stretch;
    return first_start(f, from, std::min(from + stretch, size));
  }
  // The first confirmed record start from `from` up to `to`, -1 if none.
  int64_t first_start(ByteFile& f, int64_t from, int64_t to) const {
    for (int64_t p = from; p < to; ++p)
      if (confirmed_start(lengths, f, p, size)) return p;
    return -1;
  }

  // Whether a segment is left for a worker and a slot free for it (under mu).
  bool segment_for_a_worker() const { return assigned < segments && assigned < consumed + nslots; }
  void work(Worker& w);
  void read_segment(Worker& w, Slot& s, int64_t k);
  // The reading of a segment from its first particle on: false where it
  // was not the reader's own.  Sizes: the particles' sizes kept too.
  template <bool Sizes>
  bool read_items(Worker& w, Slot& s, int64_t end, size_t* n_out, int* hw_a_out, int* hw_b_out);
  // 32-bit revision: whether slot s's reading is that of the reader alone
  // with st's list as it stands; if so, lists what that reading lists.
  bool take_list_use(const Slot& s);
  void stop();
};

bool ReadAhead::Impl::take_list_use(const Slot& s) {
  const State& l = *list;
  // Nodes the reader alone has listed at each step; the nodes the worker
  // met are listed by it where they come next.
  size_t have = st.mh_nodes.size();
  for (const MainHeaderList::ListUse::Met& m : s.use.met_headers) {
    const auto node = static_cast<size_t>(m.node);
    if (static_cast<size_t>(m.need) > have || node > have) return false;
    if (node == have) ++have;
  }
  if (static_cast<size_t>(s.use.need) > have) return false;
  // Format 1 decodes the first particle by the oeu_nr of the main header
  // read last before it, which the worker could only guess.
  if (st.data_format == 1 && s.n > 0 && s.oeu_nr_in != main_h.oeu_nr) return false;
  for (const MainHeaderList::ListUse::Met& m : s.use.met_headers) {
    const auto node = static_cast<size_t>(m.node);
    if (node == st.mh_nodes.size()) list_main_header(st, l.mh_nodes[node].m_h, l.mh_nodes[node].line);
  }
  if (!s.use.met_headers.empty()) main_h = s.main_h_out;
  return true;
}

template <bool Sizes>
bool ReadAhead::Impl::read_items(Worker& w, Slot& s, int64_t end, size_t* n_out, int* hw_a_out, int* hw_b_out) {
  State& ws = w.st;
  const uint64_t written = w.written, stale = ws.stale_table_reads;
  size_t n = 0;
  int hw_a = 0, hw_b = 0;
  try {
    Particle* const items = s.items.get();
    ParticleSizes* const item_sizes = s.sizes.get();
    for (;;) {
      // A particle of its own each time: of what the reader fills in, the
      // compiler may leave out what is never read.
      hyd_header h;
      const int r = rev32 ? read32(ws, &h) : GetHyd16(ws, &h, dcmp);
      if (w.written != written || ws.stale_table_reads != stale) return false;
      if (r != 0) {
        if (end != kToEnd) return false;
        s.to_end = true;
        break;
      }
      // The records noted while this particle was read lie before it (at
      // the start of the file) or behind it.
      if (s.record_before.size() != s.records.size()) [[unlikely]]
        for (size_t k = s.record_before.size(); k < s.records.size(); ++k)
          s.record_before.push_back(static_cast<uint32_t>(s.records[k].pos < h.f_pos ? n : n + 1));
      // More particles than a slot holds: the stretches after this one
      // had no record start (or the marks are wrong); read the rest alone.
      if (n == capacity) return false;
      TimeDate td;
      GetDayTime(ws, h.lin_day, &td);
      if constexpr (Sizes) put_sizes(&item_sizes[n], nimbo::sizes_of(h), past_caches);
      put_item(&items[n++], particle_of(h, td), past_caches);
      hw_a = std::max(hw_a, std::clamp(static_cast<int>(h.lines_a), 0, kMaxLines));
      hw_b = std::max(hw_b, std::clamp(static_cast<int>(h.lines_b), 0, kMaxLines));
      if (end != kToEnd) {
        if (h.succ == end) break;
        if (h.succ > end) return false;
      }
    }
  } catch (...) {
    // A failure, or a main header the list does not hold yet: the ordinary
    // reading will meet it and report it or list it.
    return false;
  }
  s.record_before.resize(s.records.size(), static_cast<uint32_t>(n));
  *n_out = n;
  *hw_a_out = hw_a;
  *hw_b_out = hw_b;
  return true;
}

// Segment k holds the particles from the first confirmed record start of
// its stretch up to the one of the next stretch (to the end of the file
// after the last).  A stretch without one holds no particle.
void ReadAhead::Impl::read_segment(Worker& w, Slot& s, int64_t k) {
  s.n = 0;
  s.hw_a = s.hw_b = 0;
  s.regular = s.to_end = false;
  s.use.clear();
  s.records.clear();
  s.record_before.clear();
  State& ws = w.st;
  ws.other_log = records ? &s.records : nullptr;
  int64_t end = kToEnd;
  try {
    s.start = mark(ws.hyd_fil, k);
    if (s.start < 0) {
      s.regular = true;
      return;
    }
    // The segment ends at the first record start from the next stretch
    // on.  In an intact file one comes within the longest record, so the
    // search goes no further than that (or the stretch, if longer): where
    // it finds none, in a damaged file or a zero-filled tail, the ordinary
    // reading takes over from this segment on, at once, instead of a
    // search through the rest of the file.  A search that reaches the end
    // of the file lets the segment run to the end.
    if (k + 1 < segments) {
      const int64_t from = first_particle + (k + 1) * stretch;
      const int64_t to = std::min(from + std::max<int64_t>(stretch, kLongestRecord), size);
      end = first_start(ws.hyd_fil, from, to);
      if (end < 0 && to < size) return;
    }
  } catch (...) {
    return;
  }
  if (rev32) {
    // The lookups of this segment start afresh, so that each of them is
    // noted; and the reader takes as read last the main header of the
    // segment's first particle (where the reading starts: the one st has).
    ws.mh_lo = 1;
    ws.mh_hi = 0;
    ws.mh_cursor = 0;
    ws.list_use = &s.use;
    ws.main_h = main_h_at_first;
    if (k > 0) ws.main_h.oeu_nr = likely_oeu_nr(ws.hyd_fil, s.start, lengths, *list, main_h_at_first.oeu_nr);
    s.oeu_nr_in = ws.main_h.oeu_nr;
  }
  int err = 0;
  if (!ws.hyd_fil.seek(s.start, &err)) return;
  // Counted here and put in the slot when the segment is done.
  size_t n = 0;
  int hw_a = 0, hw_b = 0;
  if (!(sizes ? read_items<true>(w, s, end, &n, &hw_a, &hw_b) : read_items<false>(w, s, end, &n, &hw_a, &hw_b)))
    return;
  s.n = n;
  s.hw_a = hw_a;
  s.hw_b = hw_b;
  for (int r = 0; r < 2; ++r) {
    std::memcpy(s.pixA[r], ws.pixA[r], sizeof(int16_t) * static_cast<size_t>(s.hw_a));
    std::memcpy(s.pixB[r], ws.pixB[r], sizeof(int16_t) * static_cast<size_t>(s.hw_b));
  }
  s.main_h_out = ws.main_h;
  s.regular = true;
}

void ReadAhead::Impl::work(Worker& w) {
  std::unique_lock<std::mutex> lk(mu);
  for (;;) {
    // A segment's slot is free once next() is past the segment that held
    // it before.
    ++waiting;
    work_cv.wait(lk, [&] { return stopping || (started && (assigned >= segments || segment_for_a_worker())); });
    --waiting;
    if (stopping || assigned >= segments) return;
    const int64_t k = assigned++;
    if (waiting > 0 && segment_for_a_worker()) work_cv.notify_one();
    Slot& s = slots[static_cast<size_t>(k % nslots)];
    lk.unlock();
    read_segment(w, s, k);
    stream_done();
    lk.lock();
    s.done_seg.store(k, std::memory_order_release);
    done_cv.notify_one();
  }
}

void ReadAhead::Impl::stop() {
  {
    std::lock_guard<std::mutex> lk(mu);
    stopping = true;
    work_cv.notify_all();
    done_cv.notify_all();
  }
  for (auto& w : workers)
    if (w->thread.joinable()) w->thread.join();
}

ReadAhead::ReadAhead(State& st, int dcmp, Options opt)
    : impl_(std::make_unique<Impl>(st, dcmp, std::max<int64_t>(1, opt.segment_bytes))), st_(&st) {
  Impl& I = *impl_;
  I.past_caches = opt.past_caches;
  I.sizes = opt.sizes;
  I.records = st.other_log != nullptr;
  int n = opt.workers;
  if (n <= 0) {
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    // With fewer than four processors the reading stays as it is.
    n = cpus >= 4 ? std::min(cpus - 2, kMostWorkers) : 0;
  }
  I.first = I.arrived = st.hyd_fil.tell();
  I.main_h_at_first = I.main_h = st.main_h;
  int err = 0;
  // The 32-bit revision reads only the four data formats.
  const bool readable = !I.rev32 || (st.data_format >= 1 && st.data_format <= 4);
  if (n <= 0 || !readable || !st.hyd_fil.size(&I.size, &err)) {
    I.sequential = true;
    return;
  }
  // Up to the first particle record as the walk goes; where the walk would
  // not arrive at one, the first segment is all there is.
  int64_t p = I.first;
  int16_t w;
  uint16_t len_prev;
  bool particle = false;
  while (words_at(st.hyd_fil, p, &w, &len_prev)) {
    if (w != -I.lengths.main_len && w != kLeadQuarter) {
      particle = w >= 0;
      break;
    }
    p += -w;
  }
  st.hyd_fil.seek(I.first, &err);
  I.first_particle = p;
  I.segments = particle && I.size > p ? (I.size - p + I.stretch - 1) / I.stretch : 1;
  try {
    if (I.rev32) {
      I.list = std::make_unique<State>(Revision::k32);
      candidate_list(st, I.list.get());
    }
    for (int i = 0; i < n; ++i) {
      auto w = std::make_unique<Worker>(st.rev);
      if (!start_worker(st, I.shared_list(), *w)) {
        I.workers.clear();
        I.sequential = true;
        return;
      }
      I.workers.push_back(std::move(w));
    }
    I.nslots = 2 * n + 2;
    I.slots.reset(new Slot[static_cast<size_t>(I.nslots)]);
    for (int64_t i = 0; i < I.nslots; ++i) {
      I.slots[i].items = new_items(I.capacity);
      if (I.sizes) I.slots[i].sizes = new_sizes(I.capacity);
    }
    // The workers take no signals: an interrupted run is the main thread's
    // business, and it may hold them off while it writes its rows.
    for (auto& w : I.workers) w->thread = thread_without_signals([&I, p = w.get()] { I.work(*p); });
    // The workers begin together once all are made.  Workers that already
    // read and take their memory can hold up the making of the next ones
    // (the memory map's lock): by milliseconds at times, on a virtual
    // machine.
    {
      std::lock_guard<std::mutex> lk(I.mu);
      I.started = true;
    }
    I.work_cv.notify_all();
  } catch (...) {
    // Without the memory or the threads for it, the reading stays as it is;
    // nothing has been delivered yet.
    I.stop();
    I.sequential = true;
  }
}

ReadAhead::~ReadAhead() { impl_->stop(); }

ReadAhead::Stats ReadAhead::stats() const { return {impl_->delivered, impl_->sequential}; }

std::deque<ReadAhead::Noted>& ReadAhead::noted() { return impl_->noted; }

// The records st's own reading noted that lie before file position
// `before`, as lying before the particle of ordinal I.ordinal.
static void take_noted(ReadAhead::Impl& I, int64_t before) {
  std::vector<OtherRecord>* log = I.st.other_log;
  if (!I.records || !log || log->empty()) return;
  size_t k = 0;
  for (; k < log->size() && (*log)[k].pos < before; ++k) I.noted.push_back({(*log)[k], I.ordinal});
  log->erase(log->begin(), log->begin() + static_cast<std::ptrdiff_t>(k));
}

// The ordinary reading, the clock time worked out with every particle.
static const Particle* read_alone(ReadAhead::Impl& I);

// The workers stopped, and the reader alone from file position pos on,
// with the tables, the list and the main header read last as the segments
// before left them.
static const Particle* read_alone_from(ReadAhead::Impl& I, int64_t pos) {
  I.stop();
  I.sequential = true;
  I.st.main_h = I.main_h;
  int err = 0;
  I.st.hyd_fil.seek(pos, &err);
  return read_alone(I);
}

static const Particle* read_alone(ReadAhead::Impl& I) {
  if ((I.rev32 ? I.read32(I.st, &I.alone_hyd) : GetHyd16(I.st, &I.alone_hyd, I.dcmp)) != 0) {
    take_noted(I, std::numeric_limits<int64_t>::max());
    return nullptr;
  }
  take_noted(I, I.alone_hyd.f_pos);
  ++I.ordinal;
  TimeDate td;
  GetDayTime(I.st, I.alone_hyd.lin_day, &td);
  I.alone_particle = particle_of(I.alone_hyd, td);
  if (I.sizes) I.alone_sizes = sizes_of(I.alone_hyd);
  return &I.alone_particle;
}

const ParticleSizes* ReadAhead::batch_sizes(const Particle* p) const {
  const Impl& I = *impl_;
  if (p == &I.alone_particle) return &I.alone_sizes;
  return I.cur->sizes.get() + (p - I.cur->items.get());
}

const Particle* ReadAhead::next_segment() {
  Impl& I = *impl_;
  if (I.sequential) return read_alone(I);
  if (I.ended) return nullptr;
  if (Slot* s = I.cur) {
    // That segment is done with.
    at_ = end_ = nullptr;
    if (s->to_end) {
      I.ended = true;
      I.st.main_h = I.main_h;
      return nullptr;
    }
    std::lock_guard<std::mutex> lk(I.mu);
    ++I.consumed;
    I.cur = nullptr;
    const auto workers = static_cast<int64_t>(I.workers.size());
    if (I.waiting > 0 && (I.waiting == workers || I.assigned - I.consumed < workers)) I.work_cv.notify_one();
  }
  if (I.consumed == I.segments) {
    // Every segment delivered, and none ran to the end of the file: the
    // file was cut shorter while it was read (its last stretches now hold
    // no record).  The reader alone reads on from where the segments
    // arrived, as far as the file goes now.
    return read_alone_from(I, I.arrived);
  }
  Slot& s = I.slots[I.consumed % I.nslots];
  wait_briefly(s.done_seg, I.consumed);
  std::unique_lock<std::mutex> lk(I.mu);
  I.done_cv.wait(lk, [&] { return s.done_seg.load(std::memory_order_relaxed) == I.consumed; });
  lk.unlock();
  if (!s.regular || (I.rev32 && !I.take_list_use(s))) {
    // From this segment's first particle on, the reader alone.
    return read_alone_from(I, s.start);
  }
  for (int r = 0; r < 2; ++r) {
    std::memcpy(I.st.pixA[r], s.pixA[r], sizeof(int16_t) * static_cast<size_t>(s.hw_a));
    std::memcpy(I.st.pixB[r], s.pixB[r], sizeof(int16_t) * static_cast<size_t>(s.hw_b));
  }
  for (size_t k = 0; k < s.records.size(); ++k) I.noted.push_back({s.records[k], I.ordinal + s.record_before[k]});
  I.ordinal += s.n;
  if (s.n > 0) I.arrived = s.items[s.n - 1].succ;
  I.cur = &s;
  at_ = s.items.get();
  end_ = at_ + s.n;
  ++I.delivered;
  __builtin_prefetch(at_);
  return next();  // an empty segment goes on to the next
}

}  // namespace nimbo
