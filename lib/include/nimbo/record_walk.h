// The records of a particle file in file order, for tools that inspect the
// file itself rather than its particles (particles come from the particle
// stream, particle_stream.h).
//
//   RecordWalk walk(path, {st.mainh_len, st.pixh_len}, &reporter);
//   WalkRecord r;
//   while (walk.next(&r)) { ... r.kind, r.pos, r.lead, r.len_prev ... }
//
// One call yields the next record or the end.  Damage is not an end: it is
// told to the one Reporter, with the bytes the walk skipped and where it
// goes on, and the walk carries on where a chain of records can be found
// again.  The walk never ends the process and asserts nothing about the
// file's bytes; a failed read is reported (kReadError) and ends the walk.
//
// Kinds and lengths, as the particle readers step (gethyd.cc):
//   leading word -mainh_len   main header, mainh_len bytes
//   leading word -24          quarter-hour marker, 24 bytes
//   any other negative w      other record, -w bytes
//   0 .. 32767                particle record, bits 0-10 of the word bytes,
//                             but never fewer than its pixel header (a
//                             shorter one is read as its header alone)
//
// The chain: the second word of every record, len_prev, gives the length
// of the record before it (modulo 2048).  A particle record gives it in its
// low 11 bits, any other record as the signed remainder of len_prev / 2048,
// as the readers' backward walk takes it.  The walk checks every link: the
// record behind a record must name that record's length.
//
// Where a link fails at the record Q behind a record R (at P):
//   - if a chain starts at Q itself (Q and the records behind it linked;
//     see "confirmed" below), only Q's len_prev is wrong: kChainBreak at Q,
//     nothing skipped, R is yielded;
//   - else the walk looks for the first confirmed record start S behind P.
//     If S lies inside what R's length claims, or S's len_prev says its
//     record before began at P, R's length is what is wrong: kBadLength at
//     P, the bytes P..S skipped, R is not yielded.  Otherwise R is yielded
//     and kChainBreak is reported at Q with the bytes Q..S skipped.
// A record that runs past the end of the file is kCutShort (its bytes to
// the end skipped), unless a confirmed chain starts behind its start: then
// its length led nowhere, kBadLength.  The walk ends cleanly at the end of
// the file.
//
// Confirmed: a position S is a record start when the records from S on are
// linked kConfirmLinks times in a row, or, near the end, when at least two
// links lead exactly to the end of the file (or to a zero tail).  For the
// record where R's length leads, its reaching the end exactly is enough.
//
// Zero tail: from where the file's bytes are zero to its end, found once
// when the walk starts (from the end backwards, in large blocks, skipping
// the holes of a sparse file), so that a zero-filled tail costs no record by
// record scan.  A record start in it, with at least 4 bytes (an all-zero
// leading word and len_prev, which no writer makes) to the end, is
// kZeroTail; the walk ends there.  Runs of zero bytes elsewhere are stepped
// over in blocks while the walk looks for a chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "byte_file.h"
#include "records.h"

namespace nimbo {


struct WalkRecord {
  RecordKind kind = RecordKind::kOther;
  int64_t pos = 0;     // file position of the record's leading word
  int16_t lead = 0;    // the leading word
  uint16_t len_prev = 0;
  int32_t length = 0;  // the bytes the readers step over (rules above)
  // A main header's or quarter marker's whole record (length bytes), valid
  // until the next call; nullptr for the other kinds.
  const unsigned char* bytes = nullptr;
};

enum class WalkDamage : uint8_t { kChainBreak, kCutShort, kZeroTail, kBadLength, kReadError };
const char* walk_damage_name(WalkDamage d);  // "chain_break", "cut_short", ...

struct WalkSkip;
// What a damage the walk reports is, in words, with the bytes it skipped
// and where the records go on.
std::string walk_damage_detail(const WalkSkip& d);

struct WalkSkip {
  WalkDamage kind = WalkDamage::kChainBreak;
  int64_t pos = 0;      // the record where the damage starts
  int64_t skipped = 0;  // bytes from pos on that the walk did not yield
  int64_t resume = 0;   // where the walk goes on (the file's size at the end)
  int err = 0;          // kReadError: the system error
};

class RecordWalk {
 public:
  class Reporter {
   public:
    virtual ~Reporter() = default;
    virtual void damage(const WalkSkip& d) = 0;
  };

  // The record lengths of the day's data format (State's mainh_len and
  // pixh_len after BuildTimeList).
  struct Layout {
    int mainh_len = 64;
    int pixh_len = 26;
  };

  static constexpr int kConfirmLinks = 3;

  // Walks the file at path; ok() tells whether it could be opened.
  RecordWalk(const std::string& path, Layout layout, Reporter* reporter);
  // Walks bytes in memory, which must outlive the walk.
  RecordWalk(const char* data, size_t size, Layout layout, Reporter* reporter);
  ~RecordWalk();
  RecordWalk(const RecordWalk&) = delete;
  RecordWalk& operator=(const RecordWalk&) = delete;

  bool ok() const { return open_err_ == 0; }
  int open_error() const { return open_err_; }
  int64_t size() const { return size_; }
  // Where the trailing zero bytes begin (the size when the last byte is not 0).
  int64_t zero_from() const { return zero_from_; }
  // Where the next record is looked for.
  int64_t position() const { return pos_; }

  // The next record; false at the end of the walk.
  bool next(WalkRecord* r);

 private:
  struct Head {
    RecordKind kind;
    int16_t lead;
    uint16_t len_prev;
    int64_t len;
  };
  enum Got { kGot, kShort, kFailed };

  void start(Layout layout);
  Got head_at(int64_t p, Head* h);
  void classify(int16_t lead, uint16_t len_prev, Head* h) const;
  bool linked(int64_t prev_len, const Head& h) const;
  bool is_end(int64_t q) const { return q == size_ || q >= zero_from_; }
  bool chain_from(int64_t s, int links_at_end);
  int64_t find_chain(int64_t from);
  int64_t zero_run_end(int64_t from, int64_t limit);
  int64_t find_zero_from();
  bool read_block(int64_t pos, size_t n, unsigned char* out);
  void report(WalkDamage kind, int64_t pos, int64_t resume, int err = 0);
  bool fetch_bytes(int64_t pos, int64_t n);

  ByteFile file_;
  int fd_ = -1;  // for the tail's holes and block reads; -1 in memory
  const char* mem_ = nullptr;
  int open_err_ = 0;
  int mainh_len_ = 64, pixh_len_ = 26;
  Reporter* reporter_;
  int64_t size_ = 0;
  int64_t zero_from_ = 0;
  int64_t pos_ = 0;
  bool done_ = false;
  bool have_pending_ = false;
  WalkSkip pending_;
  int64_t cached_pos_ = -1;  // the head read last, and where
  Head cached_{};
  unsigned char rec_[80];  // a main header or quarter marker read out of the window
  std::unique_ptr<unsigned char[]> block_;  // zero checks, kBlock bytes
};

}  // namespace nimbo
