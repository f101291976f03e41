// The read-ahead against the reader on its own, for both revisions: the
// same particles field by field, the same messages, the same failure and
// the same tables at the end, on intact days and on days cut short, with
// flipped bytes, a main header the header file lacks, a record without
// pixel data, for segments from less than a record up.  The 32-bit
// revision on days of all four data formats, which also damage records of
// other kinds, time jumps and short pixel data; there the main-header list
// and the main header read last must end as the reader alone leaves them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <variant>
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
  put(s, d.len_prev);
  for (int32_t v : {d.main_time, d.hour, d.min, d.sec, d.msec}) put(s, v);
  return s;
}

// A record between the particles as the read-ahead notes it: where it
// lies among the particles (the ordinal of the one behind it) and what it is.
std::string describe(const nimbo::OtherRecord& r, uint64_t before) {
  std::string s = std::to_string(before) + " " + nimbo::record_kind_name(r.kind) + " " + std::to_string(r.pos) + " " +
                  std::to_string(r.lead) + " " + std::to_string(r.len_prev) + " ";
  s.append(reinterpret_cast<const char*>(r.bytes), sizeof r.bytes);
  return s;
}

// The reading alone notes into st's log: a record noted while a particle
// was read lies before it when its place is before the particle's record.
void take_log(State& st, int64_t f_pos, uint64_t given, std::vector<std::string>* out) {
  for (const nimbo::OtherRecord& r : *st.other_log) out->push_back(describe(r, r.pos < f_pos ? given : given + 1));
  st.other_log->clear();
}

// The records the read-ahead noted, all of them at the end.
std::vector<std::string> noted(nimbo::ReadAhead& ahead) {
  std::vector<std::string> out;
  for (const nimbo::ReadAhead::Noted& n : ahead.noted()) out.push_back(describe(n.record, n.before));
  return out;
}

