// OMBRIX's parameter file: any contents of param.  hydnc reads the same
// file for --param: its values must be OMBRIX's, and the settings it then
// runs with must let particles through (finite limits, flim above 0,
// oliml not above olimu), whatever the file held.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>

#include "harness.h"
#include "hydnc.h"

namespace {

bool same(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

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

  const ombrix::Params defaults;
  float flim = defaults.flim, oliml = defaults.oliml, olimu = defaults.olimu;
  unsigned given = 0;
  hydnc::parse_param(std::string(reinterpret_cast<const char*>(data), size), &flim, &oliml, &olimu, &given);
  if (!same(flim, p.flim) || !same(oliml, p.oliml) || !same(olimu, p.olimu)) std::abort();

  // The whole command line with the file as --param (one that is too
  // large for a settings file is refused as such).
  if (size > hydnc::kMostOptionFileBytes) return 0;
  static fuzzh::Scratch scratch;
  scratch.in_dir([&] {
    fuzzh::write_whole("param", data, size);
    char prog[] = "hydnc", opt[] = "--param", file[] = "param", win[] = "--windows", w[] = "1,2,3,4", day[] = "d.hyd";
    char* argv[] = {prog, opt, file, win, w, day, nullptr};
    hydnc::Options o;
    std::string error;
    const hydnc::Parsed r = hydnc::parse_command_line(6, argv, &o, &error);
    const bool sound = std::isfinite(p.flim) && std::isfinite(p.oliml) && std::isfinite(p.olimu) && p.flim > 0 &&
                       p.oliml <= p.olimu;
    if (sound != (r == hydnc::Parsed::kRun)) std::abort();
    if (r == hydnc::Parsed::kRun && (!same(o.flim, p.flim) || !same(o.oliml, p.oliml) || !same(o.olimu, p.olimu)))
      std::abort();
    if (r != hydnc::Parsed::kRun && (r != hydnc::Parsed::kUsage || error.empty())) std::abort();
    unlink("param");
  });
  return 0;
}
