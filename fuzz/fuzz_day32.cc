// The 32-bit revision over a whole data set: header-file walk and format
// decision, then DROPLIST's particle loop with the reader of that format.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* null = std::fopen("/dev/null", "w");
  fuzzh::day32(fuzzh::split_day(data, size), null, null);
  return 0;
}