struct Run {
  std::vector<std::string> records;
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
  std::vector<nimbo::OtherRecord> log;
  try {
    nimbo::TimeList* tl = nullptr;
    nimbo::BuildTimeList16(*st, &tl);
    int e = 0;
    st->hyd_fil.seek(0, &e);
    st->other_log = &log;
    if (segment == 0) {
      hyd_header h;
      nimbo::TimeDate td;
      while (nimbo::GetHyd16(*st, &h, nimbo::kUnpackRuns) == 0) {
        take_log(*st, h.f_pos, r.particles.size(), &r.records);
        nimbo::GetDayTime(*st, h.lin_day, &td);
        r.particles.push_back(describe(nimbo::particle_of(h, td)));
        r.actpos.push_back(st->actpos);
        if (r.first_start < 0) r.first_start = h.f_pos;
        nimbo::set_position(*st, h.succ, &e);
      }
    } else {
      ahead = std::make_unique<nimbo::ReadAhead>(*st, nimbo::kUnpackRuns,
                                                 nimbo::ReadAhead::Options{3, segment, past_caches});
      while (const nimbo::Particle* d = ahead->next()) {
        r.particles.push_back(describe(*d));
        r.actpos.push_back(st->actpos);
        nimbo::set_position(*st, d->succ, &e);
      }
    }
  } catch (const nimbo::Exit& x) {
    r.status = x.status;
  }
  if (segment == 0 && r.status == -1) take_log(*st, INT64_MAX, r.particles.size(), &r.records);
  if (ahead && r.status == -1) r.records = noted(*ahead);
  st->other_log = nullptr;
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
    // A reading that ends at the end of the file notes the same records
    // between the same particles.
    if (alone.status == -1) {
      EXPECT_EQ(ahead.records, alone.records);
    }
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

// ---- The 32-bit revision ---------------------------------------------------------

struct Run32 {
  std::vector<std::string> records;
  nimbo::ReadAhead::Stats stats;
  std::vector<std::string> particles;
  std::string out, err, tables, list, main_h;
  int status = -1;  // of a failure; -1: the end of the file
};

// segment 0: the reader of the decided format alone; otherwise the
// read-ahead with three workers and segments of that many bytes.
Run32 read_day32(const std::string& hd, const std::string& hyd, int64_t segment) {
  Capture out, err;
  auto st = std::make_unique<State>(nimbo::Revision::k32);
  st->out = out.f;
  st->err = err.f;
  st->head_fil = "t.hd";
  st->hyd_fil.open_memory(hyd.data(), hyd.size());
  st->headfil.open_memory(hd.data(), hd.size());
  Run32 r;
  std::unique_ptr<nimbo::ReadAhead> ahead;
  std::vector<nimbo::OtherRecord> log;
  try {
    nimbo::BuildTimeList(*st);
    int e = 0;
    st->hyd_fil.seek(0, &e);
    st->other_log = &log;
    if (segment == 0) {
      hyd_header h;
      nimbo::TimeDate td;
      while (nimbo::GetHydOfFormat(*st, &h) == 0) {
        take_log(*st, h.f_pos, r.particles.size(), &r.records);
        nimbo::GetDayTime(*st, h.lin_day, &td);
        r.particles.push_back(describe(nimbo::particle_of(h, td)));
        nimbo::set_position(*st, h.succ, &e);
      }
    } else {
      ahead = std::make_unique<nimbo::ReadAhead>(*st, nimbo::kUnpackRuns,
                                                 nimbo::ReadAhead::Options{3, segment, segment % 2 == 0});
      while (const nimbo::Particle* d = ahead->next()) {
        r.particles.push_back(describe(*d));
        nimbo::set_position(*st, d->succ, &e);
      }
    }
  } catch (const nimbo::Exit& x) {
    r.status = x.status;
  }
  if (segment == 0 && r.status == -1) take_log(*st, INT64_MAX, r.particles.size(), &r.records);
  if (ahead && r.status == -1) r.records = noted(*ahead);
  st->other_log = nullptr;
  if (ahead) r.stats = ahead->stats();
  ahead.reset();
  r.out = out.text();
  r.err = err.text();
  r.tables.assign(reinterpret_cast<const char*>(st->pixA), sizeof st->pixA);
  r.tables.append(reinterpret_cast<const char*>(st->pixB), sizeof st->pixB);
  for (const nimbo::list_m_h* n = st->lmh_start; n; n = n->next) {
    r.list.append(reinterpret_cast<const char*>(&n->m_h), sizeof n->m_h);
    put(r.list, n->line);
    put(r.list, n->nr);
  }
  r.main_h.assign(reinterpret_cast<const char*>(&st->main_h), sizeof st->main_h);
  return r;
}

// read_ahead as for expect_same: 1, every segment from the workers; 0, the
// reader alone took over; -1, either.
void expect_same32(const std::string& what, const std::string& hd, const std::string& hyd, int read_ahead = -1) {
  const Run32 alone = read_day32(hd, hyd, 0);
  // From a few bytes (most stretches then hold no record start) to many
  // records a segment.
  for (int64_t segment : {7, 57, 400, 5000, 40000}) {
    SCOPED_TRACE(what + ", segments of " + std::to_string(segment));
    const Run32 ahead = read_day32(hd, hyd, segment);
    if (read_ahead >= 0) {
      EXPECT_EQ(ahead.stats.alone, read_ahead == 0);
    }
    if (read_ahead == 1) {
      EXPECT_GT(ahead.stats.segments_ahead, 0);
    }
    ASSERT_EQ(ahead.particles.size(), alone.particles.size());
    for (size_t i = 0; i < alone.particles.size(); ++i)
      ASSERT_EQ(ahead.particles[i], alone.particles[i]) << "particle " << i;
    EXPECT_EQ(ahead.out, alone.out);
    EXPECT_EQ(ahead.err, alone.err);
    EXPECT_EQ(ahead.status, alone.status);
    EXPECT_EQ(ahead.tables, alone.tables);
    EXPECT_EQ(ahead.list, alone.list);
    EXPECT_EQ(ahead.main_h, alone.main_h);
    if (alone.status == -1) {
      EXPECT_EQ(ahead.records, alone.records);
    }
  }
}

// A rain day of the format over the hour's end: two main headers (the
// second of another calibration, oeu_nr, by which format 1 decodes) and
// quarter markers.
synth::Day day32(int format, uint64_t seed) {
  synth::RainPlan rain;
  rain.format = format;
  rain.day_time = format == 1 ? 800000000 : 1500000000;
  rain.start_minute = 597;
  rain.minute_rates = {4, 15, 2, 9, 6};
  rain.area_cm2 = 20;
  rain.invalid_share = 0.1;
  rain.seed = seed;
  synth::Day d = synth::rain_day(rain);
  int mains = 0;
  for (synth::Record& r : d.records)
    if (auto* m = std::get_if<synth::MainHeader>(&r); m && mains++ > 0) m->oeu_nr = 2;
  EXPECT_EQ(mains, 2);
  return d;
}

// Where each particle record of a particle file starts.
std::vector<size_t> particle_starts(const std::string& b) {
  std::vector<size_t> out;
  for (size_t pos = 0; pos + 4 <= b.size();) {
    int16_t lead;
    std::memcpy(&lead, b.data() + pos, 2);
    const size_t n = lead >= 0 ? static_cast<size_t>(nimbo::record_length(lead)) : static_cast<size_t>(-lead);
    if (n == 0) break;
    if (lead >= 0) out.push_back(pos);
    pos += n;
  }
  return out;
}

TEST(ReadAhead32, IntactDaysOfEveryFormat) {
  for (int format = 1; format <= 4; ++format) {
    const synth::Day d = day32(format, static_cast<uint64_t>(format));
    const std::string hd = synth::header_file_bytes(d), hyd = synth::particle_file_bytes(d);
    ASSERT_GT(hyd.size(), 40000u);
    // The header file gives the list the reader ends with: the workers read
    // every segment.
    expect_same32("format " + std::to_string(format), hd, hyd, 1);
  }
}

TEST(ReadAhead32, DamagedDaysOfEveryFormat) {
  for (int format = 1; format <= 4; ++format) {
    const synth::Day d = day32(format, static_cast<uint64_t>(10 + format));
    const std::string hd = synth::header_file_bytes(d), hyd = synth::particle_file_bytes(d);
    const std::string f = "format " + std::to_string(format) + ", ";
    const std::vector<size_t> starts = particle_starts(hyd);
    ASSERT_GT(starts.size(), 100u);
    const int tim_at = 4;  // every pixel header holds its line count there
    for (size_t cut : {size_t{1}, size_t{70}, hyd.size() / 3 + 5, hyd.size() - 3})
      expect_same32(f + "cut at " + std::to_string(cut), hd, hyd.substr(0, cut));
    synth::Rng r{static_cast<uint64_t>(format)};
    for (int v = 0; v < 4; ++v) {
      std::string bad = hyd;
      for (int k = 0; k <= v; ++k) bad[80 + r.next() % (bad.size() - 80)] ^= static_cast<char>(1 + r.next() % 255);
      expect_same32(f + "flips, variant " + std::to_string(v), hd, bad);
    }
    {
      // A record of an unknown kind behind a particle record, the next
      // record's len_prev pointing back at it.
      std::string bad = hyd;
      const size_t at = starts[starts.size() / 2];
      std::string rec(10, '\0');
      const int16_t lead = -10;
      std::memcpy(&rec[0], &lead, 2);
      const uint16_t back = static_cast<uint16_t>(at - starts[starts.size() / 2 - 1]);
      std::memcpy(&rec[2], &back, 2);
      uint16_t lp;
      std::memcpy(&lp, &bad[at + 2], 2);
      lp = static_cast<uint16_t>((lp & ~nimbo::kLengthMask) | 10);
      std::memcpy(&bad[at + 2], &lp, 2);
      bad.insert(at, rec);
      expect_same32(f + "record of another kind", hd, bad);
    }
    {
      // The clock set back in the second half: a time jump.
      std::string bad = hyd;
      const size_t at = starts[starts.size() * 2 / 3];
      if (format == 4) {
        double t;
        std::memcpy(&t, &bad[at + tim_at], 8);
        t /= 3;
        std::memcpy(&bad[at + tim_at], &t, 8);
      } else {
        uint32_t t;
        std::memcpy(&t, &bad[at + tim_at], 4);
        t /= 3;
        std::memcpy(&bad[at + tim_at], &t, 4);
      }
      expect_same32(f + "time jump", hd, bad);
    }
    {
      // A particle of the first hour with the line count of the last one:
      // the list the workers read with has the second hour's main header
      // for it, which the reader alone has not met yet.
      std::string bad = hyd;
      const size_t at = starts[starts.size() / 10], last = starts.back();
      std::memcpy(&bad[at + tim_at], &hyd[last + tim_at], format == 4 ? 8 : 4);
      expect_same32(f + "particle ahead of its main header", hd, bad);
    }
    {
      // A record's length 2 bytes short: its pixel data cut, the next
      // record read from inside it.
      std::string bad = hyd;
      const size_t at = starts[starts.size() / 4];
      int16_t lead;
      std::memcpy(&lead, &bad[at], 2);
      lead = static_cast<int16_t>(lead - 2);
      std::memcpy(&bad[at], &lead, 2);
      expect_same32(f + "short pixel data", hd, bad);
    }
    {
      // A main header only the particle file has: the list the workers
      // read with lacks it, and the reader alone takes over there.
      synth::Day more = d;
      synth::MainHeader m = std::get<synth::MainHeader>(d.records.front());
      m.main_time += 90;
      more.records.insert(more.records.begin() + static_cast<long>(d.records.size() / 2), m);
      expect_same32(f + "unlisted main header", hd, synth::particle_file_bytes(more), 0);
    }
    {
      // A record without pixel data takes its extents from the tables.
      synth::Day more = d;
      synth::Particle p;
      p.tim = 599 * 60 * synth::kNominalLineRate + 7;
      p.lead = 0;
      p.data_bytes = 0;
      p.runs_a = p.runs_b = {{0, 0}};
      more.records.insert(more.records.begin() + static_cast<long>(d.records.size() / 3), p);
      expect_same32(f + "record without pixel data", hd, synth::particle_file_bytes(more), 0);
    }
  }
}

TEST(ReadAhead32, AHeaderFileWithoutTheParticleFilesMainHeaders) {
  // Only a header of its own in the header file: the workers' list holds
  // none of the particle file's, and every particle is read alone.
  synth::Day d = day32(2, 7);
  const std::string hyd = synth::particle_file_bytes(d);
  d.header_mains_from_records = false;
  d.header_mains = {std::get<synth::MainHeader>(d.records.front())};
  d.header_mains[0].main_time += 7;
  expect_same32("own header file", synth::header_file_bytes(d), hyd, 0);
}

}  // namespace
