// --help and --version of every program: alone on the command line they
// print the usage or the version and exit 0 in an empty directory, creating
// nothing, without the banner, the prompt or a wait for input.  With any
// other argument beside them the programs do what they always did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using testutil::RunResult;
using testutil::run_program;
using testutil::ScratchDir;

std::set<std::string> entries() {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(".")) names.insert(e.path().filename().string());
  return names;
}

struct Program {
  const char* name;
  const char* usage;  // the usage line's start
  std::vector<const char*> mentions;  // what the help must name: files, options
};

const Program kPrograms[] = {
    {"droplist", "usage: droplist DAY.hyd", {"DROPLIST.SET", "splot.txt", "Exit status"}},
    {"ombrix", "usage: ombrix DAY.hyd DAY.hd", {"DROPLIST.SET", "param", "surf.dat", "info.dat", "Exit status"}},
    {"grando", "usage: grando DAY.hyd DAY.hd", {"DROPLIST.SET", "splotch.dat", "Exit status"}},
    {"quotus", "usage: quotus", {"splotch.txt", "quotus.dat", "Exit status"}},
    {"probex", "usage: probex", {"koko", "Exit status"}},
    {"mkday",
     "usage: mkday [OPTIONS] OUT.hyd OUT.hd",
     {"--format", "--minutes", "--rate", "--rates", "--start-minute", "--particles", "--invalid", "--area",
      "--seed", "--day-time", "--no-quarters", "Exit status"}},
    {"hydnc", "usage: hydnc", {"--interval", "--csv", "--drops", "--station", "--force", "DROPLIST.SET"}},
    {"hydinfo", "usage: hydinfo", {"--json", "DROPLIST.SET"}},
    {"hydplot", "usage: hydplot", {"-o DIR"}},
};

TEST(Help, EveryProgramAnswersHelpAndVersionAlone) {
  // One version for all, in the usual dotted form.
  const std::regex version_line(R"(([a-z]+) \(NIMBOSCAN day tools\) ([0-9]+\.[0-9]+\.[0-9]+)\n)");
  std::string version;
  for (const Program& p : kPrograms) {
    ScratchDir dir;
    // Input that a program waiting for a line would swallow: it must stay unread.
    const RunResult help = run_program(p.name, {"--help"}, "\n\n\n");
    EXPECT_EQ(help.status, 0) << p.name;
    EXPECT_EQ(help.err, "") << p.name;
    EXPECT_EQ(help.out.rfind(p.usage, 0), 0u) << p.name << ":\n" << help.out;
    EXPECT_NE(help.out.find("--help"), std::string::npos) << p.name;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << p.name;
    for (const char* m : p.mentions) EXPECT_NE(help.out.find(m), std::string::npos) << p.name << " names " << m;
    // Neither DROPLIST's banner nor OMBRIX's greeting.
    EXPECT_EQ(help.out.find("N I M B O S C A N"), std::string::npos) << p.name;
    EXPECT_EQ(help.out.find("cauky"), std::string::npos) << p.name;

    const RunResult ver = run_program(p.name, {"--version"});
    EXPECT_EQ(ver.status, 0) << p.name;
    EXPECT_EQ(ver.err, "") << p.name;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ver.out, m, version_line)) << p.name << ": " << ver.out;
    EXPECT_EQ(m[1], p.name);
    if (version.empty()) version = m[2];
    EXPECT_EQ(m[2], version) << p.name;

    EXPECT_TRUE(entries().empty()) << p.name << " created a file";
  }
}

// The libraries a program needs, as the dynamic loader finds them (ldd):
// their names.
std::vector<std::string> needed_libraries(const std::string& program) {
  std::vector<std::string> names;
  FILE* p = popen(("ldd " + program + " 2>/dev/null").c_str(), "r");
  if (!p) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    const std::string l = line;
    const size_t arrow = l.find(" => ");
    const size_t start = l.find_first_not_of(" \t");
    if (arrow != std::string::npos && start < arrow) names.push_back(l.substr(start, arrow - start));
  }
  pclose(p);
  return names;
}

// A program run from the build tree in a directory of someone else's files
// must not load a library from there: a file there named like one of its
// libraries is left alone.
TEST(Help, NoProgramLoadsALibraryFromTheWorkingDirectory) {
  if (std::system("command -v ldd >/dev/null 2>&1") != 0) GTEST_SKIP() << "ldd not installed";
  for (const Program& p : kPrograms) {
    ScratchDir dir;
    const std::vector<std::string> libs = needed_libraries(testutil::bin(p.name));
    ASSERT_FALSE(libs.empty()) << p.name;
    for (const std::string& lib : libs) testutil::write_file(lib, "not a library\n");
    const RunResult ver = run_program(p.name, {"--version"});
    EXPECT_EQ(ver.status, 0) << p.name << ": " << ver.err;
  }
}

