/*
 * Program entry of the precipitation analysis: a help or version request is answered first, and
 * any other command line goes to ombrix_main, which builds the State and runs the day with
 * standard input as the source of its pauses. The result is the exit status.
 */
#include "ombrix.h"
#include "usage.h"

namespace {

// The run number comes from fixed positions of the argument, directory included: run_number turns
// ab0615.hyd into 0 + 600 + 10 + 5 = 615, but ./ab0615.hyd into 6, as letters count as 0. The
// param defaults and file names listed here must match Params and kOutNames.
const char kHelp[] =
    "usage: ombrix DAY.hyd DAY.hd\n"
    "       ombrix --help | --version\n"
    "\n"
    "Precipitation analysis of one measuring day of data format 2.  The valid\n"
    "particles inside the camera windows (fall velocity at most flim,\n"
    "oblateness from oliml to olimu) are sorted per clock minute into 50\n"
    "diameter classes of 0.2 mm; every minute with a rain rate of 0.2 mm/h or\n"
    "more becomes a row of the drop size distribution (per m3 and mm), the\n"
    "rain rate (mm/h) and the liquid water content (mg/m3), for a sampling\n"
    "area of 100 cm2.  Days of data format 1, 3 or 4 are refused.\n"
    "\n"
    "Arguments:\n"
    "  DAY.hyd      the particle file; its characters 3 to 6 as typed give the\n"
    "               run number that keys every row (ab0615.hyd: 615)\n"
    "  DAY.hd       the header file\n"
    "  --help       (alone) this text\n"
    "  --version    (alone) the version\n"
    "\n"
    "Reads:   DAY.hyd and DAY.hd; in the working directory DROPLIST.SET (the\n"
    "         camera windows) and param, six values \"bum dano dano2 flim\n"
    "         oliml olimu\" (defaults 0 56 87 10.0 0.3 3.0; only the last\n"
    "         three are used)\n"
    "Writes:  appends to eleven files in the working directory, creating them\n"
    "         when absent: surf.dat and vse.dat (every reported minute),\n"
    "         sdo1.dat, s1az5.dat, s5az10.dat, snad10.dat, rdo1.dat, r1az5.dat,\n"
    "         r5az10.dat, rnad10.dat (the same rows by rain rate: up to 1,\n"
    "         up to 5, up to 10, above 10 mm/h) and info.dat (one line a run)\n"
    "Input:   without param it prompts on standard error and waits for a\n"
    "         line (RETURN) before it goes on with the defaults; a particle of\n"
    "         9.8 mm or more waits for a line too.  Run with < /dev/null to\n"
    "         go on unattended.\n"
    "\n"
    "Exit status: 0 at the end of the particle file; 1 after any failure\n"
    "(missing arguments, settings or data files, a day of another data\n"
    "format, an output file or standard output that cannot be written).\n";

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  // Answered before the run starts, since a run without param waits for a line of input and, once
  // its files are open, begins a run line in info.dat.
  if (nimbo::answer_help_or_version(argc, argv, "ombrix", kHelp, stdout, stderr, &status)) return status;
  return ombrix::ombrix_main(argc, argv);
}
