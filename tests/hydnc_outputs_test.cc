// A day's outputs, committed together: the temporary names beside the
// final ones, a commit that never replaces what another run put there
// meanwhile, what a rerun does with the outputs it finds (keeps them,
// adds a missing CSV to a product made as it would make it, refuses a
// file of another recording or other settings), and names as long as a
// directory takes.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "drops16.h"
#include "outputs.h"
#include "temporary_files.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using drops16::drop_at;
using drops16::nominal_header;
using drops16::write_records;
using testutil::file_exists;
using testutil::read_file;
using testutil::run_program;
using testutil::RunResult;
using testutil::write_file;

// Names in dir that are neither listed nor ordinary outputs: temporary
// files left behind.
std::vector<std::string> temporaries(const std::string& dir = ".") {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n[0] == '.' || n.find(".tmp.") != std::string::npos) out.push_back(n);
  }
  return out;
}

std::string host_name() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST(Outputs, TemporaryNamesCarryHostAndProcessAndFitTheDirectory) {
  testutil::ScratchDir dir;
  const std::string pid = std::to_string(getpid());
  for (const size_t len : {size_t{1}, size_t{40}, size_t{200}, size_t{NAME_MAX - 3}}) {
    SCOPED_TRACE(len);
    const std::string name = std::string(len, 'n') + ".nc";  // up to NAME_MAX
    hydnc::Outputs out;
    std::string error;
    ASSERT_TRUE(out.add(name, false, &error)) << error;
    const std::string tmp = out.temporary(0);
    EXPECT_LE(tmp.size(), size_t{NAME_MAX});
    EXPECT_EQ(tmp[0], '.');
    EXPECT_NE(tmp.find(".tmp." + host_name() + "." + pid + "."), std::string::npos) << tmp;
    EXPECT_TRUE(file_exists(tmp));
    // The name begins with the final one, as much of it as fits.
    const size_t keep = std::min(name.size(), tmp.find(".tmp.") - 1);
    EXPECT_EQ(tmp.substr(1, keep), name.substr(0, keep));
  }
  // Each destructor removed its file.
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  // In a directory, beside the final name.
  ASSERT_EQ(mkdir("sub", 0755), 0);
  hydnc::Outputs out;
  std::string error;
  ASSERT_TRUE(out.add("sub/x.nc", false, &error)) << error;
  EXPECT_EQ(out.temporary(0).rfind("sub/.x.nc.tmp.", 0), 0u) << out.temporary(0);
}

TEST(Outputs, CommitMovesAllOrKeepsWhatAnotherRunPutThere) {
  testutil::ScratchDir dir;
  std::string error, exists;
  {
    hydnc::Outputs out;
    ASSERT_TRUE(out.add("a.nc", false, &error) && out.add("a.csv", false, &error)) << error;
    write_file(out.temporary(0), "netcdf");
    write_file(out.temporary(1), "csv");
    ASSERT_TRUE(out.commit(&error, &exists)) << error;
    EXPECT_EQ(exists, "");
  }
  EXPECT_EQ(read_file("a.nc"), "netcdf");
  EXPECT_EQ(read_file("a.csv"), "csv");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  // Another run's file appears after the files were begun: kept, and the
  // commit ends there with nothing of this one left.
  for (const char* taken : {"b.nc", "b.csv"}) {
    SCOPED_TRACE(taken);
    fs::remove("b.nc"), fs::remove("b.csv");
    hydnc::Outputs out;
    ASSERT_TRUE(out.add("b.nc", false, &error) && out.add("b.csv", false, &error)) << error;
    write_file(out.temporary(0), "mine");
    write_file(out.temporary(1), "mine");
    write_file(taken, "another run's");
    EXPECT_FALSE(out.commit(&error, &exists));
    EXPECT_EQ(exists, taken);
    EXPECT_EQ(read_file(taken), "another run's");
    // The netCDF file goes last: it is never there without its CSV.
    EXPECT_FALSE(std::string(taken) == "b.csv" && file_exists("b.nc"));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
  // Files that may be replaced are.
  {
    hydnc::Outputs out;
    ASSERT_TRUE(out.add("a.nc", true, &error)) << error;
    write_file(out.temporary(0), "new");
    ASSERT_TRUE(out.commit(&error, &exists)) << error;
  }
  EXPECT_EQ(read_file("a.nc"), "new");
  // A directory in the way of a replacement fails the commit, the netCDF
  // file not moved.
  ASSERT_EQ(mkdir("c.csv", 0755), 0);
  {
    hydnc::Outputs out;
    ASSERT_TRUE(out.add("c.nc", true, &error) && out.add("c.csv", true, &error)) << error;
    EXPECT_FALSE(out.commit(&error, &exists));
    EXPECT_EQ(exists, "");
    EXPECT_NE(error.find("cannot rename onto c.csv: Is a directory"), std::string::npos) << error;
  }
  EXPECT_FALSE(file_exists("c.nc"));
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

class HydncOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file("DROPLIST.SET", testutil::settings_text(100, 200, 100, 200));
    write_day("d", drops16::kDay0);
  }
  static void write_day(const std::string& name, int32_t day) {
    write_records({nominal_header(day), drop_at(10, 0, 1), drop_at(10, 0, 30), drop_at(10, 1, 5)}, name);
  }
  testutil::ScratchDir dir;
};

