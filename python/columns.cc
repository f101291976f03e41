#include "columns.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

#include "threads.h"

namespace nimbo_py {

namespace {

size_t page_size() {
  static const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return kPage;
}

size_t pages_for(size_t bytes) {
  const size_t p = page_size();
  return std::max<size_t>(1, (bytes + p - 1) / p) * p;
}

// Rows the helpers keep mapped beyond the filled ones: about a megabyte of
// a particle table, four reports of the filling ahead.  More took memory
// and gave no speed.
constexpr size_t kAheadRows = size_t{1} << 14;
// Tables smaller than this fill their pages quicker than helpers start.
constexpr size_t kHelpedFrom = size_t{16} << 20;

}  // namespace

void unmap(const Mapping& m) {
  if (m.data) munmap(m.data, m.bytes);
}

Mapping map_pages(size_t bytes) {
  // Reserved address space only: MAP_NORESERVE takes no memory until a
  // page is touched.
  const size_t n = pages_for(bytes);
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return {p, n};
}

// Threads that map the pages ahead of the filling.  A first touch of an
// anonymous page costs a fault and a zeroed page: a few microseconds each,
// more than a second for a large day's table on a virtual machine, where
// the filling itself takes a fraction of that.  The system maps a range in
// one call (MADV_POPULATE_WRITE) without changing what the pages hold, so
// a helper behind the filling only finds them mapped.  Where the system
// lacks the call, a helper stops and the filling maps its own pages.
struct Columns::Helpers {
  std::atomic<size_t> filled{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
};

Columns::Columns(const std::vector<size_t>& item_bytes, size_t rows) : item_bytes_(item_bytes), rows_(rows) {
  size_t total = 0;
  for (size_t b : item_bytes_) {
    try {
      maps_.push_back(map_pages(b * rows_));
    } catch (...) {
      for (const Mapping& m : maps_) unmap(m);
      throw;
    }
    total += maps_.back().bytes;
  }
  const unsigned cpus = std::thread::hardware_concurrency();
  // Beside the read-ahead's workers and the filling thread.
  const size_t n = total < kHelpedFrom ? 0 : cpus >= 12 ? 3 : cpus >= 4 ? 1 : 0;
  if (n == 0) return;
  helpers_ = std::make_unique<Helpers>();
  Helpers* h = helpers_.get();
  const std::vector<Mapping> maps = maps_;
  const std::vector<size_t> sizes = item_bytes_;
  const size_t most = rows_;
  try {
    for (size_t t = 0; t < n; ++t) {
      h->threads.push_back(nimbo::thread_without_signals([h, maps, sizes, most, t, n] {
        std::vector<size_t> mapped(maps.size(), 0);
        const size_t page = page_size();
        for (;;) {
          const size_t f = h->filled.load(std::memory_order_acquire);
          if (h->stop.load(std::memory_order_acquire)) return;
          const size_t target = std::min(f + kAheadRows, most);
          for (size_t k = t; k < maps.size(); k += n) {
            const size_t to = std::min(target * sizes[k] / page * page, maps[k].bytes);
            if (to <= mapped[k]) continue;
            if (madvise(static_cast<char*>(maps[k].data) + mapped[k], to - mapped[k], MADV_POPULATE_WRITE) != 0)
              return;
            mapped[k] = to;
          }
          h->filled.wait(f, std::memory_order_acquire);
        }
      }));
    }
  } catch (...) {
    // Without helpers the filling maps its pages itself.
    stop_helpers();
  }
}

Columns::~Columns() {
  stop_helpers();
  for (const Mapping& m : maps_) unmap(m);
}

void Columns::stop_helpers() {
  if (!helpers_) return;
  helpers_->stop.store(true, std::memory_order_release);
  helpers_->filled.store(~size_t{0}, std::memory_order_release);
  helpers_->filled.notify_all();
  for (std::thread& t : helpers_->threads) t.join();
  helpers_.reset();
}

void Columns::filled(size_t n) {
  if (!helpers_) return;
  helpers_->filled.store(n, std::memory_order_release);
  helpers_->filled.notify_all();
}

void Columns::grow(size_t n) {
  if (n <= rows_) return;
  // The helpers know the old places: they end first.
  stop_helpers();
  const size_t rows = std::max(n, 2 * rows_);
  for (size_t k = 0; k < maps_.size(); ++k) {
    const size_t bytes = pages_for(item_bytes_[k] * rows);
    void* p = mremap(maps_[k].data, maps_[k].bytes, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    maps_[k] = {p, bytes};
  }
  rows_ = rows;
}

std::vector<Mapping> Columns::finish(size_t n) {
  stop_helpers();
  for (size_t k = 0; k < maps_.size(); ++k) {
    // A smaller size never moves a mapping: the pages beyond are given
    // back, the rows stay where numpy will find them.
    const size_t bytes = pages_for(item_bytes_[k] * n);
    if (bytes < maps_[k].bytes && mremap(maps_[k].data, maps_[k].bytes, bytes, 0) != MAP_FAILED)
      maps_[k].bytes = bytes;
  }
  std::vector<Mapping> out;
  out.swap(maps_);
  return out;
}

}  // namespace nimbo_py
