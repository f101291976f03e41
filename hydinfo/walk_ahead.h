// The record walk on a thread of its own, a block of records ahead of its
// reader, so that walking the records costs the particle loop nothing.
//
// next() gives the walk's records in file order (kind, position, length,
// and a main header's or quarter marker's bytes) as RecordWalk::next does,
// and tells the walk's damage to the reporter given here, in the calling
// thread, at the point in that order where the walk met it.  Memory stays
// flat: at most kBlocks blocks of kBlockRecords records are ahead.
#pragma once

#include <array>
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
  // Walks the file at path (see RecordWalk); its damage goes to reporter.
  WalkAhead(const std::string& path, nimbo::RecordWalk::Layout layout, nimbo::RecordWalk::Reporter* reporter);
  ~WalkAhead();
  WalkAhead(const WalkAhead&) = delete;
  WalkAhead& operator=(const WalkAhead&) = delete;

  bool ok() const { return walk_->ok(); }
  int open_error() const { return walk_->open_error(); }
  int64_t size() const { return walk_->size(); }
  int64_t zero_from() const { return walk_->zero_from(); }

  // Starts the walking thread; next() before start() gives nothing.
  void start();

  bool next(nimbo::WalkRecord* r);

  static constexpr size_t kBlockRecords = 8192;
  static constexpr size_t kBlocks = 4;

 private:
  // One record or one damage report, compact: a day has millions.
  struct Item {
    int64_t pos;
    int32_t length;
    int32_t index;  // -1: none; >= 0: its bytes in Block::mains; <= -2: Block::skips[-2 - index]
    nimbo::RecordKind kind;
  };
  struct Block {
    std::vector<Item> items;
    std::vector<std::array<unsigned char, 80>> mains;
    std::vector<nimbo::WalkSkip> skips;
    void clear() {
      items.clear();
      mains.clear();
      skips.clear();
    }
  };
  struct Collect : nimbo::RecordWalk::Reporter {
    WalkAhead* self = nullptr;
    void damage(const nimbo::WalkSkip& d) override;
  };

  void walk_all();
  void hand_over(bool last);

  nimbo::RecordWalk::Reporter* reporter_;
  Collect collect_;
  std::unique_ptr<nimbo::RecordWalk> walk_;  // the walking thread's, once started
  std::thread thread_;

  // Walking thread only.
  std::unique_ptr<Block> filling_;

  // Shared.
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Block>> ready_;
  std::vector<std::unique_ptr<Block>> spare_;  // read blocks, to be filled again
  bool done_ = false;
  bool stop_ = false;

  // Reading thread only.
  std::unique_ptr<Block> reading_;
  size_t at_ = 0;
};

}  // namespace hydinfo
