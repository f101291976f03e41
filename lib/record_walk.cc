// The record walk: see record_walk.h for its rules.
#include "record_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "convert.h"

namespace nimbo {

namespace {

constexpr size_t kBlock = size_t{1} << 16;  // zero checks and tail scans
constexpr int kQuarterBytes = 24;

bool all_zero(const unsigned char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w) return false;
  }
  for (; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

const char* record_kind_name(RecordKind k) {
  switch (k) {
    case RecordKind::kMainHeader: return "main_header";
    case RecordKind::kQuarter: return "quarter";
    case RecordKind::kParticle: return "particle";
    case RecordKind::kOther: return "other";
  }
  return "other";
}

const char* walk_damage_name(WalkDamage d) {
  switch (d) {
    case WalkDamage::kChainBreak: return "chain_break";
    case WalkDamage::kCutShort: return "cut_short";
    case WalkDamage::kZeroTail: return "zero_tail";
    case WalkDamage::kBadLength: return "bad_length";
    case WalkDamage::kReadError: return "read_error";
  }
  return "read_error";
}

std::string walk_damage_detail(const WalkSkip& d) {
  std::string s;
  switch (d.kind) {
    case WalkDamage::kChainBreak: s = "len_prev does not give the length of the record before"; break;
    case WalkDamage::kCutShort: s = "record cut short by the end of the file"; break;
    case WalkDamage::kZeroTail: s = "zero bytes from here to the end of the file"; break;
    case WalkDamage::kBadLength: s = "the record's length leads to no record"; break;
    case WalkDamage::kReadError: s = std::strerror(d.err); break;
  }
  if (d.skipped > 0 && d.kind != WalkDamage::kZeroTail && d.kind != WalkDamage::kCutShort)
    s += "; " + std::to_string(d.skipped) + " bytes skipped, the records go on at " + std::to_string(d.resume);
  return s;
}

RecordWalk::RecordWalk(const std::string& path, Layout layout, Reporter* reporter) : reporter_(reporter) {
  int err = 0;
  if (!file_.open(path, &err)) {
    open_err_ = err ? err : EIO;
    return;
  }
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0 || !file_.size(&size_, &err)) {
    open_err_ = fd_ < 0 ? errno : err;
    return;
  }
  start(layout);
}

RecordWalk::RecordWalk(const char* data, size_t size, Layout layout, Reporter* reporter)
    : mem_(data), reporter_(reporter) {
  file_.open_memory(data, size);
  size_ = static_cast<int64_t>(size);
  start(layout);
}

RecordWalk::~RecordWalk() {
  if (fd_ >= 0) ::close(fd_);
}

void RecordWalk::start(Layout layout) {
  mainh_len_ = layout.mainh_len;
  pixh_len_ = layout.pixh_len;
  // Lengths the readers never use would make records of no bytes.
  if (mainh_len_ < 4 || mainh_len_ > 74 || pixh_len_ < 4 || pixh_len_ > 30) {
    open_err_ = EINVAL;
    return;
  }
  block_.reset(new unsigned char[kBlock]);
  zero_from_ = find_zero_from();
}

bool RecordWalk::read_block(int64_t pos, size_t n, unsigned char* out) {
  if (mem_) {
    std::memcpy(out, mem_ + pos, n);
    return true;
  }
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd_, out + done, n - done, static_cast<off_t>(pos + static_cast<int64_t>(done)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The position behind the file's last non-zero byte.  The file's data
// regions (a sparse file's holes read as zeros and are skipped unread) are
// searched from the last one backwards, a block at a time.
int64_t RecordWalk::find_zero_from() {
  std::vector<std::pair<int64_t, int64_t>> regions;
  if (fd_ >= 0) {
    int64_t p = 0;
    while (p < size_) {
      const off_t d = ::lseek(fd_, static_cast<off_t>(p), SEEK_DATA);
      if (d < 0) {
        if (errno == ENXIO) break;  // only a hole from p on
        regions.assign(1, {0, size_});  // holes cannot be told: read it all
        break;
      }
      off_t h = ::lseek(fd_, d, SEEK_HOLE);
      if (h < 0 || h > size_) h = static_cast<off_t>(size_);
      if (h <= d) break;
      regions.emplace_back(d, h);
      p = h;
    }
  } else {
    regions.emplace_back(0, size_);
  }
  unsigned char* buf = block_.get();
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    int64_t end = it->second;
    while (end > it->first) {
      const int64_t from = std::max(it->first, end - static_cast<int64_t>(kBlock));
      const size_t n = static_cast<size_t>(end - from);
      // A read that fails leaves the tail unknown: no zero tail is claimed.
      if (!read_block(from, n, buf)) return size_;
      if (!all_zero(buf, n)) {
        size_t i = n;
        while (i > 0 && buf[i - 1] == 0) --i;
        return from + static_cast<int64_t>(i);
      }
      end = from;
    }
  }
  return 0;
}

RecordWalk::Got RecordWalk::head_at(int64_t p, Head* h) {
  // Each record's head is looked at twice: as the record behind the one
  // before, then as the record itself.
  if (p == cached_pos_) {
    *h = cached_;
    return kGot;
  }
  if (p < 0 || size_ - p < 2) return kShort;
  const int64_t n = std::min<int64_t>(4, size_ - p);
  unsigned char b[4] = {0, 0, 0, 0};
  if (const char* at = file_.at(p, static_cast<size_t>(n))) {
    std::memcpy(b, at, static_cast<size_t>(n));
  } else {
    int err = 0;
    file_.seek(p, &err);
    if (file_.read(b, static_cast<size_t>(n), &err) != ByteFile::kOk) return kFailed;
  }
  // A record of fewer than 4 bytes at the very end has no len_prev of its own.
  classify(get<int16_t>(b), n == 4 ? get<uint16_t>(b + 2) : 0, h);
  cached_pos_ = p;
  cached_ = *h;
  return kGot;
}

inline void RecordWalk::classify(int16_t lead, uint16_t len_prev, Head* h) const {
  h->lead = lead;
  h->len_prev = len_prev;
  const int w = lead;
  if (w >= 0) {
    h->kind = RecordKind::kParticle;
    h->len = std::max(w & 0x7FF, pixh_len_);
  } else if (w == -mainh_len_) {
    h->kind = RecordKind::kMainHeader;
    h->len = mainh_len_;
  } else if (w == -kQuarterBytes) {
    h->kind = RecordKind::kQuarter;
    h->len = kQuarterBytes;
  } else {
    h->kind = RecordKind::kOther;
    h->len = -w;
  }
}

bool RecordWalk::linked(int64_t prev_len, const Head& h) const { return links_back(prev_len, h.lead, h.len_prev); }

// Whether the records from s on are linked kConfirmLinks times, or at least
// links_at_end times up to exactly the end of the file (or the zero tail).
bool RecordWalk::chain_from(int64_t s, int links_at_end) {
  if (s >= zero_from_) return false;
  Head h;
  if (head_at(s, &h) != kGot) return false;
  int64_t p = s;
  for (int links = 0;;) {
    const int64_t q = p + h.len;
    if (q > size_) return false;
    if (is_end(q)) return links >= links_at_end;
    Head n;
    if (head_at(q, &n) != kGot || !linked(h.len, n)) return false;
    if (++links >= kConfirmLinks) return true;
    p = q;
    h = n;
  }
}

// The end of the run of zero bytes that starts at from (at most limit).
int64_t RecordWalk::zero_run_end(int64_t from, int64_t limit) {
  unsigned char* buf = block_.get();
  int64_t p = from;
  // Most runs are short: the blocks grow from a few hundred bytes.
  size_t chunk = 256;
  while (p < limit) {
    if (fd_ >= 0) {
      // A hole is zeros without reading it.
      const off_t d = ::lseek(fd_, static_cast<off_t>(p), SEEK_DATA);
      if (d < 0 && errno == ENXIO) return limit;
      if (d > p) {
        p = std::min<int64_t>(d, limit);
        continue;
      }
    }
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk), limit - p));
    if (!read_block(p, n, buf)) return p;
    if (!all_zero(buf, n)) {
      size_t i = 0;
      while (buf[i] == 0) ++i;
      return p + static_cast<int64_t>(i);
    }
    p += static_cast<int64_t>(n);
    chunk = std::min(chunk * 2, kBlock);
  }
  return limit;
}

