/*
 * Program entry of the printout: the command line goes first to the shared help and version
 * handler, and only when that declines is a k32 State built and passed to droplist::run. The value
 * run returns becomes the exit status of the process.
 */
#include "droplist.h"
#include "usage.h"

namespace {

// The bounds quoted in this text are coded in accepted(), so the two change together, down to
// which ends count: a diameter of 50 is printed, one of 0 is not.
const char kHelp[] =
    "usage: droplist DAY.hyd\n"
    "       droplist --help | --version\n"
    "\n"
    "Prints the particles of one measuring day, of any of the data formats 1\n"
    "to 4, to splot.txt: one tab-separated row per particle,\n"
    "  hh  mm  ss.mmm  diameter  velocity  9.65-10.3*exp(-0.6*D)  oblateness\n"
    "(time of day, diameter in mm, measured fall velocity and a rain drop's\n"
    "fall velocity in m/s, oblateness as a ratio).  A particle is printed when\n"
    "0 < diameter <= 50, 0 <= velocity <= 30, 0 <= oblateness <= 2, its image\n"
    "lies strictly between the column gates and its image centre inside the\n"
    "camera windows.\n"
    "\n"
    "Arguments:\n"
    "  DAY.hyd      the particle file; the header file is the same path with\n"
    "               its last three characters replaced by \"hd\" (DAY.hd)\n"
    "  --help       (alone) this text\n"
    "  --version    (alone) the version\n"
    "\n"
    "Reads:   DAY.hyd and DAY.hd; DROPLIST.SET in the working directory (the\n"
    "         camera windows: keys USE_LO_A, USE_HI_A, USE_LO_B, USE_HI_B in\n"
    "         column 1, the value from column 61)\n"
    "Writes:  splot.txt in the working directory, replaced at every run\n"
    "Console: a banner for one to two seconds, the heading, the data format\n"
    "         number (1 to 4) on a line of its own, \"END OF FILE ENCOUNTERED\"\n"
    "\n"
    "Exit status: 0 at the end of the particle file; 1 after any failure (the\n"
    "message says which; the rows written before it stay in splot.txt).\n";

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  // When this returns true, status goes back as the call left it, before a State exists or
  // splot.txt is opened and emptied.
  if (nimbo::answer_help_or_version(argc, argv, "droplist", kHelp, stdout, stderr, &status)) return status;
  nimbo::State st(nimbo::Revision::k32);
  // Default Options keep the banner's pause on.
  return droplist::run(st, argc, argv, droplist::Options{});
}
