// DROPLIST: the printout of a data set of any of the four data formats as one
// text row per accepted particle in splot.txt.
#pragma once

#include "particle_stream.h"
#include "run_files.h"

namespace droplist {

struct Options {
  bool pause = true;  // the banner's pause; tests run without it
};

// Clears the console (only when it is one), shows the banner and pauses.
void ShowBanner(FILE* out, bool pause);

// The whole program; returns the exit status.  Messages go to st.out and
// st.err.  files: the data set and splot.txt; defaults: from the command
// line and the working directory.
int run(nimbo::State& st, int argc, char** argv, const Options& opt, const nimbo::RunFiles& files = {});

// The acceptance tests of the printout, in their order.
bool accepted(const nimbo::State& st, const nimbo::Particle& hyd);

}  // namespace droplist
