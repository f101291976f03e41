// The reference mode against the fast paths: every format's synthetic days,
// well-formed and damaged, read through the particle stream both ways must
// give the same particles field by field, the same messages and the same
// ending; and DROPLIST, GRANDO and OMBRIX run both ways must leave the same
// console text, exit status and output files.  In reference mode the usual
// record is not decoded in place, the runs are unpacked value by value, the
// main-header lookup walks the list from its head, the clock works every
// time out, nothing is remembered of earlier particles and nothing is read
// ahead: so this compares the fast paths with the plain reading of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "droplist.h"
#include "grando.h"
#include "nimbo.h"
#include "ombrix.h"
#include "particle_stream.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using nimbo::Revision;
using nimbo::State;
using testutil::Capture;

// ---- The days -----------------------------------------------------------------

struct TestDay {
  std::string name;
  int format;
  std::string hyd, hd;
};

// The records of a particle file: start, leading word, length.
struct Rec {
  size_t pos;
  int16_t lead;
  size_t len;
};

std::vector<Rec> records(const std::string& b) {
  std::vector<Rec> out;
  size_t pos = 0;
  while (pos + 4 <= b.size()) {
    int16_t lead;
    std::memcpy(&lead, b.data() + pos, 2);
    const size_t n = lead >= 0 ? static_cast<size_t>(lead & 0x7FF) : static_cast<size_t>(-lead);
    if (n == 0) break;
    out.push_back({pos, lead, n});
    pos += n;
  }
  return out;
}

std::vector<Rec> particle_records(const std::string& b, size_t longer_than = 0) {
  std::vector<Rec> out;
  for (const Rec& r : records(b))
    if (r.lead >= 0 && r.len > longer_than) out.push_back(r);
  return out;
}

void put16(std::string& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }

// A rain day of the format over the hour's end (two main headers, a
// quarter marker), with a record without pixel data and one whose data are
// cut short, and damaged copies of it.
std::vector<TestDay> days() {
  std::vector<TestDay> out;
  for (int format = 1; format <= 4; ++format) {
    synth::RainPlan plan;
    plan.format = format;
    plan.day_time = format == 1 ? 800000000 : 1500000000;
    plan.start_minute = 598;
    plan.minute_rates = {4, 15, 7};
    plan.invalid_share = 0.1;
    plan.seed = static_cast<uint64_t>(format);
    synth::Day day = synth::rain_day(plan);
    // A record without pixel data (its extents from the tables), and one
    // whose data end in the middle of a value, among the first minute's.
    for (size_t i = 0, n = 0; i < day.records.size() && n < 2; ++i)
      if (auto* p = std::get_if<synth::Particle>(&day.records[i]); p && p->runs_a.size() > 3) {
        if (n++ == 0) {
          p->data_bytes = 0;
        } else {
          p->bit_width = 9;
          p->data_bytes = 2 * ((2 * (p->runs_a.size() + p->runs_b.size()) * 9 + 15) / 16) - 3;
        }
      }
    const std::string hyd = synth::particle_file_bytes(day), hd = synth::header_file_bytes(day);
    const std::string f = "format" + std::to_string(format);
    out.push_back({f, format, hyd, hd});

    synth::Rng r{static_cast<uint64_t>(100 + format)};
    const std::vector<Rec> parts = particle_records(hyd, 40);
    auto pick = [&](size_t from) { return parts[from + r.next() % (parts.size() - from)]; };
    out.push_back({f + "_cut", format, hyd.substr(0, hyd.size() / 3 + 7), hd});
    std::string flip = hyd;
    for (int i = 0; i < 6; ++i) flip[r.next() % flip.size()] ^= static_cast<char>(1 << (r.next() % 8));
    out.push_back({f + "_flip", format, flip, hd});
    {
      // A record of an unknown kind behind a particle record.
      const Rec p = pick(0);
      std::string b = hyd;
      const size_t at = p.pos + p.len;
      std::string rec(10, '\0');
      put16(rec, 0, static_cast<uint16_t>(-10));
      put16(rec, 2, static_cast<uint16_t>(p.len));
      if (at + 4 <= b.size()) {
        uint16_t lp;
        std::memcpy(&lp, &b[at + 2], 2);
        put16(b, at + 2, static_cast<uint16_t>((lp & ~0x7FF) | 10));
      }
      b.insert(at, rec);
      out.push_back({f + "_other", format, b, hd});
    }
    {
      // The clock set back in the second half.
      const Rec p = pick(parts.size() / 2);
      std::string b = hyd;
      uint32_t tim;
      std::memcpy(&tim, &b[p.pos + 4], 4);
      tim /= 3;
      std::memcpy(&b[p.pos + 4], &tim, 4);
      out.push_back({f + "_clock", format, b, hd});
    }
    {
      // A record's length 2 bytes short: its data cut, the next record
      // read from inside it.
      const Rec p = pick(0);
      std::string b = hyd;
      put16(b, p.pos, static_cast<uint16_t>(p.lead - 2));
      out.push_back({f + "_short", format, b, hd});
    }
  }
  return out;
}

