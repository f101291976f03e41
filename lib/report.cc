/*
 * Picks message wording by revision and reports failures on st.err. syserr only prints and
 * returns, so close_output and flush_console can report a failure and leave the next step to the
 * caller through their false result. fatal throws Exit instead of ending the process itself, so
 * fatal_syserr must print before calling it.
 */
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "records.h"

namespace nimbo {

const char typtxt[7][12] = {
    "not class.", "rain      ", "melting   ", "snow      ",
    "hail      ", "manual    ", "invalid   ",
};

namespace {
constexpr RevisionRules kRules32 = {
    false, " decomp01 ", "decomp: MAXLIN exceeded", false, false, false, "could not open %s \n", "could not open %s \n",
};
constexpr RevisionRules kRules16 = {
    true, "", "decomp 01: Buffer size error \n", true, true, true, "could not open %s (1)\n", "could  not open %s (2)\n",
};
}  // namespace

const RevisionRules& rules_of(Revision r) { return r == Revision::k16 ? kRules16 : kRules32; }

void syserr(State& st, const char* heading, int err) {
  // A failed read at the end of the file sets no system error; saying
  // "Success" there, or repeating an older error, would mislead.
  const char* what = err ? error_text(err) : "unexpected end of file";
  if (heading[0] == '\0' && !rules_of(st.rev).colon_after_empty_heading)
    std::fprintf(st.err, "%s\n", what);
  else
    std::fprintf(st.err, "%s: %s\n", heading, what);
}

void fatal_syserr(State& st, const char* heading, int err) {
  syserr(st, heading, err);
  fatal();
}

void say(FILE* f, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
}

void fatal() { throw Exit{1}; }

// A negative failed_err means no earlier failure; zero or above is that failure's error number,
// reported in place of any later one, and the flush is then skipped.
bool close_output(State& st, FILE* f, const char* name, int failed_err) {
  errno = 0;
  bool bad = failed_err >= 0 || std::fflush(f) != 0 || std::ferror(f);
  int e = failed_err >= 0 ? failed_err : errno;
  // fclose stands first in the test so the file is closed even when already bad; its own error
  // counts only if nothing failed before.
  if (std::fclose(f) != 0 && !bad) {
    bad = true;
    e = errno;
  }
  if (bad) syserr(st, name, e);
  return !bad;
}

bool flush_console(State& st) {
  errno = 0;
  if (std::fflush(st.out) == 0 && !std::ferror(st.out)) return true;
  syserr(st, "standard output", errno);
  return false;
}

}  // namespace nimbo
