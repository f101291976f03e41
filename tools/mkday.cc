// mkday: writes a synthetic rain day (particle file and header file).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "synthday.h"
#include "usage.h"

namespace {

// Printed to stderr by usage() for a wrong command line; the longer kHelp goes to the help and
// version answer at the top of main.
const char kUsage[] =
    "usage: mkday [--format 1-4] [--minutes M] [--rate MM_H | --rates R1,R2,...]\n"
    "             [--start-minute S] [--particles N] [--invalid SHARE] [--area CM2]\n"
    "             [--seed S] [--day-time SECONDS] [--no-quarters] OUT.hyd OUT.hd\n"
    "  --rates gives one rain rate per minute, repeated to fill --minutes;\n"
    "  --particles N chooses the number of minutes and scales the area for\n"
    "  about N particles.\n";

// The defaults and ranges named in this text are typed out by hand, so a change to the initial
// values or the checks in main needs the same change here.
const char kHelp[] =
    "usage: mkday [OPTIONS] OUT.hyd OUT.hd\n"
    "       mkday --help | --version\n"
    "\n"
    "Writes a synthetic rain day: the particle file OUT.hyd and the header file\n"
    "OUT.hd (minute index and main headers) of the data format chosen.  The\n"
    "drop diameters of every minute follow the Marshall-Palmer distribution\n"
    "N(D) = 8000 exp(-4.1 R^-0.21 D) per m3 and mm, 0.1 to 9.6 mm, for that\n"
    "minute's rate parameter R; the drops cross the sampling area at about\n"
    "9.65 - 10.3 exp(-0.6 D) m/s, and a share of them is made implausible (too\n"
    "fast, or too flat or too tall).  R is the distribution's parameter, not\n"
    "the rain rate OMBRIX will report for the day.\n"
    "\n"
    "Options:\n"
    "  --format F          data format 1 to 4 (default 2; OMBRIX and GRANDO\n"
    "                      read format 2 only)\n"
    "  --minutes M         rain minutes, 1 to 1440 (default 60, or as many as\n"
    "                      --rates lists)\n"
    "  --rate MM_H         the parameter R of every minute (default 3.5)\n"
    "  --rates R1,R2,...   one R per minute, repeated to fill --minutes; 0\n"
    "                      gives a minute without drops\n"
    "  --start-minute S    clock minute of the first rain minute, 0 to 1439\n"
    "                      (default 600, 10:00 UTC)\n"
    "  --particles N       about N particles: chooses the number of minutes\n"
    "                      and scales the area (and the pixel width with it)\n"
    "                      to come close to N\n"
    "  --invalid SHARE     share of implausible particles, 0 to 1 (default 0.05)\n"
    "  --area CM2          sampling area in cm2 (default 100, as OMBRIX assumes);\n"
    "                      the pixel width is sqrt(area) / 400, so that camera\n"
    "                      windows of columns 50 to 450 (sample/DROPLIST.SET)\n"
    "                      span the area, and the image centres lie anywhere\n"
    "                      inside them\n"
    "  --seed S            seed of the random numbers (default 1); the same\n"
    "                      options and seed give the same bytes\n"
    "  --day-time SECONDS  a time (seconds since 1970 UTC) inside the day to\n"
    "                      write (default 803174400, 1995-06-15, for format 1,\n"
    "                      which needs a day before 1996; 1500000000,\n"
    "                      2017-07-14, for the others)\n"
    "  --no-quarters       no quarter-hour markers\n"
    "  --help              (alone) this text\n"
    "  --version           (alone) the version\n"
    "\n"
    "Writes:  OUT.hyd and OUT.hd (replaced; they must be two different files),\n"
    "         and one line \"mkday: format F, M minutes from minute S, N\n"
    "         particles\" on standard output\n"
    "\n"
    "Exit status: 0 when the day is written; 1 when a file or standard output\n"
    "cannot be written; 2 for a wrong command line.\n";

// Returns the exit status for a wrong command line, so main can print and leave in one statement.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Accepts s only when strtod consumes all of it: "3.5" passes, while "", "3.5mm", "inf" and "nan"
// fail. errno is cleared first because strtod leaves it alone on success, and an old value would
// look like a range error. out is overwritten even on failure, so callers must test the result
// before using it.
bool parse_double(const char* s, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(s, &end);
  return end != s && *end == '\0' && errno == 0 && std::isfinite(out);
}

bool parse_long(const char* s, long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(s, &end, 10);
  return end != s && *end == '\0' && errno == 0;
}

// Splits at commas: "2,0,5" gives 2, 0 and 5. An empty item, as in "2,,5" or after a trailing
// comma, fails in parse_double, so success means at least one rate, none of them negative.
bool parse_list(const char* s, std::vector<double>& out) {
  out.clear();
  std::string all(s), item;
  size_t start = 0;
  for (;;) {
    size_t comma = all.find(',', start);
    item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    double v;
    if (!parse_double(item.c_str(), v) || v < 0) return false;
    out.push_back(v);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Whether the two outputs name one file: the same file where both exist
// (hard links and symbolic links included), else the same path once made
// absolute and normal.
bool same_file(const char* a, const char* b) {
  struct stat sa, sb;
  // stat follows symbolic links, and device and inode number together identify a file, so two
  // names of one existing file match here however they are spelled.
  if (stat(a, &sa) == 0 && stat(b, &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  namespace fs = std::filesystem;
  // weakly_canonical resolves the part of the path that exists and tidies the rest, so "a.hyd" and
  // "./a.hyd" compare equal before either is created. The error codes keep a path that can't be
  // resolved from throwing.
  auto normal = [](const char* p, bool* ok) {
    std::error_code e1, e2;
    const fs::path n = fs::weakly_canonical(fs::absolute(p, e1), e2);
    *ok = !e1 && !e2;
    return n;
  };
  bool ok_a, ok_b;
  const fs::path ca = normal(a, &ok_a), cb = normal(b, &ok_b);
  if (!ok_a || !ok_b) return std::strcmp(a, b) == 0;
  return ca == cb;
}

}  // namespace

int main(int argc, char** argv) {
  int help_status = 0;
  if (nimbo::answer_help_or_version(argc, argv, "mkday", kHelp, stdout, stderr, &help_status)) return help_status;
  synth::RainPlan rain;
  // -1 means "not given" for minutes, particles and day_time; their range checks refuse negative
  // input, so no option can produce it.
  long long minutes = -1, particles = -1, format = 2, start = 600, day_time = -1;
  unsigned long long seed = 1;
  double rate = 3.5, invalid = 0.05, area = 100;
  std::vector<double> rates;
  bool quarters = true;
  std::vector<const char*> files;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop doesn't see the value again as a
    // file name; gives null when the command line ends.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    bool ok = true;
    if (a == "--no-quarters") {
      quarters = false;
    } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      v = value();
      if (!v) return usage();
      // The range checks also make the later narrowing casts lossless. The largest day time,
      // 2147397247, plus the 86400 seconds of a day is 2147483647, the top of int32_t.
      if (a == "--format") ok = parse_long(v, format) && format >= 1 && format <= 4;
      else if (a == "--minutes") ok = parse_long(v, minutes) && minutes >= 1 && minutes <= 1440;
      else if (a == "--rate") ok = parse_double(v, rate) && rate >= 0;
      else if (a == "--rates") ok = parse_list(v, rates);
      else if (a == "--start-minute") ok = parse_long(v, start) && start >= 0 && start <= 1439;
      else if (a == "--particles") ok = parse_long(v, particles) && particles >= 0;
      else if (a == "--invalid") ok = parse_double(v, invalid) && invalid >= 0 && invalid <= 1;
      else if (a == "--area") ok = parse_double(v, area) && area > 0;
      else if (a == "--day-time") ok = parse_long(v, day_time) && day_time >= 0 && day_time <= 2147397247;
      else if (a == "--seed") {
        long long s;
        ok = parse_long(v, s) && s >= 0;
        seed = static_cast<unsigned long long>(s);
      } else ok = false;
    } else {
      // Stores the argv pointer rather than a, which is destroyed at the end of each turn.
      files.push_back(argv[i]);
    }
    if (!ok) return usage();
  }
  if (files.size() != 2) return usage();
  // The header file written over the particle file would leave neither.
  if (same_file(files[0], files[1])) {
    std::fprintf(stderr, "mkday: %s and %s are the same file; give two different files\n", files[0], files[1]);
    return 2;
  }

  // Given --rates win over --rate, whatever their order. The pattern is never empty, so the
  // division and the modulo by its size below are defined.
  std::vector<double> pattern = rates.empty() ? std::vector<double>{rate} : rates;
  // At least 1, since start is at most 1439; std::clamp below needs its upper bound no smaller
  // than its lower one.
  long long max_minutes = 1440 - start;
  long long n_min = minutes > 0 ? minutes : (rates.empty() ? 60 : static_cast<long long>(rates.size()));
  if (particles >= 0) {
    // Mean drops per minute over the rate pattern, then as many minutes as
    // that takes; when the day runs out, the area grows instead.
    double per_min = 0;
    for (double r : pattern) per_min += synth::expected_drops_per_minute(r, area);
    per_min /= pattern.size();
    // Reached when all rates are 0; going on would divide by zero.
    if (!(per_min > 0)) {
      std::fputs("mkday: the rain rates give no particles\n", stderr);
      return 2;
    }
    // Expected drops grow in proportion to the area, so the area absorbs what whole minutes can't.
    // With 500 drops per minute and 1200 wanted, 2.4 rounds up to 3 minutes and the area shrinks
    // by 1200 / 1500 = 0.8. This replaces any --minutes value.
    n_min = std::clamp(static_cast<long long>(std::ceil(particles / per_min)), 1LL, max_minutes);
    area *= particles / (per_min * n_min);
  }
  // Catches --minutes, --rates or the default 60 with a late start: from minute 1400 only 40
  // remain. A count from --particles is already clamped.
  if (n_min > max_minutes) {
    std::fputs("mkday: the rain minutes run past the end of the day\n", stderr);
    return 2;
  }

  rain.format = static_cast<int>(format);
  // Tests for >= 0 because 0 is a valid time. A given day that doesn't suit the format is refused
  // later by generate, which ends in exit status 1 rather than 2.
  rain.day_time = static_cast<int32_t>(day_time >= 0 ? day_time : (format == 1 ? 803174400 : 1500000000));
  rain.start_minute = static_cast<int>(start);
  // Two rates over five minutes give R1, R2, R1, R2, R1.
  for (long long k = 0; k < n_min; ++k) rain.minute_rates.push_back(pattern[k % pattern.size()]);
  rain.area_cm2 = area;
  rain.invalid_share = invalid;
  rain.seed = seed;
  rain.quarters = quarters ? 1 : 0;

  try {
    uint64_t n = synth::write_rain_day(rain, files[0], files[1]);
    std::printf("mkday: format %d, %lld minutes from minute %lld, %llu particles\n", rain.format, n_min, start,
                static_cast<unsigned long long>(n));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mkday: %s\n", e.what());
    return 1;
  }
  // printf may only have filled a buffer, so a failed write can first show at this flush and must
  // still change the exit status.
  return nimbo::flush_standard_output(stdout, stderr) ? 0 : 1;
}
