// GRANDO: counts the particles inside the camera windows that pass and fail
// the validity test, prints the failing ones to splotch.dat and ends with a
// one-line count summary on the console.
#pragma once

#include <cstdio>

#include "particle_stream.h"
#include "run_files.h"
#include "validity.h"

namespace grando {

// Fixed limits of the validity test; GRANDO has no parameter file.
constexpr nimbo::ValidityLimits kLimits{10.0f, 0.3f, 3.0f};

// The counters, floats as they always were: exact up to 16777216 particles.
struct Counts {
  float chyba = 0;    // failed the validity test
  float kapek = 0;    // passed it
  float pres = 0;     // diameter above 7.0, valid or not
  float presfil = 0;  // diameter above 7.0 and valid
};

// Counts one particle that passed the window test (nimbo::in_camera_windows);
// true when it failed the validity test and so belongs in splotch.dat.
inline bool count_particle(Counts* c, const nimbo::Particle& p) {
  const bool large = p.eq_diameter > 7.0;
  if (large) c->pres += 1;
  if (!nimbo::valid(kLimits, p)) {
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
// files: the data set and splotch.dat; defaults: from the command line.
int run(nimbo::State& st, int argc, char** argv, const nimbo::RunFiles& files = {});

// main: a 16-bit state on the console.
int grando_main(int argc, char** argv);

}  // namespace grando
