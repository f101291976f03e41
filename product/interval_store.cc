#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "day.h"

namespace nimbo {

namespace {

constexpr size_t kBlockBytes = size_t{2} << 20;  // a huge page
constexpr size_t kPerBlock = kBlockBytes / sizeof(dsd::Interval);
static_assert(kPerBlock > 0, "an interval fits a block");
static_assert(std::is_trivially_destructible_v<dsd::Interval>, "intervals go with their blocks");

}  // namespace

IntervalStore::~IntervalStore() {
  for (void* b : blocks_) std::free(b);
}

dsd::Interval* IntervalStore::make() {
  if (block_ == 0 || used_ == kPerBlock) {
    if (block_ == blocks_.size()) {
      void* b = std::aligned_alloc(kBlockBytes, kBlockBytes);
      if (!b) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
      // Advice only: without huge pages the block is taken page by page.
      madvise(b, kBlockBytes, MADV_HUGEPAGE);
#endif
      blocks_.push_back(b);
    }
    ++block_;
    used_ = 0;
  }
  return new (static_cast<dsd::Interval*>(blocks_[block_ - 1]) + used_++) dsd::Interval();
}

}  // namespace nimbo

namespace nimbo {

void RawCounts::open(int64_t n) {
  if (!slots_) slots_ = std::make_unique<Open[]>(2);
  for (int s = 0; s < 2; ++s)
    if (slots_[s].used && slots_[s].n == n) {
      cur_ = &slots_[s];
      return;
    }
  // The slot not counted into last makes room.
  Open& o = cur_ == &slots_[0] ? slots_[1] : slots_[0];
  if (o.used) close(o);
  o.n = n;
  o.used = true;
  // An interval met again later than that is opened with its bins.
  if (auto it = closed_.find(n); it != closed_.end()) {
    for (const Cell& c : it->second) o.count[c.cell] = c.count;
    closed_.erase(it);
  }
  cur_ = &o;
}

void RawCounts::close(Open& o) {
  // Most bins are empty: four at a time are tested together, and only the
  // filled ones are taken and cleared.
  static_assert(kCells % 4 == 0, "the bins go four at a time");
  std::vector<Cell> cells;
  for (int c = 0; c < kCells; c += 4) {
    uint64_t pair[2];
    std::memcpy(pair, o.count + c, sizeof pair);
    if ((pair[0] | pair[1]) == 0) continue;
    for (int k = c; k < c + 4; ++k)
      if (o.count[k]) {
        cells.push_back({static_cast<uint16_t>(k), o.count[k]});
        o.count[k] = 0;
      }
  }
  o.used = false;
  if (!cells.empty()) closed_[o.n] = std::move(cells);
}

void RawCounts::close_all() {
  if (slots_)
    for (int s = 0; s < 2; ++s)
      if (slots_[s].used) close(slots_[s]);
  cur_ = nullptr;
}

void RawCounts::fill(int64_t n, int32_t* out) const {
  std::fill(out, out + kCells, 0);
  if (slots_)
    for (int s = 0; s < 2; ++s)
      if (slots_[s].used && slots_[s].n == n) {
        std::copy(slots_[s].count, slots_[s].count + kCells, out);
        return;
      }
  if (auto it = closed_.find(n); it != closed_.end())
    for (const Cell& c : it->second) out[c.cell] = c.count;
}

void RawCounts::clear() {
  if (slots_)
    for (int s = 0; s < 2; ++s) {
      std::fill(slots_[s].count, slots_[s].count + kCells, 0);
      slots_[s].used = false;
    }
  cur_ = nullptr;
  closed_.clear();
}

}  // namespace nimbo
