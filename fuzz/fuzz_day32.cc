// DROPLIST's run over a whole data set of any data format, from memory:
// the header-file walk and the format decision, then every particle through
// the particle stream, the printout's tests, its caches and rows.  The same
// run in the library's reference mode must give the same console, status
// and splot.txt.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzh::run_both_ways(fuzzh::Program::kDroplist, fuzzh::split_day(data, size));
  return 0;
}
