// hydnc's failures, as a user meets them: days that cannot be read, a day
// cut by a fatal reading condition, a record cut short at the end, an
// existing file, a full disk, a directory that takes no file, and the
// command line's usage errors.  One failed day never stops the others.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drops16.h"
#include "hydnc_nc.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using drops16::drop_at;
using drops16::nominal_header;
using drops16::write_records;
using hydnc_test::NcIn;
using testutil::file_exists;
using testutil::read_file;
using testutil::run_program;
using testutil::RunResult;
using testutil::write_file;

void write_good_day(const std::string& name) {
  write_records({nominal_header(drops16::kDay0), drop_at(10, 0, 1), drop_at(10, 0, 30), drop_at(10, 1, 5)}, name);
}

// Names in dir other than the ones listed: a temporary file left behind.
std::vector<std::string> others(const std::string& dir, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    bool k = false;
    for (const std::string& x : known) k = k || n == x;
    if (!k) out.push_back(n);
  }
  return out;
}

class HydncFailures : public ::testing::Test {
 protected:
  void SetUp() override { write_file("DROPLIST.SET", testutil::settings_text(100, 200, 100, 200)); }
  testutil::ScratchDir dir;
};

TEST_F(HydncFailures, UnreadableDaysFailWithTheLibrarysMessageAndTheOthersAreWritten) {
  write_good_day("good");
  // A header file without any main header decides no data format.
  synth::Day none;
  none.format = 2;
  none.records = {nominal_header(drops16::kDay0), drop_at(10, 0, 1)};
  none.header_mains_from_records = false;
  synth::write_day(none, "noformat.hyd", "noformat.hd");
  // A particle file without its header file.
  write_good_day("nohead");
  unlink("nohead.hd");

  // With one day process, each failed day ends it and a fresh one takes
  // the days after it.
  for (const char* jobs : {"2", "1"}) {
    SCOPED_TRACE(jobs);
    unlink("good.nc");
    const RunResult r = run_program("hydnc", {"-j", jobs, "missing.hyd", "good.hyd", "noformat.hyd", "nohead.hyd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(file_exists("good.nc"));
    for (const char* f : {"missing.nc", "noformat.nc", "nohead.nc"}) EXPECT_FALSE(file_exists(f)) << f;
    EXPECT_NE(r.err.find("hydnc: 3 of 4 days failed:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  missing.hyd:\n    could not open missing.hyd\n    No such file or directory"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  nohead.hyd:\n    could not open nohead.hd"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  noformat.hyd:\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the header file noformat.hd decides no data format"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("good.hyd:"), std::string::npos) << r.err;
    EXPECT_EQ(others(".", {"DROPLIST.SET", "good.hyd", "good.hd", "good.nc", "noformat.hyd", "noformat.hd",
                           "nohead.hyd"}),
              std::vector<std::string>{});
  }
}

TEST_F(HydncFailures, FatalConditionDeepInTheDayWritesWhatWasReadAndFails) {
  // Three particles, then a main header earlier than the first: a time
  // jump.  The reader meets it while it looks for the record behind the
  // third particle, which is then never delivered: two are read.
  write_records({nominal_header(drops16::kDay0 + 1), drop_at(10, 0, 1), drop_at(10, 0, 30), drop_at(10, 0, 40),
                 nominal_header(drops16::kDay0), drop_at(10, 1, 5)},
                "jump");
  const RunResult r = run_program("hydnc", {"jump.hyd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("1 of 1 days failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("neg. time jump ?!?!?!"), std::string::npos) << r.err;
  NcIn nc("jump.nc");
  ASSERT_TRUE(nc.ok());
  EXPECT_EQ(nc.ints("N")[600], 2);
  EXPECT_NE(nc.text(nullptr, "processing_warnings").find("neg. time jump ?!?!?!"), std::string::npos);
  // Named as hydinfo names it: the main header of 00:00:00 behind the one
  // of 00:00:01 (64 bytes) and three particle records of 28 bytes (the
  // 26-byte header and one word of pixel data).
  EXPECT_EQ(nc.text(nullptr, "damage"), "time_backwards at byte 148: main header earlier than one before it");
}

// A main header whose time is ten years off (one damaged field), later in
// the day than the one before, so that the reader takes no time jump.
// Without a bound the time axis would run over every minute of those ten
// years.  The product keeps the day of most particles, with the days next
// to it, names what it left out, and the day counts as failed.
TEST_F(HydncFailures, FarOffMainHeaderTimeIsLeftOutNamedAndFails) {
  constexpr int32_t kTenYears = 3650 * 86400;
  write_records({nominal_header(drops16::kDay0), drop_at(10, 0, 1), drop_at(10, 0, 30), drop_at(10, 1, 5),
                 nominal_header(drops16::kDay0 + kTenYears + 11 * 3600), drop_at(11, 0, 10), drop_at(11, 0, 20)},
                "far");
  const RunResult r = run_program("hydnc", {"far.hyd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("1 of 1 days failed"), std::string::npos) << r.err;
  const std::string note =
      "2 particles timed outside 2017-07-13T00:00:00Z to 2017-07-16T00:00:00Z (a damaged main-header time?) left out";
  EXPECT_NE(r.err.find(note), std::string::npos) << r.err;
  NcIn nc("far.nc");
  ASSERT_TRUE(nc.ok());
  const std::vector<int> n = nc.ints("N");
  ASSERT_EQ(n.size(), 1440u);
  EXPECT_EQ(n[600], 2);
  EXPECT_EQ(n[601], 1);
  EXPECT_EQ(nc.int_att(nullptr, "particles_left_out_far_off_main_header_time"), 2);
  EXPECT_NE(nc.text(nullptr, "processing_warnings").find(note), std::string::npos);
}

TEST_F(HydncFailures, RecordCutShortAtTheEndIsAWarningOnly) {
  write_good_day("cut");
  const std::string hyd = read_file("cut.hyd");
  write_file("cut.hyd", hyd.substr(0, hyd.size() - 2));  // into the last record's pixel data
  const RunResult r = run_program("hydnc", {"cut.hyd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
  NcIn nc("cut.nc");
  ASSERT_TRUE(nc.ok());
  EXPECT_EQ(nc.ints("N")[600], 2);
  EXPECT_NE(nc.text(nullptr, "damage").find("cut_short at byte "), std::string::npos);
  EXPECT_NE(nc.text(nullptr, "processing_warnings").find("cut short by end of file"), std::string::npos);
}

// Kept only when it is the day's product: a file that is not one fails
// the day and stays as it is.
TEST_F(HydncFailures, ExistingFileIsKeptUnlessForced) {
  write_good_day("d");
  write_file("d.nc", "an older product");
  RunResult r = run_program("hydnc", {"d.hyd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("d.nc exists and is not a product hydnc can read"), std::string::npos) << r.err;
  EXPECT_EQ(read_file("d.nc"), "an older product");
  r = run_program("hydnc", {"--force", "d.hyd"});
  EXPECT_EQ(r.status, 0) << r.err;
  NcIn nc("d.nc");
  EXPECT_TRUE(nc.ok());
  EXPECT_EQ(others(".", {"DROPLIST.SET", "d.hyd", "d.hd", "d.nc"}), std::vector<std::string>{});
  const std::string written = read_file("d.nc");
  r = run_program("hydnc", {"d.hyd"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hydnc: d.hyd: d.nc exists; kept (--force replaces it)\n");
  EXPECT_EQ(read_file("d.nc"), written);
}

TEST_F(HydncFailures, DirectoryThatTakesNoFile) {
  write_good_day("d");
  write_good_day("e");
  write_file("plain", "a file, not a directory");
  // The day alone, and as the days of a batch (which make their files
  // while they are read).
  for (const std::vector<std::string>& days : {std::vector<std::string>{"d.hyd"}, {"d.hyd", "e.hyd"}}) {
    SCOPED_TRACE(days.size());
    std::vector<std::string> args = {"-o", "plain"};
    args.insert(args.end(), days.begin(), days.end());
    RunResult r = run_program("hydnc", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot create a file in plain: Not a directory"), std::string::npos) << r.err;
    args[1] = "absent";
    r = run_program("hydnc", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot create a file in absent: No such file or directory"), std::string::npos) << r.err;
  }
}

// A file system too small for the product: a tmpfs of 64 kB, mounted when
// the test may mount (as root, where the kernel lets it).
TEST_F(HydncFailures, FullDiskLeavesTheOldFileAndNoTemporaryFile) {
  // A day of an hour's rain makes a file far larger than 64 kB.
  const RunResult mk = run_program("mkday", {"--minutes", "60", "--rate", "20", "big.hyd", "big.hd"});
  ASSERT_EQ(mk.status, 0) << mk.err;
  // The same day under a second name: two days of one run never write one file.
  write_file("big2.hyd", read_file("big.hyd"));
  write_file("big2.hd", read_file("big.hd"));
  ASSERT_EQ(run_program("hydnc", {"big.hyd"}).status, 0);
  const uintmax_t whole = std::filesystem::file_size("big.nc");
  // Full at once, and full only near the end of the file, where the last
  // chunks and the netCDF library's last writes go.
  const std::string near_end = std::to_string((whole - 16384) / 4096 * 4) + "k";
  for (const std::string& size : {std::string("64k"), near_end}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(0, mkdir("small", 0755));
    if (geteuid() != 0 || mount("tmpfs", "small", "tmpfs", 0, ("size=" + size).c_str()) != 0)
      GTEST_SKIP() << "cannot mount a small file system here";
    struct Unmount {
      ~Unmount() {
        umount("small");
        rmdir("small");
      }
    } unmount;
    write_file("small/big.nc", "the product of an earlier run");
    // One day, and two at once; the status is 1, not a crash.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--force", "-o", "small", "big.hyd"},
          std::vector<std::string>{"--force", "--csv", "-j", "2", "-o", "small", "big.hyd", "big2.hyd"}}) {
      const RunResult r = run_program("hydnc", args);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("writing small/big.nc: "), std::string::npos) << r.err;
      EXPECT_EQ(read_file("small/big.nc"), "the product of an earlier run");
      EXPECT_EQ(others("small", {"big.nc"}), std::vector<std::string>{});
    }
  }
}

TEST_F(HydncFailures, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--interval", "7", "d.hyd"},
      {"--interval", "7000", "d.hyd"},  // not a divisor of 86400
      {"--interval", "86401", "d.hyd"},
      {"--windows", "1,2,3", "d.hyd"},
      {"--velocity", "guessed", "d.hyd"},
      {"--types", "1,40", "d.hyd"},
      {"--area-m2", "0", "d.hyd"},
      {"-j", "0", "d.hyd"},
      {"--frobnicate", "d.hyd"},
      {"d.hyd", "--interval"},
  };
  for (const auto& args : cases) {
    const RunResult r = run_program("hydnc", args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args) << r.err;
    EXPECT_NE(r.err.find("usage: hydnc"), std::string::npos);
  }
  RunResult r = run_program("hydnc", {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: hydnc [options] DAY.hyd", 0), 0u);
  r = run_program("hydnc", {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("hydnc ", 0), 0u);
  // Files the options name must be there; the settings file too.
  r = run_program("hydnc", {"--param", "absent", "d.hyd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("absent: No such file or directory"), std::string::npos) << r.err;
  unlink("DROPLIST.SET");
  r = run_program("hydnc", {"d.hyd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("DROPLIST.SET"), std::string::npos) << r.err;
}

}  // namespace
