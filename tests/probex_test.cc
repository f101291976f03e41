// PROBEX, the console check program: its one fixed line on standard output
// (run as a program and in-process) and a standard output that cannot be
// written.  Every test runs in a fresh temporary directory.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "probex.h"

namespace {

namespace fs = std::filesystem;

// The check line: a line end, " koko", three blanks, the numbers 1, 3, 19
// and, two blanks further, 4, then one blank; no line end behind it.
const std::string kLine = std::string("\n") + " koko" + "   " + "1 3 19" +
                          "  " + "4" + " ";

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs probex with a few arguments; standard output goes to `stdout_to`.
RunResult run_probex(const fs::path& dir, const std::string& stdout_to) {
  const std::string prog = std::string(NIMBO_BIN_DIR) + "/probex";
  const std::string err_path = (dir / "run.err").string();
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(stdout_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    execl(prog.c_str(), prog.c_str(), "-x", "splotch.txt", "42",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  RunResult r;
  int ws = 0;
  if (pid > 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws))
    r.status = WEXITSTATUS(ws);
  r.err = slurp(err_path);
  return r;
}

class ProbexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::current_path();
    char tmpl[] = "/tmp/probex_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr) << std::strerror(errno);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(home_);
    fs::remove_all(dir_);
  }
  fs::path home_, dir_;
};

TEST_F(ProbexTest, PrintsTheCheckLine) {
  RunResult r = run_probex(dir_, (dir_ / "run.out").string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string out = slurp((dir_ / "run.out").string());
  EXPECT_EQ(out, kLine);
  // It writes no file of its own.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()),
            2);
}

TEST_F(ProbexTest, FullStandardOutput) {
  RunResult r = run_probex(dir_, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            std::string("standard output: ") + std::strerror(ENOSPC) + "\n");
}

TEST_F(ProbexTest, InProcess) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_TRUE(out && err);
  EXPECT_EQ(probex::probex_main(out, err), 0);
  std::rewind(out);
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
  EXPECT_EQ(text, kLine);
  EXPECT_EQ(std::ftell(err), 0);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
