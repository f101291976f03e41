// OMBRIX's parameter file: any contents of param.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fuzzh::open_bytes(data, size);
  if (!f) return 0;
  ombrix::Params p;
  ombrix::read_params(f, &p);
  std::fclose(f);
  // What was read is used as the program uses it: as validity limits.
  nimbo::Particle h;
  h.velocity = 5;
  h.obl = 1;
  (void)nimbo::valid(p.limits(), h);
  return 0;
}
