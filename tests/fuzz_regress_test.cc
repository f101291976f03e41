// Inputs the fuzz targets found crashing, replayed through the same drivers
// (fuzz/harness.h), each with the defined outcome it must have now.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "../fuzz/harness.h"
#include "drops16.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using synth::Day;
using synth::MainHeader;
using synth::Particle;

// Output and error streams captured in memory.
struct Streams {
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
  FILE* out = open_memstream(&out_buf, &out_len);
  FILE* err = open_memstream(&err_buf, &err_len);
  ~Streams() {
    std::fclose(out);
    std::fclose(err);
    std::free(out_buf);
    std::free(err_buf);
  }
  std::string out_text() {
    std::fflush(out);
    return std::string(out_buf, out_len);
  }
  std::string err_text() {
    std::fflush(err);
    return std::string(err_buf, err_len);
  }
};

// ---- Calibration of the packed main header ----------------------------------

// The light-plane spacing used to be read through a float pointer into the
// packed main header, where DELTA_H lies 2 bytes off a multiple of 4: every
// particle of every format was a misaligned load.  A particle at the origin
// of both cameras takes DELTA_H[0]; its velocity is DELTA_H[0] * rate /
// (|diff_lins| / 2 * 1000).
TEST(FuzzRegress, SpacingFromPackedHeaderEveryFormat) {
  for (int format = 1; format <= 4; ++format) {
    SCOPED_TRACE(format);
    Day d;
    d.format = format;
    MainHeader m;
    m.main_time = (format == 1 ? 788918400 : 1080691200) + 3600;
    m.delta_h[0] = 10, m.delta_h[1] = 11, m.delta_h[2] = 13;
    Particle p;
    p.tim = 3600 * synth::kNominalLineRate + 5;
    p.eq_diam = 150;
    p.diff_lins = 8;
    p.min_up = p.min_lo = 0;
    p.runs_a = {{0, 0}};
    p.runs_b = {{0, 0}};
    d.records = {m, p};
    fuzzh::Day in;
    in.head = synth::header_file_bytes(d);
    in.hyd = synth::particle_file_bytes(d);

    Streams s;
    nimbo::State st(nimbo::Revision::k32);
    st.out = s.out;
    st.err = s.err;
    st.head_fil = "x.hd";
    st.hyd_fil.open_memory(in.hyd.data(), in.hyd.size());
    st.headfil.open_memory(in.head.data(), in.head.size());
    nimbo::BuildTimeList(st);
    ASSERT_EQ(st.data_format, format);
    int e = 0;
    st.hyd_fil.seek(0, &e);
    nimbo::hyd_header h;
    ASSERT_EQ(nimbo::GetHydOfFormat(st, &h), 0);
    const double expected = 10.0 * synth::kNominalLineRate / (8 / 2.0 * 1000);
    EXPECT_NEAR(h.velocity, expected, expected * 1e-6);
    EXPECT_EQ(nimbo::GetHydOfFormat(st, &h), 1);
    EXPECT_EQ(s.err_text(), "");
  }
}

// ---- The drivers run the programs as a user does ------------------------------

// The in-process run on a day in memory must give what the built program
// gives on the same day in files: console, exit status and every file.
// Otherwise the fuzz targets would fuzz something else than the programs.
TEST(FuzzDrivers, RunTheProgramsAsAUserDoes) {
  using drops16::Drop;
  using drops16::hms;
  // Three minutes of drops: valid and invalid ones (too fast, too flat),
  // one outside the narrow windows' range, one without width.
  std::vector<Drop> drops;
  for (int s = 2; s < 58; s += 4) drops.push_back({hms(10, 0, s), 120 + 10 * s, 80});
  drops.push_back({hms(10, 0, 30, 500), 190, 30});         // 13.3 m/s: invalid
  drops.push_back({hms(10, 1, 5), 250, 80, 70000});        // oblateness 3.5: invalid
  drops.push_back({hms(10, 1, 20), 300, 60, 20000, 100, 100});  // left of 200 .. 300
  drops.push_back({hms(10, 1, 40), 150, 80, 20000, 200, 200, 0});
  for (int s = 1; s < 60; s += 7) drops.push_back({hms(10, 2, s), 80 + 20 * s, 70});
  synth::Day day;
  day.format = 2;
  day.records.emplace_back(drops16::header());
  for (const Drop& d : drops) day.records.emplace_back(drops16::particle(d));

  struct Case {
    fuzzh::Program prog;
    const char* name;
    std::vector<std::string> args;
    uint8_t flags;
  } cases[] = {
      {fuzzh::Program::kDroplist, "droplist", {"fuzz.hyd"}, 0},
      {fuzzh::Program::kGrando, "grando", {"fuzz.hyd", "fuzz.hd"}, 0},
      {fuzzh::Program::kGrando, "grando", {"fuzz.hyd", "fuzz.hd"}, fuzzh::kNarrowWindows},
      {fuzzh::Program::kOmbrix, "ombrix", {"fuzz.hyd", "fuzz.hd"}, 0},
      {fuzzh::Program::kOmbrix, "ombrix", {"fuzz.hyd", "fuzz.hd"}, fuzzh::kNarrowWindows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.flags ? " narrow" : " wide"));
    fuzzh::Day in;
    in.flags = c.flags;
    in.head = synth::header_file_bytes(day);
    in.hyd = synth::particle_file_bytes(day);
    const fuzzh::RunResult mem = fuzzh::run_program(c.prog, in, false);

    testutil::ScratchDir dir;
    synth::write_day(day, "fuzz.hyd", "fuzz.hd");
    const int lo = c.flags ? 200 : 50, hi = c.flags ? 300 : 450;
    testutil::write_file("DROPLIST.SET", testutil::settings_text(lo, hi, lo, hi));
    const testutil::RunResult disk = testutil::run_program(c.name, c.args);
    EXPECT_EQ(mem.status, disk.status);
    EXPECT_EQ(mem.out, disk.out);
    EXPECT_EQ(mem.err, disk.err);
    std::vector<std::string> written;
    for (const auto& e : std::filesystem::directory_iterator(".")) {
      const std::string name = e.path().filename().string();
      if (name != "fuzz.hyd" && name != "fuzz.hd" && name != "DROPLIST.SET") written.push_back(name);
    }
    std::vector<std::string> caught;
    for (const auto& [name, text] : mem.files) {
      caught.push_back(name);
      EXPECT_EQ(text, testutil::read_file(name)) << name;
    }
    std::sort(written.begin(), written.end());
    std::sort(caught.begin(), caught.end());
    EXPECT_EQ(caught, written);
    // The day is one where every program writes rows, not only headings.
    const std::string rows = c.prog == fuzzh::Program::kDroplist ? "splot.txt"
                             : c.prog == fuzzh::Program::kGrando ? "splotch.dat"
                                                                 : "surf.dat";
    EXPECT_NE(testutil::read_file(rows), "") << rows;
  }
}

}  // namespace
