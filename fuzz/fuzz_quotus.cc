// QUOTUS over any contents of its table.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* null = std::fopen("/dev/null", "w");
  FILE* in = fuzzh::open_bytes(data, size);
  if (!in) return 0;
  quotus::quotus_convert(in, null, "quotus.dat", null);
  std::fclose(in);
  return 0;
}
