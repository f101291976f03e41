// The record walk on a thread of its own, beside the particle loop, so that
// walking the records costs that loop next to nothing.
//
// The walking thread hands every record and every damage report to a Sink,
// in file order, and the positions of the particle records to the loop,
// which takes them one call each (next_particle) to tell whether a particle
// the readers gave lies where the walk found a particle record.  finish()
// lets the walk run to its end; after it the sink holds everything and is
// the caller's again.  Memory stays flat: at most kBlocks blocks of
// kBlockRecords positions are ahead of the loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "record_walk.h"

namespace hydinfo {

class WalkAhead {
 public:
  // Called on the walking thread only, until finish() has returned: for
  // every record but the particle records behind the first main header,
  // which are only counted (particle_records()).
  struct Sink : nimbo::RecordWalk::Reporter {
    virtual void record(const nimbo::WalkRecord& r) = 0;
  };

  WalkAhead(const std::string& path, nimbo::RecordWalk::Layout layout, Sink* sink);
  // Walks bytes in memory, which must outlive the walk.
  WalkAhead(const char* data, size_t size, nimbo::RecordWalk::Layout layout, Sink* sink);
  ~WalkAhead();
  WalkAhead(const WalkAhead&) = delete;
  WalkAhead& operator=(const WalkAhead&) = delete;

  bool ok() const { return walk_->ok(); }
  int open_error() const { return walk_->open_error(); }
  int64_t size() const { return walk_->size(); }
  int64_t zero_from() const { return walk_->zero_from(); }

  void start();

  // The next particle record's position; -1 when there is none.
  int64_t next_particle() {
    if (reading_ && at_ < reading_->size()) return (*reading_)[at_++];
    return next_block();
  }

  void finish();
  // After finish(): how many particle records the walk found.
  uint64_t particle_records() const { return particles_; }

  static constexpr size_t kBlockRecords = 16384;
  static constexpr size_t kBlocks = 4;

 private:
  using Block = std::vector<int64_t>;

  void walk_all();
  void hand_over(bool last);
  int64_t next_block();

  Sink* sink_;
  std::unique_ptr<nimbo::RecordWalk> walk_;
  std::thread thread_;

  // Walking thread only.
  std::unique_ptr<Block> filling_;
  uint64_t particles_ = 0;

  // Shared.
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Block>> ready_;
  std::vector<std::unique_ptr<Block>> spare_;  // read blocks, to be filled again
  bool done_ = false;
  bool stop_ = false;

  // Loop thread only.
  std::unique_ptr<Block> reading_;
  size_t at_ = 0;
};

}  // namespace hydinfo
