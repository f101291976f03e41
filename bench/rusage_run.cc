// rusage_run PROG ARGS...: runs PROG and prints, on standard error,
// "wall user sys maxrss_kb" of it (seconds, seconds, seconds, kilobytes),
// the figures day.sh needs when /usr/bin/time is not installed.  PROG's own
// output is passed through; the exit status is PROG's.
//
// The wall time ends when PROG ends, as a shell running it sees it.  The
// processor times and the peak memory are those of PROG and of every
// process it started, also those still ending after it (hydnc's writing
// process is not waited for once it has answered): this process takes
// them over as they are orphaned, and reaps them all.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: rusage_run PROG [ARGS...]\n", stderr);
    return 2;
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("prctl");
    return 2;
  }
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 2;
  }
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) < 0) {
    std::perror("wait4");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double wall = static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) * 1e-9;
  double user = 0, sys = 0;
  long maxrss = 0;
  auto add = [&](const rusage& r) {
    user += static_cast<double>(r.ru_utime.tv_sec) + r.ru_utime.tv_usec * 1e-6;
    sys += static_cast<double>(r.ru_stime.tv_sec) + r.ru_stime.tv_usec * 1e-6;
    if (r.ru_maxrss > maxrss) maxrss = r.ru_maxrss;
  };
  add(ru);
  // The processes PROG left behind, reparented to this one.
  for (;;) {
    int st = 0;
    rusage orphan{};
    const pid_t r = wait4(-1, &st, 0, &orphan);
    if (r > 0) add(orphan);
    else if (errno != EINTR) break;
  }
  std::fprintf(stderr, "%.4f %.4f %.4f %ld\n", wall, user, sys, maxrss);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
