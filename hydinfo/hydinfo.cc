#include "hydinfo.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "byte_file.h"
#include "captured_stream.h"
#include "format.h"
#include "header_walk.h"
#include "nimbo.h"
#include "particle_stream.h"
#include "record_walk.h"
#include "usage.h"
#include "validity.h"
#include "walk_ahead.h"
#include "windows_lookup.h"

namespace hydinfo {

using nimbo::RecordKind;

namespace {

constexpr int kMinutes = nimbo::kHeaderMinutes;  // minute index entries
constexpr size_t kVerdictItems = 3;           // problems named on the verdict line

// OMBRIX's validity test with its default parameters (flim 10.0, oliml 0.3,
// olimu 3.0), limits included.  An undefined oblateness fails none of the
// comparisons and is kept, as OMBRIX keeps it.
bool kept_by_default_test(const nimbo::Particle& p) { return nimbo::valid(nimbo::ValidityLimits{}, p); }

std::string utc(int32_t t) {
  const time_t tt = t;
  struct tm tm;
  if (!gmtime_r(&tt, &tm)) return std::to_string(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Seconds since 1970 as ISO 8601 in UTC, with milliseconds when given.
std::string iso_time(int64_t t, int ms = -1) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  if (!gmtime_r(&tt, &tm)) return std::to_string(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s = buf;
  if (ms >= 0) {
    std::snprintf(buf, sizeof buf, ".%03d", ms);
    s += buf;
  }
  return s + "Z";
}

// A clock time of the day as an ISO time of the UTC date of the main header
// it falls under: the line counts are counted from that date's midnight
// (the header's time less its remainder of a day, as the readers take it).
std::string iso_clock(int32_t main_time, int64_t ms) {
  const int64_t midnight = static_cast<int64_t>(main_time) - main_time % 86400;
  return iso_time(midnight + ms / 1000, static_cast<int>(ms % 1000));
}

std::string clock_text(int64_t ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64, ms / 3600000,
                ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return buf;
}

std::string minute_text(int m) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d (%02d:%02d)", m, m / 60, m % 60);
  return buf;
}

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// Consecutive numbers as ranges [from, to].
std::vector<std::pair<int, int>> ranges(const std::vector<int>& v) {
  std::vector<std::pair<int, int>> out;
  for (int x : v) {
    if (!out.empty() && out.back().second + 1 == x)
      out.back().second = x;
    else
      out.emplace_back(x, x);
  }
  return out;
}

std::string ranges_text(const std::vector<std::pair<int, int>>& rs, size_t max_items = 12) {
  std::string s;
  for (size_t i = 0; i < rs.size() && i < max_items; ++i) {
    if (i) s += ", ";
    s += std::to_string(rs[i].first);
    if (rs[i].second != rs[i].first) s += "-" + std::to_string(rs[i].second);
  }
  if (rs.size() > max_items) s += ", ... (" + std::to_string(rs.size()) + " ranges)";
  return s;
}

// Gaps: the unlisted minutes between the first and the last listed one.
std::vector<std::pair<int, int>> gaps_of(const std::vector<int>& listed) {
  std::vector<std::pair<int, int>> g;
  for (size_t i = 1; i < listed.size(); ++i)
    if (listed[i] > listed[i - 1] + 1) g.emplace_back(listed[i - 1] + 1, listed[i] - 1);
  return g;
}

// What the library prints is kept for the report.
using Capture = nimbo::CapturedStream;

// What the walk finds, on the walking thread: the records by kind, the
// main headers the header file lacks, particles before any main header,
// and the walk's own damage, in the report's words.  The report takes it
// over when the walk has ended.
class Findings : public WalkAhead::Sink {
 public:
  explicit Findings(const MainHeaderKeys& hd_keys) : keys_(hd_keys) {}

  void record(const nimbo::WalkRecord& w) override {
    if (w.kind != RecordKind::kParticle) ++records[static_cast<int>(w.kind)];
    if (w.kind == RecordKind::kMainHeader) {
      seen_main_ = true;
      main_positions.push_back(w.pos);
      const MainHeaderKeys::Found f = keys_.find(w.bytes, w.length);
      if (f == MainHeaderKeys::kNotListed) {
        const MainHeaderInfo i = main_header_info(w.bytes, w.length, w.pos);
        found_damage.push_back({"unlisted_main_header", w.pos, 0,
                          "main header of " + utc(i.main_time) + " is not in the header file"});
      } else if (f == MainHeaderKeys::kNotKnown) {
        ++unchecked_mains;
      }
    } else if (w.kind == RecordKind::kParticle && !seen_main_) {
      if (before_main_++ == 0) {
        before_at_ = found_damage.size();
        found_damage.push_back({"before_main_header", w.pos, 0, ""});
      }
    }
  }

  void damage(const nimbo::WalkSkip& d) override {
    Damage x;
    x.kind = nimbo::walk_damage_name(d.kind);
    x.position = d.pos;
    x.skipped = d.skipped;
    x.detail = nimbo::walk_damage_detail(d);
    skipped_bytes += d.skipped;
    found_damage.push_back(std::move(x));
  }

  // Into the report, once the walk has ended and found that many
  // particle records.
  void hand_to(Report* r, uint64_t particle_records) {
    records[static_cast<int>(RecordKind::kParticle)] = particle_records;
    if (before_main_)
      found_damage[before_at_].detail = std::to_string(before_main_) + " particle record(s) before the first main header";
    for (int k = 0; k < 4; ++k) r->records[k] = records[k];
    r->skipped_bytes += skipped_bytes;
    if (unchecked_mains)
      r->notes.push_back(std::to_string(unchecked_mains) + " main header(s) of the particle file not compared: the header file holds more than " +
                         std::to_string(MainHeaderKeys::kMost) + " distinct ones, and only the first are kept");
    r->damage.insert(r->damage.end(), found_damage.begin(), found_damage.end());
  }

  // The first main header at or behind pos.
  std::optional<int64_t> main_header_from(int64_t pos) const {
    auto it = std::lower_bound(main_positions.begin(), main_positions.end(), pos);
    if (it == main_positions.end()) return std::nullopt;
    return *it;
  }

  uint64_t records[4] = {0, 0, 0, 0};
  std::vector<Damage> found_damage;
  std::vector<int64_t> main_positions;
  int64_t skipped_bytes = 0;
  uint64_t unchecked_mains = 0;  // not known to be in the header file or not

 private:
  const MainHeaderKeys& keys_;
  bool seen_main_ = false;
  uint64_t before_main_ = 0;
  size_t before_at_ = 0;  // its entry in the damage list
};

// The particle records' positions as the loop meets them: every particle
// the stream gives is matched with the walk's particle record at its
// position; one the walk has no record for was read from damaged bytes.
class ParticleRecords {
 public:
  explicit ParticleRecords(WalkAhead& walk) : walk_(walk), next_(walk.next_particle()) {}
  // Whether a particle record starts at pos; the ones before it are passed.
  bool at(int64_t pos) {
    while (next_ >= 0 && next_ < pos) next_ = walk_.next_particle();
    if (next_ != pos) return false;
    next_ = walk_.next_particle();
    return true;
  }
  // The first particle record not passed yet; -1 when there is none.
  int64_t first() const { return next_; }

 private:
  WalkAhead& walk_;
  int64_t next_;
};

void sort_damage(Report* r) {
  std::stable_sort(r->damage.begin(), r->damage.end(),
                   [](const Damage& a, const Damage& b) { return a.position < b.position; });
}

// Why the readers stopped before the end.  Damage the walk found explains
// it when it lies between the last particle read from a record of the
// chain and the particle record behind the stop, or when the readers had
// already left the chain (they were reading damaged bytes).  Otherwise a
// particle earlier than every main header, or a main header earlier than
// one met before, is time going backwards; anything else is told as it is.
struct Stop {
  std::string msg;
  int64_t at = 0;             // the position the readers read on from
  int64_t last_on_chain = 0;  // the last particle they read from the chain
  bool off_chain = false;     // the last particle they gave was not on it
  bool had_particle = false;
  int64_t next_particle = 0;  // the first particle record behind the stop
};

void explain_stop(Report* r, const Findings& walk, const Stop& s) {
  if (s.off_chain) return;
  for (const Damage& d : r->damage)
    if (d.position >= s.last_on_chain && d.position <= s.next_particle) return;
  if (s.had_particle && (s.msg.find("gethyd 02") != std::string::npos || s.msg.find("gethyd 04") != std::string::npos)) {
    r->damage.push_back({"time_backwards", s.at, 0, "particle earlier than every main header"});
    return;
  }
  if (s.msg.find("neg. time jump") != std::string::npos) {
    const int64_t at = walk.main_header_from(s.at).value_or(s.at);
    r->damage.push_back({"time_backwards", at, 0, "main header earlier than one before it"});
    return;
  }
  r->damage.push_back({"readers_stop", s.at, 0, "the readers stop here"});
}

// What the particle loop counts of the particles on the chain, the same in
// both readings.
class Tally {
 public:
  Tally(const nimbo::State& st, Report* r) : st_(st), r_(r), windows_(r->in_windows.has_value()) {}

  // A particle read from the chain's record at f_pos.
  void add(const nimbo::Particle& p, int64_t f_pos) {
    Report& r = *r_;
    const int64_t ms = ((static_cast<int64_t>(p.hour) * 60 + p.min) * 60 + p.sec) * 1000 + p.msec;
    if (r.particles > 0 && last_ms_ - ms > 1000)
      r.damage.push_back({"time_backwards", f_pos, 0, clock_text(ms) + " after " + clock_text(last_ms_)});
    last_ms_ = ms;
    if (!r.first_ms) {
      r.first_ms = ms;
      r.first_main_time = p.main_time;
    }
    r.last_ms = ms;
    r.last_main_time = p.main_time;
    ++r.particles;
    if (p.hour >= 0 && p.hour < kHours)
      ++hour_count_[p.hour];
    else
      ++r.per_hour[p.hour];
    const int64_t minute = static_cast<int64_t>(p.hour) * 60 + p.min;
    if (minute >= 0 && minute < kMinutes) minute_has_[static_cast<size_t>(minute)] = true;
    if (windows_ && nimbo::in_camera_windows(st_, p)) ++in_windows_;
    if (kept_by_default_test(p)) ++r.valid;
  }

  void finish() {
    for (int h = 0; h < kHours; ++h)
      if (hour_count_[h]) r_->per_hour[h] += hour_count_[h];
    if (windows_) r_->in_windows = in_windows_;
    for (int m = 0; m < kMinutes; ++m)
      if (minute_has_[static_cast<size_t>(m)]) r_->minutes_with_particles.push_back(m);
  }

 private:
  // Hours of the day counted in place; line counts beyond a day give more.
  static constexpr int kHours = 48;
  const nimbo::State& st_;
  Report* r_;
  const bool windows_;
  uint64_t in_windows_ = 0;
  int64_t last_ms_ = 0;
  uint64_t hour_count_[kHours] = {};
  std::vector<bool> minute_has_ = std::vector<bool>(static_cast<size_t>(kMinutes), false);
};

// The first reading: the particles and the records between them from the
// stream, each record checked against the one before it (its len_prev must
// give the distance the readers stepped) and handed to the findings as the
// walk would hand it.  The particle file is read once.  False as soon as
// anything is not as the readers of an intact file see it: a broken link,
// a message or a stop of the readers, an end elsewhere than at the end of
// the file; the report is then to be made again beside the record walk.
class CheckedRecords : public nimbo::ParticleStream::OtherRecords {
 public:
  explicit CheckedRecords(Findings& found) : found_(found) {}

  void record(const nimbo::OtherRecord& o) override {
    if (!chain_.next(o.pos, o.lead, o.len_prev)) broken_ = true;
    if (particles_ == 0) next_ = o.pos + o.length();
    nimbo::WalkRecord w;
    w.kind = o.kind;
    w.pos = o.pos;
    w.lead = o.lead;
    w.len_prev = o.len_prev;
    w.length = o.length();
    w.bytes = o.kind == RecordKind::kOther ? nullptr : o.bytes;
    if (o.kind == RecordKind::kMainHeader) seen_main_ = true;
    found_.record(w);
  }
  // The particle the stream gave, whose record lies at at().
  void particle(const nimbo::Particle& p) {
    const int64_t at = next_;
    if (!chain_.next(at, 0, p.len_prev)) broken_ = true;
    ++particles_;
    // The findings count the particle records before the first main
    // header; the walk hands them no others either.
    if (!seen_main_) [[unlikely]] {
      nimbo::WalkRecord w;
      w.kind = RecordKind::kParticle;
      w.pos = at;
      found_.record(w);
    }
    next_ = p.succ;
  }
  int64_t at() const { return next_; }
  bool broken() const { return broken_; }
  uint64_t particles() const { return particles_; }

 private:
  Findings& found_;
  nimbo::ChainCheck chain_;
  int64_t next_ = 0;  // where the next record starts
  bool seen_main_ = false;
  bool broken_ = false;
  uint64_t particles_ = 0;
};

bool read_checked(nimbo::State& st, Capture& cap, const MainHeaderKeys& keys, Report* r) {
  int64_t size = 0;
  int err = 0;
  if (!st.hyd_fil.size(&size, &err)) return false;
  r->hyd_size = size;
  Findings found(keys);
  CheckedRecords chain(found);
  Tally tally(st, r);
  try {
    nimbo::ParticleStream stream(st, {.records = &chain});
    while (const nimbo::Particle* p = stream.next()) {
      const int64_t at = chain.at();
      chain.particle(*p);
      if (chain.broken()) return false;
      tally.add(*p, at);
    }
  } catch (const nimbo::Exit&) {
    return false;
  }
  r->reader_messages = cap.text();
  if (chain.broken() || chain.at() != size || !r->reader_messages.empty()) return false;
  tally.finish();
  found.hand_to(r, chain.particles());
  sort_damage(r);
  return true;
}

// The reading beside the record walk, for a file the first reading found
// damaged (or any file, in reference mode): every particle is matched with
// the walk's particle record at its place, and the walk names the damage.
void read_beside_walk(nimbo::State& st, Capture& cap, const MainHeaderKeys& keys, Report* r) {
  // The record lengths are those of the decided data format.  The walk
  // reads the file by its path, which steps over the holes of a sparse
  // file unread.
  Findings found(keys);
  const nimbo::RecordWalk::Layout layout{r->mainh_len, r->pixh_len};
  WalkAhead walk(r->hyd_path, layout, &found);
  if (!walk.ok()) {
    r->unreadable = "could not read " + r->hyd_path + ": " + nimbo::error_text(walk.open_error());
    return;
  }
  r->hyd_size = walk.size();
  walk.start();
  const int64_t zero_tail = walk.size() - walk.zero_from() >= 4 ? walk.zero_from() : walk.size() + 1;
  ParticleRecords pass(walk);

  bool have_prev = false;
  int64_t prev_succ = 0;
  bool stopped = false, off_chain = false;
  int64_t last_on_chain = 0;
  nimbo::ParticleStream stream(st);
  Tally tally(st, r);
  for (;;) {
    const nimbo::Particle* p = nullptr;
    try {
      p = stream.next();
    } catch (const nimbo::Exit&) {
      stopped = true;
    }
    if (!p) break;
    const int64_t f_pos = have_prev ? prev_succ : pass.first();
    // In a zero-filled tail the readers find a particle every few bytes,
    // none of them real: the rest of the file is not read for them.
    if (f_pos >= zero_tail) break;
    have_prev = true;
    prev_succ = p->succ;
    if (!pass.at(f_pos)) {
      ++r->off_chain;
      off_chain = true;
      continue;
    }
    off_chain = false;
    last_on_chain = f_pos;
    tally.add(*p, f_pos);
  }
  tally.finish();
  r->reader_messages = cap.text();
  // Where the readers stopped, and the first particle record behind it.
  const int64_t stop = have_prev ? prev_succ : 0;  // before any particle: the start
  int64_t next_particle = -1;
  if (stopped) {
    pass.at(stop);
    next_particle = pass.first();
  }
  // The rest of the walk, beyond where the readers stopped.
  while (walk.next_particle() >= 0) {
  }
  walk.finish();
  found.hand_to(r, walk.particle_records());
  sort_damage(r);
  if (stopped) {
    r->readers_stop = stop;
    Stop why;
    why.msg = r->reader_messages;
    why.at = stop;
    why.last_on_chain = last_on_chain;
    why.off_chain = off_chain;
    why.had_particle = have_prev;
    why.next_particle = next_particle >= 0 ? next_particle : r->hyd_size;
    explain_stop(r, found, why);
    sort_damage(r);
  }
}

void add_notes(Report* r) {
  // Minute 0 has no entry of its own: its data start at the file's start.
  std::vector<int> unlisted, empty;
  std::set<int> listed(r->minutes_listed.begin(), r->minutes_listed.end());
  std::set<int> with(r->minutes_with_particles.begin(), r->minutes_with_particles.end());
  for (int m : r->minutes_with_particles)
    if (m >= 1 && !listed.count(m)) unlisted.push_back(m);
  // Where the readers stop, the minutes behind hold particles nobody read.
  const int last_read = r->readers_stop ? (r->last_ms ? static_cast<int>(*r->last_ms / 60000) : -1) : kMinutes;
  for (int m : r->minutes_listed)
    if (!with.count(m) && m <= last_read) empty.push_back(m);
  if (!unlisted.empty())
    r->notes.push_back("minutes holding particles that the minute index does not list: " + ranges_text(ranges(unlisted)));
  if (!empty.empty())
    r->notes.push_back("minutes the minute index lists that hold no particle: " + ranges_text(ranges(empty)));
  if (r->off_chain > 0)
    r->notes.push_back(std::to_string(r->off_chain) +
                       " particle(s) the readers took from damaged bytes are not counted");
  if (r->readers_stop) {
    std::string msg = r->reader_messages;
    std::replace(msg.begin(), msg.end(), '\n', ' ');
    r->notes.push_back("the readers stop at byte " + std::to_string(*r->readers_stop) +
                       "; the particles behind it are not counted (" + msg + ")");
  } else if (!r->reader_messages.empty()) {
    std::string msg = r->reader_messages;
    std::replace(msg.begin(), msg.end(), '\n', ' ');
    r->notes.push_back("the readers say: " + msg);
  }
}

}  // namespace

std::string Report::verdict() const {
  if (!unreadable.empty()) return "unreadable: " + unreadable;
  if (damage.empty()) return "clean";
  std::string s = "damaged: " + std::to_string(damage.size()) + (damage.size() == 1 ? " problem: " : " problems: ");
  for (size_t i = 0; i < damage.size() && i < kVerdictItems; ++i) {
    if (i) s += ", ";
    s += damage[i].kind + " at " + std::to_string(damage[i].position);
  }
  if (damage.size() > kVerdictItems) s += ", ...";
  return s;
}

namespace {

// A reader state with the day opened and its header file walked, its
// messages into cap; false with r->unreadable when that failed.
bool open_state(nimbo::State& st, Capture& cap, bool reference, Report* r) {
  st.reference = reference;
  st.out = st.err = cap.stream();
  try {
    nimbo::open_day(st, r->hyd_path, r->hd_path);
    nimbo::BuildTimeList(st);
  } catch (const nimbo::Exit&) {
    std::string msg = cap.text();
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    std::replace(msg.begin(), msg.end(), '\n', ' ');
    // The library's own words, said to be about opening the day.
    r->unreadable = "the reading library cannot open the day: " + (msg.empty() ? std::string("no reason given") : msg);
    return false;
  }
  return true;
}

// Whether the particle file ends in zero bytes (a power cut in a
// preallocated file): the first reading would take them for particles, so
// such a file is read beside the walk at once, which finds the tail from
// the end without reading it.
bool has_zero_tail(const std::string& path, const nimbo::RecordWalk::Layout& layout) {
  nimbo::RecordWalk w(path, layout, nullptr);
  return w.ok() && w.size() - w.zero_from() >= 4;
}

}  // namespace

Report inspect(const std::string& hyd_path, const std::string& hd_path, bool reference) {
  Report r;
  r.hyd_path = hyd_path;
  r.hd_path = hd_path;
  if (r.hd_path.empty() && !nimbo::derive_head_name(hyd_path, &r.hd_path)) {
    r.unreadable = "no header file name can be derived from " + hyd_path;
    return r;
  }
  // The particle file first: a day whose particle file is missing is told
  // by that name, whether its header file is there or not.
  int err = 0;
  {
    nimbo::ByteFile hyd;
    if (!hyd.open(hyd_path, &err)) {
      r.unreadable = "could not open " + hyd_path + ": " + nimbo::error_text(err);
      return r;
    }
  }
  MainHeaderKeys keys;
  {
    nimbo::ByteFile hd;
    if (!hd.open(r.hd_path, &err)) {
      r.unreadable = "could not open " + r.hd_path + ": " + nimbo::error_text(err);
      return r;
    }
    nimbo::FileHoles holes(r.hd_path);
    walk_header_file(hd, [&holes](int64_t pos) { return holes.zeros_to(pos); }, &r, &keys);
    if (!r.unreadable.empty()) return r;
  }

  Capture cap;
  auto st = std::make_unique<nimbo::State>(nimbo::Revision::k32);
  if (!open_state(*st, cap, reference, &r)) return r;
  r.format = st->data_format;
  r.mainh_len = st->mainh_len;
  r.pixh_len = st->pixh_len;
  r.clock_frequ = st->clock_frequ;
  if (r.format == 0) {
    r.unreadable = "no data format: the header file holds no main header";
    return r;
  }
  nimbo::FoundWindows windows;
  std::string why;
  const bool have_windows = nimbo::find_camera_windows(hyd_path, &windows, &why);
  if (have_windows) {
    r.in_windows = 0;
    r.windows_file = windows.path;
  } else if (!windows.path.empty()) {
    r.notes.push_back("no camera windows: " + why);
  }
  auto use_windows = [&](nimbo::State& s) {
    if (!have_windows) return;
    s.use_lo_a = windows.lo_a;
    s.use_hi_a = windows.hi_a;
    s.use_lo_b = windows.lo_b;
    s.use_hi_b = windows.hi_b;
  };
  use_windows(*st);
  // The readers' messages on their own: what the opening said is not
  // their word on the particles.  The stream reads ahead on worker threads
  // where that pays, for every data format.  An intact file is read once;
  // one the first reading finds damaged is read again beside the record
  // walk, from a fresh state (reference mode reads every file that way).
  const nimbo::RecordWalk::Layout layout{r.mainh_len, r.pixh_len};
  if (!reference && !has_zero_tail(hyd_path, layout)) {
    const Report before = r;
    Capture readers;
    st->out = st->err = readers.stream();
    if (read_checked(*st, readers, keys, &r)) {
      add_notes(&r);
      return r;
    }
    r = before;
    Capture again;
    st = std::make_unique<nimbo::State>(nimbo::Revision::k32);
    if (!open_state(*st, again, reference, &r)) return r;
    use_windows(*st);
  }
  Capture readers;
  st->out = st->err = readers.stream();
  read_beside_walk(*st, readers, keys, &r);
  add_notes(&r);
  return r;
}

namespace {

std::string main_header_text(const MainHeaderInfo& m) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "%s, line rate %s lines/s, light-plane spacing %s/%s/%s mm, gates %d..%d, half_width %d, oeu_nr %d",
                utc(m.main_time).c_str(), number(m.line_frequ).c_str(), number(m.delta_h[0]).c_str(),
                number(m.delta_h[1]).c_str(), number(m.delta_h[2]).c_str(), m.gate1, m.gate2, m.half_width,
                m.oeu_nr);
  return buf;
}

bool is_main_lead(int16_t w) { return w == nimbo::kLeadMain64 || w == nimbo::kLeadMain72 || w == nimbo::kLeadMain74; }

std::string evidence_text(const Evidence& e) {
  std::string s = "byte " + std::to_string(e.position) + ": word " + std::to_string(e.lead);
  if (!e.whole) return s + ", a main header cut short by the end: decides nothing";
  if (is_main_lead(e.lead)) s += " (" + std::to_string(-e.lead) + "-byte main header), " + utc(e.main_time);
  else s += " (no main header)";
  s += e.decides ? ": format " + std::to_string(e.decides) : ": decides no format";
  return s;
}

nlohmann::json main_header_json(const MainHeaderInfo& m) {
  return {{"position", m.position}, {"length", m.length},      {"main_time", m.main_time},
          {"utc", iso_time(m.main_time)}, {"line_rate", m.line_frequ}, {"light_plane_spacing", {m.delta_h[0], m.delta_h[1], m.delta_h[2]}},
          {"gate1", m.gate1},       {"gate2", m.gate2},        {"half_width", m.half_width},
          {"oeu_nr", m.oeu_nr}};
}

nlohmann::json ranges_json(const std::vector<std::pair<int, int>>& rs) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& x : rs) a.push_back({x.first, x.second});
  return a;
}

