// The read-ahead against the 16-bit reader on its own: the same particles
// field by field, the same messages, the same failure and the same tables at
// the end, on intact days and on days cut short, with flipped bytes, a main
// header the header file lacks, a record without pixel data, for segments
// from less than a record up.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nimbo.h"
#include "read_ahead.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using nimbo::hyd_header;
using nimbo::State;
using testutil::Capture;

template <typename T>
void put(std::string& s, const T& v) {
  s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Every field of a Particle.
std::string describe(const nimbo::Particle& d) {
  std::string s;
  for (float f : {d.eq_diameter, d.velocity, d.obl, d.x_scale_a, d.x_scale_b}) put(s, f);
  for (int16_t v : {d.min_a, d.max_a, d.min_b, d.max_b, d.gate1, d.gate2}) put(s, v);
  put(s, d.succ);
  put(s, d.type);
  for (int32_t v : {d.main_time, d.hour, d.min, d.sec, d.msec}) put(s, v);
  return s;
}

struct Run {
  nimbo::ReadAhead::Stats stats;
  std::vector<std::string> particles;
  std::vector<int64_t> actpos;  // after each particle
  int64_t first_start = -1;     // of the first particle record (read alone)
  std::string out, err, tables;
  int status = -1;  // of a failure; -1: the end of the file
};

// segment 0: GetHyd alone; otherwise the read-ahead with three workers and
// segments of that many bytes.
Run read_day(const std::string& hd, const std::string& hyd, int64_t segment, bool past_caches = true) {
  Capture out, err;
  auto st = std::make_unique<State>(nimbo::Revision::k16);
  st->out = out.f;
  st->err = err.f;
  st->head_fil = "t.hd";
  st->hyd_fil.open_memory(hyd.data(), hyd.size());
  st->headfil.open_memory(hd.data(), hd.size());
  Run r;
  std::unique_ptr<nimbo::ReadAhead> ahead;
  try {
    nimbo::TimeList* tl = nullptr;
    nimbo::BuildTimeList(*st, &tl);
    int e = 0;
    st->hyd_fil.seek(0, &e);
    if (segment == 0) {
      hyd_header h;
      nimbo::TimeDate td;
      while (nimbo::GetHyd(*st, &h, 1) == 0) {
        nimbo::GetDayTime(*st, h.lin_day, &td);
        r.particles.push_back(describe(nimbo::particle_of(h, td)));
        r.actpos.push_back(st->actpos);
        if (r.first_start < 0) r.first_start = h.f_pos;
        nimbo::set_position(*st, h.succ, &e);
      }
    } else {
      ahead = std::make_unique<nimbo::ReadAhead>(*st, 1, nimbo::ReadAhead::Options{3, segment, past_caches});
      while (const nimbo::Particle* d = ahead->next()) {
        r.particles.push_back(describe(*d));
        r.actpos.push_back(st->actpos);
        nimbo::set_position(*st, d->succ, &e);
      }
    }
  } catch (const nimbo::Exit& x) {
    r.status = x.status;
  }
  if (ahead) r.stats = ahead->stats();
  r.out = out.text();
  r.err = err.text();
  r.tables.assign(reinterpret_cast<const char*>(st->pixA), sizeof st->pixA);
  r.tables.append(reinterpret_cast<const char*>(st->pixB), sizeof st->pixB);
  return r;
}

// read_ahead: whether the read-ahead must have delivered every segment
// itself (an intact day), must have handed over to the ordinary reading, or
// may do either (-1).
void expect_same(const std::string& what, const std::string& hd, const std::string& hyd, int read_ahead = -1) {
  const Run alone = read_day(hd, hyd, 0);
  // Down to stretches shorter than a record: many then hold no record start.
  // Items stored past the caches or not, in turn.
  const std::pair<int64_t, bool> ways[] = {{20, true}, {57, false}, {400, true}, {5000, false}};
  for (const auto& [segment, past_caches] : ways) {
    SCOPED_TRACE(what + ", segments of " + std::to_string(segment) + (past_caches ? "" : ", items in the caches"));
    const Run ahead = read_day(hd, hyd, segment, past_caches);
    if (read_ahead >= 0) {
      EXPECT_EQ(ahead.stats.alone, read_ahead == 0);
    }
    if (read_ahead == 1) {
      // Every stretch (counted from the first particle record) up to the
      // one of the last particle record came from the workers; that record
      // starts where the one before it leads.
      ASSERT_GE(alone.actpos.size(), 2u);
      const int64_t last = alone.actpos[alone.actpos.size() - 2];
      EXPECT_EQ(ahead.stats.segments_ahead, (last - alone.first_start) / segment + 1);
    }
    ASSERT_EQ(ahead.particles.size(), alone.particles.size());
    for (size_t i = 0; i < alone.particles.size(); ++i)
      ASSERT_EQ(ahead.particles[i], alone.particles[i]) << "particle " << i;
    EXPECT_EQ(ahead.actpos, alone.actpos);
    EXPECT_EQ(ahead.out, alone.out);
    EXPECT_EQ(ahead.err, alone.err);
    EXPECT_EQ(ahead.status, alone.status);
    EXPECT_EQ(ahead.tables, alone.tables);
  }
}

synth::Day small_day(uint64_t seed) {
  synth::RainPlan rain;
  rain.start_minute = 600;
  rain.minute_rates = {3, 20, 0.5, 8};
  rain.area_cm2 = 20;
  rain.invalid_share = 0.2;
  rain.seed = seed;
  return synth::rain_day(rain);
}

TEST(ReadAhead, IntactAndCutShortDays) {
  const synth::Day d = small_day(1);
  const std::string hd = synth::header_file_bytes(d), hyd = synth::particle_file_bytes(d);
  ASSERT_GT(hyd.size(), 20000u);
  expect_same("intact", hd, hyd, 1);
  for (size_t cut : {size_t{1}, size_t{70}, hyd.size() / 3 + 5, hyd.size() / 2 + 11, hyd.size() - 3})
    expect_same("cut at " + std::to_string(cut), hd, hyd.substr(0, cut));
}

TEST(ReadAhead, FlippedBytes) {
  const synth::Day d = small_day(2);
  const std::string hd = synth::header_file_bytes(d), hyd = synth::particle_file_bytes(d);
  synth::Rng r{5};
  for (int v = 0; v < 12; ++v) {
    std::string bad = hyd;
    for (int k = 0; k <= v % 4; ++k) bad[64 + r.next() % (bad.size() - 64)] = static_cast<char>(r.next());
    expect_same("flips, variant " + std::to_string(v), hd, bad);
  }
}

TEST(ReadAhead, RecordsThatTieAParticleToWhatCameBefore) {
  synth::Day d = small_day(3);
  const std::string hd = synth::header_file_bytes(d);
  const size_t mid = d.records.size() / 2;
  {
    // A main header only the particle file has: listed as it is met.
    synth::Day more = d;
    synth::MainHeader m = std::get<synth::MainHeader>(d.records.front());
    m.main_time += 90;
    more.records.insert(more.records.begin() + static_cast<long>(mid), m);
    expect_same("unlisted main header", hd, synth::particle_file_bytes(more), 0);
  }
  {
    // A record without pixel data takes its extents from the tables.
    synth::Day more = d;
    synth::Particle p;
    p.tim = 600 * 60 * synth::kNominalLineRate + 7;
    p.lead = 0;
    p.data_bytes = 0;
    p.runs_a = p.runs_b = {{0, 0}};
    more.records.insert(more.records.begin() + static_cast<long>(mid), p);
    expect_same("record without pixel data", hd, synth::particle_file_bytes(more), 0);
  }
}

}  // namespace
