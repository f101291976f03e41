// Small days of the 16-bit record layout for the GRANDO and OMBRIX tests:
// drops described by their clock time and a few record values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "synthday.h"

namespace drops16 {

constexpr int32_t kDay0 = 1500000000 - 1500000000 % 86400;  // 2017-07-14 00:00 UTC

// Milliseconds of the day of a clock time.
inline int64_t hms(int h, int m, int s, int ms = 0) { return ((h * 60LL + m) * 60 + s) * 1000 + ms; }

// The first scan line past a clock time at the nominal 238636/7 lines per
// second, so that the clock time of the line is exactly that time.
inline uint32_t line_of(int64_t ms) { return static_cast<uint32_t>(ms * 238636 / 7000 + 1); }

// Main header at midnight with 20000 lines per second and 10 mm between the
// light planes: the reader's velocity is then 20000 * 10 / (1000 * dl / 2) =
// 400 / dl m/s.
inline synth::MainHeader header() {
  synth::MainHeader m;
  m.main_time = kDay0;
  m.line_frequ = 20000;
  m.delta_h[0] = m.delta_h[1] = m.delta_h[2] = 10.0f;
  return m;
}

// One scan line two pixels of 1 mm wide in each camera: oblateness
// y_scal / 20000, image centre at min + 1.
struct Drop {
  int64_t ms;
  int eq_diam = 190;   // 1/100 mm; 1.9 mm is class 10
  int dl = 80;         // 5 m/s
  int y_scal = 20000;  // oblateness 1
  int min_a = 200, min_b = 200;
  int w = 2;  // 0: a particle without width, of infinite oblateness
};

inline synth::Particle particle(const Drop& d) {
  synth::Particle p;
  p.tim = line_of(d.ms);
  p.eq_diam = static_cast<uint16_t>(d.eq_diam);
  p.diff_lins = static_cast<int16_t>(d.dl);
  p.y_scal = static_cast<uint16_t>(d.y_scal);
  p.x_scale_up = p.x_scale_lo = 10000;
  p.min_up = static_cast<int16_t>(d.min_a);
  p.min_lo = static_cast<int16_t>(d.min_b);
  p.runs_a = {{0, d.w}};
  p.runs_b = {{0, d.w}};
  return p;
}

// hydnc's small days: a main header at time t at the nominal line rate
// with the light planes 200000 / rate mm apart (the drops then fall at
// 400 / dl m/s, 5 m/s), drops of a clock time with their image centres at
// 151, and a format-2 day of such records.
inline synth::MainHeader nominal_header(int32_t t) {
  synth::MainHeader m = header();
  m.main_time = t;
  m.line_frequ = synth::kNominalLineRate;
  m.delta_h[0] = m.delta_h[1] = m.delta_h[2] = static_cast<float>(200000 / synth::kNominalLineRate);
  return m;
}

inline synth::Particle drop_at(int h, int m, int s) {
  Drop d;
  d.ms = hms(h, m, s);
  d.min_a = d.min_b = 150;
  return particle(d);
}

inline void write_records(const std::vector<synth::Record>& records, const std::string& name) {
  synth::Day day;
  day.format = 2;
  day.records = records;
  synth::write_day(day, name + ".hyd", name + ".hd");
}

inline void write_drops(const std::vector<Drop>& drops, const std::string& hyd = "d.hyd",
                        const std::string& hd = "d.hd") {
  synth::Day day;
  day.format = 2;
  day.records.emplace_back(header());
  for (const Drop& d : drops) day.records.emplace_back(particle(d));
  synth::write_day(day, hyd, hd);
}

}  // namespace drops16
