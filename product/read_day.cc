// Reading a day: the particle stream of the 32-bit reading (data formats 1
// to 4), the check of the record chain, the tests of the particles' times,
// the camera-window test, the removal tests and the intervals.
//
// A clean day is read once, and its particle file once.  The particle
// stream gives the particles and the records the readers stepped over
// between them; each record is checked against the one before it as it
// comes (its len_prev must give the distance the readers stepped), and the
// main headers and quarter markers give the recording span.  Where a link
// fails, the readers
// stop early, or a time lies outside what the day's facts allow, the
// particles are read again beside the library's record walk, which names
// every damage as hydinfo names it and tells the particles read from
// damaged bytes, with the days, the span and the damaged bytes that the
// reading before found.  That is repeated until a reading finds what it
// was given: a second reading mostly, a third where particles lie on days
// far apart (the second counts them by day).
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "byte_file.h"
#include "captured_stream.h"
#include "day.h"
#include "format.h"
#include "nimbo.h"
#include "particle_stream.h"
#include "record_walk.h"
#include "settings_files.h"

namespace nimbo {

namespace {

constexpr int64_t kSecondMs = 1000;
constexpr int64_t kDayMs = 86400 * kSecondMs;
constexpr int64_t kQuarterMs = 900 * kSecondMs;
constexpr int64_t kNever = std::numeric_limits<int64_t>::min() / 4;
constexpr int64_t kEver = std::numeric_limits<int64_t>::max() / 4;
// Damage of one kind listed at most; the rest is counted.
constexpr size_t kMostListed = 100;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int16_t i16(const unsigned char* p) {
  int16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
int32_t i32(const unsigned char* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void add_line(std::string* to, const std::string& line) {
  if (!to->empty()) *to += '\n';
  *to += line;
}

// A clock time of ms since the midnight it counts from (hours past 24 for
// a later day): "10:59:59", with the milliseconds when with_ms.
std::string clock_text(int64_t ms, bool with_ms) {
  char buf[48];
  if (with_ms)
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
  else
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60));
  return buf;
}

// The main headers of the header file, each as its bytes with len_prev
// left out (the same header lies in the particle file with another one).
struct HeaderMains {
  std::unordered_set<std::string> keys;
  bool complete = false;    // every main header of the file is among keys
  int64_t earliest = kEver;  // s since 1970
  static constexpr size_t kMost = 65536;

  static std::string key(const unsigned char* rec, int len) {
    std::string k(reinterpret_cast<const char*>(rec), static_cast<size_t>(len));
    k[2] = k[3] = 0;
    return k;
  }

  // Behind the minute index, records with the leading word of a main header
  // one after another; the walk ends at the first other word.
  void read(const std::string& path, int mainh_len) {
    ByteFile f;
    int err = 0;
    if (!f.open(path, &err) || !f.seek(kHeaderMainPos, &err)) return;
    unsigned char rec[kLongestMain];
    for (;;) {
      const ByteFile::Result r = f.read(rec, kLeadSize, &err);
      if (r != ByteFile::kOk) {
        complete = r == ByteFile::kEof;
        return;
      }
      const int len = -i16(rec);
      if (len != Main64::kSize && len != Main72::kSize && len != Main74::kSize) return;
      if (f.read(rec + kLeadSize, static_cast<size_t>(len - kLeadSize), &err) != ByteFile::kOk) {
        complete = false;
        return;
      }
      if (len != mainh_len) continue;
      earliest = std::min<int64_t>(earliest, i32(rec + Main64::kMainTime));
      if (keys.size() >= kMost) return;
      keys.insert(key(rec, len));
    }
  }
  bool lists(const unsigned char* rec, int len) const { return keys.count(key(rec, len)) != 0; }
};

// What a reading gives to the recording span: main headers and quarter
// markers in file order, and the time of the record met last, from which a
// quarter marker takes its time.
struct SpanRecords {
  // Main headers and quarter markers by their times, ms since 1970; a
  // marker met before any record with a time has none and is not kept.
  std::vector<int64_t> mains, quarters;
  int64_t last_time = kNever;
  bool have_time = false;
  uint64_t unlisted = 0;            // main headers the header file lacks
  std::vector<Damage> unlisted_at;  // the first of them

