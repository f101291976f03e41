/*
 * Program entry of the particle count: it answers a help or version request itself and otherwise
 * leaves the whole run, including the State, to grando_main, whose result is the exit status.
 */
#include "grando.h"
#include "usage.h"

namespace {

// The limits named here repeat kLimits and the 7.0 mm bound in count_particle, and have to follow
// them when they change.
const char kHelp[] =
    "usage: grando DAY.hyd DAY.hd\n"
    "       grando --help | --version\n"
    "\n"
    "Counts the particles of one measuring day of data format 2 inside the\n"
    "camera windows that pass and fail the validity test (fall velocity at\n"
    "most 10.0 m/s, oblateness 0.3 to 3.0) and appends every failing one to\n"
    "splotch.dat as a row\n"
    "  hh  mm  ss.mmm  diameter  velocity  9.65-10.3*exp(-0.6*D)  oblateness\n"
    "It ends with one summary line, without a line end:\n"
    "  chyb= INVALID kap= VALID  PERCENT proc pres= ABOVE_7MM presfil= VALID_ABOVE_7MM\n"
    "(PERCENT: the invalid particles in per cent of the valid ones).  Days of\n"
    "data format 1, 3 or 4 are refused.\n"
    "\n"
    "Arguments:\n"
    "  DAY.hyd      the particle file\n"
    "  DAY.hd       the header file\n"
    "  --help       (alone) this text\n"
    "  --version    (alone) the version\n"
    "\n"
    "Reads:   DAY.hyd and DAY.hd; DROPLIST.SET in the working directory (the\n"
    "         camera windows)\n"
    "Writes:  appends to splotch.dat in the working directory (created when\n"
    "         absent)\n"
    "\n"
    "Exit status: 0 after the summary line; 1 after any failure (missing\n"
    "arguments, settings or data files, a day of another data format,\n"
    "splotch.dat or standard output that cannot be written).\n";

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  // Has to come before grando_main, which opens splotch.dat for appending and would create it if
  // absent; a request answered here leaves the directory as it was.
  if (nimbo::answer_help_or_version(argc, argv, "grando", kHelp, stdout, stderr, &status)) return status;
  return grando::grando_main(argc, argv);
}
