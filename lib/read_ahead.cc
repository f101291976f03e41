// The read-ahead of the 16-bit reader: see read_ahead.h.
#include "read_ahead.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "nimbo.h"

namespace nimbo {

namespace {

constexpr int64_t kToEnd = -1;  // a segment that runs to the end of the file
constexpr int kMainLen = -kLeadMain64;  // the 16-bit reader's main-header record
constexpr int kPixLen = 26;     // ... and pixel header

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

struct Worker {
  State st{Revision::k16};
  uint64_t written = 0;
  FILE* sink = nullptr;
  std::thread thread;
  ~Worker() {
    if (sink) std::fclose(sink);
  }
};

// What the reader keeps between particles, copied for a worker; the copied
// main-header list is linked in itself.
bool clone_state(const State& from, Worker& w) {
  State& to = w.st;
  w.sink = counting_stream(&w.written);
  if (!w.sink) return false;
  to.out = to.err = w.sink;
  int err = 0;
  // A segment is some 80 kB of a rain day: a window of this size reads one
  // in a piece or two without reading far past it.
  if (!to.hyd_fil.open_same(from.hyd_fil, &err, size_t{1} << 17)) return false;
  to.head_fil = from.head_fil;
  to.main_h = from.main_h;
  to.mh_nodes = from.mh_nodes;
  list_m_h* prev = nullptr;
  for (list_m_h& n : to.mh_nodes) {
    n.pred = prev;
    n.next = nullptr;
    if (prev) prev->next = &n;
    prev = &n;
  }
  to.lmh_start = to.mh_nodes.empty() ? nullptr : &to.mh_nodes.front();
  to.endptr = prev;
  to.mh_lines = from.mh_lines;
  to.mh_cursor = from.mh_cursor;
  to.oeu = from.oeu;
  to.oldlen = from.oldlen;
  to.use_lo_a = from.use_lo_a;
  to.use_hi_a = from.use_hi_a;
  to.use_lo_b = from.use_lo_b;
  to.use_hi_b = from.use_hi_b;
  std::memcpy(to.pixA, from.pixA, sizeof to.pixA);
  std::memcpy(to.pixB, from.pixB, sizeof to.pixB);
  to.data_format = from.data_format;
  to.mainh_len = from.mainh_len;
  to.pixh_len = from.pixh_len;
  to.clock_frequ = from.clock_frequ;
  to.actpos = from.actpos;
  return true;
}

// Stores a particle into its slot past the caches.  The slot's lines were
// last read on the processor of next(): written the ordinary way, every one
// of them would first be fetched from there, and a worker would spend more
// time waiting for its own stores than decoding.  The slot's items lie back
// to back from a 64-byte boundary, each at a multiple of 16 bytes.
inline void stream_item(Drop* dst, const Drop& src) {
#if defined(__SSE2__)
  static_assert(sizeof(Drop) % 16 == 0);
  const auto* from = reinterpret_cast<const char*>(&src);
  auto* to = reinterpret_cast<__m128i*>(dst);
  for (size_t i = 0; i < sizeof(Drop) / 16; ++i)
    _mm_stream_si128(to + i, _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * i)));
#else
  *dst = src;
#endif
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
  void operator()(Drop* p) const { ::operator delete[](p, kItemsAlign); }
};
std::unique_ptr<Drop[], ItemsFree> new_items(size_t n) {
  return std::unique_ptr<Drop[], ItemsFree>(static_cast<Drop*>(::operator new[](n * sizeof(Drop), kItemsAlign)));
}

struct Slot {
  enum Phase { kFree, kBusy, kDone };
  int64_t seg = -1;  // the segment it holds
  Phase state = kFree;
  bool regular = false;  // read exactly as the reader alone would
  bool to_end = false;   // ... and ended at the end of the file
  std::unique_ptr<Drop[], ItemsFree> items;  // room for a segment
  size_t n = 0;                   // items held
  // Table lines the segment's particles wrote (below hw_a / hw_b), as the
  // last of them left them.
  int hw_a = 0, hw_b = 0;
  int16_t pixA[2][kMaxLines];
  int16_t pixB[2][kMaxLines];
};

}  // namespace

struct ReadAhead::Impl {
  State& st;
  int dcmp;
  int per_segment;
  int64_t first = 0;  // where the reading starts

  std::mutex mu;
  // Workers wait on work_cv for a segment to take (a new mark, a freed
  // slot); next() waits on done_cv for its segment.  Each change wakes the
  // one thread it can let go on.
  std::condition_variable work_cv, done_cv;
  std::vector<int64_t> starts;  // first particle (walk start) of each segment
  bool framed = false;          // starts is complete
  int64_t assigned = 0;         // segments handed to workers
  int64_t consumed = 0;         // the segment next() delivers from
  bool stopping = false;
  std::atomic<bool> stop_framing{false};
  std::vector<Slot> slots;
  std::thread framer;
  std::vector<std::unique_ptr<Worker>> workers;
  ByteFile frame_file;

