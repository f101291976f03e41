// Unlucky and hostile inputs, as an archive holds them after crashes and
// copy accidents: FIFOs, devices and directories given as the files a
// program reads; a record of another kind whose length runs past the end
// of the file; a day followed by a zero-filled tail; a header file with
// thousands of distinct main headers.  The programs refuse what is not a
// regular file at once, say what they drop, and the read-ahead gives
// exactly what the plain reader gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drops16.h"
#include "droplist.h"
#include "grando.h"
#include "nimbo.h"
#include "ombrix.h"
#include "particle_stream.h"
#include "read_ahead.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using testutil::read_file;
using testutil::write_file;

struct Outcome {
  int status = -1;  // -1: the child was killed (by the alarm: it hung)
  std::string out, err;
};

// Runs a program's run function in a child process, its console in files,
// standard input at its end.  An alarm ends a child that hangs, so that a
// regression fails the test instead of holding the suite.
Outcome in_child(const std::function<int(FILE* out, FILE* err, FILE* in)>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    FILE* out = std::fopen("child.out", "w");
    FILE* err = std::fopen("child.err", "w");
    FILE* in = std::fopen("/dev/null", "r");
    if (!out || !err || !in) _exit(99);
    const int status = body(out, err, in);
    std::fclose(out);
    std::fclose(err);
    _exit(status);
  }
  int ws = 0;
  Outcome o;
  if (waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) o.status = WEXITSTATUS(ws);
  o.out = read_file("child.out");
  o.err = read_file("child.err");
  return o;
}

int run_program(const std::string& program, FILE* out, FILE* err, FILE* in) {
  char a0[] = "x", a1[] = "D.hyd", a2[] = "D.hd";
  char* argv[] = {a0, a1, a2, nullptr};
  if (program == "droplist") {
    nimbo::State st(nimbo::Revision::k32);
    st.out = out, st.err = err;
    return droplist::run(st, 2, argv, droplist::Options{false});
  }
  nimbo::State st(nimbo::Revision::k16);
  st.out = out, st.err = err;
  if (program == "grando") return grando::run(st, 3, argv);
  return ombrix::run(st, 3, argv, in);
}

void write_small_day() {
  using namespace drops16;
  write_drops({{hms(10, 0, 5)}, {hms(10, 0, 40)}}, "D.hyd", "D.hd");
  write_file("DROPLIST.SET", testutil::settings_text(0, 1000, 0, 1000));
  write_file("param", "0 56 87 10.0 0.3 3.0\n");
}

// What a program says when the file is not a regular one: its own message
// for a file it cannot open, with "not a regular file".
struct Refusal {
  const char* program;
  const char* file;
  std::string out_ends, err;
};

TEST(HostileInput, WhatIsNotARegularFileIsRefusedAtOnce) {
  const Refusal refusals[] = {
      {"grando", "D.hyd", "could not open D.hyd (1)\n", ": not a regular file\n"},
      {"grando", "D.hd", "could  not open D.hd (2)\n", ": not a regular file\n"},
      {"grando", "DROPLIST.SET", "", "*** Readline: PARAMETER_FILE: not a regular file\n"},
      {"ombrix", "D.hyd", "could not open D.hyd (1)\n", ": not a regular file\n"},
      {"ombrix", "D.hd", "could  not open D.hd (2)\n", ": not a regular file\n"},
      {"ombrix", "DROPLIST.SET", "cauky", "*** Readline: PARAMETER_FILE: not a regular file\n"},
      {"droplist", "D.hyd", "could not open D.hyd \n", "not a regular file\n"},
      {"droplist", "D.hd", "could not open D.hd \n", "not a regular file\n"},
      {"droplist", "DROPLIST.SET", "", "*** Readline: PARAMETER_FILE: not a regular file\n"},
  };
  // A FIFO without a writer would hold the open forever; /dev/zero would
  // never end; a directory holds no data.
  const std::pair<const char*, std::function<void(const char*)>> kinds[] = {
      {"FIFO", [](const char* f) { mkfifo(f, 0644); }},
      {"/dev/zero", [](const char* f) { symlink("/dev/zero", f); }},
      {"directory", [](const char* f) { mkdir(f, 0755); }},
  };
  for (const Refusal& r : refusals) {
    for (const auto& [kind, make] : kinds) {
      SCOPED_TRACE(std::string(r.program) + ", " + r.file + " a " + kind);
      testutil::ScratchDir dir;
      write_small_day();
      std::remove(r.file);
      make(r.file);
      const Outcome o = in_child([&](FILE* out, FILE* err, FILE* in) { return run_program(r.program, out, err, in); });
      EXPECT_EQ(o.status, 1);
      EXPECT_GE(o.out.size(), r.out_ends.size());
      EXPECT_EQ(o.out.substr(o.out.size() - std::min(o.out.size(), r.out_ends.size())), r.out_ends);
      EXPECT_EQ(o.err, r.err);
    }
  }
}

