/*
 * Prints the answer to a lone --help or --version and flushes it at once, so that a failed write
 * shows in the exit status.
 */
#include "usage.h"

#include <cerrno>
#include <cstring>

#ifndef NIMBO_VERSION
#error "NIMBO_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace nimbo {

const char kVersion[] = NIMBO_VERSION;

bool flush_standard_output(FILE* out, FILE* err) {
  errno = 0;
  // ferror also catches an earlier failed write that this fflush no longer reports; errno may then
  // still be 0, hence the fallback text.
  if (std::fflush(out) == 0 && !std::ferror(out)) return true;
  const int e = errno;
  std::fprintf(err, "standard output: %s\n", e ? std::strerror(e) : "write failed");
  return false;
}

bool answer_help_or_version(int argc, char** argv, const char* program, const char* help, FILE* out, FILE* err,
                            int* status) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0)
    std::fputs(help, out);
  else if (std::strcmp(argv[1], "--version") == 0)
    std::fprintf(out, "%s (NIMBOSCAN day tools) %s\n", program, kVersion);
  else
    return false;
  *status = flush_standard_output(out, err) ? 0 : 1;
  return true;
}

}  // namespace nimbo