// The first confirmed record start at or behind from, before the zero tail;
// -1 when there is none.
int64_t RecordWalk::find_chain(int64_t from) {
  const int64_t limit = zero_from_;
  for (int64_t c = from; c < limit;) {
    Head h;
    if (head_at(c, &h) == kGot && h.lead == 0 && h.len_prev == 0 && size_ - c >= 4) {
      // In a run of zeros a record start can only lie near its end: a
      // record of zeros is a particle of pixh_len bytes, and the one behind
      // it must name that length in bytes that are not zero.
      const int64_t e = zero_run_end(c, limit);
      const int64_t next = e - pixh_len_ - 3;
      if (next > c) {
        c = next;
        continue;
      }
    }
    if (chain_from(c, 2)) return c;
    ++c;
  }
  return -1;
}

void RecordWalk::report(WalkDamage kind, int64_t pos, int64_t resume, int err) {
  if (!reporter_) return;
  WalkSkip d;
  d.kind = kind;
  d.pos = pos;
  d.resume = resume;
  d.skipped = resume - pos;
  d.err = err;
  reporter_->damage(d);
}

bool RecordWalk::fetch_bytes(int64_t pos, int64_t n) {
  int err = 0;
  if (const char* at = file_.at(pos, static_cast<size_t>(n))) {
    std::memcpy(rec_, at, static_cast<size_t>(n));
    return true;
  }
  file_.seek(pos, &err);
  return file_.read(rec_, static_cast<size_t>(n), &err) == ByteFile::kOk;
}