TEST(HostileInput, AParamThatIsNotARegularFileIsAMissingParam) {
  testutil::ScratchDir dir;
  write_small_day();
  std::remove("param");
  ASSERT_EQ(mkfifo("param", 0644), 0);
  const Outcome o = in_child([](FILE* out, FILE* err, FILE* in) { return run_program("ombrix", out, err, in); });
  EXPECT_EQ(o.status, 0);
  // The prompt for a missing param, answered by the end of the input.
  EXPECT_EQ(o.err.rfind("\n Cretae an ASCII <param> file: \n", 0), 0u) << o.err;
  EXPECT_NE(o.out.find("END OF FILE ENCOUNTERED"), std::string::npos);
}

// ---- a record of another kind cut short ---------------------------------------------

struct Read {
  int particles = 0;
  std::string err;
  int status = 0;  // of a failure, 0 at the end of the file
};

// The particles of D.hyd through the particle stream of a revision.
Read read_stream(nimbo::Revision rev, bool reference) {
  testutil::Capture out, err;
  nimbo::State st(rev);
  st.reference = reference;
  st.out = out.f;
  st.err = err.f;
  Read r;
  try {
    if (rev == nimbo::Revision::k16) {
      nimbo::OpenDataSet16(st, "D.hyd", "D.hd");
      nimbo::TimeList* tl = nullptr;
      nimbo::BuildTimeList16(st, &tl);
    } else {
      char a0[] = "x", a1[] = "D.hyd";
      char* argv[] = {a0, a1, nullptr};
      nimbo::OpenDataSet(st, argv);
      nimbo::BuildTimeList(st);
    }
    nimbo::ParticleStream stream(st);
    while (stream.next()) ++r.particles;
  } catch (const nimbo::Exit& e) {
    r.status = e.status;
  }
  r.err = err.text();
  return r;
}

TEST(HostileInput, ARecordOfAnotherKindCutShortByTheEndIsReported) {
  using namespace drops16;
  synth::Particle p1 = particle({hms(10, 0, 5)}), p2 = particle({hms(10, 0, 7)});
  const size_t behind = 64 + synth::particle_bytes(p1, 2, 64).size() + synth::particle_bytes(p2, 2, 0).size();
  // A record of 1000 bytes, by its leading word, and how many of them the
  // file holds.
  auto other = [](size_t held) {
    std::string b(held, '\0');
    const int16_t lead = -1000;
    std::memcpy(b.data(), &lead, 2);
    return synth::Raw{b};
  };
  struct Case {
    const char* what;
    std::vector<synth::Record> records;
    int particles;
    std::string err;
  } cases[] = {
      {"cut short", {header(), p1, p2, other(40)}, 2,
       "record at " + std::to_string(behind) + " cut short by end of file\n"},
      {"ending at the end", {header(), p1, p2, other(1000)}, 2, ""},
      {"followed by a particle", {header(), p1, p2, other(1000), particle({hms(10, 0, 9)})}, 3, ""},
  };
  for (const Case& c : cases) {
    for (bool reference : {false, true}) {
      for (nimbo::Revision rev : {nimbo::Revision::k16, nimbo::Revision::k32}) {
        SCOPED_TRACE(std::string(c.what) + (reference ? ", plain reader" : "") +
                     (rev == nimbo::Revision::k16 ? ", 16-bit" : ", 32-bit"));
        testutil::ScratchDir dir;
        write_file("DROPLIST.SET", testutil::settings_text(0, 1000, 0, 1000));
        synth::Day day;
        day.records = c.records;
        synth::write_day(day, "D.hyd", "D.hd");
        const Read r = read_stream(rev, reference);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.particles, c.particles);
        EXPECT_EQ(r.err, c.err);
      }
    }
  }
}

// ---- the read-ahead on damaged days ----------------------------------------------

struct Got {
  std::vector<int64_t> succ;  // of every particle
  // ... and what it takes from its main header, with its clock time
  std::vector<std::vector<int64_t>> header_and_time;
  std::string out, err;
  int status = 0;
  nimbo::ReadAhead::Stats stats;
  void add(const nimbo::Particle& p) {
    succ.push_back(p.succ);
    header_and_time.push_back({p.main_time, p.gate1, p.gate2, p.hour, p.min, p.sec, p.msec});
  }
};

// The particles of the day in memory: through the read-ahead with three
// workers and segments of `segment` bytes, or (segment 0) the plain reader.
Got read_ahead(const std::string& hd, const std::string& hyd, int64_t segment) {
  testutil::Capture out, err;
  nimbo::State st(nimbo::Revision::k16);
  st.out = out.f;
  st.err = err.f;
  st.head_fil = "t.hd";
  st.hyd_fil.open_memory(hyd.data(), hyd.size());
  st.headfil.open_memory(hd.data(), hd.size());
  Got g;
  std::unique_ptr<nimbo::ReadAhead> ahead;
  try {
    nimbo::TimeList* tl = nullptr;
    nimbo::BuildTimeList16(st, &tl);
    int e = 0;
    st.hyd_fil.seek(0, &e);
    if (segment == 0) {
      nimbo::hyd_header h;
      while (nimbo::GetHyd16(st, &h, nimbo::kUnpackRuns) == 0) {
        nimbo::TimeDate t;
        nimbo::GetDayTime(st, h.lin_day, &t);
        g.add(nimbo::particle_of(h, t));
        nimbo::set_position(st, h.succ, &e);
      }
    } else {
      ahead = std::make_unique<nimbo::ReadAhead>(st, nimbo::kUnpackRuns, nimbo::ReadAhead::Options{3, segment, true});
      while (const nimbo::Particle* p = ahead->next()) {
        g.add(*p);
        nimbo::set_position(st, p->succ, &e);
      }
    }
  } catch (const nimbo::Exit& x) {
    g.status = x.status;
  }
  if (ahead) g.stats = ahead->stats();
  g.out = out.text();
  g.err = err.text();
  return g;
}

