// Rain days: Marshall-Palmer drop spectra turned into particle records.
//
// The random numbers come from our own generator and our own samplers (no
// <random> distributions), so a seed gives the same day with every compiler
// and standard library.
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "synthday.h"

namespace synth {

namespace {

constexpr double kDMin = 0.1, kDMax = 9.6;   // diameter range of the spectrum, mm
constexpr int kMaxLines = 500;               // scan lines per camera, well below the readers' 599
constexpr int32_t kFormat1Limit = 820454400;  // 1996-01-01 00:00 UTC
// The default camera windows, columns 50 to 450 of both cameras (the
// sample's DROPLIST.SET): 400 pixel widths across.
constexpr double kWindowLo = 50, kWindowColumns = 400;

double lambda_of(double r) { return 4.1 * std::pow(r, -0.21); }

// Drops per mm of diameter crossing 1 m^2 per second at diameter d.
double flux_density(double d, double lambda) {
  double v = rain_fall_speed(d);
  return v > 0 ? 8000.0 * std::exp(-lambda * d) * v : 0.0;
}

int32_t day_start(int32_t t) {
  int64_t d = static_cast<int64_t>(t);
  return static_cast<int32_t>((d >= 0 ? d / 86400 : (d - 86399) / 86400) * 86400);
}

// First integer line of clock minute m (lines counted at rate f), such that
// trunc(line / (f*60)) = m as the readers compute it.
double first_line_of_minute(int m, double f) {
  double l = std::ceil(m * 60.0 * f);
  while (l > 0 && std::trunc((l - 1) / (f * 60)) >= m) l -= 1;
  while (std::trunc(l / (f * 60)) < m) l += 1;
  return l;
}

// The outline of one camera: L lines of an ellipse W pixels wide.
void elliptic_runs(std::vector<std::pair<int, int>>& runs, int w, int lines) {
  runs.clear();
  int mid = lines / 2;
  for (int i = 0; i < lines; ++i) {
    int left = 0, right = w;
    if (i != mid) {
      double t = (i + 0.5) / lines * 2.0 - 1.0;
      double half = 0.5 * w * std::sqrt(std::max(0.0, 1.0 - t * t));
      left = static_cast<int>(0.5 * w - half + 0.5);  // both non-negative: rounding
      right = static_cast<int>(0.5 * w + half + 0.5);
      if (right < left) right = left;
    }
    runs.emplace_back(left, right);
  }
}

struct Drop {
  double u;  // position inside the minute, 0..1
  double d;  // equivalent diameter, mm
};

template <class Sink>
uint64_t generate(const RainPlan& s, Sink& sink) {
  if (s.format < 1 || s.format > 4) throw Error("synthday: data format must be 1 to 4");
  if (s.start_minute < 0 || s.start_minute > 1439) throw Error("synthday: start minute must be 0..1439");
  if (s.start_minute + s.minute_rates.size() > 1440) throw Error("synthday: the rain minutes run past the end of the day");
  if (!(s.area_cm2 > 0)) throw Error("synthday: area must be positive");
  if (!(s.invalid_share >= 0 && s.invalid_share <= 1)) throw Error("synthday: invalid share must be 0..1");
  // The pixel width: given, or the one for which the default camera
  // windows (columns 50 to 450 in both cameras) span the area.
  const double pixel_mm = s.pixel_mm > 0 ? s.pixel_mm : std::sqrt(s.area_cm2 * 100) / kWindowColumns;
  if (!(pixel_mm >= 0.01 && pixel_mm <= 6)) throw Error("synthday: pixel width must be 0.01..6 mm");
  const int32_t day0 = day_start(s.day_time);
  if (s.format == 1 && static_cast<int64_t>(day0) + 86400 > kFormat1Limit)
    throw Error("synthday: format 1 needs a day before 1996");
  if (s.format != 1 && day0 < kFormat1Limit)
    throw Error("synthday: formats 2 to 4 need a day of 1996 or later");
  if (static_cast<int64_t>(day0) + 86400 > INT32_MAX) throw Error("synthday: day beyond 2038");

  MainHeader mh;
  mh.format = static_cast<int16_t>(s.format);
  mh.xscale0_1 = mh.xscale0_2 = static_cast<float>(pixel_mm);
  const double f = mh.line_frequ;
  const double dh = mh.delta_h[0];

  const double xdiv = s.format == 1 ? 1000.0 : 10000.0;
  const long xs = std::lround(pixel_mm * xdiv);
  if (xs < 1 || xs > 65535) throw Error("synthday: pixel width does not fit the x scale");
  const double px = xs / xdiv;  // the pixel width the readers will see
  // The drops are drawn for the area the readers will see: with the pixel
  // width from the area, the windows' area after the width's rounding to
  // the record's scale.
  const double area_cm2 = s.pixel_mm > 0 ? s.area_cm2 : (kWindowColumns * px) * (kWindowColumns * px) / 100;

  Rng rng{s.seed};
  std::vector<Drop> drops;
  Particle p;
  p.type = 1;
  p.x_scale_up = p.x_scale_lo = static_cast<uint16_t>(xs);
  uint64_t count = 0;

  for (size_t k = 0; k < s.minute_rates.size(); ++k) {
    const int m = s.start_minute + static_cast<int>(k);
    if (k == 0 || m % 60 == 0) {
      mh.main_time = day0 + m * 60;
      sink.put(mh);
    }
    if (s.quarters && m % 15 == 0) {
      Quarter q;
      q.timeinfo = day0 + m * 60;
      sink.put(q);
    }
    const double r = s.minute_rates[k];
    if (!(r > 0)) continue;
    const double lambda = lambda_of(r);
    const uint64_t n = rng.poisson(expected_drops_per_minute(r, area_cm2));

    // Diameters: exponential spectrum cut to kDMin..kDMax by inverse CDF,
    // weighted with the fall speed by rejection (the speed stays below 9.65).
    drops.clear();
    const double tail = 1.0 - std::exp(-lambda * (kDMax - kDMin));
    while (drops.size() < n) {
      double d = kDMin - std::log(1.0 - rng.uniform() * tail) / lambda;
      double v = rain_fall_speed(d);
      if (rng.uniform() * 9.65 >= v) continue;
      drops.push_back({rng.uniform(), d});
    }
    std::sort(drops.begin(), drops.end(), [](const Drop& a, const Drop& b) { return a.u < b.u; });

    auto speed_of = [&](long dl) { return dh * f / (dl * 0.5 * 1000); };
    const double lo = first_line_of_minute(m, f);
    const double hi = first_line_of_minute(m + 1, f) - 1;  // last whole line of the minute

    for (const Drop& dr : drops) {
      const double d = dr.d;
      // Formats 1 to 3 count whole lines; format 4 keeps a fraction.
      p.tim = s.format == 4 ? lo + dr.u * (hi - lo) : std::min(hi, std::floor(lo + dr.u * (hi - lo + 1)));
      p.eq_diam = static_cast<uint16_t>(std::lround(d * 100));

      const bool invalid = rng.uniform() < s.invalid_share;
      bool bad_speed = invalid && rng.uniform() < 0.5;
      bool bad_shape = invalid && !bad_speed;
      const double z = std::clamp(rng.normal(), -3.0, 3.0);
      const double v = bad_speed ? 12.0 + 13.0 * rng.uniform() : rain_fall_speed(d) * (1.0 + s.velocity_scatter * z);
      const double obl = std::clamp(1.03 - 0.062 * d, 0.8, 1.0) + 0.02 * std::clamp(rng.normal(), -2.0, 2.0);
      const double bad_obl = rng.uniform() < 0.5 ? 3.5 + 1.5 * rng.uniform() : 0.12 + 0.13 * rng.uniform();

      // diff_lins from the velocity as the readers compute it back:
      // DELTA_H * line_frequ / (diff_lins * 0.5 * 1000).
      long dl = 0, ysc = 0;
      double ys = 0;  // line height in mm as the readers will see it
      auto set_speed = [&](double speed, bool fast) {
        dl = std::clamp(std::lround(dh * f / (std::max(speed, 1e-3) * 500)), 1L, 32767L);
        if (fast)
          while (speed_of(dl) <= 10.5 && dl > 1) --dl;
        else
          while (speed_of(dl) > 9.9 && dl < 32767) ++dl;
        // The distance fallen during one scan line; format 1 readers derive
        // exactly this from diff_lins, the others read it rounded from y_scal.
        ys = dh / (dl * 0.5);
        ysc = std::clamp(std::lround(ys * 10000), 1L, 65535L);
        if (s.format != 1) ys = ysc / 10000.0;
      };
      // Oblate spheroid of equivalent diameter d: horizontal axis d / obl^(1/3)
      // in w pixels, vertical axis d * obl^(2/3) in `lines` scan lines.
      int w = 1, lines = 1;
      auto set_shape = [&](double o) {
        w = std::max(1, static_cast<int>(std::lround(d / std::cbrt(o) / px)));
        int bits = 1;
        while ((1 << bits) <= w) ++bits;
        const int fit = (nimbo::kMaxRecordLen - pixel_header_len(s.format)) * 8 / (4 * bits) - 1;
        const long max_lines = std::min(kMaxLines, fit);
        lines = static_cast<int>(std::clamp(std::lround(o * w * px / ys), 1L, max_lines));
      };
      auto measured_obl = [&] { return lines * ys / (w * px); };

      set_speed(v, bad_speed);
      set_shape(bad_shape ? bad_obl : obl);
      if (bad_shape) {
        double om = measured_obl();
        if (!(om > 3.05 || om < 0.29)) {  // too few pixels to draw it that way: make it too fast instead
          bad_shape = false;
          bad_speed = true;
          set_speed(12.0 + 13.0 * rng.uniform(), true);
          set_shape(obl);
        }
      }
      if (!bad_shape) {
        double om = measured_obl();
        if (om < 0.5 || om > 1.8) set_shape(1.0);
      }

      p.diff_lins = static_cast<int16_t>(dl);
      p.y_scal = static_cast<uint16_t>(ysc);
      elliptic_runs(p.runs_a, w, lines);
      p.runs_b = p.runs_a;
      // Image centres anywhere inside the default windows, ends included.
      double ca = kWindowLo + kWindowColumns * rng.uniform(), cb = kWindowLo + kWindowColumns * rng.uniform();
      p.min_up = static_cast<int16_t>(std::lround(ca - 0.5 * w));
      p.min_lo = static_cast<int16_t>(std::lround(cb - 0.5 * w));
      sink.put(p);
      ++count;
    }
  }
  return count;
}

struct DaySink {
  Day& day;
  void put(const MainHeader& m) { day.records.emplace_back(m); }
  void put(const Quarter& q) { day.records.emplace_back(q); }
  void put(const Particle& p) { day.records.emplace_back(p); }
};

}  // namespace

double expected_drops_per_minute(double r, double area_cm2) {
  if (!(r > 0)) return 0;
  const double lambda = lambda_of(r);
  const int n = 4750;  // Simpson over kDMin..kDMax in steps of 0.002 mm
  const double h = (kDMax - kDMin) / n;
  double sum = flux_density(kDMin, lambda) + flux_density(kDMax, lambda);
  for (int i = 1; i < n; ++i) sum += (i % 2 ? 4 : 2) * flux_density(kDMin + i * h, lambda);
  return sum * h / 3 * area_cm2 * 1e-4 * 60;
}

Day rain_day(const RainPlan& s) {
  Day day;
  day.format = s.format;
  DaySink sink{day};
  generate(s, sink);
  return day;
}

uint64_t write_rain_day(const RainPlan& s, const std::string& hyd_path, const std::string& hd_path) {
  DayWriter w(s.format, hyd_path, hd_path);
  uint64_t n = generate(s, w);
  w.finish();
  return n;
}

}  // namespace synth