  void particle(int64_t t) {
    last_time = t;
    have_time = true;
  }
  void main_header(int64_t pos, const unsigned char* rec, int len, const HeaderMains& hd) {
    const int64_t t = int64_t{i32(rec + Main64::kMainTime)} * kSecondMs;
    mains.push_back(t);
    last_time = t;
    have_time = true;
    if (hd.complete && !hd.lists(rec, len)) {
      if (unlisted_at.size() < kMostListed)
        unlisted_at.push_back({"unlisted_main_header", pos, 0, "main header of " + iso_time(t / kSecondMs) + " is not in the header file", false});
      ++unlisted;
    }
  }
  // The first quarter-hour boundary strictly after the record before.
  void quarter() {
    if (!have_time) return;
    last_time = (floor_div(last_time, kQuarterMs) + 1) * kQuarterMs;
    quarters.push_back(last_time);
  }
};

// The record chain as the readers step over it, checked as the particles
// and the records between them come from the particle stream: every
// record's len_prev must give the length of the record before it (the
// distance the readers stepped), and the readers must end at the end of
// the file.  Anything else makes the reading suspect.  The main headers and
// quarter markers go to the recording span.
class Track : public ParticleStream::OtherRecords {
 public:
  Track(int64_t size, const HeaderMains& hd, SpanRecords* span) : size_(size), hd_(hd), span_(span) {}

  // Where the next particle record lies: behind the particle before, or
  // behind the records before the first.
  int64_t at() const { return next_; }

  // The particle record at at(), which the readers left at succ; t its time.
  [[gnu::always_inline]] void particle(int64_t succ, uint16_t len_prev, int64_t t) {
    const int64_t at = next_;
    if (!chain_.next(at, 0, len_prev)) [[unlikely]]
      suspect_ = true;
    if (first_ < 0) [[unlikely]]
      first_ = at;
    next_ = succ;
    last_t_ = t;
    fresh_ = true;
  }

  void record(const OtherRecord& r) override {
    if (!chain_.next(r.pos, r.lead, r.len_prev)) suspect_ = true;
    if (first_ < 0) next_ = r.pos + r.length();
    // A quarter marker takes its time from the record before it.
    if (fresh_) {
      span_->particle(last_t_);
      fresh_ = false;
    }
    if (r.kind == RecordKind::kMainHeader)
      span_->main_header(r.pos, r.bytes, r.length(), hd_);
    else if (r.kind == RecordKind::kQuarter)
      span_->quarter();
  }

  // Where the readers stopped: the whole file read, or a fatal condition.
  void finish(bool cut) {
    if (!cut && next_ != size_) suspect_ = true;
  }
  bool suspect() const { return suspect_; }
  // The first particle record (where no particle came: behind the records).
  int64_t first_particle() const { return first_ >= 0 ? first_ : next_; }

 private:
  const int64_t size_;
  const HeaderMains& hd_;
  SpanRecords* span_;
  ChainCheck chain_;
  int64_t next_ = 0;    // where the record behind the last one starts
  int64_t first_ = -1;  // the first particle record
  int64_t last_t_ = 0;  // the time of the particle met last ...
  bool fresh_ = false;  // ... when it came after the record met last
  bool suspect_ = false;
};

// What one reading assumes: the days kept, the recording span and the
// bytes of no record (a reading with none of them assumes nothing).
struct Assumed {
  bool days = false;
  int64_t day_lo = 0, day_hi = 0;  // ms since 1970
  bool span = false;
  int64_t span_lo = 0, span_hi = 0;
  // The particle file's size at the first reading: a file that grows
  // while it is read is read again only as far.
  int64_t end_at = std::numeric_limits<int64_t>::max();
};

// The damage the record walk reports, in the report's words.
class WalkDamageList : public RecordWalk::Reporter {
 public:
  void damage(const WalkSkip& d) override {
    Damage x;
    x.kind = walk_damage_name(d.kind);
    x.position = d.pos;
    x.skipped = d.skipped;
    x.detail = walk_damage_detail(d);
    // A record cut short or a zero tail at the end is how an interrupted
    // recording ends: a warning, not a failed day.
    x.fails = d.kind != WalkDamage::kCutShort && d.kind != WalkDamage::kZeroTail;
    list.push_back(std::move(x));
  }
  std::vector<Damage> list;
};

// The records of the walk in step with the particles: the records before a
// particle's position are passed (the main headers and quarter markers to
// the span), and the particle is on the chain where the walk has a particle
// record at its position.
class WalkBeside {
 public:
  WalkBeside(const std::string& path, int mainh_len, int pixh_len, const HeaderMains& hd, SpanRecords* span)
      : walk_(path, {mainh_len, pixh_len}, &damage), hd_(hd), span_(span) {
    have_ = walk_.ok() && walk_.next(&cur_);
  }
  bool ok() const { return walk_.ok(); }
  int open_error() const { return walk_.open_error(); }
  // Where a zero-filled tail begins (the size when there is none).
  int64_t zero_tail() const { return walk_.size() - walk_.zero_from() >= 4 ? walk_.zero_from() : walk_.size(); }

