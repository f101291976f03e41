/*
 * Answers a lone help or version request, and otherwise hands both streams to the check, whose
 * result becomes the exit status.
 */
#include <cstdio>

#include "probex.h"
#include "usage.h"

namespace {

// The doubled backslash makes the help show \n as two characters instead of breaking the line
// there.
const char kHelp[] =
    "usage: probex\n"
    "       probex --help | --version\n"
    "\n"
    "Console check: prints the fixed line \"\\n koko   1 3 19  4 \" (a line end\n"
    "first, none at the end) on standard output.\n"
    "\n"
    "Arguments:\n"
    "  none         (any other argument is ignored)\n"
    "  --help       (alone) this text\n"
    "  --version    (alone) the version\n"
    "\n"
    "Reads and writes no file.\n"
    "\n"
    "Exit status: 0; 1 when standard output cannot be written.\n";

}  // namespace

// Arguments are ignored, but for --help or --version alone.
int main(int argc, char** argv) {
  int status = 0;
  if (nimbo::answer_help_or_version(argc, argv, "probex", kHelp, stdout, stderr, &status)) return status;
  return probex::probex_main(stdout, stderr);
}
