#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "format_refusal.h"
#include "ombrix.h"
#include "particle_stream.h"
#include "row_format.h"

namespace ombrix {

using namespace nimbo;

const char* const kOutNames[kOutFiles] = {
    "surf.dat", "vse.dat", "sdo1.dat", "s1az5.dat", "s5az10.dat", "snad10.dat",
    "rdo1.dat", "r1az5.dat", "r5az10.dat", "rnad10.dat", "info.dat",
};

void read_params(FILE* f, Params* p) {
  // fscanf stores exactly the values it converted and stops at the first
  // one that fails, which is the positional reading the file always had.
  (void)std::fscanf(f, "%i %i %i %f %f %f", &p->bum, &p->dano, &p->dano2, &p->flim, &p->oliml, &p->olimu);
}

int16_t run_number(const char* name) {
  static const int weight[4] = {1000, 100, 10, 1};
  int n = 0;
  const size_t len = std::strlen(name);
  for (size_t i = 0; i < 4; ++i) {
    const size_t pos = 2 + i;
    if (pos < len && name[pos] >= '0' && name[pos] <= '9') n += (name[pos] - '0') * weight[i];
  }
  return static_cast<int16_t>(n);
}

namespace {

// A pause: one whole line of standard input, discarded.  The end of the
// input counts as an entered line, so runs fed from a file go on.
void wait_for_line(FILE* out, FILE* in) {
  std::fflush(out);
  int ch;
  while ((ch = std::getc(in)) != EOF && ch != '\n') {
  }
}

// The eleven files and what the run line in info.dat already holds.  The
// files are unbuffered: what is put goes out whole, so a run interrupted at
// a pause, or killed, leaves whole rows behind.  The minutes' rows are
// collected (queue) and handed to all their files together, some minutes
// at a time and before every pause, so that the files stay in step without
// a system call for each row.
struct Outputs {
  FILE* f[kOutFiles] = {};
  // The error of the first write a file did not take (-1: none).  Nothing
  // more is written to it, so it holds the rows before the failure, whole,
  // and the failure is reported where it is closed.
  int failed[kOutFiles] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  bool field1 = false;  // run number written
  bool field3 = false;  // end time and span written, the line is complete

  void put(OutFile which, const char* p, size_t n) {
    if (failed[which] >= 0) return;
    int e = 0;
    if (!write_rows(f[which], p, n, &e)) failed[which] = e;
  }
  void put(OutFile which, const std::string& row) { put(which, row.data(), row.size()); }

  // A minute's rows waiting to be handed over.
  std::string pending[kOutFiles];
  size_t pending_bytes = 0;
  static constexpr size_t kHandOverBytes = size_t{1} << 16;
  void queue(OutFile which, const std::string& row) {
    pending[which] += row;
    pending_bytes += row.size();
  }
  // The minutes collected so far to all their files together.
  void hand_over();
  // printf into info.dat, as one piece.
  template <typename... Args>
  void info(const char* fmt, Args... args) {
    char buf[256];
    const int n = std::snprintf(buf, sizeof buf, fmt, args...);
    if (n > 0) put(kInfo, buf, static_cast<size_t>(n < static_cast<int>(sizeof buf) ? n : sizeof buf - 1));
  }
};

// Holds off the signals that end a run from the console (Ctrl-C and the
// like) while one minute's rows go to their files, so that the files stay
// in step: an interrupt takes effect before or after the minute, not
// inside it.
class SignalsHeldOff {
 public:
  SignalsHeldOff() {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&s, sig);
    pthread_sigmask(SIG_BLOCK, &s, &before_);
  }
  ~SignalsHeldOff() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeldOff(const SignalsHeldOff&) = delete;
  SignalsHeldOff& operator=(const SignalsHeldOff&) = delete;

