#include <sys/mman.h>

#include <cstdlib>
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
