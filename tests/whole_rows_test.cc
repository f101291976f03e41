// Whole rows only: OMBRIX killed at its "Diameter > 9.8 mm" pause and run
// again, and output files that stop taking data part-way (a file size
// limit stands in for a full disk) for OMBRIX, GRANDO and DROPLIST.  Every
// file must hold whole rows, a prefix of what an undisturbed run writes,
// and every run line of info.dat a line of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "drops16.h"
#include "droplist.h"
#include "grando.h"
#include "nimbo.h"
#include "ombrix.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using namespace drops16;
using testutil::read_file;
using testutil::write_file;

// Each file of OMBRIX's, by name.
std::map<std::string, std::string> ombrix_files() {
  std::map<std::string, std::string> m;
  for (const char* f : ombrix::kOutNames) m[f] = read_file(f);
  return m;
}

void remove_ombrix_files() {
  for (const char* f : ombrix::kOutNames) std::remove(f);
}

size_t lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// Minutes 10:00 to 10:24 with eleven valid class-10 drops each, a row in
// surf.dat, vse.dat, sdo1.dat and rdo1.dat per minute (some 10 kB in all:
// more than a stream buffer); a 9.8-mm drop at 10:25:30, which pauses the
// run; then three more minutes.
std::vector<Drop> paused_day() {
  std::vector<Drop> d;
  for (int m = 0; m < 29; ++m) {
    for (int s = 5; s < 60; s += 5) d.push_back({hms(10, m, s)});
    if (m == 25) d.push_back({hms(10, 25, 59, 500), 980});
  }
  std::sort(d.begin(), d.end(), [](const Drop& a, const Drop& b) { return a.ms < b.ms; });
  return d;
}

