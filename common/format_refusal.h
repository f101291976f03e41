// The programs of the 16-bit revision, GRANDO and OMBRIX, read data format
// 2 only: a day of another format would be read wrongly, so they refuse it
// before they do anything else.
#pragma once

#include "nimbo.h"

namespace nimbo {

// Given at least a particle file and a header file (argv[1], argv[2]) whose
// header file decides another format than 2 (header_data_format), says so
// on st.out, naming `program`, and returns true: the program then ends with
// status 1.  An undecided header file is read as it always was.
bool refuse_data_format(State& st, const char* program, int argc, char** argv);

}  // namespace nimbo
