// One particle as every program and tool gets it from the particle stream
// (particle_stream.h), and as the read-ahead's workers hand it over.
#pragma once

#include <cstdint>

#include "records.h"

namespace nimbo {

// What a consumer of particles gets of one particle: the decoded record's
// quantities, its clock time, and what it needs of the main header that
// applies to it.  One cache line; the read-ahead's workers hand it over as
// it is.
struct Particle {
  float eq_diameter = 0;  // equivolumetric sphere diameter, mm
  float velocity = 0;     // fall velocity, m/s
  float obl = 0;          // oblateness (height / width; NaN when undefined)
  // Extents of the particle's image on camera A and camera B, in pixel
  // columns: the image centre is (min + max) / 2.
  int16_t min_a = 0, max_a = 0, min_b = 0, max_b = 0;
  float x_scale_a = 0, x_scale_b = 0;  // pixel widths of the two cameras, mm
  int32_t main_time = 0;  // the applying main header's time, s since 1970 (UTC)
  int64_t succ = 0;       // file position of the record behind this one
  // Clock time of the day (GetDayTime); the date is always 0.
  int32_t hour = 0, min = 0, sec = 0, msec = 0;
  uint16_t type = 0;  // type code of the record (class table: typtxt)
  // Column gates of the applying main header: the columns the cameras see
  // the whole particle between.
  int16_t gate1 = 0, gate2 = 0;
  // The record's second word: the length of the record before it in its
  // low 11 bits (a check of the record chain), the type code above.
  uint16_t len_prev = 0;
};
static_assert(sizeof(Particle) == 64, "a Particle is one cache line");

// What a consumer may ask of a particle beside its Particle (the stream's
// Options::sizes): the extent of its image on each camera and where its
// record lies.  Kept apart, as the Particle is a cache line already full,
// and made only for a caller that asks: the others copy and store nothing
// more per particle.
struct ParticleSizes {
  // The widest scan line of the image on camera A and B, and the image's
  // height, mm.
  float width_a = 0, width_b = 0, height_a = 0, height_b = 0;
  int64_t position = 0;  // file position of the particle's record
};

inline ParticleSizes sizes_of(const hyd_header& h) {
  return ParticleSizes{h.width_a, h.width_b, h.height_a, h.height_b, h.f_pos};
}

// The Particle of a decoded record and its clock time.
inline Particle particle_of(const hyd_header& h, const TimeDate& t) {
  Particle p;
  p.eq_diameter = h.eq_diameter;
  p.velocity = h.velocity;
  p.obl = h.obl;
  p.min_a = h.min_a, p.max_a = h.max_a, p.min_b = h.min_b, p.max_b = h.max_b;
  p.x_scale_a = h.x_scale_a, p.x_scale_b = h.x_scale_b;
  p.main_time = h.mh ? h.mh->m_h.main_time : 0;
  p.succ = h.succ;
  p.hour = t.hour, p.min = t.min, p.sec = t.sec, p.msec = t.msec;
  p.type = h.type;
  p.gate1 = h.mh ? h.mh->m_h.gate1 : 0;
  p.gate2 = h.mh ? h.mh->m_h.gate2 : 0;
  p.len_prev = h.len_prev;
  return p;
}

}  // namespace nimbo
