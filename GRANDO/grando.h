// GRANDO: counts the particles inside the camera windows that pass and fail
// the validity test, prints the failing ones to splotch.dat and ends with a
// one-line count summary on the console.
#pragma once

#include <cstdio>

#include "nimbo.h"

namespace grando {

// Fixed limits of the validity test; GRANDO has no parameter file.
constexpr float kFlim = 10.0f;   // highest plausible fall velocity
constexpr float kOliml = 0.3f;   // lowest plausible oblateness
constexpr float kOlimu = 3.0f;   // highest plausible oblateness

// The counters, floats as they always were: exact up to 16777216 particles.
struct Counts {
  float chyba = 0;    // failed the validity test
  float kapek = 0;    // passed it
  float pres = 0;     // diameter above 7.0, valid or not
  float presfil = 0;  // diameter above 7.0 and valid
};

// The tests of a particle take it as the reader gives it (hyd_header) or as
// the read-ahead hands it on (nimbo::Particle): anything with these fields.  The
// window test is nimbo::in_camera_windows.

// Plausible fall velocity and shape.  Values equal to a limit pass.
template <typename Particle>
bool valid(const Particle& p) {
  return !(p.velocity > kFlim || p.obl > kOlimu || p.obl < kOliml);
}

// Counts one particle that passed the window test; true when it failed the
// validity test and so belongs in splotch.dat.
template <typename Particle>
bool count_particle(Counts* c, const Particle& p) {
  const bool large = p.eq_diameter > 7.0;
  if (large) c->pres += 1;
  if (!valid(p)) {
    c->chyba += 1;
    return true;
  }
  c->kapek += 1;
  if (large) c->presfil += 1;
  return false;
}

// "chyb=... kap=... ... proc pres=... presfil=...", without a line end.
void print_summary(FILE* out, const Counts& c);

// The whole program on the state's streams; returns the exit status.
int run(nimbo::State& st, int argc, char** argv);

// main: a 16-bit state on the console.
int grando_main(int argc, char** argv);

}  // namespace grando