bool RecordWalk::next(WalkRecord* r) {
  for (;;) {
    if (done_ || !ok()) return false;
    if (have_pending_) {
      have_pending_ = false;
      report(pending_.kind, pending_.pos, pending_.resume);
      pos_ = pending_.resume;
      continue;
    }
    const int64_t p = pos_;
    // Nearly every record: its head known from the step before, the next
    // record's head in the window and linked to it, both before the tail.
    if (p == cached_pos_ && cached_.kind == RecordKind::kParticle) {
      const int64_t q = p + cached_.len;
      const auto* b = reinterpret_cast<const unsigned char*>(file_.at(q, 4));
      if (b && q + 4 <= zero_from_) {
        Head n;
        classify(get<int16_t>(b), get<uint16_t>(b + 2), &n);
        if (linked(cached_.len, n)) {
          r->kind = RecordKind::kParticle;
          r->pos = p;
          r->lead = cached_.lead;
          r->len_prev = cached_.len_prev;
          r->length = static_cast<int32_t>(cached_.len);
          r->bytes = nullptr;
          pos_ = q;
          cached_pos_ = q;
          cached_ = n;
          return true;
        }
      }
    }
    if (p >= size_) {
      done_ = true;
      return false;
    }
    if (p >= zero_from_ && size_ - p >= 4) {
      report(WalkDamage::kZeroTail, p, size_);
      pos_ = size_;
      done_ = true;
      return false;
    }
    Head h;
    const Got got = head_at(p, &h);
    if (got == kFailed) {
      report(WalkDamage::kReadError, p, size_, EIO);
      done_ = true;
      return false;
    }
    if (got == kShort || p + h.len > size_) {
      // Cut short by the end, or a length that leads past it while the
      // file goes on with records.
      const int64_t s = find_chain(p + 1);
      if (s >= 0) {
        report(WalkDamage::kBadLength, p, s);
        pos_ = s;
        continue;
      }
      report(WalkDamage::kCutShort, p, size_);
      pos_ = size_;
      done_ = true;
      return false;
    }
    const int64_t q = p + h.len;
    if (!is_end(q)) {
      Head n;
      const Got gn = head_at(q, &n);
      if (gn == kFailed) {
        report(WalkDamage::kReadError, q, size_, EIO);
        done_ = true;
        return false;
      }
      // A record of fewer than 4 bytes behind has no link to check; the
      // next call finds it cut short.
      if (gn == kGot && size_ - q >= 4 && !linked(h.len, n)) {
        if (chain_from(q, 0)) {
          pending_ = WalkSkip{WalkDamage::kChainBreak, q, 0, q, 0};
        } else {
          const int64_t s = find_chain(p + 1);
          Head hs;
          const bool names_p = s > q && head_at(s, &hs) == kGot && linked(s - p, hs);
          if (s >= 0 && (s < q || names_p)) {
            report(WalkDamage::kBadLength, p, s);
            pos_ = s;
            continue;
          }
          const int64_t resume = s >= 0 ? s : (zero_from_ < size_ && size_ - zero_from_ >= 4 ? zero_from_ : size_);
          pending_ = WalkSkip{WalkDamage::kChainBreak, q, resume - q, std::max(resume, q), 0};
        }
        have_pending_ = true;
      }
    }
    r->kind = h.kind;
    r->pos = p;
    r->lead = h.lead;
    r->len_prev = h.len_prev;
    r->length = static_cast<int32_t>(h.len);
    r->bytes = nullptr;
    if (h.kind == RecordKind::kMainHeader || h.kind == RecordKind::kQuarter) {
      if (!fetch_bytes(p, h.len)) {
        report(WalkDamage::kReadError, p, size_, EIO);
        done_ = true;
        return false;
      }
      r->bytes = rec_;
    }
    pos_ = q;
    return true;
  }
}

}  // namespace nimbo