  bool sequential = false;  // next() is GetHyd itself
  bool ended = false;
  Slot* cur = nullptr;  // the segment being delivered (slots[consumed % size])
  int64_t delivered = 0;  // segments taken from the workers
  hyd_header alone_hyd;   // the particle read the ordinary way ...
  Drop alone_drop;        // ... as next() gives it

  Impl(State& s, int d, int k) : st(s), dcmp(d), per_segment(k) {}

  void frame();
  template <typename Push, typename LeadAt>
  void frame_chain(Push push, LeadAt lead_at);
  void work(Worker& w);
  void read_segment(Worker& w, Slot& s, int64_t start, int64_t end);
  void stop();
};

// Marks every per_segment-th particle of the chain the reader walks: from 0
// over main headers and quarter markers to the first particle, then from
// each particle record's end over the negative records (by their length,
// as the forward scan steps over them) to the next.
void ReadAhead::Impl::frame() {
  auto push = [&](int64_t p) {
    std::lock_guard<std::mutex> lk(mu);
    starts.push_back(p);
    work_cv.notify_one();
  };
  auto lead_at = [&](int64_t p, int16_t* w) {
    if (const char* q = frame_file.at(p, 2)) {
      std::memcpy(w, q, 2);
      return true;
    }
    int err = 0;
    unsigned char b[2];
    if (!frame_file.seek(p, &err) || frame_file.read(b, 2, &err) != ByteFile::kOk) return false;
    std::memcpy(w, b, 2);
    return true;
  };
  try {
    frame_chain(push, lead_at);
  } catch (...) {
    // Marks so far stand; the last segment then claims to run to the end,
    // and where it does not, its reading is not used.
  }
  std::lock_guard<std::mutex> lk(mu);
  framed = true;
  work_cv.notify_all();
}

template <typename Push, typename LeadAt>
void ReadAhead::Impl::frame_chain(Push push, LeadAt lead_at) {
  int64_t pos = first;  // starts[0], set before the threads began
  int16_t w = 0;
  for (;;) {
    if (!lead_at(pos, &w)) break;
    if (w == -kMainLen) {
      pos += kMainLen;
      continue;
    }
    if (w == -kQuarterLen) {
      pos += kQuarterLen;
      continue;
    }
    if (w < 0) break;  // the reader stops here: the segment at 0 runs to the end
    // Counted down: a division per particle would cost this thread, which
    // every worker waits for, more than the rest of its step.
    for (int left = per_segment;; --left) {
      if (left == 0) {
        if (stop_framing.load(std::memory_order_relaxed)) break;
        push(pos);
        left = per_segment;
      }
      int64_t succ = pos + std::max(kPixLen, w & 0x7FF);
      bool more = true;
      for (;;) {
        if (!lead_at(succ, &w)) {
          more = false;
          break;
        }
        if (w >= 0) break;
        succ += -static_cast<int>(w);
      }
      if (!more) break;
      pos = succ;
    }
    break;
  }
}

void ReadAhead::Impl::read_segment(Worker& w, Slot& s, int64_t start, int64_t end) {
  s.n = 0;
  s.hw_a = s.hw_b = 0;
  s.regular = s.to_end = false;
  State& ws = w.st;
  const uint64_t written = w.written, stale = ws.stale_table_reads;
  const size_t listed = ws.mh_nodes.size();
  int err = 0;
  if (!ws.hyd_fil.seek(start, &err)) return;
  try {
    hyd_header h;
    for (;;) {
      const int r = GetHyd(ws, &h, dcmp);
      if (w.written != written || ws.stale_table_reads != stale || ws.mh_nodes.size() != listed) return;
      if (r != 0) {
        if (end != kToEnd) return;
        s.to_end = true;
        break;
      }
      // One particle more than a segment holds shows the marks wrong.
      if (s.n == static_cast<size_t>(per_segment)) return;
      TimeDate td;
      GetDayTime(ws, h.lin_day, &td);
      stream_item(&s.items[s.n++], drop_of(h, td));
      s.hw_a = std::max(s.hw_a, std::clamp(static_cast<int>(h.lines_a), 0, kMaxLines));
      s.hw_b = std::max(s.hw_b, std::clamp(static_cast<int>(h.lines_b), 0, kMaxLines));
      if (end != kToEnd) {
        if (h.succ == end) break;
        if (h.succ > end) return;
      }
    }
  } catch (...) {
    return;  // a failure: the ordinary reading will meet it and report it
  }
  for (int r = 0; r < 2; ++r) {
    std::memcpy(s.pixA[r], ws.pixA[r], sizeof(int16_t) * static_cast<size_t>(s.hw_a));
    std::memcpy(s.pixB[r], ws.pixB[r], sizeof(int16_t) * static_cast<size_t>(s.hw_b));
  }
  s.regular = true;
}

