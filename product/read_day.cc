// Reading a day: the particle stream of the 32-bit reading (data formats 1
// to 4), the camera-window test, the removal tests and the intervals.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <string>

#include "captured_stream.h"
#include "day.h"
#include "nimbo.h"
#include "particle_stream.h"

namespace nimbo {

namespace {

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The messages as one line each, without the blank lines and the blanks
// around them that the readers' console texts carry.
std::string tidy(const std::string& s) {
  std::string out, line;
  auto flush = [&] {
    const size_t a = line.find_first_not_of(" \t\r");
    if (a != std::string::npos) {
      const size_t b = line.find_last_not_of(" \t\r");
      if (!out.empty()) out += '\n';
      out += line.substr(a, b - a + 1);
    }
    line.clear();
  };
  for (char c : s) {
    if (c == '\n') flush();
    else line += c;
  }
  flush();
  return out;
}

// Everything a particle goes through once it is read.
class Sorter {
 public:
  Sorter(const State& st, const ProductSettings& s, Day* d)
      : st_(st), s_(s), d_(d), dt_(s.interval),
        width_a_(static_cast<double>(s.windows[1] - s.windows[0])),
        width_b_(static_cast<double>(s.windows[3] - s.windows[2])) {}

  // Built into the reading loop, so that the compiler leaves out what the
  // loop never reads of a particle (see ParticleStream::next).
  [[gnu::always_inline]] void take(const Particle& p) {
    if (!in_camera_windows(st_, p)) return;
    // The applying main header's UTC day plus the clock time of the day.
    // Intervals begin on whole seconds, and particles come many to a
    // second: the interval of the last second is kept.
    const int32_t sec = (p.hour * 60 + p.min) * 60 + p.sec;
    if (!last_ || sec != last_sec_ || p.main_time != last_main_) {
      last_day_ = floor_div(p.main_time, 86400) * 86400;
      last_ = &interval(floor_div(last_day_ + sec, dt_));
      last_sec_ = sec;
      last_main_ = p.main_time;
    }
    dsd::Interval& iv = *last_;
    const float d = p.eq_diameter, v = p.velocity;
    uint8_t removed = 0;
    if (v > s_.flim || p.obl > s_.olimu || p.obl < s_.oliml) removed |= kRemovedInvalid;
    if (!(d > 0.0f && d < 10.0f && v > 0.0f)) removed |= kRemovedRange;
    if (!(s_.types >> (p.type & (dsd::kTypeCodes - 1)) & 1u)) removed |= kRemovedType;
    if (s_.velocity_tolerance) {
      const double law = dsd::v_law(d);
      if (std::fabs(v - law) > *s_.velocity_tolerance * law) removed |= kRemovedTolerance;
    }
    // Sampling area: both image centres inside both windows.  The pixel
    // widths come with the main header, so the area seldom changes, and
    // its inverse is kept.
    if (p.x_scale_a != area_scale_a_ || p.x_scale_b != area_scale_b_) {
      const double area_mm2 = (width_a_ * p.x_scale_a) * (width_b_ * p.x_scale_b);
      area_m2_ = s_.area_m2 ? *s_.area_m2 : area_mm2 * 1e-6;
      per_area_ = 1.0 / area_m2_;
      area_scale_a_ = p.x_scale_a, area_scale_b_ = p.x_scale_b;
    }
    iv.add_inverse(d, v, removed != 0, per_area_, p.type);
    if (s_.drops) {
      const int64_t t_ms = (last_day_ + sec) * 1000 + p.msec;
      d_->drops.push_back(Drop{static_cast<double>(t_ms) / 1000.0, d, v, p.obl, static_cast<float>(area_m2_ * 1e6),
                               p.type, removed});
    }
  }

 private:
  // Met once a second at most: kept out of line, so that take() stays
  // small enough to be built into the reading loop.
  [[gnu::noinline]] dsd::Interval& interval(int64_t n) { return d_->interval(n); }