  bool on_chain(int64_t at) {
    while (have_ && cur_.pos < at) pass();
    if (!have_ || cur_.pos != at || cur_.kind != RecordKind::kParticle) return false;
    have_ = walk_.next(&cur_);
    return true;
  }
  // The records up to pos (the file's end: all of them) to the span; those
  // behind it only for their damage and the main headers' places.
  void finish(int64_t pos) {
    while (have_ && cur_.pos < pos) pass();
    while (have_) {
      if (cur_.kind == RecordKind::kMainHeader) main_positions.push_back(cur_.pos);
      have_ = walk_.next(&cur_);
    }
  }
  // Main headers met (their positions) and particle records before the
  // first main header.
  std::vector<int64_t> main_positions;
  uint64_t before_main = 0;
  int64_t first_before_main = -1;
  WalkDamageList damage;

 private:
  void pass() {
    if (cur_.kind == RecordKind::kMainHeader) {
      main_positions.push_back(cur_.pos);
      if (cur_.bytes) span_->main_header(cur_.pos, cur_.bytes, cur_.length, hd_);
    } else if (cur_.kind == RecordKind::kQuarter) {
      span_->quarter();
    } else if (cur_.kind == RecordKind::kParticle && main_positions.empty()) {
      if (before_main++ == 0) first_before_main = cur_.pos;
    }
    have_ = walk_.next(&cur_);
  }
  RecordWalk walk_;
  const HeaderMains& hd_;
  SpanRecords* span_;
  WalkRecord cur_;
  bool have_ = false;
};

// What a reading found, besides the day's intervals.
struct Found {
  std::map<int64_t, uint64_t> per_day;  // UTC day number: particles not read from damaged bytes
  // Over the particles of the kept days not read from damaged bytes: the
  // last in file order, and the earliest and latest time.
  bool have_last = false;
  int64_t last_t = 0, min_t = kEver, max_t = kNever;
  SpanRecords span;
  bool suspect = false;
  bool cut = false;
  std::string messages;
  int64_t stop = 0;           // where the readers read on from when they stopped
  int64_t last_on_chain = 0;  // the last particle record they read from the chain
  uint64_t particles = 0;
  uint64_t left_out[kLeftOutReasons] = {};
  std::vector<Damage> time_back;  // hydinfo's time_backwards, the first ones
  uint64_t time_backs = 0;
  // Beside the record walk only.
  bool walked = false;
  std::vector<Damage> walk_damage;
  std::vector<int64_t> main_positions;
  uint64_t before_main = 0;
  int64_t first_before_main = -1;
  int64_t zero_tail = -1;
  int64_t first_start = 0;  // the readers' first particle record
  int64_t size = 0;         // the particle file's size when the reading began
};

// Everything a particle goes through once it is read.  With Beside, the
// reading's assumptions are tested first (damaged bytes, kept days, span).
//
// The time tests: a particle more than a second after the one before may
// be one damaged time, which its neighbour behind tells; it waits for that
// neighbour (the others go on at once).  One more than a second before the
// latest kept one repeats or loops back.
template <bool Beside>
class Sorter {
 public:
  Sorter(const State& st, const ProductSettings& s, const Assumed& a, Track* track, WalkBeside* walk, Found* f,
         Day* d)
      : st_(st), s_(s), a_(a), track_(track), walk_(walk), f_(f), d_(d), dt_(s.interval),
        width_a_(static_cast<double>(s.windows[1] - s.windows[0])),
        width_b_(static_cast<double>(s.windows[3] - s.windows[2])) {}

  // first: where the first particle record lies.
  void start(int64_t first) { next_start_ = first; }

  // Built into the reading loop, so that the compiler leaves out what the
  // loop never reads of a particle (see ParticleStream::next).
  [[gnu::always_inline]] void take(const Particle& p) {
    int64_t at;
    if constexpr (Beside) {
      at = next_start_;
      next_start_ = p.succ;
    } else {
      at = track_->at();
    }
    // The applying main header's UTC day plus the clock time of the day.
    if (p.main_time != main_) [[unlikely]]
      new_main(p.main_time);
    const int32_t sec = (p.hour * 60 + p.min) * 60 + p.sec;
    const int64_t clock = int64_t{sec} * kSecondMs + p.msec;
    const int64_t t = day_ms_ + clock;
    if constexpr (Beside) {
      if (!walk_->on_chain(at)) {
        ++f_->left_out[kDamagedBytes];
        return;
      }
      f_->span.particle(t);
    } else {
      track_->particle(p.succ, p.len_prev, t);
    }
    last_on_chain_ = at;
    if (clock < last_clock_ - kSecondMs) [[unlikely]]
      time_back(at, clock);
    last_clock_ = clock;
    if constexpr (Beside) {
      if (t < count_lo_ || t >= count_hi_) [[unlikely]]
        count_day(t);
      ++*count_;
      if (a_.days && (t < a_.day_lo || t >= a_.day_hi)) {
        ++f_->left_out[kFarOffTime];
        return;
      }
    }
    last_t_ = t;
    min_t_ = t < min_t_ ? t : min_t_;
    max_t_ = t > max_t_ ? t : max_t_;
    if constexpr (Beside) {
      if (a_.span && (t < a_.span_lo || t >= a_.span_hi)) {
        ++f_->left_out[kOutsideSpan];
        return;
      }
    }
    // The particle waiting for this one goes into the intervals first,
    // where it is kept; then this one, unless it waits in turn.
    if (have_pending_) [[unlikely]]
      settle_pending(t);
    const int64_t ts = day_s_ + sec;
    const int64_t before = before_t_;
    before_t_ = t;
    if (t > before + kSecondMs) [[unlikely]] {
      hold(kept_of(p), t, ts, before);
    } else if (t < latest_ - kSecondMs) [[unlikely]] {
      ++f_->left_out[kTimeBack];
    } else {
      if (t > latest_) latest_ = t;
      commit(p.eq_diameter, p.velocity, p.obl, p.type, p, p.x_scale_a, p.x_scale_b, t, ts);
    }
  }

