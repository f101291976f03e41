// The 16-bit revision's header-file walk: the whole input is the header file.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* null = std::fopen("/dev/null", "w");
  fuzzh::header16(std::string(reinterpret_cast<const char*>(data), size), null, null);
  return 0;
}
