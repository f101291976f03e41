// The particle stream's sizes (ParticleSizes: the image's widths and
// heights on both cameras, the record's position), which it gives beside
// each particle when asked: the values a record's runs and scales give,
// and in every way of reading -- the 32-bit readers in the caller's loop,
// the plain 16-bit reader, the read-ahead's workers and the ordinary
// reading it hands over to -- those of the reader's own hyd_header, with
// the same particles as a stream that is not asked.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "nimbo.h"
#include "particle_stream.h"
#include "read_ahead.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using nimbo::ParticleSizes;
using nimbo::Revision;
using nimbo::State;

constexpr int32_t kDay2017 = 1500000000 - 1500000000 % 86400;
constexpr int32_t kDay1995 = 800000000 - 800000000 % 86400;
constexpr double kLine10h = 10 * 3600 * synth::kNominalLineRate;
// 16: the 16-bit revision (data format 2).
constexpr int kRev16 = 16;

std::string bytes_of(const ParticleSizes& s) {
  std::string b;
  for (float f : {s.width_a, s.width_b, s.height_a, s.height_b})
    b.append(reinterpret_cast<const char*>(&f), sizeof f);
  b.append(reinterpret_cast<const char*>(&s.position), sizeof s.position);
  return b;
}

// Every field of a Particle but the unused one.
std::string bytes_of(const nimbo::Particle& p) {
  std::string b;
  auto put = [&](const auto& v) { b.append(reinterpret_cast<const char*>(&v), sizeof v); };
  for (float f : {p.eq_diameter, p.velocity, p.obl, p.x_scale_a, p.x_scale_b}) put(f);
  for (int16_t v : {p.min_a, p.max_a, p.min_b, p.max_b, p.gate1, p.gate2}) put(v);
  for (int32_t v : {p.main_time, p.hour, p.min, p.sec, p.msec}) put(v);
  put(p.succ);
  put(p.type);
  return b;
}

// A day opened and its header file walked, in a scratch directory.
struct OpenDay {
  testutil::ScratchDir dir;
  testutil::Capture out, err;
  State st;
  explicit OpenDay(int format, const synth::Day& day) : st(format == kRev16 ? Revision::k16 : Revision::k32) {
    synth::write_day(day, "D.hyd", "D.hd");
    st.out = out.f;
    st.err = err.f;
    nimbo::open_day(st, "D.hyd", "D.hd");
    if (st.rev == Revision::k32) {
      nimbo::BuildTimeList(st);
    } else {
      nimbo::TimeList* tl = nullptr;
      nimbo::BuildTimeList16(st, &tl);
    }
  }
};

struct Reading {
  std::vector<std::string> particles, sizes;
  int status = -1;  // of a fatal condition; -1: the end of the file
  std::string out, err;
};

// The readers on their own: each hyd_header's sizes.
Reading plain(int format, const synth::Day& day) {
  OpenDay d(format, day);
  Reading r;
  try {
    int e = 0;
    d.st.hyd_fil.seek(0, &e);
    nimbo::hyd_header h;
    while ((format == kRev16 ? nimbo::GetHyd16(d.st, &h, nimbo::kUnpackRuns) : nimbo::GetHydOfFormat(d.st, &h)) == 0) {
      nimbo::TimeDate t;
      nimbo::GetDayTime(d.st, h.lin_day, &t);
      r.particles.push_back(bytes_of(nimbo::particle_of(h, t)));
      r.sizes.push_back(bytes_of(ParticleSizes{h.width_a, h.width_b, h.height_a, h.height_b, h.f_pos}));
      nimbo::set_position(d.st, h.succ, &e);
    }
  } catch (const nimbo::Exit& x) {
    r.status = x.status;
  }
  r.out = d.out.text();
  r.err = d.err.text();
  return r;
}

// The stream asked for the sizes.
Reading streamed(int format, const synth::Day& day, nimbo::ParticleStream::Options opt) {
  OpenDay d(format, day);
  opt.sizes = true;
  Reading r;
  try {
    nimbo::ParticleStream s(d.st, opt);
    ParticleSizes z;
    while (const nimbo::Particle* p = s.next(&z)) {
      r.particles.push_back(bytes_of(*p));
      r.sizes.push_back(bytes_of(z));
    }
  } catch (const nimbo::Exit& x) {
    r.status = x.status;
  }
  r.out = d.out.text();
  r.err = d.err.text();
  return r;
}

// The read-ahead itself with three workers and segments of `segment`
// bytes, batch by batch.
Reading ahead(int format, const synth::Day& day, int64_t segment) {
  OpenDay d(format, day);
  Reading r;
  try {
    int e = 0;
    d.st.hyd_fil.seek(0, &e);
    nimbo::ReadAhead::Options o{3, segment, true};
    o.sizes = true;
    nimbo::ReadAhead a(d.st, nimbo::kUnpackRuns, o);
    const nimbo::Particle *at, *end;
    const ParticleSizes* sizes;
    while (a.next_batch(&at, &end, &sizes)) {
      for (const nimbo::Particle* p = at; p != end; ++p) {
        r.particles.push_back(bytes_of(*p));
        r.sizes.push_back(bytes_of(sizes[p - at]));
        d.st.actpos = p->succ;
        nimbo::set_position(d.st, p->succ, &e);
      }
    }
  } catch (const nimbo::Exit& x) {
    r.status = x.status;
  }
  r.out = d.out.text();
  r.err = d.err.text();
  return r;
}

void expect_same(const Reading& want, const Reading& got, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(got.particles.size(), want.particles.size());
  ASSERT_EQ(got.sizes.size(), want.sizes.size());
  for (size_t i = 0; i < want.particles.size(); ++i) {
    ASSERT_EQ(got.particles[i], want.particles[i]) << "particle " << i;
    ASSERT_EQ(got.sizes[i], want.sizes[i]) << "sizes of particle " << i;
  }
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, want.err);
}

