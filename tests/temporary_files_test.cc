// Temporary output files and the signals that end a run: what a signal
// finds guarded is removed, what was released (renamed into place) stays,
// the process still ends by the signal, and an ignored signal stays
// ignored.  Then hydnc itself, interrupted while it writes.
#include "temporary_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::file_exists;

// Names in the working directory that contain ".tmp." or start with a dot.
std::vector<std::string> temporaries(const std::string& dir = ".") {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name[0] == '.' || name.find(".tmp.") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Runs body in a child process and returns its wait status.
template <typename F>
int in_child(F body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  return ws;
}

TEST(TemporaryFiles, ASignalRemovesTheHeldFilesAndEndsTheProcessByItself) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    testutil::ScratchDir dir;
    const int ws = in_child([sig] {
      nimbo::remove_temporaries_on_signal();
      nimbo::HeldTemporary a, b, done;
      if (a.create("./.a.XXXXXX") < 0 || b.create("./.b.XXXXXX") < 0 || done.create("./.c.XXXXXX") < 0) _exit(3);
      // The finished one has its final name and is no longer guarded.
      if (rename(done.path().c_str(), "c") != 0) _exit(4);
      done.release();
      // A file held and released again without a rename is not touched.
      nimbo::HeldTemporary kept;
      if (kept.create("./kept.XXXXXX") < 0) _exit(5);
      kept.release();
      raise(sig);
      _exit(6);  // not reached: the signal ends the process
    });
    ASSERT_TRUE(WIFSIGNALED(ws)) << "signal " << sig << ", status " << ws;
    EXPECT_EQ(WTERMSIG(ws), sig);
    EXPECT_EQ(temporaries(), std::vector<std::string>{}) << "signal " << sig;
    EXPECT_TRUE(file_exists("c"));
    int kept = 0;
    for (const auto& e : fs::directory_iterator("."))
      kept += e.path().filename().string().rfind("kept.", 0) == 0;
    EXPECT_EQ(kept, 1);
  }
}

TEST(TemporaryFiles, AnIgnoredSignalStaysIgnored) {
  testutil::ScratchDir dir;
  const int ws = in_child([] {
    signal(SIGHUP, SIG_IGN);
    nimbo::remove_temporaries_on_signal();
    nimbo::HeldTemporary a;
    if (a.create("./.a.XXXXXX") < 0) _exit(3);
    raise(SIGHUP);
    _exit(0);
  });
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  EXPECT_EQ(temporaries().size(), 1u);
}

// hydnc started in a process group of its own, as a shell starts a job,
// and interrupted (Ctrl-C reaches the whole group) as soon as one of its
// temporary files is there.  False when the run ended before one was seen.
bool interrupt_while_writing(const std::vector<std::string>& args, const std::string& out_dir, int* ws) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    std::vector<char*> argv;
    const std::string prog = testutil::bin("hydnc");
    argv.push_back(const_cast<char*>(prog.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  setpgid(pid, pid);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < give_up) {
    if (waitpid(pid, ws, WNOHANG) == pid) return false;
    for (const std::string& name : temporaries(out_dir))
      if (name.find(".tmp.") != std::string::npos) seen = true;
    if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(-pid, SIGINT);
  waitpid(pid, ws, 0);
  // The children of the group end as well; give them a moment.
  for (int i = 0; i < 500 && kill(-pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return seen;
}

TEST(TemporaryFiles, HydncInterruptedWhileWritingLeavesNoTemporaryFile) {
  testutil::ScratchDir dir;
  testutil::write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
  // An hour of heavy rain: its per-particle variables take a while to write.
  for (const char* day : {"d", "e"}) {
    const testutil::RunResult mk =
        testutil::run_program("mkday", {"--minutes", "60", "--rate", "40", std::string(day) + ".hyd",
                                        std::string(day) + ".hd"});
    ASSERT_EQ(mk.status, 0) << mk.err;
  }
  fs::create_directory("out");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--drops", "--csv", "-o", "out", "d.hyd"},
        std::vector<std::string>{"--csv", "-o", "out", "d.hyd"},  // written while it is read
        std::vector<std::string>{"--drops", "--csv", "-j", "2", "-o", "out", "d.hyd", "e.hyd"},
        // defined while it is read, from a defined copy
        std::vector<std::string>{"--csv", "-j", "2", "-o", "out", "d.hyd", "e.hyd"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    // A run may end before its temporary file is seen, or between being
    // seen and the signal (the day written while it is read takes a few
    // tens of milliseconds): it is then run again.  Every run the signal
    // reached must leave no temporary file.
    bool caught = false;
    int ws = 0;
    for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
      for (const auto& e : fs::directory_iterator("out")) fs::remove(e.path());
      const bool seen = interrupt_while_writing(args, "out", &ws);
      EXPECT_EQ(temporaries("out"), std::vector<std::string>{}) << "status " << ws;
      caught = seen && WIFSIGNALED(ws);
      if (caught) EXPECT_EQ(WTERMSIG(ws), SIGINT) << "status " << ws;
      else EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "status " << ws;
    }
    EXPECT_TRUE(caught) << "hydnc ended before it could be interrupted, ten times";
  }
}

}  // namespace
