// Small days for the DROPLIST tests: a main header whose line rate makes
// line counts milliseconds, and a drop that every acceptance test passes.
#pragma once

#include <cstdint>

#include "synthday.h"

namespace droplist_days {

constexpr int32_t kDay2017 = 1500000000 - 1500000000 % 86400;

// A main header whose line rate is 1000 lines per second: line counts are
// then milliseconds, and velocity = DELTA_H * 2 / |diff_lins|.
inline synth::MainHeader header(float delta_h = 2.1f, int32_t t = kDay2017) {
  synth::MainHeader m;
  m.main_time = t;
  m.line_frequ = 1000;
  m.delta_h[0] = m.delta_h[1] = m.delta_h[2] = delta_h;
  return m;
}

// 19 lines 20 pixels wide in both cameras, pixels and lines 0.01 mm:
// oblateness 0.95; diameter 1.0 mm; velocity 4.2 m/s under header().  In
// data format 2 the record is 74 bytes: the 26-byte header and 76 five-bit
// values.
inline synth::Particle particle(double tim) {
  synth::Particle p;
  p.tim = tim;
  p.eq_diam = 100;
  p.diff_lins = 1;
  p.y_scal = 100;
  p.x_scale_up = p.x_scale_lo = 100;
  p.min_up = p.min_lo = 100;
  p.runs_a.assign(19, {0, 20});
  p.runs_b.assign(19, {0, 20});
  return p;
}

}  // namespace droplist_days