const char* const kKindNames[4] = {"main_header", "quarter", "particle", "other"};

}  // namespace

void print_text(FILE* out, const Report& r) {
  std::fprintf(out, "hydinfo %s (header file %s)\n", r.hyd_path.c_str(), r.hd_path.c_str());
  if (r.format > 0) {
    std::fprintf(out, "data format %d: main headers of %d bytes, pixel headers of %d bytes, clock %s lines/s\n",
                 r.format, r.mainh_len, r.pixh_len, number(r.clock_frequ).c_str());
  }
  if (!r.evidence.empty() || r.hd_size >= 0) {
    std::fprintf(out, "  evidence, the header file's main headers as the format decision takes them (the last decides):\n");
    const size_t kept = r.evidence.size();
    const uint64_t n = kept + r.omitted_steps;
    for (size_t i = 0; i < kept; ++i) {
      // Long lists: the first three and the last three.
      if (n > 8 && i == 3) std::fprintf(out, "    ... %" PRIu64 " more\n", n - 6);
      if (n > 8 && i >= 3 && i < kept - 3) continue;
      std::fprintf(out, "    %s\n", evidence_text(r.evidence[i]).c_str());
    }
    if (n == 0) std::fprintf(out, "    none\n");
    if (r.unknown_words > 0)
      std::fprintf(out, "    %" PRIu64 " word(s) of no main header\n", r.unknown_words);
  }
  if (r.hd_size >= 0) {
    std::fprintf(out, "header file %s: %" PRId64 " bytes\n", r.hd_path.c_str(), r.hd_size);
    if (r.minutes_listed.empty()) {
      std::fprintf(out, "  minute index: no minute listed\n");
    } else {
      const auto gaps = gaps_of(r.minutes_listed);
      std::fprintf(out, "  minute index: %zu minutes listed, first %s, last %s, gaps: %s\n", r.minutes_listed.size(),
                   minute_text(r.minutes_listed.front()).c_str(), minute_text(r.minutes_listed.back()).c_str(),
                   gaps.empty() ? "none" : ranges_text(gaps).c_str());
    }
    std::fprintf(out, "  main headers: %" PRIu64 "\n", r.hd_main_count);
    if (r.hd_first) std::fprintf(out, "    first: %s\n", main_header_text(*r.hd_first).c_str());
    if (r.hd_last) std::fprintf(out, "    last:  %s\n", main_header_text(*r.hd_last).c_str());
    for (const Change& c : r.changes)
      std::fprintf(out, "    %s: %s %s -> %s\n", utc(c.main_time).c_str(), c.what == "gates" ? "gates" : "line rate",
                   c.from.c_str(), c.to.c_str());
    if (r.omitted_changes) std::fprintf(out, "    ... %" PRIu64 " more changes\n", r.omitted_changes);
  }
  if (r.hyd_size >= 0) {
    std::fprintf(out, "particle file %s: %" PRId64 " bytes\n", r.hyd_path.c_str(), r.hyd_size);
    std::fprintf(out,
                 "  records: %" PRIu64 " main headers, %" PRIu64 " quarter markers, %" PRIu64
                 " particle records, %" PRIu64 " other records\n",
                 r.records[0], r.records[1], r.records[2], r.records[3]);
    std::fprintf(out, "  particles: %" PRIu64, r.particles);
    if (r.first_ms) std::fprintf(out, ", first %s, last %s", clock_text(*r.first_ms).c_str(), clock_text(*r.last_ms).c_str());
    std::fprintf(out, "\n");
    for (const auto& [h, n] : r.per_hour) std::fprintf(out, "    hour %02d: %" PRIu64 "\n", h, n);
    std::fprintf(out, "  minutes holding particles: %s\n",
                 r.minutes_with_particles.empty() ? "none" : ranges_text(ranges(r.minutes_with_particles)).c_str());
    if (r.in_windows)
      std::fprintf(out, "  inside the camera windows of %s: %" PRIu64 "\n", r.windows_file.c_str(), *r.in_windows);
    else
      std::fprintf(out, "  inside the camera windows: not known (no DROPLIST.SET here or beside the day)\n");
    std::fprintf(out, "  kept by OMBRIX's default validity test (velocity <= 10, oblateness 0.3 to 3): %" PRIu64, r.valid);
    if (r.particles) std::fprintf(out, " (%.1f %%)", 100.0 * static_cast<double>(r.valid) / static_cast<double>(r.particles));
    std::fprintf(out, "\n");
  }
  if (!r.notes.empty()) {
    std::fprintf(out, "notes:\n");
    for (const std::string& n : r.notes) std::fprintf(out, "  %s\n", n.c_str());
  }
  if (!r.damage.empty()) {
    std::fprintf(out, "damage:\n");
    for (const Damage& d : r.damage) {
      std::fprintf(out, "  %s at %" PRId64, d.kind.c_str(), d.position);
      if (!d.detail.empty()) std::fprintf(out, ": %s", d.detail.c_str());
      std::fprintf(out, "\n");
    }
  }
  std::fprintf(out, "%s\n", r.verdict().c_str());
}