  // The last particle, which has no neighbour behind it, and what the
  // reading found into *f.
  void finish() {
    if (have_pending_) {
      have_pending_ = false;
      if (pending_t_ < latest_ - kSecondMs) {
        ++f_->left_out[kTimeBack];
      } else {
        if (pending_t_ > latest_) latest_ = pending_t_;
        commit_kept(pending_, pending_t_, pending_s_);
      }
    }
    f_->last_on_chain = last_on_chain_;
    f_->have_last = max_t_ != kNever;
    f_->last_t = last_t_;
    f_->min_t = min_t_;
    f_->max_t = max_t_;
  }

 private:
  // What the intervals take of a particle.
  struct Kept {
    float d, v, obl, x_scale_a, x_scale_b;
    int16_t min_a, max_a, min_b, max_b;
    uint16_t type;
  };
  [[gnu::always_inline]] static Kept kept_of(const Particle& p) {
    return Kept{p.eq_diameter, p.velocity, p.obl, p.x_scale_a, p.x_scale_b, p.min_a, p.max_a, p.min_b, p.max_b, p.type};
  }

  // The particle behind the waiting one has come at t: the waiting one is
  // a lone damaged time when it lies more than a second after both while
  // they lie within a second of each other.  Otherwise the time tests go
  // on with it, and where it is kept it goes into the intervals.
  [[gnu::noinline, gnu::cold]] void settle_pending(int64_t t) {
    have_pending_ = false;
    const int64_t tp = pending_t_;
    if (tp > t + kSecondMs && std::abs(t - pending_before_) <= kSecondMs) {
      ++f_->left_out[kLoneTime];
      return;
    }
    if (tp < latest_ - kSecondMs) {
      ++f_->left_out[kTimeBack];
      return;
    }
    if (tp > latest_) latest_ = tp;
    commit_kept(pending_, tp, pending_s_);
  }
  [[gnu::noinline, gnu::cold]] void hold(const Kept& p, int64_t t, int64_t ts, int64_t before) {
    pending_ = p;
    pending_t_ = t;
    pending_s_ = ts;
    pending_before_ = before;
    have_pending_ = true;
  }
  [[gnu::noinline, gnu::cold]] void commit_kept(const Kept& k, int64_t t_ms, int64_t t_s) {
    commit(k.d, k.v, k.obl, k.type, k, k.x_scale_a, k.x_scale_b, t_ms, t_s);
  }

  // Into the interval of its second: a particle inside the camera windows
  // (extents from e), with the removal tests' verdict.
  template <typename Extents>
  [[gnu::always_inline]] void commit(float d, float v, float obl, uint16_t type, const Extents& e, float x_scale_a,
                                     float x_scale_b, int64_t t_ms, int64_t t_s) {
    if (!in_camera_windows(st_, e)) return;
    // Intervals begin on whole seconds, and particles come many to a
    // second: the interval of the last second is kept.
    if (!last_ || t_s != last_s_) {
      last_ = &interval(floor_div(t_s, dt_));
      last_s_ = t_s;
    }
    dsd::Interval& iv = *last_;
    uint8_t removed = 0;
    if (v > s_.flim || obl > s_.olimu || obl < s_.oliml) removed |= kRemovedInvalid;
    if (!(d > 0.0f && d < 10.0f && v > 0.0f)) removed |= kRemovedRange;
    if (!(s_.types >> (type & (dsd::kTypeCodes - 1)) & 1u)) removed |= kRemovedType;
    if (s_.velocity_tolerance) {
      const double law = dsd::v_law(d);
      if (std::fabs(v - law) > *s_.velocity_tolerance * law) removed |= kRemovedTolerance;
    }
    // Sampling area: both image centres inside both windows.  The pixel
    // widths come with the main header, so the area seldom changes, and
    // its inverse is kept.
    if (x_scale_a != area_scale_a_ || x_scale_b != area_scale_b_) {
      const double area_mm2 = (width_a_ * x_scale_a) * (width_b_ * x_scale_b);
      area_m2_ = s_.area_m2 ? *s_.area_m2 : area_mm2 * 1e-6;
      per_area_ = 1.0 / area_m2_;
      area_scale_a_ = x_scale_a, area_scale_b_ = x_scale_b;
    }
    const int bin_d = dsd::diameter_bin(d), bin_v = dsd::velocity_bin(v);
    if (bin_d >= 0 && bin_v >= 0) d_->raw.add(bin_d, bin_v);
    iv.add_inverse(d, v, removed != 0, per_area_, type);
    if (!removed) iv.areas.add(area_m2_);
    if (s_.shape_sums && !removed) add_shape(d, obl);
    if (s_.drops)
      d_->drops.push_back(Drop{static_cast<double>(t_ms) / 1000.0, d, v, obl, static_cast<float>(area_m2_ * 1e6),
                               type, removed});
  }

