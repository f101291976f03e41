// The hydplot command: reading the arguments, drawing the files on several
// threads and writing each page safely.
#include "hydplot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "ncday.h"
#include "page.h"
#include "temporary_files.h"
#include "usage.h"

namespace hydplot {

namespace fs = std::filesystem;

// Turns a list of day files into SVG pages. run parses the arguments, then reads the files one by
// one on the calling thread and passes each Day through a bounded queue to worker threads, which
// draw it and hand the bytes to write_atomically. The queue, the end-of-reading flag, the failure
// marks and the messages printed while workers run share one mutex. A file that fails is marked
// and reported while the others go on, and the exit status is worked out from the marks after the
// workers have been joined.
std::string output_path(const std::string& input, const std::string& dir) {
  fs::path in(input);
  fs::path name = in.filename();
  if (name.extension() == ".nc") name.replace_extension();
  name += ".svg";
  return (dir.empty() ? in.parent_path() / name : fs::path(dir) / name).string();
}

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The file a path names, however it is spelt: "a.svg", "./a.svg" and a
// path through a link to the same directory give the same.
std::string same_file(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return fs::path(path).lexically_normal().string();
  fs::path canon = fs::weakly_canonical(abs, ec);
  return (ec ? abs.lexically_normal() : canon).string();
}

// One line for each input whose page would be the page of an input before
// it; "" when every input has a page of its own.
std::string colliding_pages(const std::vector<std::string>& inputs, const std::string& dir) {
  std::map<std::string, size_t> first;
  std::string lines;
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string page = output_path(inputs[i], dir);
    auto [at, fresh] = first.emplace(same_file(page), i);
    if (!fresh)
      lines += "hydplot: " + inputs[at->second] + " and " + inputs[i] + " would both be drawn to " + page + "\n";
  }
  return lines;
}

}  // namespace

void write_atomically(const std::string& path, const std::string& bytes) {
  fs::path target(path);
  fs::path dir = target.parent_path();
  nimbo::HeldTemporary held;
  // An empty parent path means the current directory, so "day.svg" gets a template like
  // "./.day.svg.XXXXXX". Staying in the target's directory keeps both names on one file system,
  // which rename needs.
  int fd = held.create(((dir.empty() ? fs::path(".") : dir) / ("." + target.filename().string() + ".XXXXXX")).string());
  const std::string& tmpl = held.path();
  if (fd < 0) throw std::runtime_error(errno_text("cannot create a file in " + (dir.empty() ? "." : dir.string())));
  // The message is built first because close and unlink may overwrite errno.
  auto fail = [&](const std::string& what) {
    std::string msg = errno_text(what);
    close(fd);
    unlink(tmpl.c_str());
    throw std::runtime_error(msg);
  };
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from done. A call interrupted by
    // a signal is repeated, and a result of zero counts as a failure so that the loop cannot spin.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write " + path);
    done += static_cast<size_t>(n);
  }
  // mkstemp makes the file readable by its owner only; a page is meant to
  // be shared like any file the user makes (permissions after the umask).
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) fail("cannot set the permissions of " + path);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete page.
  if (fsync(fd) != 0) fail("cannot write " + path);
  // close can still report a delayed write error. The descriptor is not to be closed twice, so
  // this branch does not go through fail.
  if (close(fd) != 0) {
    std::string msg = errno_text("cannot write " + path);
    unlink(tmpl.c_str());
    throw std::runtime_error(msg);
  }
  if (std::rename(tmpl.c_str(), path.c_str()) != 0) {
    std::string msg = errno_text("cannot rename the page to " + path);
    unlink(tmpl.c_str());
    throw std::runtime_error(msg);
  }
}

namespace {

const char* const kUsage =
    "usage: hydplot DAY.nc [DAY.nc ...] [-o DIR]\n"
    "\n"
    "Draws one SVG page per netCDF file that hydnc wrote: the rain rate with\n"
    "the accumulated rain, N(D) over time with Dm, fall velocity against\n"
    "diameter, the mean spectra by rain-rate class with Marshall-Palmer, and\n"
    "Nw against Dm.  DAY.svg is written beside DAY.nc, or into DIR.\n"
    "\n"
    "  -o DIR      write the pages into DIR\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "\n"
    "Reads: each DAY.nc as hydnc wrote it (a file without hydnc's\n"
    "processing_software attribute is refused).  Writes: DAY.svg, under a\n"
    "temporary name in the target directory renamed when whole.\n"
    "\n"
    "A file is refused, named with the reason, when it holds times outside\n"
    "the years 1970 to 2100, intervals that do not run forwards, or counts\n"
    "that are not whole numbers from 0 to 10^9.  Two inputs whose pages would\n"
    "be the same file (one day given twice, or days of the same name from\n"
    "different directories with -o) are refused before anything is drawn.\n"
    "\n"
    "Exit status: 0 when every page was written, 1 when any file could not\n"
    "be drawn (each is named) or standard output could not be written, 2 for\n"
    "a usage error or inputs that would write the same page.\n";

}  // namespace