const std::vector<TestDay>& all_days() {
  static const std::vector<TestDay> d = days();
  return d;
}

// ---- Through the stream ----------------------------------------------------------

// Every field of a Particle, floats to the bit.
std::string describe(const nimbo::Particle& p) {
  char b[400];
  std::snprintf(b, sizeof b,
                "D=%a v=%a obl=%a a=%d..%d b=%d..%d xs=%a,%a t=%d succ=%lld %d:%d:%d.%d type=%u gates=%d,%d %d",
                p.eq_diameter, p.velocity, p.obl, p.min_a, p.max_a, p.min_b, p.max_b, p.x_scale_a, p.x_scale_b,
                p.main_time, static_cast<long long>(p.succ), p.hour, p.min, p.sec, p.msec, p.type, p.gate1,
                p.gate2, p.len_prev);
  return b;
}

// The run tables the reader left: what a consumer of the state could still
// look at, and the only place where runs that change no extent show.
std::string tables(const State& st) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over both tables
  auto add = [&](const int16_t (&t)[2][nimbo::kMaxLines]) {
    const auto* b = reinterpret_cast<const unsigned char*>(t);
    for (size_t i = 0; i < sizeof t; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  add(st.pixA);
  add(st.pixB);
  return " tables=" + std::to_string(h);
}

struct Reading {
  std::vector<std::string> particles;
  std::vector<std::string> tables;  // after each particle, read in this thread
  std::string out, err;
  int status = -1;  // of a failure; -1: the end of the file
  bool reference = false, ahead = false;
};

// The state of a test day opened in memory, its messages into out and err.
std::unique_ptr<State> day_state(const TestDay& d, Revision rev, bool reference, const Capture& out,
                                 const Capture& err) {
  auto st = std::make_unique<State>(rev);
  st->reference = reference;
  st->out = out.f;
  st->err = err.f;
  st->head_fil = "t.hd";
  st->hyd_fil.open_memory(d.hyd.data(), d.hyd.size());
  st->headfil.open_memory(d.hd.data(), d.hd.size());
  return st;
}

// The header-file walk of the revision.
void walk_header(State& st, Revision rev) {
  nimbo::TimeList* tl = nullptr;
  if (rev == Revision::k32)
    nimbo::BuildTimeList(st);
  else
    nimbo::BuildTimeList16(st, &tl);
}

Reading read_stream(const TestDay& d, Revision rev, bool reference) {
  Capture out, err;
  auto st = day_state(d, rev, reference, out, err);
  Reading r;
  r.reference = st->reference;
  try {
    walk_header(*st, rev);
    nimbo::ParticleStream s(*st);
    r.ahead = s.reads_ahead();
    // Read in this thread, the tables are those of each particle; read
    // ahead, they are the last particle's at the end.
    while (const nimbo::Particle* p = s.next()) {
      r.particles.push_back(describe(*p));
      if (!r.ahead) r.tables.push_back(tables(*st));
    }
  } catch (const nimbo::Exit& e) {
    r.status = e.status;
  }
  r.particles.push_back("end" + tables(*st));
  r.out = out.text();
  r.err = err.text();
  return r;
}

TEST(ReferenceMode, EveryDayThroughTheStreamGivesTheSameParticlesAndMessages) {
  size_t particles = 0;
  for (const TestDay& d : all_days())
    for (Revision rev : {Revision::k32, Revision::k16}) {
      SCOPED_TRACE(d.name + (rev == Revision::k32 ? " 32-bit" : " 16-bit"));
      const Reading fast = read_stream(d, rev, false), plain = read_stream(d, rev, true);
      ASSERT_FALSE(fast.reference);
      ASSERT_TRUE(plain.reference);
      EXPECT_FALSE(plain.ahead);
      ASSERT_EQ(fast.particles.size(), plain.particles.size());
      for (size_t i = 0; i < fast.particles.size(); ++i)
        ASSERT_EQ(fast.particles[i], plain.particles[i]) << "particle " << i;
      if (!fast.ahead) {
        EXPECT_EQ(fast.tables, plain.tables);
      }
      EXPECT_EQ(fast.out, plain.out);
      EXPECT_EQ(fast.err, plain.err);
      EXPECT_EQ(fast.status, plain.status);
      particles += plain.particles.size();
    }
  // The days are days: many particles read, not a few failures.
  EXPECT_GT(particles, 5000u);
}

// The particles and the records between them as one stream in file
// order: "P pos" for a particle's record, "kind pos lead len_prev" for the
// others.
struct Events : nimbo::ParticleStream::OtherRecords {
  std::vector<std::string> seen;
  std::vector<int64_t> positions;
  bool ahead = false;
  void record(const nimbo::OtherRecord& r) override {
    seen.push_back(std::string(nimbo::record_kind_name(r.kind)) + " " + std::to_string(r.pos) + " " +
                   std::to_string(r.lead) + " " + std::to_string(r.len_prev));
    positions.push_back(r.pos);
  }
};

Events read_events(const TestDay& d, Revision rev, bool reference) {
  Capture out, err;
  auto st = day_state(d, rev, reference, out, err);
  Events e;
  try {
    walk_header(*st, rev);
    nimbo::ParticleStream s(*st, {.sizes = true, .records = &e});
    e.ahead = s.reads_ahead();
    nimbo::ParticleSizes z;
    while (s.next(&z)) {
      e.seen.push_back("P " + std::to_string(z.position));
      e.positions.push_back(z.position);
    }
    e.seen.push_back("end");
  } catch (const nimbo::Exit&) {
    e.seen.push_back("failed");
  }
  return e;
}

TEST(ReferenceMode, TheRecordsBetweenTheParticlesComeInFileOrder) {
  size_t intact = 0;
  for (const TestDay& d : all_days())
    for (Revision rev : {Revision::k32, Revision::k16}) {
      SCOPED_TRACE(d.name + (rev == Revision::k32 ? " 32-bit" : " 16-bit"));
      const Events fast = read_events(d, rev, false), plain = read_events(d, rev, true);
      EXPECT_EQ(fast.seen, plain.seen);
      for (size_t i = 1; i < plain.positions.size(); ++i)
        ASSERT_LT(plain.positions[i - 1], plain.positions[i]) << plain.seen[i];
      // An intact day: every record of a negative leading word, as a walk of
      // the file by the records' lengths finds them, each once.
      if (d.name.find('_') != std::string::npos || (rev == Revision::k16 && d.format != 2)) continue;
      ++intact;
      std::vector<std::string> want, got;
      for (const Rec& r : records(d.hyd))
        if (r.lead < 0) {
          uint16_t len_prev;
          std::memcpy(&len_prev, d.hyd.data() + r.pos + 2, 2);
          want.push_back(std::string(r.lead == -24 ? "quarter" : "main_header") + " " + std::to_string(r.pos) + " " +
                         std::to_string(r.lead) + " " + std::to_string(len_prev));
        }
      for (const std::string& x : plain.seen)
        if (x[0] != 'P' && x != "end" && x != "failed") got.push_back(x);
      EXPECT_EQ(got, want);
      EXPECT_GE(want.size(), 3u);  // main headers and quarter markers
      EXPECT_EQ(plain.seen.back(), "end");
    }
  EXPECT_EQ(intact, 5u);
}

// A day long enough to be read ahead (where the machine has the processors
// for it), over four hours and their main headers and quarter markers.
TEST(ReferenceMode, TheRecordsOfADayReadAheadAreThoseOfThePlainReading) {
  synth::RainPlan plan;
  plan.format = 3;
  plan.day_time = 1500000000;
  plan.start_minute = 590;
  plan.minute_rates.assign(250, 30.0);
  plan.seed = 7;
  const synth::Day day = synth::rain_day(plan);
  const TestDay d{"long", 3, synth::particle_file_bytes(day), synth::header_file_bytes(day)};
  ASSERT_GT(d.hyd.size(), 2u << 20);
  const Events fast = read_events(d, Revision::k32, false), plain = read_events(d, Revision::k32, true);
  EXPECT_EQ(fast.seen, plain.seen);
  EXPECT_EQ(plain.seen.back(), "end");
  if (std::thread::hardware_concurrency() >= 4) {
    EXPECT_TRUE(fast.ahead);
  }
  size_t quarters = 0;
  for (const std::string& x : plain.seen) quarters += x.rfind("quarter", 0) == 0;
  EXPECT_GE(quarters, 15u);
}

// ---- The programs ---------------------------------------------------------------

struct ProgramRun {
  int status = -1;
  std::string out, err;
  std::map<std::string, std::string> files;  // every file left behind but the inputs
};

ProgramRun run_program(const TestDay& d, const std::string& program, bool reference) {
  testutil::ScratchDir dir;
  testutil::write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
  testutil::write_file("param", "0 56 87 10.0 0.3 3.0\n");
  testutil::write_file("ab0615.hyd", d.hyd);
  testutil::write_file("ab0615.hd", d.hd);
  ProgramRun r;
  {
    Capture out, err;
    std::string a0 = program, a1 = "ab0615.hyd", a2 = "ab0615.hd";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    if (program == "droplist") {
      State st(Revision::k32);
      st.reference = reference;
      st.out = out.f, st.err = err.f;
      r.status = droplist::run(st, 2, argv, droplist::Options{false});
    } else if (program == "grando") {
      auto st = std::make_unique<State>(Revision::k16);
      st->reference = reference;
      st->out = out.f, st->err = err.f;
      r.status = grando::run(*st, 3, argv);
    } else {
      auto st = std::make_unique<State>(Revision::k16);
      st->reference = reference;
      st->out = out.f, st->err = err.f;
      FILE* in = std::fopen("/dev/null", "r");
      r.status = ombrix::run(*st, 3, argv, in);
      std::fclose(in);
    }
    r.out = out.text();
    r.err = err.text();
  }
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name == "DROPLIST.SET" || name == "param" || name == "ab0615.hyd" || name == "ab0615.hd") continue;
    r.files[name] = testutil::read_file(e.path().string());
  }
  return r;
}

TEST(ReferenceMode, ProgramsGiveTheSameOutputsBothWays) {
  size_t rows = 0;
  for (const TestDay& d : all_days())
    for (const char* program : {"droplist", "grando", "ombrix"}) {
      // GRANDO and OMBRIX read the format-2 layout alone; one other
      // format's day shows they fail the same way.
      if (std::string(program) != "droplist" && d.format != 2 && d.name != "format1") continue;
      SCOPED_TRACE(d.name + " " + program);
      const ProgramRun fast = run_program(d, program, false), plain = run_program(d, program, true);
      EXPECT_EQ(fast.status, plain.status);
      EXPECT_EQ(fast.out, plain.out);
      EXPECT_EQ(fast.err, plain.err);
      ASSERT_EQ(fast.files.size(), plain.files.size());
      for (const auto& [name, text] : fast.files) {
        ASSERT_TRUE(plain.files.count(name)) << name;
        EXPECT_EQ(text, plain.files.at(name)) << name;
        rows += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
      }
    }
  EXPECT_GT(rows, 1000u);
}

}  // namespace