void ReadAhead::Impl::work(Worker& w) {
  std::unique_lock<std::mutex> lk(mu);
  const int64_t nslots = static_cast<int64_t>(slots.size());
  for (;;) {
    work_cv.wait(lk, [&] {
      if (stopping) return true;
      if (assigned >= consumed + nslots) return false;  // its slot is still in use
      return static_cast<int64_t>(starts.size()) > assigned + 1 || framed;
    });
    if (stopping || assigned >= static_cast<int64_t>(starts.size())) return;
    const int64_t k = assigned++;
    const int64_t start = starts[static_cast<size_t>(k)];
    const int64_t end = k + 1 < static_cast<int64_t>(starts.size()) ? starts[static_cast<size_t>(k + 1)] : kToEnd;
    Slot& s = slots[static_cast<size_t>(k % nslots)];
    s.seg = k;
    s.state = Slot::kBusy;
    lk.unlock();
    read_segment(w, s, start, end);
    stream_done();
    lk.lock();
    s.state = Slot::kDone;
    done_cv.notify_one();
  }
}

void ReadAhead::Impl::stop() {
  stop_framing = true;
  {
    std::lock_guard<std::mutex> lk(mu);
    stopping = true;
    work_cv.notify_all();
    done_cv.notify_all();
  }
  if (framer.joinable()) framer.join();
  for (auto& w : workers)
    if (w->thread.joinable()) w->thread.join();
}

ReadAhead::ReadAhead(State& st, int dcmp, Options opt)
    : impl_(std::make_unique<Impl>(st, dcmp, std::max(1, opt.segment))), st_(&st) {
  Impl& I = *impl_;
  int n = opt.workers;
  if (n <= 0) {
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    // Beyond four workers the readers contend for the page cache more than
    // they gain; with fewer than four processors the reading stays as it is.
    n = cpus >= 4 ? std::min(cpus - 2, 4) : 0;
  }
  I.first = st.hyd_fil.tell();
  int err = 0;
  if (n <= 0 || !I.frame_file.open_same(st.hyd_fil, &err)) {
    I.sequential = true;
    return;
  }
  try {
    for (int i = 0; i < n; ++i) {
      auto w = std::make_unique<Worker>();
      if (!clone_state(st, *w)) {
        I.workers.clear();
        I.sequential = true;
        return;
      }
      I.workers.push_back(std::move(w));
    }
    // The first segment is known before any thread runs, so next() always
    // has one to wait for.
    I.starts.reserve(1024);
    I.starts.push_back(I.first);
    I.slots.resize(static_cast<size_t>(2 * n + 2));
    for (Slot& s : I.slots) s.items = new_items(static_cast<size_t>(I.per_segment));
    I.framer = std::thread([&I] { I.frame(); });
    for (auto& w : I.workers) w->thread = std::thread([&I, p = w.get()] { I.work(*p); });
  } catch (...) {
    // Without the memory or the threads for it, the reading stays as it is;
    // nothing has been delivered yet.
    I.stop();
    I.sequential = true;
  }
}

ReadAhead::~ReadAhead() { impl_->stop(); }

ReadAhead::Stats ReadAhead::stats() const { return {impl_->delivered, impl_->sequential}; }

// The ordinary reading, the clock time worked out with every particle.
static const Drop* read_alone(ReadAhead::Impl& I) {
  if (GetHyd(I.st, &I.alone_hyd, I.dcmp) != 0) return nullptr;
  TimeDate td;
  GetDayTime(I.st, I.alone_hyd.lin_day, &td);
  I.alone_drop = drop_of(I.alone_hyd, td);
  return &I.alone_drop;
}

const Drop* ReadAhead::next_segment() {
  Impl& I = *impl_;
  if (I.sequential) return read_alone(I);
  if (I.ended) return nullptr;
  if (Slot* s = I.cur) {
    // That segment is done with.
    at_ = end_ = nullptr;
    if (s->to_end) {
      I.ended = true;
      return nullptr;
    }
    std::lock_guard<std::mutex> lk(I.mu);
    s->state = Slot::kFree;
    ++I.consumed;
    I.cur = nullptr;
    I.work_cv.notify_one();
  }
  const int64_t nslots = static_cast<int64_t>(I.slots.size());
  Slot& s = I.slots[static_cast<size_t>(I.consumed % nslots)];
  std::unique_lock<std::mutex> lk(I.mu);
  I.done_cv.wait(lk, [&] { return s.seg == I.consumed && s.state == Slot::kDone; });
  if (!s.regular) {
    // From this segment's first particle on, the reader alone, with the
    // tables as the segments before left them.
    const int64_t start = I.starts[static_cast<size_t>(I.consumed)];
    lk.unlock();
    I.stop();
    I.sequential = true;
    int err = 0;
    I.st.hyd_fil.seek(start, &err);
    return read_alone(I);
  }
  lk.unlock();
  for (int r = 0; r < 2; ++r) {
    std::memcpy(I.st.pixA[r], s.pixA[r], sizeof(int16_t) * static_cast<size_t>(s.hw_a));
    std::memcpy(I.st.pixB[r], s.pixB[r], sizeof(int16_t) * static_cast<size_t>(s.hw_b));
  }
  I.cur = &s;
  at_ = s.items.get();
  end_ = at_ + s.n;
  ++I.delivered;
  __builtin_prefetch(at_);
  return next();  // an empty segment goes on to the next
}

}  // namespace nimbo