 private:
  sigset_t before_;
};

void Outputs::hand_over() {
  if (pending_bytes == 0) return;
  SignalsHeldOff held;
  for (int i = 0; i < kOutFiles; ++i) {
    if (pending[i].empty()) continue;
    put(static_cast<OutFile>(i), pending[i]);
    pending[i].clear();
  }
  pending_bytes = 0;
}

// A run killed before its end left info.dat without the line end of its
// run line: the new run's line must start a line of its own.
void end_unfinished_line(Outputs& out) {
  const int fd = ::fileno(out.f[kInfo]);
  struct stat sb;
  char last = '\n';
  if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0 &&
      ::pread(fd, &last, 1, sb.st_size - 1) == 1 && last != '\n')
    out.put(kInfo, "\n", 1);
}

struct Day {
  Day(State& s, FILE* i, Outputs& o, const Params& p, int16_t c, const char* h)
      : st(s), in(i), out(o), par(p), cislo(c), hyd_path(h) {}

  State& st;
  FILE* in;
  Outputs& out;
  const Params& par;
  int16_t cislo;
  const char* hyd_path;
  const ValidityLimits limits = par.limits();

  bool stopa = true;   // no particle has passed the camera windows yet
  bool poprv = false;  // the reader delivered a particle record
  bool zaznam = true;  // no minute evaluated yet
  float timstart = 0;  // clock time of the first particle, seconds of the day
  // Passes through the validity test.  The count the run kept was a float
  // that each pass raised by 1.0 in double arithmetic and rounded back: it
  // counts exactly up to 2^24 and stays there, which is what total() gives
  // -- without a chain of three roundings through every particle.
  int64_t passes = 0;
  float total() const { return static_cast<float>(passes < (int64_t{1} << 24) ? passes : int64_t{1} << 24); }
  float tadlo = 0;     // evaluated minutes
  OpenMinute m;
  TimeDate td;


  // The open minute ends at a valid particle of another minute (td).
  void end_minute() {
    const Evaluation e = evaluate_minute(m, zaznam, total());
    if (!e.dropped) {
      tadlo = static_cast<float>(tadlo + 1.0);
      say(st.out, "\n %i %6.1f", cislo, static_cast<double>(tadlo));
      if (e.reported) {
        static const OutFile summary_of[4] = {kSdo1, kS1az5, kS5az10, kSnad10};
        static const OutFile spectrum_of[4] = {kRdo1, kR1az5, kR5az10, kRnad10};
        const std::string s = summary_row(cislo, m, e), v = spectrum_row(e);
        out.queue(kSurf, s);
        out.queue(kVse, v);
        out.queue(summary_of[e.band], s);
        out.queue(spectrum_of[e.band], v);
        if (out.pending_bytes >= Outputs::kHandOverBytes) out.hand_over();
      }
      m.indmax = 0;
    }
    zaznam = false;
    m.open(td.hour, td.min);
  }

  void loop() {
    ParticleStream particles(st);
    // The clock time of the last particle inside the windows lives here
    // while the loop runs and goes to td where td is read.
    TimeDate last = td;
    auto clock_to_td = [&] { td = last; };
    while (const Particle* p = particles.next()) {
      const Particle& hyd = *p;
      poprv = true;
      if (!in_camera_windows(st, hyd)) continue;
      last.hour = hyd.hour, last.min = hyd.min, last.sec = hyd.sec, last.msec = hyd.msec;
      if (stopa) {
        clock_to_td();
        m.hourold = td.hour;
        m.minold = td.min;
        say(st.err, "%s\n", hyd_path);
        out.info("%02d:%02d:%02d.%03d \t", td.hour, td.min, td.sec, td.msec);
        timstart = static_cast<float>(td.hour * 3600.0 + td.min * 60.0 + td.sec);
        stopa = false;
      }
      for (;;) {
        if (!valid(limits, hyd)) {
          m.chybaloc += 1;
          break;
        }
        ++passes;
        if (hyd.min == m.minold && hyd.hour == m.hourold) {
          int k = size_class(hyd.eq_diameter);
          if (k > kLastClass) {
            // What the run has evaluated is in the files before it waits.
            out.hand_over();
            say(st.out, "Diameter > 9.8 mm !!\nPress any key to continue, please");
            wait_for_line(st.out, in);
            k = kLastClass;
          }
          m.count(hyd.sec, k, hyd.eq_diameter);
          break;
        }
        // The first valid particle of a new minute closes the open one and
        // is then taken again, in its own minute.
        clock_to_td();
        end_minute();
      }
    }
    clock_to_td();
    say(st.out, "\n END OF FILE ENCOUNTERED \n");
    // The minute still open is not evaluated.  Without a particle inside
    // the windows there is no end time or span to give.
    if (poprv && !stopa) {
      const double span = (td.hour * 60 + td.min) - timstart / 60.0;
      out.info("%02d:%02d:%02d.%03d\t%8.1f\t min\n", td.hour, td.min, td.sec, td.msec, span);
      out.field3 = true;
    }
  }
};

