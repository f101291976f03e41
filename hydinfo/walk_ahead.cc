#include "walk_ahead.h"

#include <cstring>

namespace hydinfo {

WalkAhead::WalkAhead(const std::string& path, nimbo::RecordWalk::Layout layout,
                     nimbo::RecordWalk::Reporter* reporter)
    : reporter_(reporter) {
  collect_.self = this;
  walk_ = std::make_unique<nimbo::RecordWalk>(path, layout, &collect_);
}

void WalkAhead::start() {
  if (!walk_->ok()) {
    done_ = true;
    return;
  }
  filling_ = std::make_unique<Block>();
  filling_->items.reserve(kBlockRecords);
  thread_ = std::thread(&WalkAhead::walk_all, this);
}

WalkAhead::~WalkAhead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WalkAhead::Collect::damage(const nimbo::WalkSkip& d) {
  Block& b = *self->filling_;
  b.items.push_back(Item{d.pos, 0, -2 - static_cast<int32_t>(b.skips.size()), nimbo::RecordKind::kOther});
  b.skips.push_back(d);
}

// Hands the block being filled to the reader, waiting while kBlocks are
// ahead of it.
void WalkAhead::hand_over(bool last) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return stop_ || ready_.size() < kBlocks; });
  if (!filling_->items.empty()) ready_.push_back(std::move(filling_));
  if (last) done_ = true;
  lock.unlock();
  changed_.notify_all();
  if (!last) {
    // A block the reader is done with, or a new one while it holds all.
    lock.lock();
    if (!spare_.empty()) {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    if (!filling_) {
      filling_ = std::make_unique<Block>();
      filling_->items.reserve(kBlockRecords);
    }
    filling_->clear();
  }
}

void WalkAhead::walk_all() {
  nimbo::RecordWalk* walk = walk_.get();
  nimbo::WalkRecord r;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) break;
    }
    bool more = true;
    while (filling_->items.size() < kBlockRecords && (more = walk->next(&r))) {
      Block& b = *filling_;
      int32_t index = -1;
      if (r.bytes) {
        index = static_cast<int32_t>(b.mains.size());
        b.mains.emplace_back();
        std::memcpy(b.mains.back().data(), r.bytes, static_cast<size_t>(r.length));
      }
      b.items.push_back(Item{r.pos, r.length, index, r.kind});
    }
    hand_over(!more);
    if (!more) return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  done_ = true;
}

bool WalkAhead::next(nimbo::WalkRecord* r) {
  for (;;) {
    if (reading_ && at_ < reading_->items.size()) {
      const Item& it = reading_->items[at_++];
      if (it.index <= -2) {
        reporter_->damage(reading_->skips[static_cast<size_t>(-2 - it.index)]);
        continue;
      }
      r->kind = it.kind;
      r->pos = it.pos;
      r->length = it.length;
      r->bytes = it.index >= 0 ? reading_->mains[static_cast<size_t>(it.index)].data() : nullptr;
      return true;
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (reading_) spare_.push_back(std::move(reading_));
    changed_.wait(lock, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) return false;
    reading_ = std::move(ready_.front());
    ready_.pop_front();
    at_ = 0;
    lock.unlock();
    changed_.notify_all();
  }
}

}  // namespace hydinfo