TEST_F(HydncOutputs, ACsvThatCannotBeWrittenLeavesNoProductAndTheRerunFinishes) {
  ASSERT_EQ(mkdir("d.csv", 0755), 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--csv", "d.hyd"}, {"--csv", "--force", "d.hyd"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const RunResult r = run_program("hydnc", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot rename onto d.csv: Is a directory"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists("d.nc"));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
  ASSERT_EQ(rmdir("d.csv"), 0);
  const RunResult r = run_program("hydnc", {"--csv", "d.hyd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_exists("d.nc"));
  EXPECT_TRUE(file_exists("d.csv"));
}

TEST_F(HydncOutputs, ARerunAddsTheMissingCsvToTheSameProduct) {
  ASSERT_EQ(run_program("hydnc", {"d.hyd"}).status, 0);
  const std::string nc = read_file("d.nc");
  RunResult r = run_program("hydnc", {"--csv", "d.hyd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("hydnc: d.hyd: 3 particles, d.csv written beside the existing d.nc\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(read_file("d.nc"), nc);
  EXPECT_NE(read_file("d.csv"), "");
  // Now that both are there the day is kept whole.
  r = run_program("hydnc", {"--csv", "d.hyd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hydnc: d.hyd: d.nc and d.csv exist; kept (--force replaces them)\n");
  EXPECT_EQ(read_file("d.nc"), nc);
  r = run_program("hydnc", {"d.hyd"});
  EXPECT_EQ(r.out, "hydnc: d.hyd: d.nc exists; kept (--force replaces it)\n");
}

TEST_F(HydncOutputs, AProductOfOtherSettingsGetsNoCsvBesideIt) {
  const struct {
    std::vector<std::string> first;
    const char* difference;
  } cases[] = {
      {{"--flim", "8"}, "velocity_limit '8' there, '10' now"},
      {{"--interval", "120"}, "interval_seconds '120' there, '60' now"},
      {{"--types", "1"}, "type_codes '1' there, '0 1 2 3 4 5 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.difference);
    fs::remove("d.nc");
    std::vector<std::string> first = c.first;
    first.push_back("d.hyd");
    ASSERT_EQ(run_program("hydnc", first).status, 0);
    const std::string nc = read_file("d.nc");
    const RunResult r = run_program("hydnc", {"--csv", "d.hyd"});
    // Another interval may make another span, which is then the reason.
    if (c.first[0] == "--interval" && r.err.find("does not hold the recording") != std::string::npos) continue;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("d.nc was made with other settings or by another version ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.difference), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("d.csv not written (--force rewrites both)"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists("d.csv"));
    EXPECT_EQ(read_file("d.nc"), nc);
  }
  const RunResult r = run_program("hydnc", {"--csv", "--force", "d.hyd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_exists("d.csv"));
}

TEST_F(HydncOutputs, AFileOfAnotherRecordingIsNotTakenForTheDay) {
  // Three days later: another recording span whatever the time axis covers.
  write_day("e", drops16::kDay0 + 3 * 86400);
  ASSERT_EQ(run_program("hydnc", {"e.hyd"}).status, 0);
  fs::rename("e.nc", "d.nc");
  const std::string other = read_file("d.nc");
  RunResult r = run_program("hydnc", {"d.hyd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("d.nc exists and does not hold the recording of d.hyd (time_coverage_"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("; kept (--force replaces it)"), std::string::npos) << r.err;
  EXPECT_EQ(read_file("d.nc"), other);
  // Nor is a file that is no product at all.
  write_file("d.nc", "an older product");
  r = run_program("hydnc", {"d.hyd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("d.nc exists and is not a product hydnc can read ("), std::string::npos) << r.err;
  EXPECT_EQ(read_file("d.nc"), "an older product");
  r = run_program("hydnc", {"--force", "d.hyd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file("d.nc"), "an older product");
}

TEST_F(HydncOutputs, ACsvWithoutItsProductIsWrittenAnew) {
  // What a commit cut between its two renames leaves.
  write_file("d.csv", "half a commit");
  const RunResult r = run_program("hydnc", {"--csv", "d.hyd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("d.nc written, d.csv replaced (no d.nc was beside it)"), std::string::npos) << r.out;
  EXPECT_TRUE(file_exists("d.nc"));
  EXPECT_NE(read_file("d.csv"), "half a commit");
}

// Another run commits the day while this one writes it: found at the
// final link, it is a skip as it would have been at the start.
TEST_F(HydncOutputs, ADayCommittedMeanwhileByAnotherRunIsASkip) {
  const RunResult mk = run_program("mkday", {"--minutes", "60", "--rate", "40", "big.hyd", "big.hd"});
  ASSERT_EQ(mk.status, 0) << mk.err;
  write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
  bool caught = false;
  for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
    fs::remove("big.nc");
    const std::string out = "out" + std::to_string(attempt);
    const pid_t pid = fork();
    if (pid == 0) {
      freopen(out.c_str(), "w", stdout);
      const std::string prog = testutil::bin("hydnc");
      execl(prog.c_str(), prog.c_str(), "--drops", "big.hyd", static_cast<char*>(nullptr));
      _exit(127);
    }
    bool seen = false;
    int ws = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen && std::chrono::steady_clock::now() < give_up) {
      if (waitpid(pid, &ws, WNOHANG) == pid) break;
      for (const std::string& t : temporaries())
        if (t.rfind(".big.nc.tmp.", 0) == 0) seen = true;
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (seen) {
      write_file("big.nc", "another run's product");
      waitpid(pid, &ws, 0);
    }
    const std::string printed = read_file(out);
    if (printed.find("big.nc written meanwhile by another run; kept") == std::string::npos) {
      // The run ended before its file was seen (or the other run's file
      // came after its commit): tried again.
      EXPECT_TRUE(!seen || WIFEXITED(ws)) << ws;
      continue;
    }
    caught = true;
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    EXPECT_EQ(printed, "hydnc: big.hyd: big.nc written meanwhile by another run; kept\n");
    EXPECT_EQ(read_file("big.nc"), "another run's product");
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
  EXPECT_TRUE(caught) << "no run was caught between its start and its commit, ten times";
}

// A day whose outputs' names are as long as a directory takes: the
// temporary names, longer by their suffix, are shortened to fit.
TEST_F(HydncOutputs, NamesAsLongAsTheDirectoryTakes) {
  const std::string stem(NAME_MAX - 4, 'x');  // stem.hyd is NAME_MAX long
  write_day(stem, drops16::kDay0);
  ASSERT_EQ(mkdir("out", 0755), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--csv", stem + ".hyd"}, {"--csv", "-o", "out", stem + ".hyd", "d.hyd"}}) {
    SCOPED_TRACE(args.size());
    const RunResult r = run_program("hydnc", args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  for (const std::string& d : {std::string("."), std::string("out")}) {
    EXPECT_TRUE(file_exists(d + "/" + stem + ".nc"));
    EXPECT_TRUE(file_exists(d + "/" + stem + ".csv"));
    EXPECT_EQ(temporaries(d), std::vector<std::string>{});
  }
}

}  // namespace