std::string to_json(const Report& r) {
  using nlohmann::json;
  json j;
  j["format"] = r.format > 0 ? json(r.format) : json(nullptr);
  json ev = json::array();
  for (const Evidence& e : r.evidence)
    ev.push_back({{"position", e.position}, {"word", e.lead}, {"main_time", e.main_time},
                  {"utc", e.has_time ? json(iso_time(e.main_time)) : json(nullptr)}, {"whole", e.whole},
                  {"decides", e.decides ? json(e.decides) : json(nullptr)}});
  j["format_evidence"] = {{"steps", ev},
                          {"omitted_steps", r.omitted_steps},
                          {"unknown_words", r.unknown_words},
                          {"stops_at", r.undecided_at >= 0 ? json(r.undecided_at) : json(nullptr)}};
  if (r.format > 0)
    j["record_lengths"] = {{"main_header", r.mainh_len}, {"pixel_header", r.pixh_len}, {"clock_rate", r.clock_frequ}};

  json hd = {{"path", r.hd_path}};
  if (r.hd_size >= 0) {
    hd["size"] = r.hd_size;
    json idx = {{"listed", r.minutes_listed.size()}};
    idx["first"] = r.minutes_listed.empty() ? json(nullptr) : json(r.minutes_listed.front());
    idx["last"] = r.minutes_listed.empty() ? json(nullptr) : json(r.minutes_listed.back());
    idx["gaps"] = ranges_json(gaps_of(r.minutes_listed));
    hd["minute_index"] = idx;
    json mh = {{"count", r.hd_main_count}};
    mh["first"] = r.hd_first ? main_header_json(*r.hd_first) : json(nullptr);
    mh["last"] = r.hd_last ? main_header_json(*r.hd_last) : json(nullptr);
    json ch = json::array();
    for (const Change& c : r.changes)
      ch.push_back({{"main_time", c.main_time}, {"utc", iso_time(c.main_time)}, {"what", c.what}, {"from", c.from}, {"to", c.to}});
    mh["changes"] = ch;
    mh["omitted_changes"] = r.omitted_changes;
    hd["main_headers"] = mh;
  }
  j["header_file"] = hd;

  json pf = {{"path", r.hyd_path}};
  if (r.hyd_size >= 0) {
    pf["size"] = r.hyd_size;
    json rec;
    for (int k = 0; k < 4; ++k) rec[kKindNames[k]] = r.records[k];
    pf["records"] = rec;
    pf["particles"] = r.particles;
    auto particle_time = [](const std::optional<int64_t>& ms, const std::optional<int32_t>& main_time) {
      if (!ms) return json(nullptr);
      return main_time ? json(iso_clock(*main_time, *ms)) : json(clock_text(*ms));
    };
    pf["first_particle"] = particle_time(r.first_ms, r.first_main_time);
    pf["last_particle"] = particle_time(r.last_ms, r.last_main_time);
    json ph = json::object();
    for (const auto& [h, n] : r.per_hour) ph[std::to_string(h)] = n;
    pf["particles_per_hour"] = ph;
    pf["minutes_with_particles"] = ranges_json(ranges(r.minutes_with_particles));
    pf["in_camera_windows"] = r.in_windows ? json(*r.in_windows) : json(nullptr);
    pf["windows_file"] = r.in_windows ? json(r.windows_file) : json(nullptr);
    pf["valid"] = r.valid;
    pf["valid_share"] = r.particles ? json(static_cast<double>(r.valid) / static_cast<double>(r.particles)) : json(nullptr);
    pf["off_chain_particles"] = r.off_chain;
    pf["skipped_bytes"] = r.skipped_bytes;
    pf["readers_stop"] = r.readers_stop ? json(*r.readers_stop) : json(nullptr);
  }
  j["particle_file"] = pf;

  json dm = json::array();
  for (const Damage& d : r.damage)
    dm.push_back({{"kind", d.kind}, {"position", d.position}, {"skipped", d.skipped}, {"detail", d.detail}});
  j["damage"] = dm;
  j["notes"] = r.notes;
  j["verdict"] = r.verdict();
  j["status"] = r.status();
  // Bytes of the file names or messages that are no UTF-8 are replaced
  // rather than making the output no JSON at all.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

const char kUsage[] =
    "usage: hydinfo [--json] DAY.hyd [DAY.hd] [DAY.hyd [DAY.hd] ...]\n"
    "       hydinfo --help | --version\n"
    "\n"
    "Tells what a measuring day holds and whether it is whole: the data format\n"
    "and the evidence for it, the header file's minute index and main headers,\n"
    "the particle file's records, particles per hour, the share of particles\n"
    "OMBRIX's default validity test keeps, and every damage found, each with\n"
    "its kind and byte position.  The last line of a report is the verdict:\n"
    "\"clean\", or \"damaged: 1 problem\" / \"damaged: N problems\" with the first\n"
    "few.  Several days give one report each, one after the other.\n"
    "\n"
    "  DAY.hyd    a particle file\n"
    "  DAY.hd     the header file of the day named before it (a name ending in\n"
    "             \".hd\"); when not given, the particle file's name with its\n"
    "             last three characters replaced by \"hd\"\n"
    "  --json     each report as one JSON object on one line (JSON Lines; keys:\n"
    "             see the README)\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Files read: DAY.hyd, DAY.hd, and DROPLIST.SET of the working directory,\n"
    "else the one in the day's directory, when there is one (for the count of\n"
    "particles inside the camera windows).  No file is written.\n"
    "\n"
    "Exit status, the worst of the days: 0 clean, 1 damaged, 2 unreadable (a\n"
    "missing file, no data format) or a usage error.\n";

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

int run(const std::vector<std::string>& args, FILE* out, FILE* err) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version")) {
    std::string a0 = "hydinfo", a1 = args[0];
    char* argv[] = {a0.data(), a1.data(), nullptr};
    int status = 0;
    nimbo::answer_help_or_version(2, argv, "hydinfo", kUsage, out, err, &status);
    return status;
  }
  bool json = false;
  // The days: a particle file, and the header file when it follows.
  std::vector<std::pair<std::string, std::string>> days;
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(err, "hydinfo: unknown option %s\n", a.c_str());
      std::fputs(kUsage, err);
      return kUnreadable;
    } else if (ends_with(a, ".hd") && !days.empty() && days.back().second.empty()) {
      days.back().second = a;
    } else {
      days.emplace_back(a, "");
    }
  }
  if (days.empty()) {
    std::fputs(kUsage, err);
    return kUnreadable;
  }
  int status = kClean;
  for (size_t i = 0; i < days.size(); ++i) {
    const Report r = inspect(days[i].first, days[i].second);
    if (json) {
      std::fprintf(out, "%s\n", to_json(r).c_str());
    } else {
      if (i) std::fputc('\n', out);
      print_text(out, r);
    }
    status = std::max(status, r.status());
    // Each report whole as soon as it is made.
    if (std::fflush(out) != 0 || std::ferror(out)) {
      std::fprintf(err, "hydinfo: standard output: %s\n", std::strerror(errno));
      return kUnreadable;
    }
  }
  return status;
}

}  // namespace hydinfo
