#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "day.h"

namespace nimbo {

namespace {

// An interval with the areas of its drops behind it: the interval first,
// so that a pointer to it is one to its slot.
struct Slot {
  dsd::Interval interval;
  IntervalAreas areas;
};
static_assert(std::is_standard_layout_v<Slot> && offsetof(Slot, interval) == 0, "an interval starts its slot");

constexpr size_t kBlockBytes = size_t{2} << 20;  // a huge page
constexpr size_t kPerBlock = kBlockBytes / sizeof(Slot);
static_assert(kPerBlock > 0, "a slot fits a block");
static_assert(std::is_trivially_destructible_v<Slot>, "slots go with their blocks");

}  // namespace

IntervalAreas& areas_of(dsd::Interval* iv) { return reinterpret_cast<Slot*>(iv)->areas; }
const IntervalAreas& areas_of(const dsd::Interval* iv) { return reinterpret_cast<const Slot*>(iv)->areas; }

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
  Slot* s = new (static_cast<Slot*>(blocks_[block_ - 1]) + used_++) Slot();
  return &s->interval;
}

}  // namespace nimbo
