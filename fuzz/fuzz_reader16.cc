// GRANDO's or OMBRIX's run over a data set of the 16-bit revision, from
// memory: the main headers listed from the header file, then every particle
// through the particle stream (reading ahead on worker threads), counted
// and written, or classed and evaluated per minute.  The same run in the
// library's reference mode must give the same console, status and files.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzzh::Day d = fuzzh::split_day(data, size);
  fuzzh::run_both_ways((d.flags & fuzzh::kOmbrix) ? fuzzh::Program::kOmbrix : fuzzh::Program::kGrando, d);
  return 0;
}
