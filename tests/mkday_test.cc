// mkday's two outputs must be two files, and a summary line that standard
// output does not take is a failure.  The days it writes have camera
// windows that span the area they were drawn for: hydnc on them gives back
// the drops drawn.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "hydnc_nc.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using testutil::read_file;
using testutil::RunResult;
using testutil::run_program;
using testutil::ScratchDir;
using testutil::write_file;

std::set<std::string> entries() {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(".")) names.insert(e.path().filename().string());
  return names;
}

// One file under two names, spelled in every way a path can be: refused
// with status 2 before anything is written, existing files untouched.
TEST(MkdaySamePath, RefusedBeforeWriting) {
  struct Case {
    const char* hyd;
    const char* hd;
    const char* prepare;  // shell commands run first in the scratch directory
  } cases[] = {
      {"a.hyd", "a.hyd", ""},
      {"a.hyd", "./a.hyd", ""},
      {"sub/../a.hyd", "a.hyd", "mkdir sub"},
      {"a.hyd", "sub//../a.hyd", "mkdir sub"},
      {"old.hyd", "old.hyd", "echo keep > old.hyd"},
      {"old.hyd", "link.hd", "echo keep > old.hyd && ln old.hyd link.hd"},
      {"sym.hyd", "old.hyd", "echo keep > old.hyd && ln -s old.hyd sym.hyd"},
      {"d/x.hyd", "e/x.hyd", "mkdir d && ln -s d e"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    if (c.prepare[0]) {
      ASSERT_EQ(run_program("/bin/sh", {"-c", c.prepare}).status, 0) << c.prepare;
    }
    const std::set<std::string> before = entries();
    const bool old = testutil::file_exists("old.hyd");
    const RunResult r = run_program("mkday", {"--minutes", "1", c.hyd, c.hd});
    EXPECT_EQ(r.status, 2) << c.hyd << " " << c.hd;
    EXPECT_EQ(r.out, "") << c.hyd << " " << c.hd;
    EXPECT_EQ(r.err, std::string("mkday: ") + c.hyd + " and " + c.hd + " are the same file; give two different files\n");
    EXPECT_EQ(entries(), before) << c.hyd << " " << c.hd;
    EXPECT_FALSE(testutil::file_exists("d/x.hyd"));
    if (old) {
      EXPECT_EQ(read_file("old.hyd"), "keep\n");
    }
  }
}

// Two files that only look alike are written.
TEST(MkdaySamePath, TwoFilesAreWritten) {
  ScratchDir dir;
  std::filesystem::create_directory("sub");
  const RunResult r = run_program("mkday", {"--minutes", "1", "sub/a.hyd", "a.hyd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(std::filesystem::file_size("sub/a.hyd"), 0u);
  EXPECT_GT(std::filesystem::file_size("a.hyd"), 5770u);  // the header file: index, length word, headers
}

// The summary line on a full disk: status 1 and the report every program
// gives, though the day itself was written.
TEST(MkdayOutput, FullStandardOutputFails) {
  ScratchDir dir;
  const RunResult r =
      run_program("/bin/sh", {"-c", testutil::bin("mkday") + " --minutes 1 day.hyd day.hd > /dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "standard output: No space left on device\n");
  EXPECT_TRUE(testutil::file_exists("day.hyd"));
}

// The drops of mkday's day as the generator draws them (mkday writes the
// same day: SynthMkday tests it), by diameter bin of 0.2 mm and by minute.
// A format-2 to 4 reader takes the diameter from the record's eq_diam in
// hundredths of a millimetre, as a float.
struct Drawn {
  std::vector<int> per_bin = std::vector<int>(50, 0);
  std::vector<int> per_minute = std::vector<int>(1440, 0);
  int total = 0;
};
Drawn drawn(const synth::RainPlan& plan) {
  Drawn d;
  for (const synth::Record& r : synth::rain_day(plan).records) {
    const auto* p = std::get_if<synth::Particle>(&r);
    if (!p) continue;
    const float mm = static_cast<float>(p->eq_diam / 100.0);
    ++d.per_bin[static_cast<size_t>(static_cast<double>(mm) * 5.0)];
    ++d.per_minute[static_cast<size_t>(p->tim / (synth::kNominalLineRate * 60))];
    ++d.total;
  }
  return d;
}

TEST(MkdayDistribution, HydncCountsTheDropsDrawnThroughTheAreaTheWindowsSpan) {
  for (int format : {1, 2, 3, 4}) {
    SCOPED_TRACE(format);
    ScratchDir dir;
    synth::RainPlan plan;
    plan.format = format;
    plan.day_time = format == 1 ? 803174400 : 1500000000;
    plan.minute_rates = {8, 2, 0, 15, 8, 8, 30, 1, 8, 8};
    plan.invalid_share = 0;
    plan.seed = 9;
    const RunResult mk = run_program(
        "mkday", {"--format", std::to_string(format), "--day-time", std::to_string(plan.day_time), "--rates",
                  "8,2,0,15,8,8,30,1,8,8", "--invalid", "0", "--seed", "9", "d.hyd", "d.hd"});
    ASSERT_EQ(mk.status, 0) << mk.err;
    const RunResult hy = run_program("hydnc", {"--windows", "50,450,50,450", "d.hyd"});
    ASSERT_EQ(hy.status, 0) << hy.err;
    hydnc_test::NcIn nc("d.nc");
    ASSERT_TRUE(nc.ok());
    const Drawn want = drawn(plan);
    ASSERT_GT(want.total, 10000);
    const std::vector<int> counts = nc.ints("drop_counts"), n = nc.ints("N"), removed = nc.ints("Nremoved");
    const std::vector<double> area = nc.doubles("sampling_area");
    ASSERT_EQ(n.size(), 1440u);
    // Every drop inside the windows and counted, minute by minute, through
    // the 100 cm² the windows span.
    for (size_t j = 0; j < 1440; ++j) {
      EXPECT_EQ(n[j], want.per_minute[j]) << j;
      EXPECT_EQ(removed[j], 0) << j;
      if (n[j] > 0) {
        EXPECT_DOUBLE_EQ(area[j], 0.01) << j;
      }
    }
    // Formats 2 to 4 take each diameter from the record: the same bins.
    // Format 1 takes it from the pixel image, 0.25-mm pixels at 100 cm²:
    // its drops are the same, their diameters not.
    if (format == 1) continue;
    std::vector<int> per_bin(50, 0);
    for (size_t j = 0; j < 1440; ++j)
      for (size_t i = 0; i < 50; ++i) per_bin[i] += counts[j * 50 + i];
    EXPECT_EQ(per_bin, want.per_bin);
  }
}

// With the default share of implausible particles, what hydnc removes is
// that share of the drops drawn, and the rest is counted.
TEST(MkdayDistribution, TheInvalidShareIsWhatHydncRemoves) {
  ScratchDir dir;
  synth::RainPlan plan;
  plan.minute_rates.assign(20, 10.0);
  plan.seed = 4;
  const RunResult mk = run_program("mkday", {"--minutes", "20", "--rate", "10", "--seed", "4", "d.hyd", "d.hd"});
  ASSERT_EQ(mk.status, 0) << mk.err;
  ASSERT_EQ(run_program("hydnc", {"--windows", "50,450,50,450", "d.hyd"}).status, 0);
  hydnc_test::NcIn nc("d.nc");
  const Drawn want = drawn(plan);
  int counted = 0, removed = 0;
  for (int x : nc.ints("N")) counted += x;
  for (int x : nc.ints("Nremoved")) removed += x;
  EXPECT_EQ(counted + removed, want.total);
  EXPECT_NEAR(static_cast<double>(removed) / want.total, 0.05, 0.01);
}

}  // namespace
