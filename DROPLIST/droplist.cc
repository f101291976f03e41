#include "droplist.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include "fall_speed.h"
#include "particle_stream.h"
#include "row_format.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace droplist {

using namespace nimbo;

namespace {

const char* const kRule = "    ====================================================================\n";

void framed(FILE* out, const char* text, int indent) {
  char line[67];
  std::memset(line, ' ', 66);
  line[66] = '\0';
  std::memcpy(line + indent, text, std::strlen(text));
  std::fprintf(out, "    |%s|\n", line);
}

// Sleeps until the calendar clock, in whole seconds, has gone two seconds
// past the second in which the banner appeared: more than one second and at
// most two, as users know it.
void banner_pause() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t target = now.tv_sec + 2;
  for (;;) {
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec >= target) return;
    timespec d;
    d.tv_sec = target - now.tv_sec - 1;
    d.tv_nsec = 1000000000L - now.tv_nsec;
    if (d.tv_nsec >= 1000000000L) {
      d.tv_sec += 1;
      d.tv_nsec -= 1000000000L;
    }
    nanosleep(&d, nullptr);
  }
}

}  // namespace

void ShowBanner(FILE* out, bool pause) {
  // The console is cleared with the terminal's own control sequence; when
  // the output is a file or a pipe nothing is written for it.
  if (out == stdout && isatty(STDOUT_FILENO)) std::fputs("\033[H\033[2J", out);
  std::fputs("\n\n", out);
  std::fputs(kRule, out);
  framed(out, "", 0);
  framed(out, "T H E   N I M B O S C A N", 9);
  framed(out, "", 0);
  framed(out, "DROPLIST", 6);
  framed(out, "", 0);
  framed(out, "(Mar. 31, 2004, internal version no. 7.005)", 6);
  framed(out, "", 0);
  framed(out, "", 0);
  framed(out, "VELDRON", 66 - 2 - 7);
  std::fputs(kRule, out);
  std::fputs("\n\n", out);
  std::fflush(out);
  if (pause) banner_pause();
}

bool accepted(const State& st, const Particle& hyd) {
  // Every test at once rather than a branch for each: nearly every particle
  // passes them all.  A value that is not a number fails no test.
  //
  // The gates' tests in the form of camera_windows_passed, joined to it.
  const int g1 = hyd.gate1, g2 = hyd.gate2;
  const int passed = (g1 - hyd.min_a) & (g1 - hyd.min_b) & (hyd.max_a - g2) & (hyd.max_b - g2) &
                     camera_windows_passed(st, hyd);
#if defined(__SSE__)
  // The six float bounds in two comparisons of [diameter, velocity,
  // oblateness]: a float at or below 0 is one below the least positive
  // float, so the diameter's "<= 0" is a "<" like the others' "< 0".
  const __m128 x = _mm_setr_ps(hyd.eq_diameter, hyd.velocity, hyd.obl, 1.0f);
  const __m128 below = _mm_cmplt_ps(x, _mm_setr_ps(std::numeric_limits<float>::denorm_min(), 0.0f, 0.0f, 0.0f));
  const __m128 above = _mm_cmpgt_ps(x, _mm_setr_ps(50.0f, 30.0f, 2.0f, 2.0f));
  const bool out = _mm_movemask_ps(_mm_or_ps(below, above)) != 0;
#else
  const bool out = (hyd.eq_diameter <= 0) | (hyd.eq_diameter > 50) | (hyd.velocity < 0) | (hyd.velocity > 30) |
                   (hyd.obl < 0) | (hyd.obl > 2);
#endif
  return (passed < 0) & !out;
}

namespace {

// The rain-drop fall speed of a diameter, remembered for the diameters met
// (a day's diameters come from a few hundred record values), with the
// printout fields of both.
class FallSpeeds {
 public:
  struct Entry {
    uint64_t key;  // kUsed and the diameter's bits; 0 for an entry not used yet
    float fall;
    // The printout fields, where they are the usual ones (nullptr if not).
    const char* diam_known;
    const char* fall_known;
    char diam_text[6], fall_text[6];
  };
  const Entry& of(float d) {
    uint32_t bits;
    std::memcpy(&bits, &d, 4);
    const uint64_t key = kUsed | bits;
    Entry& e = table_[(bits * 0x9E3779B1u) >> (32 - kBits)];
    if (e.key != key) {
      e.key = key;
      e.fall = rain_fall_speed(d);
      e.diam_known = put_6_2f_usual(e.diam_text, d) ? e.diam_text : nullptr;
      e.fall_known = put_6_2f_usual(e.fall_text, e.fall) ? e.fall_text : nullptr;
    }
    return e;
  }

 private:
  static constexpr uint64_t kUsed = uint64_t{1} << 32;
  static constexpr int kBits = 12;
  Entry table_[1 << kBits] = {};
};

int print_day(State& st, BigRowWriter& rows) {
  FallSpeeds fall;
  int err = 0;
  // One thread: DROPLIST is measured by its CPU time, which workers would add to.
  ParticleStream particles(st, ParticleStream::Options{.one_thread = true});
  while (const Particle* p = particles.next()) {
    const Particle& hyd = *p;
    if (!accepted(st, hyd)) continue;
    const FallSpeeds::Entry& f = fall.of(hyd.eq_diameter);
    KnownFields known;
    known.col[0] = f.diam_known;
    known.col[2] = f.fall_known;
    if (!rows.put(hyd.hour, hyd.min, hyd.sec, hyd.msec, hyd.eq_diameter, hyd.velocity, f.fall, hyd.obl, &err, &known))
      throw WriteFailed{err};
  }
  if (!rows.flush(&err)) throw WriteFailed{err};
  say(st.out, "\n END OF FILE ENCOUNTERED \n");
  return 0;
}

}  // namespace

int run(State& st, int argc, char** argv, const Options& opt, const RunFiles& files) {
  FILE* splot = nullptr;
  std::unique_ptr<BigRowWriter> rows;
  int status = 0;
  int write_err = -1;
  try {
    status = [&] {
      ShowBanner(st.out, opt.pause);
      if (argc < 2) {
        say(st.out, "please enter name of file to be typed in command line !\n");
        return 1;
      }
      if (files.open_day)
        files.open_day(st);
      else
        OpenDataSet(st, argv);
      BuildTimeList(st);
      if (st.data_format == 0) {
        // The header file holds no main header to tell the format by.
        say(st.out, "could not determine data format \n");
        return 1;
      }
      say(st.out, "\nP R I N T O U T   O F   %s \n", argv[1]);
      say(st.out, "%d\n", st.data_format);
      splot = files.open("splot.txt", "w");
      if (!splot) {
        int e = errno;
        say(st.out, "could not open %s \n", "splot.txt");
        fatal_syserr(st, "", e);
      }
      // The rows come in blocks (RowWriter); the stream need not buffer them again.
      setvbuf(splot, nullptr, _IONBF, 0);
      rows = std::make_unique<BigRowWriter>(splot);
      return print_day(st, *rows);
    }();
  } catch (const Exit& e) {
    status = e.status;
  } catch (const WriteFailed& w) {
    write_err = w.err;
  }
  return finish_rows(st, rows.get(), splot, "splot.txt", write_err, status);
}

}  // namespace droplist
