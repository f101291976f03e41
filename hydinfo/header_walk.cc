#include "header_walk.h"

#include <cstdio>
#include <cstring>

#include "convert.h"
#include "format.h"

namespace hydinfo {

namespace {

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

std::string gates(const MainHeaderInfo& m) { return std::to_string(m.gate1) + ".." + std::to_string(m.gate2); }

int main_header_length(int16_t w) {
  return w == nimbo::kLeadMain64 ? 64 : w == nimbo::kLeadMain72 ? 72 : w == nimbo::kLeadMain74 ? 74 : 0;
}

// The steps listed: the first kHeadSteps as they come, then the last
// kTailSteps in a ring.
class Steps {
 public:
  void add(const Evidence& e) {
    if (head_.size() < kHeadSteps) {
      head_.push_back(e);
      return;
    }
    tail_[tail_at_++ % kTailSteps] = e;
  }
  void hand_to(Report* r) {
    const uint64_t count = head_.size() + tail_at_;
    r->evidence = std::move(head_);
    const uint64_t in_tail = std::min<uint64_t>(tail_at_, kTailSteps);
    for (uint64_t i = tail_at_ - in_tail; i < tail_at_; ++i) r->evidence.push_back(tail_[i % kTailSteps]);
    r->omitted_steps = count - r->evidence.size();
  }

 private:
  std::vector<Evidence> head_;
  Evidence tail_[kTailSteps];
  uint64_t tail_at_ = 0;  // steps put into the ring
};

}  // namespace

std::string MainHeaderKeys::key(const unsigned char* rec, int len) {
  std::string k(reinterpret_cast<const char*>(rec), static_cast<size_t>(len));
  k[2] = k[3] = 0;
  return k;
}

void MainHeaderKeys::add(const unsigned char* rec, int len) {
  if (keys_.size() < kMost) {
    keys_.insert(key(rec, len));
  } else if (!keys_.count(key(rec, len))) {
    overflow_ = true;
  }
}

MainHeaderKeys::Found MainHeaderKeys::find(const unsigned char* rec, int len) const {
  if (keys_.count(key(rec, len))) return kListed;
  return overflow_ ? kNotKnown : kNotListed;
}

MainHeaderInfo main_header_info(const unsigned char* rec, int len, int64_t pos) {
  nimbo::main_head m{};
  if (len == 64)
    nimbo::convert_main64(rec, &m);
  else if (len == 72)
    nimbo::convert_main72(rec, &m);
  else
    nimbo::convert_main74(rec, &m);
  MainHeaderInfo i;
  i.position = pos;
  i.length = len;
  i.main_time = m.main_time;
  i.line_frequ = m.line_frequ;
  std::memcpy(i.delta_h, m.DELTA_H, sizeof i.delta_h);
  i.half_width = m.half_width;
  i.gate1 = m.gate1;
  i.gate2 = m.gate2;
  i.oeu_nr = m.oeu_nr;
  return i;
}

void walk_header_file(nimbo::ByteFile& f, const ZerosTo& zeros_to, Report* r, MainHeaderKeys* keys) {
  int err = 0;
  auto failed = [&] { r->unreadable = "could not read " + r->hd_path + ": " + nimbo::error_text(err); };
  if (!f.size(&r->hd_size, &err)) return failed();

  f.seek(nimbo::kHeaderIndexPos, &err);
  for (int m = 1; m <= nimbo::kHeaderMinutes; ++m) {
    unsigned char b[nimbo::kHeaderEntrySize];
    const nimbo::ByteFile::Result got = f.read(b, sizeof b, &err);
    if (got == nimbo::ByteFile::kEof) break;
    if (got == nimbo::ByteFile::kError) return failed();
    if (nimbo::get<int32_t>(b) >= 0) r->minutes_listed.push_back(m);
  }

  // From byte 5770: a main header decides by its time and length, the last
  // one standing; any other word is passed two bytes at a time and decides
  // by the time of the main header before it (format 1 before 1996,
  // nothing after it or without one).
  f.seek(nimbo::kHeaderMainPos, &err);
  Steps steps;
  bool have_time = false;
  int32_t time = 0;
  for (;;) {
    unsigned char rec[nimbo::kLongestMain];
    const int64_t p = f.tell();
    nimbo::ByteFile::Result got = f.read(rec, nimbo::kLeadSize, &err);
    if (got == nimbo::ByteFile::kEof) break;
    if (got == nimbo::ByteFile::kError) return failed();
    const int16_t w = nimbo::get<int16_t>(rec);
    const int len = main_header_length(w);
    Evidence e;
    e.position = p;
    e.lead = w;
    if (len > 0) {
      got = f.read(rec + nimbo::kLeadSize, static_cast<size_t>(len - nimbo::kLeadSize), &err);
      if (got == nimbo::ByteFile::kError) return failed();
      if (got == nimbo::ByteFile::kEof) {
        // Cut short by the end: it decides nothing.
        e.whole = false;
        if (r->undecided_at < 0) r->undecided_at = p;
        steps.add(e);
        break;
      }
      const MainHeaderInfo info = main_header_info(rec, len, p);
      if (r->hd_last) {
        const MainHeaderInfo& was = *r->hd_last;
        auto change = [&](const char* what, std::string from, std::string to) {
          if (r->changes.size() < kMostChanges)
            r->changes.push_back({info.main_time, what, std::move(from), std::move(to)});
          else
            ++r->omitted_changes;
        };
        if (info.line_frequ != was.line_frequ) change("line_rate", number(was.line_frequ), number(info.line_frequ));
        if (info.gate1 != was.gate1 || info.gate2 != was.gate2) change("gates", gates(was), gates(info));
      }
      if (!r->hd_first) r->hd_first = info;
      r->hd_last = info;
      ++r->hd_main_count;
      keys->add(rec, len);
      time = info.main_time;
      have_time = true;
      e.main_time = time;
      e.has_time = true;
      e.decides = time < nimbo::kFirstOf1996 ? 1 : len == 64 ? 2 : len == 72 ? 3 : 4;
      steps.add(e);
    } else {
      ++r->unknown_words;
      e.main_time = time;
      e.has_time = have_time;
      e.decides = have_time && time < nimbo::kFirstOf1996 ? 1 : 0;
      if (e.decides == 0 && r->undecided_at < 0) r->undecided_at = p;
      // Words of no main header are listed a few at a time: a damaged
      // header file may hold millions.
      if (r->unknown_words <= kListedUnknownWords) {
        steps.add(e);
      } else if (w == 0 && zeros_to) {
        // The zero words of a hole behind it would each be counted, and
        // listed no more, deciding as this one did: counted unread.
        const int64_t next = p + nimbo::kLeadSize;
        const int64_t words = (zeros_to(next) - next) / nimbo::kLeadSize;
        if (words > 0) {
          r->unknown_words += static_cast<uint64_t>(words);
          f.seek(next + words * nimbo::kLeadSize, &err);
        }
      }
    }
  }
  steps.hand_to(r);
}

}  // namespace hydinfo
