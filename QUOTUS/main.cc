/*
 * Answers a lone help or version request, and otherwise runs the conversion and passes its status
 * on.
 */
#include <cstdio>

#include "quotus.h"
#include "usage.h"

namespace {

const char kHelp[] =
    "usage: quotus\n"
    "       quotus --help | --version\n"
    "\n"
    "Reads the table splotch.txt and writes, for every line whose first field\n"
    "is the class 9, the third field divided by the fourth (\"%6.1f\", one a\n"
    "line) to quotus.dat.  Fields are separated by tabs and blanks; at most\n"
    "998 lines are read, and a line longer than 29 characters is read in\n"
    "pieces, each counted as a line.  splotch.txt is written by no program of\n"
    "the tool set: prepare it yourself (lines \"CLASS VALUE VALUE VALUE\").\n"
    "\n"
    "Arguments:\n"
    "  none         (any other argument is ignored)\n"
    "  --help       (alone) this text\n"
    "  --version    (alone) the version\n"
    "\n"
    "Reads:   splotch.txt in the working directory\n"
    "Writes:  quotus.dat in the working directory, replaced at every run\n"
    "\n"
    "Exit status: 0 when splotch.txt was read to its end; 1 when a file cannot\n"
    "be opened, read or written (the message on standard error says which).\n";

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (nimbo::answer_help_or_version(argc, argv, "quotus", kHelp, stdout, stderr, &status)) return status;
  // Only the error stream is passed, as the ratios go to quotus.dat.
  return quotus::quotus_main(stderr);
}
