// Inputs the fuzz targets found crashing, replayed through the same drivers
// (fuzz/harness.h), each with the defined outcome it must have now.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "../fuzz/harness.h"
#include "synthday.h"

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

}  // namespace
