/*
 * Runs the record walk on a thread of its own and passes the particles' positions to the reading
 * loop in blocks, through a queue bounded by kBlocks. The blocks circulate: walk_all() fills one,
 * hand_over() queues it, and next_block() gives it back as a spare once read. mu_ guards the
 * queue, the spares and the flags.
 */
#include "walk_ahead.h"

namespace hydinfo {

WalkAhead::WalkAhead(const std::string& path, nimbo::RecordWalk::Layout layout, Sink* sink) : sink_(sink) {
  walk_ = std::make_unique<nimbo::RecordWalk>(path, layout, sink);
}

WalkAhead::WalkAhead(const char* data, size_t size, nimbo::RecordWalk::Layout layout, Sink* sink) : sink_(sink) {
  walk_ = std::make_unique<nimbo::RecordWalk>(data, size, layout, sink);
}

void WalkAhead::start() {
  if (!walk_->ok()) {
    done_ = true;
    return;
  }
  filling_ = std::make_unique<Block>();
  filling_->reserve(kBlockRecords);
  thread_ = std::thread(&WalkAhead::walk_all, this);
}

WalkAhead::~WalkAhead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so that a walk about to wait in hand_over() cannot miss it.
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WalkAhead::finish() {
  // Emptying the queue lets a walk held up by kBlocks reach its end; joining first could wait
  // forever.
  while (next_particle() >= 0) {
  }
  if (thread_.joinable()) thread_.join();
}

// Hands the block being filled to the loop, waiting while kBlocks are
// ahead of it, and takes a block the loop is done with to fill next.
void WalkAhead::hand_over(bool last) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return stop_ || ready_.size() < kBlocks; });
  // An empty last block is not queued, so next_block() may take element 0 unchecked.
  if (!filling_->empty()) ready_.push_back(std::move(filling_));
  if (last) done_ = true;
  if (!last && !spare_.empty()) {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  changed_.notify_all();
  if (!last) {
    if (!filling_) {
      filling_ = std::make_unique<Block>();
      filling_->reserve(kBlockRecords);
    }
    filling_->clear();
  }
}

void WalkAhead::walk_all() {
  nimbo::RecordWalk& walk = *walk_;
  nimbo::WalkRecord r;
  bool seen_main = false;
  for (;;) {
    bool more = true;
    while (filling_->size() < kBlockRecords && (more = walk.next(&r))) {
      if (r.kind == nimbo::RecordKind::kParticle) {
        filling_->push_back(r.pos);
        ++particles_;
        // The sink gets particles only before the first main header, on this thread.
        if (seen_main) continue;
      } else if (r.kind == nimbo::RecordKind::kMainHeader) {
        seen_main = true;
      }
      sink_->record(r);
    }
    hand_over(!more);
    if (!more) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) {
      done_ = true;
      return;
    }
  }
}

int64_t WalkAhead::next_block() {
  std::unique_lock<std::mutex> lock(mu_);
  if (reading_) spare_.push_back(std::move(reading_));
  changed_.wait(lock, [&] { return !ready_.empty() || done_; });
  // Blocks still queued go out even after done_ is set.
  if (ready_.empty()) return -1;
  reading_ = std::move(ready_.front());
  ready_.pop_front();
  at_ = 0;
  lock.unlock();
  changed_.notify_all();
  return (*reading_)[at_++];
}

}  // namespace hydinfo