// OMBRIX on ab0615 with its standard input from a pipe, its console to
// console.txt.
struct Ombrix {
  pid_t pid = -1;
  int input = -1;  // the pipe's writing end
  Ombrix() {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      const int o = open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open("errors.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(p[0], 0);
      dup2(o, 1);
      dup2(e, 2);
      close(p[1]);
      const std::string path = testutil::bin("ombrix");
      execl(path.c_str(), "ombrix", "ab0615.hyd", "ab0615.hd", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(p[0]);
    input = p[1];
  }
  // Waits for text on the console; false if the program ended first or
  // nothing came in a minute (a hang, not a slow machine).
  bool wait_for(const std::string& text) {
    for (int i = 0; i < 6000; ++i) {
      if (read_file("console.txt").find(text) != std::string::npos) return true;
      int ws;
      if (waitpid(pid, &ws, WNOHANG) == pid) return false;
      usleep(10000);
    }
    return false;
  }
  // Kills the program with sig; true if sig ended it.
  bool kill_with(int sig) {
    kill(pid, sig);
    int ws = 0;
    const bool ok = waitpid(pid, &ws, 0) == pid && WIFSIGNALED(ws) && WTERMSIG(ws) == sig;
    close(input);
    return ok;
  }
};

TEST(WholeRows, OmbrixKilledAtItsPauseLeavesWholeRowsAndTheNextRunGoesOn) {
  for (int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGKILL");
    testutil::ScratchDir dir;
    write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
    write_file("param", "0 56 87 10.0 0.3 3.0\n");
    write_drops(paused_day(), "ab0615.hyd", "ab0615.hd");

    // What an undisturbed run writes.
    ASSERT_EQ(testutil::run_program("ombrix", {"ab0615.hyd", "ab0615.hd"}, "\n").status, 0);
    const std::map<std::string, std::string> whole = ombrix_files();
    ASSERT_EQ(lines(whole.at("surf.dat")), 28u);  // minutes 10:00 to 10:27
    ASSERT_GT(whole.at("surf.dat").size(), 8192u);
    remove_ombrix_files();

    Ombrix run;
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(run.wait_for("Diameter > 9.8 mm")) << read_file("console.txt") << read_file("errors.txt");
    ASSERT_TRUE(run.kill_with(sig));
    // The 25 minutes before the pause, whole, in every file alike.
    const std::map<std::string, std::string> killed = ombrix_files();
    for (const char* f : {"surf.dat", "vse.dat", "sdo1.dat", "rdo1.dat"}) {
      SCOPED_TRACE(f);
      EXPECT_EQ(lines(killed.at(f)), 25u);
      EXPECT_EQ(whole.at(f).compare(0, killed.at(f).size(), killed.at(f)), 0);
      ASSERT_FALSE(killed.at(f).empty());
      EXPECT_EQ(killed.at(f).back(), '\n');
    }
    EXPECT_EQ(killed.at("info.dat"), "   615\t10:00:05.000 \t");

    // The next run appends its rows behind them, and its run line on a
    // line of its own.
    const testutil::RunResult again = testutil::run_program("ombrix", {"ab0615.hyd", "ab0615.hd"}, "\n");
    EXPECT_EQ(again.status, 0) << again.err;
    for (const auto& [f, rows] : ombrix_files()) {
      if (f == "info.dat") continue;
      EXPECT_EQ(rows, killed.at(f) + whole.at(f)) << f;
    }
    EXPECT_EQ(read_file("info.dat"), killed.at("info.dat") + "\n" + whole.at("info.dat"));
  }
}

TEST(WholeRows, AnUnendedRunLineIsEndedOnlyOnce) {
  testutil::ScratchDir dir;
  write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
  write_file("param", "0 56 87 10.0 0.3 3.0\n");
  write_drops({{hms(10, 0, 5)}, {hms(10, 0, 40)}}, "ab0615.hyd", "ab0615.hd");
  const std::string line = "   615\t10:00:05.000 \t10:00:40.000\t    -0.1\t min\n";
  struct Case {
    const char* what;
    std::string before, after;
  } cases[] = {
      {"no info.dat", "", line},
      {"ended lines", "   615\t\n", "   615\t\n" + line},
      {"an unended line", "   615\t10:00:05.000 \t", "   615\t10:00:05.000 \t\n" + line},
      {"a line ending in a blank", "x ", "x \n" + line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove("info.dat");
    if (!c.before.empty()) write_file("info.dat", c.before);
    EXPECT_EQ(testutil::run_program("ombrix", {"ab0615.hyd", "ab0615.hd"}).status, 0);
    EXPECT_EQ(read_file("info.dat"), c.after);
  }
}

// Runs body in a child process whose files may grow to `limit` bytes at
// most: a write across the limit is cut short there and the next one fails
// with EFBIG, as on a disk that fills up.  Returns body's status.
int with_file_limit(rlim_t limit, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit r{limit, limit};
    setrlimit(RLIMIT_FSIZE, &r);
    _exit(body());
  }
  int ws = 0;
  if (waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws)) return -1;
  return WEXITSTATUS(ws);
}

// The program's run on the day in the working directory, its error stream
// in errors.txt.
int run_program_in_process(const std::string& program) {
  FILE* err = std::fopen("errors.txt", "w");
  FILE* out = std::fopen("/dev/null", "w");
  if (!err || !out) return 99;
  char a0[] = "x", a1[] = "D.hyd", a2[] = "D.hd";
  char* argv[] = {a0, a1, a2, nullptr};
  int status;
  if (program == "droplist") {
    nimbo::State st(nimbo::Revision::k32);
    st.out = out, st.err = err;
    status = droplist::run(st, 2, argv, droplist::Options{false});
  } else if (program == "grando") {
    nimbo::State st(nimbo::Revision::k16);
    st.out = out, st.err = err;
    status = grando::run(st, 3, argv);
  } else {
    nimbo::State st(nimbo::Revision::k16);
    st.out = out, st.err = err;
    FILE* in = std::fopen("/dev/null", "r");
    status = ombrix::run(st, 3, argv, in);
    std::fclose(in);
  }
  std::fclose(err);
  std::fclose(out);
  return status;
}

TEST(WholeRows, AFileThatStopsTakingRowsIsCutBackToItsLastWholeRow) {
  // Some 100 000 particles: DROPLIST's rows fill more than one of its 1-MB
  // blocks, GRANDO's invalid ones more than one of its 64-kB blocks.
  synth::RainPlan rain;
  rain.minute_rates = {30, 60, 45, 20, 70, 50};
  rain.area_cm2 = 150;
  rain.invalid_share = 0.2;
  const synth::Day day = rain_day(rain);
  struct Case {
    const char* program;
    const char* file;
    rlim_t limit;  // not at a row end
  } cases[] = {
      {"droplist", "splot.txt", 1500007},
      {"grando", "splotch.dat", 100007},
      {"ombrix", "vse.dat", 1007},
      {"ombrix", "surf.dat", 1007},
      {"ombrix", "snad10.dat", 1007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.file);
    testutil::ScratchDir dir;
    write_file("DROPLIST.SET", testutil::settings_text(0, 1000, 0, 1000));
    write_file("param", "0 56 87 10.0 0.3 3.0\n");
    synth::write_day(day, "D.hyd", "D.hd");
    ASSERT_EQ(with_file_limit(RLIM_INFINITY, [&] { return run_program_in_process(c.program); }), 0);
    const std::string whole = read_file(c.file);
    ASSERT_GT(whole.size(), c.limit) << "the day must give more rows than the limit takes";
    std::remove(c.file);
    if (std::string(c.program) == "ombrix") remove_ombrix_files();

    EXPECT_EQ(with_file_limit(c.limit, [&] { return run_program_in_process(c.program); }), 1);
    const std::string cut = read_file(c.file);
    EXPECT_NE(read_file("errors.txt").find(std::string(c.file) + ": File too large\n"), std::string::npos)
        << read_file("errors.txt");
    ASSERT_FALSE(cut.empty());
    EXPECT_LE(cut.size(), c.limit);
    EXPECT_EQ(cut.back(), '\n');
    EXPECT_EQ(whole.compare(0, cut.size(), cut), 0);
  }
}

}  // namespace