// hydnc loads the netCDF library only when it writes a file.  That load,
// too, must not look in the working directory: a day is written there
// beside a file named like the netCDF library and each library it brings.
TEST(Help, HydncLoadsNoLibraryFromTheWorkingDirectoryWhenItWrites) {
  if (std::system("command -v ldd >/dev/null 2>&1") != 0) GTEST_SKIP() << "ldd not installed";
  ScratchDir dir;
  for (const char* day : {"d", "e"}) {
    const RunResult mk = run_program("mkday", {"--minutes", "3", std::string(day) + ".hyd", std::string(day) + ".hd"});
    ASSERT_EQ(mk.status, 0) << mk.err;
  }
  std::vector<std::string> libs = needed_libraries(NIMBO_NETCDF_LIBRARY);
  ASSERT_FALSE(libs.empty());
  libs.push_back(NIMBO_NETCDF_SONAME);
  for (const std::string& lib : libs) testutil::write_file(lib, "not a library\n");
  // A day alone (written by a second process), then two days (by day
  // processes).
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--windows", "50,450,50,450", "d.hyd"},
                                               std::vector<std::string>{"--force", "--windows", "50,450,50,450",
                                                                        "-j", "2", "d.hyd", "e.hyd"}}) {
    const RunResult r = run_program("hydnc", args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testutil::file_exists("d.nc"));
  }
  EXPECT_TRUE(testutil::file_exists("e.nc"));
}

// The answer that a full standard output cannot take is a failure.
TEST(Help, FullStandardOutputFails) {
  for (const Program& p : kPrograms) {
    ScratchDir dir;
    const RunResult r = run_program("/bin/sh", {"-c", testutil::bin(p.name) + " --help > /dev/full"});
    EXPECT_EQ(r.status, 1) << p.name;
    EXPECT_EQ(r.err, "standard output: No space left on device\n") << p.name;
  }
}

// --help or --version beside another argument is an ordinary command line.
TEST(Help, BesideOtherArgumentsNothingChanges) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    const char* out_starts;  // what standard output begins with
    const char* err_starts;  // and standard error
    std::vector<const char*> files;  // left in the directory
  } cases[] = {
      // PROBEX ignores its arguments.
      {"probex", {"--help", "x"}, 0, "\n koko   1 3 19  4 ", "", {}},
      {"probex", {"--version", "--help"}, 0, "\n koko   1 3 19  4 ", "", {}},
      // QUOTUS ignores them too and looks for its table.
      {"quotus", {"--help", "x"}, 1, "", "could not open splotch.txt: ", {}},
      // OMBRIX greets, prompts for param, creates its eleven files and
      // stops at the missing settings file (the header file "x" decides
      // nothing).
      {"ombrix", {"--help", "x"}, 1, "cauky", "\n Cretae an ASCII <param> file:", {"surf.dat", "info.dat"}},
      // GRANDO creates splotch.dat and stops at the missing settings.
      {"grando", {"--version", "x"}, 1, "", "*** Readline: PARAMETER_FILE: ", {"splotch.dat"}},
      // mkday takes "--help" for an option without a value it knows.
      {"mkday", {"--help", "x"}, 2, "", "usage: mkday [--format 1-4]", {}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const RunResult r = run_program(c.program, c.args, "\n");
    EXPECT_EQ(r.status, c.status) << c.program;
    EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << c.program << ":\n" << r.out;
    EXPECT_EQ(r.err.rfind(c.err_starts, 0), 0u) << c.program << ":\n" << r.err;
    std::set<std::string> expected(c.files.begin(), c.files.end());
    std::set<std::string> present = entries();
    for (const std::string& f : expected) EXPECT_TRUE(present.count(f)) << c.program << " " << f;
    if (expected.empty()) {
      EXPECT_TRUE(present.empty()) << c.program;
    }
  }
}

// DROPLIST with --help beside a file shows its banner as always and then
// takes --help for the particle file (it waits through the banner's pause
// of one to two seconds, hence a single case).
TEST(Help, DroplistBesideAFileShowsItsBanner) {
  ScratchDir dir;
  const RunResult r = run_program("droplist", {"--help", "x.hyd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("T H E   N I M B O S C A N"), std::string::npos);
  EXPECT_NE(r.err.find("*** Readline: PARAMETER_FILE"), std::string::npos) << r.err;
  EXPECT_TRUE(entries().empty());
}

}  // namespace