int run(const std::vector<std::string>& args, FILE* out, FILE* err) {
  std::vector<std::string> inputs;
  std::string dir;
  bool only_files = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!only_files && a == "--help") {
      std::fputs(kUsage, out);
      return nimbo::flush_standard_output(out, err) ? 0 : 1;
    }
    if (!only_files && a == "--version") {
      std::fprintf(out, "hydplot (NIMBOSCAN day tools) %s\n", nimbo::kVersion);
      return nimbo::flush_standard_output(out, err) ? 0 : 1;
    }
    if (!only_files && a == "--") {
      only_files = true;
    } else if (!only_files && a == "-o") {
      if (i + 1 >= args.size()) {
        std::fprintf(err, "hydplot: -o needs a directory\n%s", kUsage);
        return 2;
      }
      dir = args[++i];
    } else if (!only_files && a.size() > 1 && a[0] == '-') {
      std::fprintf(err, "hydplot: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    } else {
      inputs.push_back(a);
    }
  }
  if (inputs.empty()) {
    std::fprintf(err, "hydplot: no input file\n%s", kUsage);
    return 2;
  }
  if (!dir.empty() && !fs::is_directory(dir)) {
    std::fprintf(err, "hydplot: %s is not a directory\n", dir.c_str());
    return 2;
  }
  // Each page is written once: a second input for the same page would
  // replace the first one's page with its own.
  if (std::string clashes = colliding_pages(inputs, dir); !clashes.empty()) {
    std::fprintf(err, "%shydplot: nothing was drawn: give each day once, and days of the same name each their own -o DIR\n",
                 clashes.c_str());
    return 2;
  }

  // The main thread reads the files one after the other: netCDF-C allows
  // one caller at a time, and HDF5 keeps its setting that silences its
  // error printing per thread, so a reader on another thread would print
  // HDF5's diagnostics for every attribute it looks for.  Workers draw and
  // write the pages; the queue between them holds at most one day per
  // worker, so memory stays bounded however many files are given.
  std::vector<char> failed(inputs.size(), 0);
  std::mutex lock;
  std::condition_variable has_work, has_room;
  std::deque<std::pair<size_t, Day>> queue;
  bool reading_done = false;
  size_t n_workers = std::min<size_t>(inputs.size(), std::max(1u, std::thread::hardware_concurrency()));

  auto report_failure = [&](size_t i, const char* why) {
    std::lock_guard g(lock);
    failed[i] = 1;
    std::fprintf(err, "hydplot: %s: %s\n", inputs[i].c_str(), why);
  };
  auto worker = [&] {
    for (;;) {
      std::unique_lock g(lock);
      has_work.wait(g, [&] { return !queue.empty() || reading_done; });
      if (queue.empty()) return;
      auto [i, day] = std::move(queue.front());
      queue.pop_front();
      has_room.notify_one();
      g.unlock();
      std::string target = output_path(inputs[i], dir);
      try {
        write_atomically(target, draw_page(day).svg);
        std::lock_guard p(lock);
        std::fprintf(out, "%s: wrote %s\n", inputs[i].c_str(), target.c_str());
      } catch (const std::exception& e) {
        report_failure(i, e.what());
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 0; t < n_workers; ++t) threads.emplace_back(worker);
  for (size_t i = 0; i < inputs.size(); ++i) {
    try {
      Day day = read_day(inputs[i]);
      std::unique_lock g(lock);
      has_room.wait(g, [&] { return queue.size() < n_workers; });
      queue.emplace_back(i, std::move(day));
      has_work.notify_one();
    } catch (const std::exception& e) {
      report_failure(i, e.what());
    }
  }
  {
    std::lock_guard g(lock);
    reading_done = true;
  }
  has_work.notify_all();
  for (auto& t : threads) t.join();
  bool out_ok = nimbo::flush_standard_output(out, err);

  size_t bad = static_cast<size_t>(std::count(failed.begin(), failed.end(), 1));
  if (bad == 0) return out_ok ? 0 : 1;
  std::string names;
  for (size_t i = 0; i < inputs.size(); ++i)
    if (failed[i]) names += (names.empty() ? "" : ", ") + inputs[i];
  std::fprintf(err, "hydplot: could not draw %zu of %zu files: %s\n", bad, inputs.size(), names.c_str());
  return 1;
}

}  // namespace hydplot
