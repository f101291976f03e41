/*
 * Reads one day's particles, drops those outside the camera windows, counts the rest as valid or
 * failing and appends the failing ones as rows to splotch.dat. run opens the output and the data
 * set, then count_day builds the time list, drains the particle stream and prints the summary.
 * Failures below run reach it as Exit or WriteFailed, and it turns them into the status and write
 * error that finish_rows receives.
 */
#include "grando.h"

#include <cerrno>
#include <cstdint>
#include <memory>

#include "fall_speed.h"
#include "format_refusal.h"
#include "particle_stream.h"
#include "row_format.h"

namespace grando {

using namespace nimbo;

namespace {

const char kSplotch[] = "splotch.dat";

int count_day(State& st, const char* hyd_path, RowWriter& rows) {
  TimeList* Tl = nullptr;
  BuildTimeList16(st, &Tl);
  int err = 0;
  say(st.out, "\nP R I N T O U T   O F   %s \n", hyd_path);
  say(st.out, "\n");

  Counts c;
  ParticleStream particles(st);
  while (const Particle* p = particles.next()) {
    const Particle& hyd = *p;
    if (!in_camera_windows(st, hyd)) continue;
    // True means the particle failed the validity test, so a valid one costs no fall speed and no
    // row.
    if (count_particle(&c, hyd)) {
      const float diam = hyd.eq_diameter;
      const float fall = rain_fall_speed(diam);
      if (!rows.put(hyd.hour, hyd.min, hyd.sec, hyd.msec, diam, hyd.velocity, fall, hyd.obl, &err))
        throw WriteFailed{err};
    }
  }
  // Flushed ahead of the summary: if the last block cannot be written, the throw keeps the summary
  // from being printed.
  if (!rows.flush(&err)) throw WriteFailed{err};
  print_summary(st.out, c);
  return 0;
}

}  // namespace

void print_summary(FILE* out, const Counts& c) {
  // Relative to the valid particles; with none, their count (0) stands in.
  const double proc = c.kapek > 0 ? c.chyba * 100.0 / c.kapek : c.kapek;
  // The percentage can exceed 100, since it is taken of the valid particles: 30 failing against 20
  // valid print 150.0.
  std::fprintf(out, "chyb=%9.0e kap=%9.0e %9.1f proc pres=%9.0f presfil=%9.0f", c.chyba, c.kapek, proc, c.pres,
               c.presfil);
}

int run(State& st, int argc, char** argv, const RunFiles& files) {
  FILE* splotch = nullptr;
  std::unique_ptr<RowWriter> rows;
  int status = 0;
  // Stays -1 unless a row write fails.
  int write_err = -1;
  // A day of another data format would be read wrongly: refused before
  // splotch.dat is touched.
  if (refuse_data_format(st, "grando", argc, argv)) {
    // This return bypasses finish_rows, so the console is flushed here.
    flush_console(st);
    return 1;
  }
  try {
    splotch = files.open(kSplotch, "a");
    if (!splotch) {
      // Saved at once, because the message printed next may change errno.
      const int e = errno;
      say(st.out, "could not open %s \n", kSplotch);
      fatal_syserr(st, "", e);
    }
    // The rows come in blocks (RowWriter); the stream need not buffer them again.
    std::setvbuf(splotch, nullptr, _IONBF, 0);
    if (argc < 3) {
      say(st.out, "Please enter name of file to be typed in command line !\n");
      status = 1;
    } else {
      if (files.open_day)
        files.open_day(st);
      else
        OpenDataSet16(st, argv[1], argv[2]);
      // Made only after the data set is open; if opening throws Exit, finish_rows gets a null
      // writer.
      rows = std::make_unique<RowWriter>(splotch);
      status = count_day(st, argv[1], *rows);
    }
  } catch (const Exit& e) {
    status = e.status;
  } catch (const WriteFailed& w) {
    write_err = w.err;
  }
  return finish_rows(st, rows.get(), splotch, kSplotch, write_err, status);
}

int grando_main(int argc, char** argv) {
  State st(Revision::k16);
  return run(st, argc, argv);
}

}  // namespace grando