void expect_same(const Got& a, const Got& plain) {
  EXPECT_EQ(a.succ, plain.succ);
  EXPECT_EQ(a.header_and_time, plain.header_and_time);
  EXPECT_EQ(a.out, plain.out);
  EXPECT_EQ(a.err, plain.err);
  EXPECT_EQ(a.status, plain.status);
}

synth::Day rain(int minutes, uint64_t seed) {
  synth::RainPlan r;
  r.minute_rates.assign(static_cast<size_t>(minutes), 6.0);
  r.area_cm2 = 30;
  r.seed = seed;
  return synth::rain_day(r);
}

TEST(HostileInput, AZeroFilledTailIsHandedToThePlainReaderAtOnce) {
  const synth::Day d = rain(3, 7);
  const std::string hd = synth::header_file_bytes(d), day = synth::particle_file_bytes(d);
  // What a preallocated file holds after a power cut: zeros behind the day,
  // here 2000 stretches of the smaller segments.
  const std::string hyd = day + std::string(800000, '\0');
  const Got plain = read_ahead(hd, hyd, 0);
  ASSERT_GT(plain.succ.size(), 100u);
  for (int64_t segment : {400, 5000}) {
    SCOPED_TRACE(segment);
    const Got a = read_ahead(hd, hyd, segment);
    expect_same(a, plain);
    // Handed over where the zeros begin, not delivered through them.
    EXPECT_TRUE(a.stats.alone);
    EXPECT_LE(a.stats.segments_ahead, static_cast<int64_t>(day.size()) / segment + 1);
  }
}

TEST(HostileInput, ASegmentThatRunsPastTheNextSegmentsStartIsNotUsed) {
  // The day's last particle record is long, and its unused pixel data end
  // in two words that look like record starts: one of 26 bytes, and right
  // behind it one whose length leads exactly to the end of the file and
  // whose len_prev names the one before -- a start the read-ahead takes as
  // confirmed.  The segment that holds the long record's start then ends
  // there, and the long record runs past it: that segment must not be
  // used, nor any after it, or the false record would be read as a particle.
  using namespace drops16;
  synth::Day d = rain(2, 9);
  synth::Particle last = particle({hms(10, 1, 59)});
  last.data_bytes = 1600;
  d.records.push_back(last);
  std::string hyd = synth::particle_file_bytes(d);
  const std::string hd = synth::header_file_bytes(d);
  const size_t f = hyd.size() - 40, g = f - 26;
  const int16_t g_lead = 26, f_lead = 40, f_prev = 26;
  std::memcpy(&hyd[g], &g_lead, 2);
  std::memcpy(&hyd[f], &f_lead, 2);
  std::memcpy(&hyd[f + 2], &f_prev, 2);
  const Got plain = read_ahead(hd, hyd, 0);
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(plain.succ.back(), static_cast<int64_t>(hyd.size()));
  for (int64_t segment : {20, 57, 400, 1000}) {
    SCOPED_TRACE(segment);
    expect_same(read_ahead(hd, hyd, segment), plain);
  }
}

TEST(HostileInput, ThousandsOfDistinctMainHeadersAreSharedByTheWorkers) {
  // The header file lists 25 headers a second through the rain's three
  // minutes (told apart by their line rates, a millionth apart) and on for
  // 200 s: the workers look every particle up in the one list they share.
  synth::Day d = rain(3, 11);
  const synth::MainHeader first = std::get<synth::MainHeader>(d.records.front());
  const int32_t rain_start = first.main_time - first.main_time % 86400 + 600 * 60;
  ASSERT_LE(first.main_time, rain_start);
  for (int i = 1; i <= 5000; ++i) {
    synth::MainHeader m = first;
    m.main_time = rain_start + i / 25;
    m.line_frequ = first.line_frequ * (1 + (i % 25) * 1e-6);
    m.gate2 = static_cast<int16_t>(1000 + i % 20);
    d.header_mains.push_back(m);
  }
  const std::string hd = synth::header_file_bytes(d), hyd = synth::particle_file_bytes(d);
  const Got plain = read_ahead(hd, hyd, 0);
  ASSERT_GT(plain.succ.size(), 100u);
  const Got a = read_ahead(hd, hyd, 400);
  expect_same(a, plain);
  EXPECT_FALSE(a.stats.alone);
}

}  // namespace