synth::Day rain(int format, uint64_t seed) {
  synth::RainPlan plan;
  plan.format = format == kRev16 ? 2 : format;
  if (format == 1) plan.day_time = kDay1995;
  // Some 700 kB: the 32-bit stream reads it ahead where it has workers.
  plan.minute_rates = {40, 10, 80, 20};
  plan.invalid_share = 0.2;
  plan.seed = seed;
  return synth::rain_day(plan);
}

synth::MainHeader main_at(int32_t t) {
  synth::MainHeader m;
  m.main_time = t;
  return m;
}

// Widths and heights as the runs and scales give them, in formats whose
// records store the line height: the widest line (last minus first
// column) times the pixel width, the lines times the line height; the
// position where each record was written.
TEST(ParticleFields, SizesOfKnownRecords) {
  for (int format : {2, 3, 4, kRev16}) {
    SCOPED_TRACE(format);
    synth::Day day;
    day.format = format == kRev16 ? 2 : format;
    synth::Particle a;
    a.tim = kLine10h + 100;
    a.runs_a = {{0, 4}, {1, 7}, {2, 5}};  // widest: 6 columns
    a.runs_b = {{0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 2}};
    a.y_scal = 2000;       // 0.2 mm
    a.x_scale_up = 1000;   // 0.1 mm
    a.x_scale_lo = 1250;   // 0.125 mm
    synth::Particle b = a;
    b.tim = kLine10h + 900;
    b.runs_a.assign(9, {1, 10});
    b.runs_b.assign(2, {0, 16});
    b.y_scal = 500;
    day.records = {main_at(kDay2017 + 36000), a, synth::Quarter{}, b};
    for (const bool one_thread : {false, true}) {
      const Reading r = streamed(format, day, {.one_thread = one_thread});
      ASSERT_EQ(r.sizes.size(), 2u);
      const int64_t main_len = format == 3 ? 72 : format == 4 ? 74 : 64;
      const int64_t a_len = static_cast<int64_t>(synth::particle_bytes(a, day.format, main_len).size());
      const ParticleSizes want[] = {
          {static_cast<float>(static_cast<double>(0.1f) * 6), static_cast<float>(static_cast<double>(0.125f) * 3),
           static_cast<float>(3 * static_cast<double>(0.2f)), static_cast<float>(5 * static_cast<double>(0.2f)),
           main_len},
          {static_cast<float>(static_cast<double>(0.1f) * 9), static_cast<float>(static_cast<double>(0.125f) * 16),
           static_cast<float>(9 * static_cast<double>(0.05f)), static_cast<float>(2 * static_cast<double>(0.05f)),
           main_len + a_len + 24}};
      for (size_t i = 0; i < 2; ++i) EXPECT_EQ(r.sizes[i], bytes_of(want[i])) << "particle " << i;
    }
  }
}

// Every way the stream reads gives the sizes and particles of the readers.
TEST(ParticleFields, EveryWayOfReadingGivesTheReadersSizes) {
  for (int format : {1, 2, 3, 4, kRev16}) {
    const synth::Day day = rain(format, 11);
    const Reading want = plain(format, day);
    ASSERT_GT(want.sizes.size(), 10000u) << format;
    const std::string f = "format " + std::to_string(format);
    expect_same(want, streamed(format, day, {}), f + ", the stream's own way");
    expect_same(want, streamed(format, day, {.one_thread = true}), f + ", one thread");
    expect_same(want, streamed(format, day, {.reference = true}), f + ", reference mode");
    for (int64_t segment : {400, 5000, 1 << 18})
      expect_same(want, ahead(format, day, segment), f + ", read ahead in segments of " + std::to_string(segment));
  }
}

// Damage hands the read-ahead over to the ordinary reading, whose
// particles come with their sizes too; a fatal condition ends both alike.
TEST(ParticleFields, SizesGoOnWhereTheReadAheadHandsOver) {
  for (int format : {2, 4, kRev16}) {
    synth::Day day = rain(format, 5);
    // A particle record's leading word broken well inside the day.
    std::vector<size_t> particles;
    for (size_t i = 0; i < day.records.size(); ++i)
      if (std::holds_alternative<synth::Particle>(day.records[i])) particles.push_back(i);
    std::get<synth::Particle>(day.records[particles[particles.size() / 2]]).lead = -3;
    const Reading want = plain(format, day);
    ASSERT_EQ(want.status, 1) << format;
    ASSERT_GT(want.sizes.size(), 1000u) << format;
    const std::string f = "format " + std::to_string(format);
    expect_same(want, streamed(format, day, {}), f + ", the stream's own way");
    expect_same(want, ahead(format, day, 5000), f + ", read ahead");
  }
}

// The sizes come only from a stream asked for them; the particles do not
// change with the asking.
TEST(ParticleFields, SizesOnlyWhenAsked) {
  const synth::Day day = rain(kRev16, 3);
  OpenDay d(kRev16, day);
  nimbo::ParticleStream s(d.st, {.one_thread = true});
  ParticleSizes z;
  EXPECT_THROW(s.next(&z), std::logic_error);

  for (int format : {1, 3, kRev16}) {
    const synth::Day r = rain(format, 8);
    Reading without;
    {
      OpenDay o(format, r);
      nimbo::ParticleStream plain_stream(o.st);
      while (const nimbo::Particle* p = plain_stream.next()) without.particles.push_back(bytes_of(*p));
    }
    EXPECT_EQ(streamed(format, r, {}).particles, without.particles) << format;
  }
}

}  // namespace
