// The 16-bit reader over a particle file, with the main headers listed from
// the header file first, and GRANDO's and OMBRIX's per-particle steps.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* null = std::fopen("/dev/null", "w");
  fuzzh::reader16(fuzzh::split_day(data, size), null, null);
  return 0;
}
