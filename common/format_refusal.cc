/*
 * Judges the day by its header file alone; the particle file is only named in the message.
 */
#include "format_refusal.h"

namespace nimbo {

bool refuse_data_format(State& st, const char* program, int argc, char** argv) {
  // Checked first, since argv[2] is read below.
  if (argc < 3) return false;
  const int format = header_data_format(argv[2]);
  if (format == 0 || format == 2) return false;
  say(st.out, "%s holds data format %d; %s reads data format 2 only (hydnc reads formats 1 to 4)\n", argv[1],
      format, program);
  return true;
}

}  // namespace nimbo
