// mkday's two outputs must be two files, and a summary line that standard
// output does not take is a failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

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

}  // namespace
