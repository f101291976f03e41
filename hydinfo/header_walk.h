// hydinfo's walk of the header file: the minute index, then from byte 5770
// every record as the library's format decision steps it (a main header of
// 64, 72 or 74 bytes, or a word of none, two bytes at a time).
//
// The file is read as the walk goes, through one window: what the report
// keeps of it (the first, the last and the count of the main headers, a
// bounded list of steps, of changes and of distinct main headers) does not
// grow with the file.  The zero words of a sparse file's holes are counted
// without reading them, with what walking them would have given.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "byte_file.h"
#include "hydinfo.h"

namespace hydinfo {

// The main headers of the header file, for telling whether one of the
// particle file's is among them: compared byte for byte but for len_prev,
// which names the record before it in its own file.  At most kMost
// distinct ones are kept; a day has a few dozen.
class MainHeaderKeys {
 public:
  static constexpr size_t kMost = 4096;
  enum Found { kListed, kNotListed, kNotKnown };

  void add(const unsigned char* rec, int len);
  // kNotKnown: not among those kept, and more were not kept.
  Found find(const unsigned char* rec, int len) const;
  bool complete() const { return !overflow_; }

 private:
  static std::string key(const unsigned char* rec, int len);
  std::set<std::string> keys_;
  bool overflow_ = false;
};

// Where the zero bytes that a hole of the file holds from pos on end (pos
// when pos lies in data); empty: the file has no holes to skip.
using ZerosTo = std::function<int64_t(int64_t)>;

// Steps listed at most: the first kHeadSteps and the last kTailSteps.
constexpr size_t kHeadSteps = 1024;
constexpr size_t kTailSteps = 3;
// Words of no main header listed among the steps: the first ones only.
constexpr uint64_t kListedUnknownWords = 8;
// Changes of line rate or gates listed at most.
constexpr size_t kMostChanges = 1024;

// What the report shows of the main header rec of len bytes (64, 72 or 74)
// at pos.
MainHeaderInfo main_header_info(const unsigned char* rec, int len, int64_t pos);

// Walks the header file open in f into r (hd_size, minutes_listed,
// evidence and the header-file fields) and keys.  A read that fails makes
// the day unreadable (r->unreadable, naming r->hd_path).
void walk_header_file(nimbo::ByteFile& f, const ZerosTo& zeros_to, Report* r, MainHeaderKeys* keys);

}  // namespace hydinfo
