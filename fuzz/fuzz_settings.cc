// readline over any contents of the settings file.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* null = std::fopen("/dev/null", "w");
  static fuzzh::Scratch scratch;
  fuzzh::settings(scratch, data, size, null, null);
  return 0;
}
