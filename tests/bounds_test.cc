// Corrupt data must not make a day cost more than reading it: a particle
// file whose len_prev chains lead every particle's backward walk over all
// the particles before it.
#include <gtest/gtest.h>

#include <ctime>
#include <cstring>

#include "nimbo.h"
#include "synthday.h"
#include "test_util.h"

namespace {

constexpr int32_t kDay2017 = 1500000000 - 1500000000 % 86400;

// Between two particles: a first record whose len_prev reaches two bytes
// before the particle behind it, eight plain 4-byte records, and a last one
// whose len_prev is negative.  Each particle's len_prev points two records
// back.  From every particle the walk back runs through its gap, lands two
// bytes before the previous particle (whose last two gap bytes read as a
// negative word and whose own leading word then steps on) and goes on into
// the gap before that, down to the start of the file.
std::string chained_file(int particles) {
  synth::MainHeader m;
  m.main_time = kDay2017;
  m.format = 0;
  std::string f = synth::main_header_bytes(m, 2, 0);
  auto unit = [&](uint16_t len_prev) {
    const unsigned char u[4] = {0xFC, 0xFF, static_cast<unsigned char>(len_prev & 0xFF),
                                static_cast<unsigned char>(len_prev >> 8)};
    f.append(reinterpret_cast<const char*>(u), 4);
  };
  for (int k = 0; k < particles; ++k) {
    synth::Particle p;
    p.tim = 1000 + k;
    p.lead = 26;
    p.len_prev = 8;
    f += synth::particle_bytes(p, 2, 0);
    unit(28);
    for (int i = 0; i < 8; ++i) unit(4);
    unit(0x8004);
  }
  return f;
}

// The backward walk as the record layout defines it, position by position.
int64_t plain_pred(const std::string& f, int64_t pred) {
  auto word = [&](int64_t p) {
    int16_t w;
    std::memcpy(&w, f.data() + p, 2);
    return w;
  };
  do {
    if (word(pred) >= 0) return pred;
    int step = word(pred + 2) % 2048;
    if (step <= 0) return 0;
    pred -= step;
  } while (pred != 0);
  return 0;
}

// Processor time used by the calling thread, in seconds.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

std::vector<nimbo::hyd_header> read_all(const std::string& f) {
  testutil::ScratchDir dir;
  synth::MainHeader m;
  m.main_time = kDay2017;
  synth::Day hd;
  hd.format = 2;
  hd.records = {m};
  synth::write_day(hd, "unused.hyd", "D.hd");
  nimbo::State st;
  st.head_fil = "D.hd";
  nimbo::BuildTimeList(st);
  st.hyd_fil.open_memory(f.data(), f.size());
  std::vector<nimbo::hyd_header> got;
  nimbo::hyd_header h;
  while (nimbo::GetHydFormat2(st, &h) == 0) got.push_back(h);
  return got;
}

TEST(Bounds, LongBackwardChainsGiveThePlainResult) {
  const std::string f = chained_file(1500);
  std::vector<nimbo::hyd_header> got = read_all(f);
  ASSERT_EQ(got.size(), 1500u);
  for (const auto& h : got) {
    int64_t want = plain_pred(f, h.f_pos - 8);
    ASSERT_EQ(h.pred, want) << h.f_pos;
  }
  // The chains really are long: the last particle's walk reaches the start.
  EXPECT_LT(got.back().pred, 100);
}

TEST(Bounds, LongBackwardChainsCostLinearTime) {
  // Walked plainly this file takes some 10^9 steps; remembered, about 10^6.
  // The processor time of this thread tells them apart by a factor of a
  // thousand, however loaded the machine is (its wall clock would not).
  const std::string f = chained_file(60000);
  const double t0 = thread_seconds();
  std::vector<nimbo::hyd_header> got = read_all(f);
  const double secs = thread_seconds() - t0;
  EXPECT_EQ(got.size(), 60000u);
  EXPECT_LT(secs, 10.0);
}

}  // namespace