// Closes the files, completing the run line of an unfinished run; a file
// that did not take its rows makes the run fail.
int close_outputs(State& st, Outputs& out) {
  int status = 0;
  out.hand_over();
  if (out.f[kInfo] && out.field1 && !out.field3) out.put(kInfo, "\n", 1);
  for (int i = 0; i < kOutFiles; ++i) {
    if (!out.f[i]) continue;
    if (!close_output(st, out.f[i], kOutNames[i], out.failed[i])) status = 1;
    out.f[i] = nullptr;
  }
  return status;
}

int analyse(State& st, int argc, char** argv, FILE* in, const RunFiles& files, Outputs& out) {
  // A day of another data format would be read wrongly: refused before any
  // file is touched.
  if (refuse_data_format(st, "ombrix", argc, argv)) return 1;
  say(st.out, "cauky");
  Params par;
  // A param that is not a regular file (a FIFO would hold the run) is as
  // good as none.
  int param_err = 0;
  if (FILE* pf = files.open("param", "r", [&] { return fopen_regular("param", &param_err); })) {
    read_params(pf, &par);
    std::fclose(pf);
  } else {
    say(st.err,
        "\n Cretae an ASCII <param> file: \n 1. timer for DSDs plottings in next 10 minutes (int) \n 2. timer "
        "value for 8 DSD models (int)");
    say(st.err,
        " \n 3. upper fall velocity limit (float) \n 4. lower limit for oblateness (float) \n 5. upper limit for "
        "oblateness (float) \n or press RETURN to continue (default parameters will be used in that case)");
    wait_for_line(st.out, in);
  }

  for (int i = 0; i < kOutFiles; ++i) {
    // info.dat is read as well, for the end of its last line.
    out.f[i] = files.open(kOutNames[i], i == kInfo ? "a+" : "a");
    if (!out.f[i]) {
      const int e = errno;
      say(st.out, "could not open %s \n", kOutNames[i]);
      fatal_syserr(st, "", e);
    }
    std::setvbuf(out.f[i], nullptr, _IONBF, 0);
  }
  end_unfinished_line(out);

  const int16_t cislo = run_number(argc > 1 ? argv[1] : "");
  out.info("%6i\t", cislo);
  out.field1 = true;
  if (argc < 3) {
    say(st.out, "Please enter name of file to be typed in command line !\n");
    return 1;
  }

  if (files.open_day)
    files.open_day(st);
  else
    OpenDataSet16(st, argv[1], argv[2]);
  TimeList* Tl = nullptr;
  BuildTimeList16(st, &Tl);
  say(st.out, "\nP R I N T O U T   O F   %s \n", argv[1]);
  say(st.out, "\n");

  Day day(st, in, out, par, cislo, argv[1]);
  day.loop();
  return 0;
}

}  // namespace

int run(State& st, int argc, char** argv, FILE* in, const RunFiles& files) {
  Outputs out;
  int status;
  try {
    status = analyse(st, argc, argv, in, files, out);
  } catch (const Exit& e) {
    status = e.status;
  }
  if (close_outputs(st, out) != 0) status = 1;
  if (!flush_console(st)) status = 1;
  return status;
}

int ombrix_main(int argc, char** argv) {
  State st(Revision::k16);
  return run(st, argc, argv, stdin);
}

}  // namespace ombrix