  const State& st_;
  const ProductSettings& s_;
  Day* d_;
  const int64_t dt_;
  const double width_a_, width_b_;
  // The last second met: its main header's time, second of the day, the
  // day's start and its interval.
  dsd::Interval* last_ = nullptr;
  int32_t last_sec_ = 0, last_main_ = 0;
  int64_t last_day_ = 0;
  // The pixel widths the area was last worked out for (NaN before the
  // first particle: unequal to every width), the area in m² and its
  // inverse.
  float area_scale_a_ = std::numeric_limits<float>::quiet_NaN(), area_scale_b_ = area_scale_a_;
  double area_m2_ = 0, per_area_ = 0;
};

// A main header whose time is damaged gives the particles behind it a
// time far from the day's: years off, say, for one wrong bit.  The time
// axis runs over every interval from the first to the last, so one such
// header would make millions of empty steps, hours of writing and a file
// of gigabytes.  The product keeps the UTC day that holds the most
// particles with the day before and the day after (a run that crosses
// midnight stays whole); the particles outside are left out and counted.
void leave_out_far_times(const ProductSettings& s, Day* d) {
  if (d->intervals.empty()) return;
  const int64_t dt = s.interval;
  auto day_of = [&](int64_t interval) { return floor_div(interval * dt, 86400); };
  if (day_of(d->intervals.rbegin()->first) - day_of(d->intervals.begin()->first) <= 2) return;
  std::map<int64_t, int64_t> per_day;
  for (const auto& [n, iv] : d->intervals) per_day[day_of(n)] += iv->nraw;
  int64_t best = per_day.begin()->first, most = -1;
  for (const auto& [day, count] : per_day)
    if (count > most) best = day, most = count;
  const int64_t lo = (best - 1) * 86400, hi = (best + 2) * 86400;  // seconds since 1970
  for (auto it = d->intervals.begin(); it != d->intervals.end();) {
    if (it->first * dt >= lo && it->first * dt < hi) {
      ++it;
      continue;
    }
    d->far_off += static_cast<uint64_t>(it->second->nraw);
    it = d->intervals.erase(it);
  }
  std::erase_if(d->drops, [&](const Drop& x) { return x.time < static_cast<double>(lo) || x.time >= static_cast<double>(hi); });
  if (!d->warnings.empty()) d->warnings += '\n';
  d->warnings += std::to_string(d->far_off) + " particles timed outside " + iso_time(lo) + " to " + iso_time(hi) +
                 " (a damaged main-header time?) left out";
}

}  // namespace

std::string iso_time(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool read_day(const std::string& hyd, const ProductSettings& s, const ReadOptions& how, Day* d,
              std::string* error) {
  // The library's messages of the day, collected in memory: its fatal and
  // non-fatal reports alike end up in the caller's failure report or the
  // product's processing_warnings instead of on a console.
  CapturedStream msg;
  State st(Revision::k32);
  st.out = st.err = msg.stream();
  st.use_lo_a = s.windows[0], st.use_hi_a = s.windows[1];
  st.use_lo_b = s.windows[2], st.use_hi_b = s.windows[3];
  std::string hd;
  if (!derive_head_name(hyd, &hd)) {
    *error = "could not derive header file name from " + hyd;
    return false;
  }
  try {
    open_day(st, hyd, hd);
    BuildTimeList(st);
  } catch (const Exit&) {
    *error = tidy(msg.text());
    return false;
  }
  if (st.data_format < 1 || st.data_format > 4) {
    *error = tidy(msg.text() + "\nthe header file " + hd + " decides no data format");
    return false;
  }
  d->data_format = st.data_format;
  Sorter sorter(st, s, d);
  try {
    ParticleStream particles(st, ParticleStream::Options{.one_thread = how.one_thread, .reference = how.reference});
    while (const Particle* p = particles.next()) {
      ++d->particles;
      sorter.take(*p);
    }
  } catch (const Exit&) {
    d->cut = true;
  }
  d->warnings = tidy(msg.text());
  leave_out_far_times(s, d);
  if (d->cut && d->particles == 0) {
    *error = d->warnings;
    return false;
  }
  return true;
}

}  // namespace nimbo
