// The command: days processed in parallel, progress, the failure table.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <netcdf.h>

#include <map>
#include <set>

#include "day_run.h"
#include "outputs.h"
#include "temporary_files.h"
#include "windows_lookup.h"
#include "writers.h"

namespace hydnc {

namespace {

// Whether anything is at path (a dangling link too: a link would fail
// on it as on a file).
bool present(const std::string& path) {
  struct stat sb;
  return lstat(path.c_str(), &sb) == 0;
}

// The global attributes of an existing netCDF file, each as text: a text
// attribute as it is, numbers in the form numbers_text gives.
using ExistingGlobals = std::map<std::string, std::string>;

std::string numbers_text(const std::vector<double>& v) {
  std::string s;
  char buf[40];
  for (double x : v) {
    std::snprintf(buf, sizeof buf, "%.17g", x);
    if (!s.empty()) s += ' ';
    s += buf;
  }
  return s;
}

std::string attribute_text(const nimbo::Attribute& a) {
  return a.type == nimbo::ValueType::kString ? a.text : numbers_text(a.numbers);
}

bool read_globals(const std::string& path, ExistingGlobals* g, std::string* error) {
  int id = -1;
  int st = nc_open(path.c_str(), NC_NOWRITE, &id);
  if (st != NC_NOERR) {
    *error = nc_strerror(st);
    return false;
  }
  int n = 0;
  st = nc_inq_natts(id, &n);
  for (int k = 0; st == NC_NOERR && k < n; ++k) {
    char name[NC_MAX_NAME + 1] = {};
    nc_type type = NC_NAT;
    size_t len = 0;
    st = nc_inq_attname(id, NC_GLOBAL, k, name);
    if (st == NC_NOERR) st = nc_inq_att(id, NC_GLOBAL, name, &type, &len);
    if (st != NC_NOERR) break;
    std::string& text = (*g)[name];
    if (type == NC_CHAR) {
      text.assign(len, '\0');
      if (len) st = nc_get_att_text(id, NC_GLOBAL, name, text.data());
    } else if (type == NC_STRING) {
      std::vector<char*> v(len);
      st = nc_get_att_string(id, NC_GLOBAL, name, v.data());
      if (st == NC_NOERR) {
        for (size_t j = 0; j < len; ++j) text += (j ? "\n" : "") + std::string(v[j] ? v[j] : "");
        nc_free_string(len, v.data());
      }
    } else {
      std::vector<double> v(len);
      if (len) st = nc_get_att_double(id, NC_GLOBAL, name, v.data());
      text = numbers_text(v);
    }
  }
  nc_close(id);
  if (st != NC_NOERR) *error = nc_strerror(st);
  return st == NC_NOERR;
}

// The attributes that say which day a file holds.
const char* const kDayAttributes[] = {"data_format", "time_coverage_start", "time_coverage_end"};
// Attributes that differ between two runs of one day with the same
// settings: when and how it was run, and names as they were typed.
bool run_attribute(const std::string& name) {
  static const char* const kRun[] = {"history", "date_created", "date_modified", "date_issued", "title",
                                     "processing_warnings", "id"};
  for (const char* r : kRun)
    if (name == r) return true;
  for (const char* d : kDayAttributes)
    if (name == d) return true;
  // Which file gave a setting (the windows' DROPLIST.SET, say), not the
  // setting itself.
  return name.size() > 7 && name.compare(name.size() - 7, 7, "_source") == 0;
}

// How the existing file e differs from product p: in the attributes that
// say which day it holds (same_day), else in those of the processing
// settings and version.  Empty when it does not.
std::string differences(const nimbo::Product& p, const ExistingGlobals& e, bool same_day) {
  std::vector<std::string> names;
  if (same_day) {
    names.assign(std::begin(kDayAttributes), std::end(kDayAttributes));
  } else {
    for (const nimbo::Attribute& a : p.globals)
      if (!run_attribute(a.name)) names.push_back(a.name);
    for (const auto& [name, text] : e)
      if (!run_attribute(name) && !p.global(name)) names.push_back(name);
  }
  std::string out;
  int listed = 0;
  for (const std::string& name : names) {
    const nimbo::Attribute* a = p.global(name);
    const auto it = e.find(name);
    const std::string here = a ? attribute_text(*a) : "", there = it != e.end() ? it->second : "";
    if ((a != nullptr) == (it != e.end()) && here == there) continue;
    if (++listed > 3) {
      out += ", ...";
      break;
    }
    out += std::string(out.empty() ? "" : ", ") + name + " " + (it != e.end() ? "'" + there + "'" : "absent") +
           " there, " + (a ? "'" + here + "'" : "absent") + " now";
  }
  return out;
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

// Several days are read and written by day processes, each reading one
// day with one thread and taking the next when it is done, handed over by
// this process's one thread.  The netCDF library is not thread-safe, so
// days side by side need processes of their own.  A day process keeps
// what it has for the next day (its memory, the libraries started).
// After a day that failed it ends (a write that failed on a full disk
// leaves the HDF5 layer unable to go on), and a fresh one takes the
// following days.
//
// Messages on a day process's socket: this process sends a day's index
// (uint64_t); the day process answers with the length of its answer
// (uint64_t) and the answer, "status particles n note message", n the
// length of the note.  This side's
// shutdown ends the day process.
struct DayProcess {
  pid_t pid = -1;
  int fd = -1;          // this process's end of the socket
  size_t day = 0;       // the day it was given
  bool busy = false;    // ... and has not answered yet
  bool ending = false;  // it failed a day and ends
  std::string got;      // its answer as far as read
};

[[noreturn]] void day_process(int fd, const Options& o) {
  for (;;) {
    uint64_t k = 0;
    if (!read_exact(fd, &k, sizeof k) || k >= o.days.size()) _exit(0);
    const DayResult r = process_day(o.days[k], o, true);
    const std::string answer = std::to_string(static_cast<int>(r.status)) + " " + std::to_string(r.particles) + " " +
                               std::to_string(r.note.size()) + " " + r.note + r.message;
    const uint64_t len = answer.size();
    if (!send_all(fd, &len, sizeof len) || !send_all(fd, answer.data(), answer.size())) _exit(1);
    // Without HDF5's exit handlers, which a failed close leaves unsafe.
    if (r.status == DayResult::kFailed) _exit(0);
  }
}

// Forks a day process.  The child closes the sockets of the day processes
// before it, so that each sees the end of this process's side.
bool start_day_process(const Options& o, const std::vector<DayProcess>& others, DayProcess* p) {
  Child c;
  const auto run = [&](int fd) {
    for (const DayProcess& q : others) close(q.fd);
    day_process(fd, o);
  };
  if (!fork_connected(run, &c)) return false;
  *p = DayProcess{};
  p->pid = c.pid;
  p->fd = c.fd;
  return true;
}

// Hands day k to p; false when p is gone.
bool give_day(DayProcess* p, size_t k) {
  const uint64_t index = k;
  if (!send_all(p->fd, &index, sizeof index)) return false;
  p->day = k;
  p->busy = true;
  return true;
}

// A failed day's result with its reason.
DayResult failed_day(const std::string& hyd, const Options& o, const std::string& why) {
  DayResult r;
  r.hyd = hyd;
  r.nc_path = output_path(hyd, o.out_dir, ".nc");
  r.message = why;
  return r;
}

// The day result an answer gives.
DayResult parse_answer(const std::string& hyd, const Options& o, const std::string& answer) {
  DayResult r = failed_day(hyd, o, "the process reading the day gave no answer");
  int st = -1;
  unsigned long long particles = 0;
  size_t note = 0;
  int used = 0;
  if (std::sscanf(answer.c_str(), "%d %llu %zu%n", &st, &particles, &note, &used) == 3 && st >= DayResult::kWritten &&
      st <= DayResult::kFailed && answer.size() >= static_cast<size_t>(used) + 1 + note) {
    r.status = static_cast<DayResult::Status>(st);
    r.particles = particles;
    // The note follows the one blank behind its length, the message the note.
    const size_t from = static_cast<size_t>(used) + 1;
    r.note = answer.substr(from, note);
    r.message = answer.substr(from + note);
  }
  return r;
}

// Takes the whole answers out of p->got; false when none is whole yet.
bool take_answer(DayProcess* p, std::string* answer) {
  uint64_t len = 0;
  if (p->got.size() < sizeof len) return false;
  std::memcpy(&len, p->got.data(), sizeof len);
  if (p->got.size() - sizeof len < len) return false;
  answer->assign(p->got, sizeof len, static_cast<size_t>(len));
  p->got.erase(0, sizeof len + static_cast<size_t>(len));
  return true;
}

// Threads that help compress a day's arrays along time.  Days read side
// by side, a thread each, keep every processor busy already; a day alone
// leaves most of them idle once it is read.
int compress_threads(bool one_thread) {
  if (one_thread) return 0;
  return static_cast<int>(std::min(4u, std::thread::hardware_concurrency() / 2));
}

// The reason of a day whose process ended without an answer; the
// temporary files it left (it ran no handler: a SIGKILL, the
// out-of-memory killer) are removed and named.
std::string abnormal_end(const Options& o, const std::string& hyd, pid_t pid, int status) {
  std::string why = "the process reading the day ended abnormally (";
  if (WIFSIGNALED(status))
    why += "killed by signal " + std::to_string(WTERMSIG(status)) + ", " + strsignal(WTERMSIG(status)) + ")";
  else
    why += "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status) + ")";
  std::vector<std::string> removed;
  nimbo::remove_temporaries_of(output_directory(hyd, o.out_dir), pid, &removed);
  for (size_t k = 0; k < removed.size(); ++k) why += (k ? ", " : "; its temporary files removed: ") + removed[k];
  return why;
}

std::string now_iso() { return nimbo::iso_time(static_cast<int64_t>(std::time(nullptr))); }

}  // namespace

// The radar variables of the day's product: from the tables made before
// the days (run()), or, for the day's own drop shapes, from tables made
// now from its measured shapes.
static bool add_radar(const Options& o, const nimbo::Day& d, bool one_thread, nimbo::Product* p, std::string* error) {
  nimbo::RadarSettings rs = o.radar.settings;
  if (o.radar.measured_shape) {
    rs.measured = nimbo::measured_axis_ratios(d.shape_sum, d.shape_count, rs.shape);
    const int threads = one_thread ? 1 : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::string unused;
    try {
      const std::vector<nimbo::scattering::ScatteringTable> tables = nimbo::radar_tables(rs, "", "", threads, &unused);
      nimbo::add_radar_variables(p, rs, tables);
    } catch (const std::exception& e) {
      *error = std::string("the scattering tables of the day's drop shapes could not be made: ") + e.what();
      return false;
    }
    return true;
  }
  if (!o.radar_tables) {
    *error = "no scattering tables were made";
    return false;
  }
  nimbo::add_radar_variables(p, rs, *o.radar_tables);
  return true;
}

DayResult process_day(const std::string& hyd, const Options& o, bool one_thread) {
  DayResult r;
  r.hyd = hyd;
  r.nc_path = output_path(hyd, o.out_dir, ".nc");
  const std::string csv_path = output_path(hyd, o.out_dir, ".csv");
  std::string error;
  // The camera windows: --windows, else the day's own DROPLIST.SET (a
  // bad or missing one fails this day only).
  nimbo::ProductSettings s = o;
  s.shape_sums = o.radar.measured_shape;
  if (!o.windows_given) {
    nimbo::FoundWindows w;
    if (!nimbo::find_camera_windows(hyd, &w, &error)) {
      r.message = error;
      return r;
    }
    s.windows[0] = w.lo_a, s.windows[1] = w.hi_a, s.windows[2] = w.lo_b, s.windows[3] = w.hi_b;
    s.windows_source = w.path;
    const std::string problem = windows_problem(s.windows, w.path);
    if (!problem.empty()) {
      r.message = problem;
      return r;
    }
  }
  const bool nc_there = present(r.nc_path), csv_there = o.csv && present(csv_path);

  nimbo::Day d;
  if (!nimbo::read_day(hyd, s, nimbo::ReadOptions{.one_thread = one_thread}, &d, &error)) {
    r.message = error;
    return r;
  }
  r.particles = d.particles;
  // The library's messages name files, whose names may be any bytes.
  d.warnings = escape_text(d.warnings);
  const std::string now = now_iso();
  // The program, its options and this day: a batch's other days are not
  // this file's history.
  std::string history = now + " " + o.command_line + " " + escape_name(hyd);
  if (o.days.size() > 1) history += " (one of " + std::to_string(o.days.size()) + " days)";
  nimbo::Product p =
      nimbo::make_product(d, s, {escape_name(hyd), std::string("hydnc ") + nimbo::product_version(), history, now});
  if (!o.radar.settings.bands.empty() && !add_radar(o, d, one_thread, &p, &error)) {
    r.message = error;
    return r;
  }

  // What exists already.  Without --force an existing netCDF file is kept
  // only when it holds this day; a missing CSV beside it is written when
  // the file was made as this run would make it.
  bool write_nc = true, replace_csv = o.force;
  if (!o.force && nc_there) {
    ExistingGlobals e;
    if (!read_globals(r.nc_path, &e, &error)) {
      r.message = r.nc_path + " exists and is not a product hydnc can read (" + error + "); kept (--force replaces it)";
      return r;
    }
    std::string diff = differences(p, e, /*same_day=*/true);
    if (!diff.empty()) {
      r.message = r.nc_path + " exists and does not hold the recording of " + hyd + " (" + diff +
                  "); kept (--force replaces it)";
      return r;
    }
    if (!o.csv || csv_there) {
      r.status = DayResult::kSkipped;
      r.message = o.csv ? r.nc_path + " and " + csv_path + " exist; kept (--force replaces them)"
                        : r.nc_path + " exists; kept (--force replaces it)";
      return r;
    }
    diff = differences(p, e, /*same_day=*/false);
    if (!diff.empty()) {
      r.message = r.nc_path + " was made with other settings or by another version (" + diff + "); " + csv_path +
                  " not written (--force rewrites both)";
      return r;
    }
    write_nc = false;
    r.note = csv_path + " written beside the existing " + r.nc_path;
  } else if (!o.force && csv_there) {
    // A CSV without its netCDF file is what a commit cut between its
    // renames leaves (the netCDF file goes last): both are written.
    replace_csv = true;
    r.note = r.nc_path + " written, " + csv_path + " replaced (no " + r.nc_path + " was beside it)";
  }

  // The outputs asked for, committed together, the netCDF file last.
  Outputs files;
  size_t csv_k = 0;
  bool ok = !write_nc || files.add(r.nc_path, o.force, &error);
  if (ok && o.csv) {
    csv_k = files.size();
    ok = files.add(csv_path, replace_csv, &error);
  }
  if (ok && write_nc)
    ok = write_netcdf(p, files.temporary(0), r.nc_path, compress_threads(one_thread), &error, &r.end_at_once);
  if (ok && o.csv) ok = write_csv(p, files.temporary(csv_k), csv_path, &error);
  std::string taken;
  if (ok && !files.commit(&error, &taken)) {
    if (!taken.empty()) {
      // Another run committed it since this day began: as good as found
      // at the start.
      r.status = DayResult::kSkipped;
      r.note.clear();
      r.message = taken + " written meanwhile by another run; kept";
      return r;
    }
    ok = false;
  }
  if (!ok) {
    r.note.clear();
    r.message = error;
    return r;
  }
  // Written, and still failed when the reading says so (day.h): damage
  // that fails the day, particles left out, a fatal reading condition.
  r.status = d.failed ? DayResult::kFailed : DayResult::kWritten;
  r.message = d.cut ? "day read only up to a fatal condition; written with the particles before it:\n" + d.warnings
                    : d.warnings;
  return r;
}

namespace {

RunEnd run_days(const Options& o, FILE* out, FILE* err);

}  // namespace

RunEnd run(const Options& given, FILE* out, FILE* err) {
  if (given.radar.settings.bands.empty() || given.radar.measured_shape) return run_days(given, out, err);
  // The scattering tables, once for every day, before any day process
  // starts: each computation has joined its threads when it returns, and
  // a process is forked single-threaded.
  Options o = given;
  std::string notes;
  try {
    o.radar_tables = std::make_shared<const std::vector<nimbo::scattering::ScatteringTable>>(nimbo::radar_tables(
        o.radar.settings, scattering_cache_dir(o.radar), std::string("hydnc ") + nimbo::product_version(),
        static_cast<int>(std::max(1u, std::thread::hardware_concurrency())), &notes));
  } catch (const std::exception& e) {
    std::fprintf(err, "hydnc: the scattering tables could not be made: %s\n", e.what());
    return RunEnd{1, false};
  }
  if (!notes.empty()) std::fprintf(err, "hydnc: warning: %s\n", notes.c_str());
  return run_days(o, out, err);
}

namespace {

RunEnd run_days(const Options& o, FILE* out, FILE* err) {
  const size_t n = o.days.size();
  std::vector<DayResult> results(n);
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  const size_t jobs = std::min<size_t>(n, o.jobs > 0 ? static_cast<size_t>(o.jobs) : cpus);
  const bool terminal = isatty(fileno(err));
  (void)creation_mask();

  size_t done = 0;
  uint64_t particles = 0;
  const auto start = std::chrono::steady_clock::now();
  auto report = [&](size_t k, DayResult r) {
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
          std::fprintf(out, "hydnc: %s: %llu particles, %s\n", r.hyd.c_str(),
                       static_cast<unsigned long long>(r.particles),
                       r.note.empty() ? (r.nc_path + " written").c_str() : r.note.c_str());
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
  };

  // Temporary files of this naming that processes of this host left in
  // the directories written to and that are gone (a process killed by
  // SIGKILL runs no handler): removed, each named.
  std::set<std::string> dirs;
  for (const std::string& day : o.days) dirs.insert(output_directory(day, o.out_dir));
  for (const std::string& dir : dirs) {
    std::vector<nimbo::StaleTemporary> removed;
    nimbo::remove_stale_temporaries(dir, &removed);
    for (const nimbo::StaleTemporary& t : removed)
      std::fprintf(err, "hydnc: removed %s, left by process %d of this host, which has ended\n", t.path.c_str(),
                   static_cast<int>(t.pid));
  }

  bool end_at_once = false;
  // A day processed in this process; after a write that broke the HDF5
  // layer, none is any more.
  auto here = [&](size_t k, bool one_thread) {
    if (end_at_once) {
      report(k, failed_day(o.days[k], o, "not processed: an earlier day's writing failed in this process"));
      return;
    }
    DayResult r = process_day(o.days[k], o, one_thread);
    end_at_once = r.end_at_once;
    report(k, std::move(r));
  };
  if (n == 1) {
    // One day takes the processors for its reading, and is written by this
    // process.
    here(0, false);
  } else {
    // Several days: up to `jobs` day processes at once.  This process
    // stays single-threaded: it only starts them, hands out the days and
    // collects the answers.
    std::vector<DayProcess> procs;
    std::vector<pollfd> fds;
    size_t next = 0;
    // Day processes up to `jobs`, each with a day; where none can be had,
    // the day is processed here.
    auto fill_up = [&] {
      while (next < n && procs.size() < jobs) {
        DayProcess p;
        if (!start_day_process(o, procs, &p)) {
          here(next, true);
          ++next;
          continue;
        }
        if (give_day(&p, next)) ++next;
        procs.push_back(std::move(p));
      }
    };
    fill_up();
    while (!procs.empty()) {
      fds.assign(procs.size(), pollfd{});
      for (size_t i = 0; i < procs.size(); ++i) fds[i] = pollfd{procs[i].fd, POLLIN, 0};
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        // Without poll, the day processes are read one by one.
        for (pollfd& f : fds) f.revents = POLLIN;
      }
      for (size_t i = procs.size(); i-- > 0;) {
        if (!fds[i].revents) continue;
        DayProcess& p = procs[i];
        char buf[4096];
        const ssize_t got = read(p.fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) {
          p.got.append(buf, static_cast<size_t>(got));
          std::string answer;
          while (p.busy && take_answer(&p, &answer)) {
            p.busy = false;
            DayResult r = parse_answer(o.days[p.day], o, answer);
            p.ending = r.status == DayResult::kFailed;
            report(p.day, std::move(r));
            if (!p.ending && next < n && give_day(&p, next)) ++next;
          }
          // No day left for it: its end.
          if (!p.busy && !p.ending) shutdown(p.fd, SHUT_WR);
          continue;
        }
        // The day process has ended.
        close(p.fd);
        int status = 0;
        while (waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (p.busy) report(p.day, failed_day(o.days[p.day], o, abnormal_end(o, o.days[p.day], p.pid, status)));
        procs.erase(procs.begin() + static_cast<std::ptrdiff_t>(i));
      }
      fill_up();
    }
  }

  // Warnings of written days, then the failures, each with its reason.
  size_t failed = 0;
  for (const DayResult& r : results) {
    if (r.status == DayResult::kFailed) ++failed;
    else if (r.status == DayResult::kWritten && !r.message.empty())
      std::fprintf(err, "hydnc: %s: warning:\n%s\n", r.hyd.c_str(), indented(r.message, "  ").c_str());
    else if (r.status == DayResult::kSkipped && terminal)
      std::fprintf(err, "hydnc: %s\n", r.message.c_str());
    if (r.status == DayResult::kWritten && !r.note.empty() && terminal)
      std::fprintf(err, "hydnc: %s: %s\n", r.hyd.c_str(), r.note.c_str());
  }
  if (failed) {
    std::fprintf(err, "hydnc: %zu of %zu days failed:\n", failed, n);
    for (const DayResult& r : results)
      if (r.status == DayResult::kFailed)
        std::fprintf(err, "  %s:\n%s\n", r.hyd.c_str(), indented(r.message, "    ").c_str());
  }
  std::fflush(err);
  return RunEnd{failed ? 1 : 0, end_at_once};
}

}  // namespace

}  // namespace hydnc