  // Met once a second at most: kept out of line, so that take() stays
  // small enough to be built into the reading loop.
  [[gnu::noinline]] dsd::Interval& interval(int64_t n) {
    d_->raw.open(n);
    return d_->interval(n);
  }
  // Out of line: only the day's own drop shapes ask for it.
  [[gnu::noinline]] void add_shape(float d, float obl) {
    const int b = dsd::diameter_bin(d);
    if (b < 0 || !std::isfinite(obl)) return;
    if (d_->shape_sum.empty()) d_->shape_sum.assign(dsd::kDiameterBins, 0), d_->shape_count.assign(dsd::kDiameterBins, 0);
    d_->shape_sum[static_cast<size_t>(b)] += obl;
    ++d_->shape_count[static_cast<size_t>(b)];
  }
  [[gnu::noinline]] void new_main(int32_t main_time) {
    main_ = main_time;
    day_s_ = floor_div(main_time, 86400) * 86400;
    day_ms_ = day_s_ * kSecondMs;
  }
  [[gnu::noinline]] void count_day(int64_t t) {
    const int64_t day = floor_div(t, kDayMs);
    count_ = &f_->per_day[day];
    count_lo_ = day * kDayMs;
    count_hi_ = count_lo_ + kDayMs;
  }
  [[gnu::noinline]] void time_back(int64_t at, int64_t clock) {
    ++f_->time_backs;
    if (f_->time_back.size() < kMostListed)
      f_->time_back.push_back({"time_backwards", at, 0, clock_text(clock, true) + " after " + clock_text(last_clock_, true), true});
  }

