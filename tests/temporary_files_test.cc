// Temporary output files and the signals that end a run: what a signal
// finds guarded is removed, what was released (renamed into place) stays,
// the process still ends by the signal, and an ignored signal stays
// ignored.  Then hydnc itself, interrupted while it writes.  A process
// killed outright runs no handler: the names carry host and process, so
// that the parent, or a later run, removes what it left.
#include "temporary_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

std::string host_name() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// The id of a process that has ended (and been reaped).
pid_t gone_process() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(TemporaryFiles, NamesSayWhichProcessOfWhichHostMadeThem) {
  testutil::ScratchDir dir;
  nimbo::HeldTemporary t;
  const int fd = t.create_for("x.nc");
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string name = t.path();
  pid_t pid = 0;
  EXPECT_TRUE(nimbo::temporary_of_this_host(name, &pid)) << name;
  EXPECT_EQ(pid, getpid());
  unlink(name.c_str());
  const std::string h = host_name();
  const struct {
    std::string name;
    bool ours;
    pid_t pid;
  } cases[] = {
      {".d.nc.tmp." + h + ".4242.aB3dEf", true, 4242},
      {".a.b.tmp.c.nc.tmp." + h + ".17.zzzzzz", true, 17},  // ".tmp." in the name itself
      {".d.nc.tmp." + h.substr(0, 1) + ".4242.aB3dEf", true, 4242},  // a host shortened to fit
      {".d.nc.tmp.another-host.4242.aB3dEf", false, 0},
      {".d.nc.tmp.aB3dEf", false, 0},  // without host and process: another naming
      {".d.nc.tmp." + h + ".42x.aB3dEf", false, 0},
      {".d.nc.tmp." + h + "..aB3dEf", false, 0},
      {".d.nc.tmp." + h + ".4242.aB3dE", false, 0},  // five letters
      {".d.nc.tmp." + h + ".0.aB3dEf", false, 0},
      {"d.nc.tmp." + h + ".4242.aB3dEf", false, 0},  // not hidden
      {".tmp." + h + ".4242.aB3dEf", false, 0},      // no name before
      {".d.nc.tmp." + h + ".12345678901.aB3dEf", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t p = 0;
    EXPECT_EQ(nimbo::temporary_of_this_host(c.name, &p), c.ours);
    if (c.ours) {
      EXPECT_EQ(p, c.pid);
    }
  }
}

TEST(TemporaryFiles, OnlyWhatAGoneProcessOfThisHostLeftIsStale) {
  testutil::ScratchDir dir;
  const std::string h = host_name();
  const pid_t gone = gone_process();
  const std::string g = std::to_string(gone), me = std::to_string(getpid());
  const std::vector<std::string> stale = {".d.nc.tmp." + h + "." + g + ".aB3dEf", ".d.csv.tmp." + h + "." + g + ".Qq1234"};
  const std::vector<std::string> kept = {
      ".e.nc.tmp." + h + "." + me + ".aB3dEf",             // this process: alive
      ".f.nc.tmp.another-host." + g + ".aB3dEf",           // another host's process may run
      ".g.nc.tmp.aB3dEf",                                  // another naming
      "h.nc",
  };
  for (const std::string& n : stale) testutil::write_file(n, "part");
  for (const std::string& n : kept) testutil::write_file(n, "part");
  fs::create_directory(".i.nc.tmp." + h + "." + g + ".aB3dEf");  // not a file
  std::vector<nimbo::StaleTemporary> removed;
  nimbo::remove_stale_temporaries(dir.path(), &removed);
  std::vector<std::string> names;
  for (const auto& r : removed) {
    EXPECT_EQ(r.pid, gone);
    names.push_back(fs::path(r.path).filename().string());
    EXPECT_EQ(fs::path(r.path).parent_path(), fs::path(dir.path()));
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = stale;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  for (const std::string& n : stale) EXPECT_FALSE(file_exists(n)) << n;
  for (const std::string& n : kept) EXPECT_TRUE(file_exists(n)) << n;
  // And the files of one process, whatever its state.
  std::vector<std::string> of;
  nimbo::remove_temporaries_of("", getpid(), &of);
  EXPECT_EQ(of, std::vector<std::string>{kept[0]});
  EXPECT_FALSE(file_exists(kept[0]));
}

TEST(TemporaryFiles, HydncRemovesWhatAGoneProcessLeftWhereItWrites) {
  testutil::ScratchDir dir;
  testutil::write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
  ASSERT_EQ(testutil::run_program("mkday", {"--minutes", "2", "d.hyd", "d.hd"}).status, 0);
  fs::create_directory("out");
  const std::string h = host_name(), g = std::to_string(gone_process()), me = std::to_string(getpid());
  const std::string stale = ".d.nc.tmp." + h + "." + g + ".aB3dEf", live = ".d.nc.tmp." + h + "." + me + ".aB3dEf";
  testutil::write_file("out/" + stale, "part");
  testutil::write_file("out/" + live, "part");
  const testutil::RunResult r = testutil::run_program("hydnc", {"-o", "out", "d.hyd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "hydnc: removed out/" + stale + ", left by process " + g + " of this host, which has ended\n");
  EXPECT_FALSE(file_exists("out/" + stale));
  EXPECT_TRUE(file_exists("out/" + live));
  EXPECT_TRUE(file_exists("out/d.nc"));
}

// A day process killed outright (SIGKILL, as the out-of-memory killer
// does) while it writes: the parent removes its temporary files, names
// the day as failed with the signal, and writes the other day.
TEST(TemporaryFiles, ADayProcessKilledOutrightLeavesNothingBehind) {
  testutil::ScratchDir dir;
  testutil::write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
  for (const char* day : {"d", "e"}) {
    const testutil::RunResult mk = testutil::run_program(
        "mkday", {"--minutes", "60", "--rate", "40", std::string(day) + ".hyd", std::string(day) + ".hd"});
    ASSERT_EQ(mk.status, 0) << mk.err;
  }
  fs::create_directory("out");
  bool caught = false;
  for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
    for (const auto& e : fs::directory_iterator("out")) fs::remove(e.path());
    const pid_t pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stdout);
      freopen("err.txt", "w", stderr);
      const std::string prog = testutil::bin("hydnc");
      execl(prog.c_str(), prog.c_str(), "--drops", "--csv", "-j", "2", "-o", "out", "d.hyd", "e.hyd",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // The day process that made d's file, found by its name.
    pid_t victim = 0;
    int ws = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!victim && std::chrono::steady_clock::now() < give_up) {
      if (waitpid(pid, &ws, WNOHANG) == pid) break;
      for (const std::string& name : temporaries("out")) {
        pid_t p = 0;
        if (name.rfind(".d.nc.tmp.", 0) == 0 && nimbo::temporary_of_this_host(name, &p) && p != pid) victim = p;
      }
      if (!victim) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!victim) continue;
    kill(victim, SIGKILL);
    waitpid(pid, &ws, 0);
    const std::string err = testutil::read_file("err.txt");
    if (err.find("killed by signal 9") == std::string::npos) continue;  // it had answered first
    caught = true;
    ASSERT_TRUE(WIFEXITED(ws)) << ws;
    EXPECT_EQ(WEXITSTATUS(ws), 1);
    EXPECT_NE(err.find("hydnc: 1 of 2 days failed:\n  d.hyd:\n    the process reading the day ended abnormally "
                       "(killed by signal 9, Killed); its temporary files removed: out/.d."),
              std::string::npos)
        << err;
    EXPECT_EQ(temporaries("out"), std::vector<std::string>{});
    EXPECT_FALSE(file_exists("out/d.nc"));
    EXPECT_TRUE(file_exists("out/e.nc"));
  }
  EXPECT_TRUE(caught) << "no day process was caught writing, ten times";
}

}  // namespace
