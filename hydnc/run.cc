// The command: days processed in parallel, progress, the failure table.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hydnc.h"

namespace hydnc {

namespace {

bool exists(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0;
}

// Lines of a message indented under the day's name.
std::string indented(const std::string& s, const char* indent) {
  std::string out = indent;
  for (char c : s) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

// Runs write in a child process and hands back its answer and message.
// The child starts with a copy of the day in memory and only the calling
// thread; it touches nothing the parent's other threads may hold (the
// netCDF library is used in children only).  Without a child (fork
// failed) the writing happens here.
bool write_in_child(const std::function<bool(std::string*)>& write, std::string* error) {
  int fds[2];
  if (pipe(fds) != 0) return write(error);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return write(error);
  }
  if (pid == 0) {
    close(fds[0]);
    std::string e;
    const bool ok = write(&e);
    size_t off = 0;
    while (off < e.size()) {
      const ssize_t w = ::write(fds[1], e.data() + off, e.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  std::string msg;
  char buf[4096];
  for (;;) {
    const ssize_t r = read(fds[0], buf, sizeof buf);
    if (r > 0) msg.append(buf, static_cast<size_t>(r));
    else if (r == 0 || errno != EINTR) break;
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  *error = !msg.empty() ? msg
                        : "the process writing the day ended abnormally (status " + std::to_string(status) + ")";
  return false;
}

// Reads everything from fd until its end.
std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r > 0) s.append(buf, static_cast<size_t>(r));
    else if (r == 0 || errno != EINTR) break;
  }
  return s;
}

void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t w = ::write(fd, s.data() + off, s.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

}  // namespace

DayResult process_day(const std::string& hyd, const Options& o, bool one_thread, bool own_process);

// One day of several, read and written by a child process of its own: the
// child is forked before it reads, from a parent that holds no day, so
// neither side pays for the other's memory (a fork taken later, by a
// process whose threads read other days, made every page those threads
// wrote a copy-on-write fault).  The child sends back its result.
DayResult process_day_in_child(const std::string& hyd, const Options& o) {
  int fds[2];
  if (pipe(fds) != 0) return process_day(hyd, o, true, true);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return process_day(hyd, o, true, true);
  }
  if (pid == 0) {
    close(fds[0]);
    const DayResult r = process_day(hyd, o, true, false);
    write_all(fds[1], std::to_string(static_cast<int>(r.status)) + " " + std::to_string(r.particles) + " " +
                          r.message);
    _exit(0);
  }
  close(fds[1]);
  const std::string answer = read_all(fds[0]);
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  DayResult r;
  r.hyd = hyd;
  r.nc_path = output_path(hyd, o.out_dir, ".nc");
  int st = -1;
  unsigned long long particles = 0;
  int used = 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      std::sscanf(answer.c_str(), "%d %llu%n", &st, &particles, &used) == 2 && st >= DayResult::kWritten &&
      st <= DayResult::kFailed) {
    r.status = static_cast<DayResult::Status>(st);
    r.particles = particles;
    // The message follows the one blank behind the count, as it was.
    r.message = answer.size() > static_cast<size_t>(used) ? answer.substr(static_cast<size_t>(used) + 1) : "";
  } else {
    r.status = DayResult::kFailed;
    r.message = "the process reading the day ended abnormally (status " + std::to_string(status) + ")";
  }
  return r;
}

std::string output_path(const std::string& hyd, const std::string& out_dir, const char* ext) {
  const size_t slash = hyd.rfind('/');
  std::string base = slash == std::string::npos ? hyd : hyd.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  std::string dir = out_dir.empty() ? (slash == std::string::npos ? "" : hyd.substr(0, slash + 1)) : out_dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + base + ext;
}

DayResult process_day(const std::string& hyd, const Options& o, bool one_thread, bool own_process) {
  DayResult r;
  r.hyd = hyd;
  r.nc_path = output_path(hyd, o.out_dir, ".nc");
  if (!o.force && exists(r.nc_path)) {
    r.status = DayResult::kSkipped;
    r.message = r.nc_path + " exists; kept (--force replaces it)";
    return r;
  }
  DayData d;
  std::string error;
  if (!read_day(hyd, o, one_thread, &d, &error)) {
    r.message = error;
    return r;
  }
  r.particles = d.particles;
  auto write = [&](std::string* e) {
    return write_netcdf(r.nc_path, hyd, d, o, o.force, e) &&
           (!o.csv || write_csv(output_path(hyd, o.out_dir, ".csv"), d, o, true, e));
  };
  bool written;
  if (own_process) {
    // The child takes this day's intervals along, and no other day's.
    d.store.inherit(true);
    written = write_in_child(write, &error);
    d.store.inherit(false);
  } else {
    written = write(&error);
  }
  if (!written) {
    r.message = error;
    return r;
  }
  // A fatal reading condition deep in the day: what was read is written,
  // and the day still counts as failed.
  r.status = d.cut ? DayResult::kFailed : DayResult::kWritten;
  r.message = d.cut ? "day read only up to a fatal condition; written with the particles before it:\n" + d.warnings
                    : d.warnings;
  return r;
}

int run(const Options& o, FILE* out, FILE* err) {
  const size_t n = o.days.size();
  std::vector<DayResult> results(n);
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  const size_t jobs = std::min<size_t>(n, o.jobs > 0 ? static_cast<size_t>(o.jobs) : cpus);
  // With several days the processors are shared across days: each day is
  // read by one thread.
  const bool one_thread = n > 1;
  const bool terminal = isatty(fileno(err));
  // Every day is written by a child process: days written side by side
  // then really are, and a failed write (a full disk) cannot leave the
  // HDF5 library with a half-closed file that takes the whole process down
  // when it cleans up at exit.
  const bool own_process = true;
  (void)creation_mask();

  std::atomic<size_t> next{0};
  std::mutex report;
  size_t done = 0;
  uint64_t particles = 0;
  const auto start = std::chrono::steady_clock::now();

  auto worker = [&] {
    for (;;) {
      const size_t k = next.fetch_add(1);
      if (k >= n) return;
      DayResult r = n > 1 ? process_day_in_child(o.days[k], o) : process_day(o.days[k], o, one_thread, own_process);
      std::lock_guard<std::mutex> lock(report);
      ++done;
      particles += r.particles;
      if (terminal) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double rate = s > 0 ? particles / s : 0;
        const double left = done ? s / done * (n - done) : 0;
        std::fprintf(err, "\rhydnc: %zu of %zu days, %.3g particles/s, %.0f s left   ", done, n, rate, left);
        if (done == n) std::fputc('\n', err);
      } else {
        switch (r.status) {
          case DayResult::kWritten:
            std::fprintf(out, "hydnc: %s: %llu particles, %s written\n", r.hyd.c_str(),
                         static_cast<unsigned long long>(r.particles), r.nc_path.c_str());
            break;
          case DayResult::kSkipped:
            std::fprintf(out, "hydnc: %s: %s\n", r.hyd.c_str(), r.message.c_str());
            break;
          case DayResult::kFailed:
            std::fprintf(out, "hydnc: %s: failed\n", r.hyd.c_str());
            break;
        }
      }
      std::fflush(out);
      std::fflush(err);
      results[k] = std::move(r);
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < jobs; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();

  // Warnings of written days, then the failures, each with its reason.
  size_t failed = 0;
  for (const DayResult& r : results) {
    if (r.status == DayResult::kFailed) ++failed;
    else if (r.status == DayResult::kWritten && !r.message.empty())
      std::fprintf(err, "hydnc: %s: warning:\n%s\n", r.hyd.c_str(), indented(r.message, "  ").c_str());
    else if (r.status == DayResult::kSkipped && terminal)
      std::fprintf(err, "hydnc: %s\n", r.message.c_str());
  }
  if (failed) {
    std::fprintf(err, "hydnc: %zu of %zu days failed:\n", failed, n);
    for (const DayResult& r : results)
      if (r.status == DayResult::kFailed)
        std::fprintf(err, "  %s:\n%s\n", r.hyd.c_str(), indented(r.message, "    ").c_str());
  }
  std::fflush(err);
  return failed ? 1 : 0;
}

}  // namespace hydnc