  const State& st_;
  const ProductSettings& s_;
  const Assumed& a_;
  Track* track_;
  WalkBeside* walk_;
  Found* f_;
  Day* d_;
  const int64_t dt_;
  const double width_a_, width_b_;
  int64_t next_start_ = 0, last_on_chain_ = 0;
  int32_t main_ = std::numeric_limits<int32_t>::min();
  int64_t day_s_ = 0, day_ms_ = 0;
  int64_t last_clock_ = kNever;
  int64_t last_t_ = 0, min_t_ = kEver, max_t_ = kNever;
  // The UTC day counted in, [count_lo_, count_hi_) in ms.
  uint64_t* count_ = nullptr;
  int64_t count_lo_ = 1, count_hi_ = 0;
  // The time of the particle before (kEver before the first: none lies
  // more than a second after it), the latest time kept, and the particle
  // waiting for its neighbour behind with the time of the one before it.
  int64_t before_t_ = kEver;
  int64_t latest_ = kNever;
  Kept pending_{};
  int64_t pending_t_ = 0, pending_s_ = 0, pending_before_ = 0;
  bool have_pending_ = false;
  // The last second met and its interval.
  dsd::Interval* last_ = nullptr;
  int64_t last_s_ = 0;
  // The pixel widths the area was last worked out for (NaN before the
  // first particle: unequal to every width), the area in m² and its
  // inverse.
  float area_scale_a_ = std::numeric_limits<float>::quiet_NaN(), area_scale_b_ = area_scale_a_;
  double area_m2_ = 0, per_area_ = 0;
};

// The days a reading keeps.  A main header whose time is damaged gives the
// particles behind it a time far from the day's: years off, say, for one
// wrong bit, and every day in between would become steps of the time axis.
// The product keeps the UTC day that holds the most particles with the day
// before and the day after (a run that crosses midnight stays whole).
bool kept_days(const std::map<int64_t, uint64_t>& per_day, int64_t* lo, int64_t* hi) {
  if (per_day.empty() || per_day.rbegin()->first - per_day.begin()->first <= 2) return false;
  int64_t best = per_day.begin()->first;
  uint64_t most = 0;
  for (const auto& [day, count] : per_day)
    if (count > most) best = day, most = count;
  *lo = (best - 1) * kDayMs;
  *hi = (best + 2) * kDayMs;
  return true;
}

// What a reading's findings give for the next: the days, then the span of
// the main headers, particles and quarter markers of those days.
Assumed derive(const Found& f, int64_t end_at) {
  Assumed a;
  a.end_at = end_at;
  a.days = kept_days(f.per_day, &a.day_lo, &a.day_hi);
  const int64_t lo = a.days ? a.day_lo : kNever, hi = a.days ? a.day_hi : kEver;
  int64_t begin = kEver;
  for (int64_t t : f.span.mains)
    if (t >= lo && t < hi) begin = std::min(begin, t);
  int64_t end = kNever;
  if (f.have_last) end = f.last_t + kSecondMs;
  for (auto it = f.span.quarters.rbegin(); it != f.span.quarters.rend(); ++it)
    if (*it >= lo && *it < hi) {
      end = std::max(end, *it);
      break;
    }
  a.span = begin != kEver;
  a.span_lo = begin;
  a.span_hi = std::max(begin, end);
  return a;
}

bool same(const Assumed& a, const Assumed& b) {
  return a.days == b.days && (!a.days || (a.day_lo == b.day_lo && a.day_hi == b.day_hi)) && a.span == b.span &&
         (!a.span || (a.span_lo == b.span_lo && a.span_hi == b.span_hi));
}

// The data format and record lengths of the day, once BuildTimeList has
// decided them.
struct Layout {
  int format = 0, mainh_len = 0, pixh_len = 0;
};

// The state with the day opened and its header file walked; false with
// *error when that failed.
bool open_state(State& st, CapturedStream& msg, const std::string& hyd, const std::string& hd,
                const ProductSettings& s, std::string* error) {
  st.out = st.err = msg.stream();
  st.use_lo_a = s.windows[0], st.use_hi_a = s.windows[1];
  st.use_lo_b = s.windows[2], st.use_hi_b = s.windows[3];
  try {
    open_day(st, hyd, hd);
    BuildTimeList(st);
  } catch (const Exit&) {
    *error = message_lines(msg.text());
    return false;
  }
  if (st.data_format < 1 || st.data_format > 4) {
    *error = message_lines(msg.text() + "\nthe header file " + hd + " decides no data format");
    return false;
  }
  return true;
}

// One reading of the day's particles into *d (cleared first) and *f.
template <bool Beside>
bool read_once(const std::string& hyd, const std::string& hd, const ProductSettings& s, const ReadOptions& how,
               const Assumed& a, const HeaderMains& mains, int64_t first_start, Day* d, Found* f,
               std::string* error) {
  CapturedStream msg;
  State st(Revision::k32);
  if (!open_state(st, msg, hyd, hd, s, error)) return false;
  d->clear_reading();
  d->data_format = st.data_format;
  int64_t size = 0;
  int err = 0;
  st.hyd_fil.size(&size, &err);
  f->size = size;
  std::unique_ptr<WalkBeside> walk;
  if constexpr (Beside) {
    walk = std::make_unique<WalkBeside>(hyd, st.mainh_len, st.pixh_len, mains, &f->span);
    if (!walk->ok()) {
      *error = "could not read " + hyd + ": " + error_text(walk->open_error());
      return false;
    }
    f->zero_tail = walk->zero_tail();
  }
  const int64_t zero_tail = Beside ? f->zero_tail : std::numeric_limits<int64_t>::max();
  // The first reading checks the chain as the stream gives the particles
  // and the records between them; a reading beside the walk takes the
  // records from the walk.
  std::unique_ptr<Track> track;
  if constexpr (!Beside) track = std::make_unique<Track>(size, mains, &f->span);
  uint64_t n = 0;
  int64_t at = first_start;  // where the readers read on from
  try {
    ParticleStream particles(st, ParticleStream::Options{.one_thread = how.one_thread,
                                                         .reference = how.reference,
                                                         .records = track.get()});
    f->first_start = first_start;
    Sorter<Beside> sorter(st, s, a, track.get(), walk.get(), f, d);
    sorter.start(first_start);
    try {
      for (;;) {
        const Particle* p = particles.next();
        if (!p) break;
        // In a zero-filled tail the readers may find a particle every few
        // bytes, none of them real: the reading ends there.
        if constexpr (Beside) {
          if (at >= zero_tail || at >= a.end_at) break;
        }
        ++n;
        sorter.take(*p);
        at = p->succ;
      }
    } catch (const Exit&) {
      f->cut = true;
    }
    sorter.finish();
  } catch (const Exit&) {
    f->cut = true;
  }
  d->raw.close_all();
  f->stop = at;
  f->particles = n;
  if constexpr (Beside) {
    walk->finish(f->cut ? f->stop : std::numeric_limits<int64_t>::max());
    f->walked = true;
    f->walk_damage = std::move(walk->damage.list);
    f->main_positions = std::move(walk->main_positions);
    f->before_main = walk->before_main;
    f->first_before_main = walk->first_before_main;
  } else {
    track->finish(f->cut);
    f->suspect = track->suspect() || f->cut;
    f->first_start = track->first_particle();
    f->stop = track->at();
  }
  f->messages = message_lines(msg.text());
  return true;
}

}  // namespace

const char* left_out_name(LeftOut r) {
  switch (r) {
    case kFarOffTime: return "far_off_main_header_time";
    case kDamagedBytes: return "damaged_bytes";
    case kOutsideSpan: return "outside_recording_span";
    case kLoneTime: return "lone_damaged_time";
    case kTimeBack: return "time_running_back";
    case kLeftOutReasons: break;
  }
  return "";
}

void Day::clear_reading() {
  intervals.clear();
  store.clear();
  raw.clear();
  drops.clear();
  shape_sum.clear();
  shape_count.clear();
}

void Day::clear() {
  particles = 0;
  clear_reading();
  warnings.clear();
  cut = false;
  has_span = false;
  span_begin_ms = span_end_ms = 0;
  for (uint64_t& n : left_out) n = 0;
  damage.clear();
  failed = false;
  unlisted_main_headers = 0;
}

std::string iso_time(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string iso_time_ms(int64_t ms) {
  const int64_t s = floor_div(ms, kSecondMs), rest = ms - s * kSecondMs;
  std::string out = iso_time(s);
  if (rest) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(rest));
    out.insert(out.size() - 1, buf);
  }
  return out;
}

