// --help and --version of the programs: when either is the only argument,
// a program prints its help text or its version and ends with status 0,
// before it reads, creates or waits for anything.
#pragma once

#include <cstdio>

namespace nimbo {

// The version of the tool set, one for all its programs.
extern const char kVersion[];

// When the command line is the program's name and "--help" or "--version"
// alone: prints `help`, or "<program> (NIMBOSCAN day tools) <version>\n",
// on out and returns true, with *status 0, or 1 when out did not take the
// text (reported on err as the programs report it).  Any other command line
// returns false and is the program's to handle.
bool answer_help_or_version(int argc, char** argv, const char* program, const char* help, FILE* out, FILE* err,
                            int* status);

// Flushes out; false when it did not take everything written to it, with
// "standard output: <the system's description>" on err.
bool flush_standard_output(FILE* out, FILE* err);

}  // namespace nimbo