std::string iso_duration_ms(int64_t ms) {
  if (ms < 0) ms = 0;
  const int64_t d = ms / kDayMs, h = ms / 3600000 % 24, m = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
  std::string out = "P";
  if (d) out += std::to_string(d) + "D";
  if (h || m || s || f || !d) out += "T";
  if (h) out += std::to_string(h) + "H";
  if (m) out += std::to_string(m) + "M";
  if (s || f || (!d && !h && !m)) {
    out += std::to_string(s);
    if (f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(f));
      std::string frac = buf;
      while (frac.back() == '0') frac.pop_back();
      out += frac;
    }
    out += "S";
  }
  return out;
}

bool read_day(const std::string& hyd, const ProductSettings& s, const ReadOptions& how, Day* d,
              std::string* error) {
  d->clear();
  std::string hd;
  if (!derive_head_name(hyd, &hd)) {
    *error = "could not derive header file name from " + hyd;
    return false;
  }
  struct stat before {};
  const bool stat_before = ::stat(hyd.c_str(), &before) == 0;
  HeaderMains mains;
  const int format = header_data_format(hd);
  if (format >= 1 && format <= 4) mains.read(hd, kMainLenOfFormat[format]);

  // The first reading, checked as it goes.
  Found f;
  Assumed none;
  if (!read_once<false>(hyd, hd, s, how, none, mains, 0, d, &f, error)) return false;
  const int64_t end_at = f.size;
  Assumed next = derive(f, end_at);
  // A clean first reading stands when nothing it found leaves a particle
  // out: one day, every particle inside the span.
  // (The first reading counts no particles by day: where its particles
  // span more than two days, the next reading does.)
  bool stands = !f.suspect &&
                (!f.have_last || (floor_div(f.max_t, kDayMs) - floor_div(f.min_t, kDayMs) <= 2 &&
                                  f.min_t >= next.span_lo && f.max_t < next.span_hi));
  const int64_t first_start = f.first_start;
  for (int reading = 2; !stands && reading <= 4; ++reading) {
    Found again;
    if (!read_once<true>(hyd, hd, s, how, next, mains, first_start, d, &again, error)) return false;
    const Assumed found = derive(again, end_at);
    f = std::move(again);
    stands = same(found, next);
    if (!stands) next = found;
  }

  // The span and the notes.
  d->particles = f.particles;
  d->cut = f.cut;
  d->has_span = next.span;
  if (next.span) {
    d->span_begin_ms = next.span_lo;
    d->span_end_ms = next.span_hi;
  } else if (mains.earliest != kEver) {
    // No main header in the particle file: the header file's date, and no
    // interval recorded.
    d->has_span = true;
    d->span_begin_ms = d->span_end_ms = mains.earliest * kSecondMs;
  }
  for (int r = 0; r < kLeftOutReasons; ++r) d->left_out[r] = f.left_out[r];
  std::string& w = d->warnings;
  w = f.messages;
  if (f.left_out[kFarOffTime])
    add_line(&w, std::to_string(f.left_out[kFarOffTime]) + " particles timed outside " + iso_time(next.day_lo / kSecondMs) +
                     " to " + iso_time(next.day_hi / kSecondMs) + " (a damaged main-header time?) left out");
  if (f.left_out[kDamagedBytes])
    add_line(&w, std::to_string(f.left_out[kDamagedBytes]) + " particles read from damaged bytes left out");
  if (f.left_out[kOutsideSpan]) {
    const int64_t midnight = floor_div(d->span_begin_ms, kDayMs) * kDayMs;
    add_line(&w, std::to_string(f.left_out[kOutsideSpan]) + " particles timed outside the recording span " +
                     clock_text(d->span_begin_ms - midnight, false) + " to " + clock_text(d->span_end_ms - midnight, false) +
                     " left out");
  }
  if (f.left_out[kLoneTime])
    add_line(&w, std::to_string(f.left_out[kLoneTime]) +
                     " particles timed more than a second after both neighbours (one damaged time each) left out");
  if (f.left_out[kTimeBack])
    add_line(&w, std::to_string(f.left_out[kTimeBack]) +
                     " particles timed more than a second before a particle kept before them (a repeated or looped "
                     "stretch) left out");

  // The damage: the walk's, the readers' stop, times running back, main
  // headers the header file lacks.
  std::vector<Damage>& dm = d->damage;
  if (f.walked) {
    dm = f.walk_damage;
    if (f.before_main)
      dm.push_back({"before_main_header", f.first_before_main, 0,
                    std::to_string(f.before_main) + " particle record(s) before the first main header", true});
  }
  dm.insert(dm.end(), f.time_back.begin(), f.time_back.end());
  dm.insert(dm.end(), f.span.unlisted_at.begin(), f.span.unlisted_at.end());
  d->unlisted_main_headers = f.span.unlisted;
  bool stop_fails = false;
  if (f.cut) {
    // Damage explains the stop when it lies between the last particle the
    // readers read from the chain and where they stopped, or the stop lies
    // in bytes it skipped.
    bool explained = false;
    for (const Damage& x : f.walk_damage) {
      if ((x.position >= f.last_on_chain && x.position <= f.stop) ||
          (f.stop >= x.position && f.stop < x.position + x.skipped)) {
        explained = true;
        stop_fails = stop_fails || x.fails;
      }
    }
    if (!explained) {
      stop_fails = true;
      if (f.particles > 0 && (f.messages.find("gethyd 02") != std::string::npos ||
                             f.messages.find("gethyd 04") != std::string::npos)) {
        dm.push_back({"time_backwards", f.stop, 0, "particle earlier than every main header", true});
      } else if (f.messages.find("neg. time jump") != std::string::npos) {
        int64_t at = f.stop;
        for (int64_t p : f.main_positions)
          if (p >= f.stop) {
            at = p;
            break;
          }
        dm.push_back({"time_backwards", at, 0, "main header earlier than one before it", true});
      } else {
        dm.push_back({"readers_stop", f.stop, 0, "the readers stop here", true});
      }
    }
  }
  std::stable_sort(dm.begin(), dm.end(), [](const Damage& a, const Damage& b) { return a.position < b.position; });
  for (const Damage& x : dm) add_line(&w, "damage: " + x.kind + " at byte " + std::to_string(x.position) + ": " + x.detail);
  if (f.time_backs > f.time_back.size())
    add_line(&w, "damage: " + std::to_string(f.time_backs - f.time_back.size()) + " more time_backwards not listed");
  if (f.span.unlisted > f.span.unlisted_at.size())
    add_line(&w, "damage: " + std::to_string(f.span.unlisted - f.span.unlisted_at.size()) +
                     " more unlisted_main_header not listed");

  struct stat after {};
  if (stat_before && ::stat(hyd.c_str(), &after) == 0) {
    d->size_before = static_cast<int64_t>(before.st_size);
    d->size_after = static_cast<int64_t>(after.st_size);
    if (after.st_size != before.st_size)
      add_line(&w, "the particle file's size changed while it was read, from " + std::to_string(before.st_size) +
                       " to " + std::to_string(after.st_size) + " bytes");
  }

  bool damage_fails = false;
  for (const Damage& x : dm) damage_fails = damage_fails || x.fails;
  bool left_out = false;
  for (uint64_t n : d->left_out) left_out = left_out || n > 0;
  d->failed = left_out || damage_fails || (f.cut && stop_fails);
  if (f.cut && f.particles == 0) {
    *error = d->warnings;
    return false;
  }
  return true;
}

}  // namespace nimbo
