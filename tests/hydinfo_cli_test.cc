// hydinfo as users run it: several days in one call (text, JSON Lines, the
// worst status), a header file named after its day, the times in ISO 8601,
// a missing particle file named, the camera windows' file told, the
// particle file read once, and the library's JSON the program's.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "captured_stream.h"
#include "hydinfo.h"
#include "nimbo.h"
#include "particle_stream.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using testutil::bytes_read;

using testutil::read_file;
using testutil::run_program;
using testutil::write_file;

constexpr double kRate = synth::kNominalLineRate;
constexpr int32_t kDay2017 = 1500000000 - 1500000000 % 86400;  // 2017-07-14 00:00 UTC
constexpr int32_t kDay1995 = 803174400;                        // 1995-06-15 00:00 UTC

// A particle lines x 4 pixels at column min_col of both cameras.
synth::Particle drop(double tim, int16_t min_col = 100) {
  synth::Particle p;
  p.tim = tim;
  p.eq_diam = 150;
  p.diff_lins = 100;
  p.min_up = p.min_lo = min_col;
  for (int i = 0; i < 4; ++i) {
    p.runs_a.emplace_back(0, 4);
    p.runs_b.emplace_back(0, 4);
  }
  return p;
}

synth::MainHeader header(int32_t time) {
  synth::MainHeader m;
  m.main_time = time;
  return m;
}

// One main header at 10:00 of the day, particles at 10:00:00.000 and at
// 10:00:01.500.
synth::Day day(int format = 2, int32_t midnight = kDay2017) {
  synth::Day d;
  d.format = format;
  d.records.push_back(header(midnight + 36000));
  d.records.push_back(drop(std::ceil(36000 * kRate)));
  d.records.push_back(drop(std::ceil(36001.5 * kRate)));
  return d;
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

class HydinfoCli : public ::testing::Test {
 protected:
  testutil::ScratchDir dir;
  void SetUp() override {
    synth::write_day(day(), "a.hyd", "a.hd");
    synth::Day broken = day();
    std::get<synth::Particle>(broken.records[2]).len_prev = 3;
    synth::write_day(broken, "b.hyd", "b.hd");
  }
};

// ---- several days in one call ---------------------------------------------------

TEST_F(HydinfoCli, SeveralDaysOneReportEachAndTheWorstStatus) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> hyd, hd;  // the reports' files, in order
    std::vector<int> statuses;
    int status;
  };
  const Case cases[] = {
      {{"a.hyd", "b.hyd"}, {"a.hyd", "b.hyd"}, {"a.hd", "b.hd"}, {0, 1}, 1},
      {{"b.hyd", "missing.hyd", "a.hyd"}, {"b.hyd", "missing.hyd", "a.hyd"}, {"b.hd", "missing.hd", "a.hd"}, {1, 2, 0}, 2},
      // A name ending in .hd is the header file of the day before it.
      {{"a.hyd", "b.hd"}, {"a.hyd"}, {"b.hd"}, {0}, 0},
      {{"b.hyd", "a.hd", "a.hyd", "a.hd"}, {"b.hyd", "a.hyd"}, {"a.hd", "a.hd"}, {1, 0}, 1},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    std::vector<std::string> json_args = {"--json"};
    json_args.insert(json_args.end(), c.args.begin(), c.args.end());
    const auto js = run_program("hydinfo", json_args);
    EXPECT_EQ(js.status, c.status) << name << js.err;
    const std::vector<std::string> lines = lines_of(js.out);
    ASSERT_EQ(lines.size(), c.hyd.size()) << name << js.out;
    for (size_t i = 0; i < lines.size(); ++i) {
      const nlohmann::json j = nlohmann::json::parse(lines[i]);
      EXPECT_EQ(j.at("particle_file").at("path"), c.hyd[i]) << name;
      EXPECT_EQ(j.at("header_file").at("path"), c.hd[i]) << name;
      EXPECT_EQ(j.at("status"), c.statuses[i]) << name;
    }
    const auto text = run_program("hydinfo", c.args);
    EXPECT_EQ(text.status, c.status) << name;
    std::vector<std::string> headings, verdicts;
    for (const std::string& l : lines_of(text.out)) {
      if (l.rfind("hydinfo ", 0) == 0) headings.push_back(l);
      if (l == "clean" || l.rfind("damaged: ", 0) == 0 || l.rfind("unreadable: ", 0) == 0) verdicts.push_back(l);
    }
    ASSERT_EQ(headings.size(), c.hyd.size()) << name << text.out;
    ASSERT_EQ(verdicts.size(), c.hyd.size()) << name << text.out;
    for (size_t i = 0; i < headings.size(); ++i) {
      EXPECT_EQ(headings[i], "hydinfo " + c.hyd[i] + " (header file " + c.hd[i] + ")") << name;
      EXPECT_EQ(verdicts[i].rfind(c.statuses[i] == 0 ? "clean" : c.statuses[i] == 1 ? "damaged" : "unreadable", 0), 0u)
          << name << verdicts[i];
    }
  }
}

// ---- messages -------------------------------------------------------------------------

// A missing particle file is named, whether its header file is there or
// not; one problem is one, in the singular.
TEST_F(HydinfoCli, MissingParticleFileIsNamedAndOneProblemIsSingular) {
  write_file("lone.hd", read_file("a.hd"));
  for (const char* missing : {"gone.hyd", "lone.hyd"}) {
    const auto r = run_program("hydinfo", {missing});
    EXPECT_EQ(r.status, 2) << missing;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string("unreadable: could not open ") + missing + ": No such file or directory");
  }
  const auto r = run_program("hydinfo", {"b.hyd"});
  EXPECT_EQ(lines_of(r.out).back().rfind("damaged: 1 problem: chain_break at ", 0), 0u) << r.out;
}

// ---- times in ISO 8601 --------------------------------------------------------------

TEST_F(HydinfoCli, JsonTimesAreIso8601) {
  struct Case {
    const char* name;
    synth::Day d;
    const char* main_header;          // the header's utc, in steps, first and last
    const char* first, *last;         // the particles'
  };
  synth::Day two = day();
  // A second main header an hour on, with other gates, and a particle past
  // midnight by the line count of the day: the day after's date.
  synth::MainHeader later = header(kDay2017 + 39600);
  later.gate1 = 5;
  two.records.push_back(later);
  two.records.push_back(drop(std::ceil((86400 + 2.25) * kRate)));
  const Case cases[] = {
      {"format 2", day(), "2017-07-14T10:00:00Z", "2017-07-14T10:00:00.000Z", "2017-07-14T10:00:01.500Z"},
      {"format 1", day(1, kDay1995), "1995-06-15T10:00:00Z", "1995-06-15T10:00:00.000Z", "1995-06-15T10:00:01.500Z"},
      {"past midnight", two, "2017-07-14T10:00:00Z", "2017-07-14T10:00:00.000Z", "2017-07-15T00:00:02.250Z"},
  };
  for (const Case& c : cases) {
    synth::write_day(c.d, "t.hyd", "t.hd");
    const auto js = run_program("hydinfo", {"--json", "t.hyd"});
    ASSERT_EQ(js.status, 0) << c.name << js.out;
    const nlohmann::json j = nlohmann::json::parse(js.out);
    EXPECT_EQ(j["format_evidence"]["steps"][0].at("utc"), c.main_header) << c.name;
    EXPECT_EQ(j["header_file"]["main_headers"]["first"].at("utc"), c.main_header) << c.name;
    EXPECT_EQ(j["particle_file"].at("first_particle"), c.first) << c.name;
    EXPECT_EQ(j["particle_file"].at("last_particle"), c.last) << c.name;
    const auto& changes = j["header_file"]["main_headers"]["changes"];
    if (c.d.records.size() > 3) {
      ASSERT_EQ(changes.size(), 1u) << c.name;
      EXPECT_EQ(changes[0].at("utc"), "2017-07-14T11:00:00Z") << c.name;
      EXPECT_EQ(j["header_file"]["main_headers"]["last"].at("utc"), "2017-07-14T11:00:00Z") << c.name;
    }
  }
}

// ---- the camera windows' file ---------------------------------------------------------

// The particle at column 100 lies inside windows from 50, not inside
// windows from 300: the count tells which file was read.
TEST_F(HydinfoCli, ReportNamesTheFileOfTheCameraWindows) {
  std::filesystem::create_directory("sub");
  synth::write_day(day(), "sub/d.hyd", "sub/d.hd");
  struct Case {
    const char* name;
    bool here, there;
    const char* file;  // nullptr: no windows
    int inside;
  };
  const Case cases[] = {
      {"beside the day", false, true, "sub/DROPLIST.SET", 2},
      {"here and beside: here", true, true, "DROPLIST.SET", 0},
      {"none", false, false, nullptr, 0},
  };
  for (const Case& c : cases) {
    std::filesystem::remove("DROPLIST.SET");
    std::filesystem::remove("sub/DROPLIST.SET");
    if (c.here) write_file("DROPLIST.SET", testutil::settings_text(300, 450, 300, 450));
    if (c.there) write_file("sub/DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
    const auto js = run_program("hydinfo", {"--json", "sub/d.hyd"});
    const nlohmann::json j = nlohmann::json::parse(js.out);
    const auto& pf = j.at("particle_file");
    if (c.file) {
      EXPECT_EQ(pf.at("windows_file"), c.file) << c.name;
      EXPECT_EQ(pf.at("in_camera_windows"), c.inside) << c.name;
      const auto text = run_program("hydinfo", {"sub/d.hyd"});
      EXPECT_NE(text.out.find(std::string("inside the camera windows of ") + c.file + ": " + std::to_string(c.inside) + "\n"),
                std::string::npos)
          << c.name << text.out;
    } else {
      EXPECT_TRUE(pf.at("windows_file").is_null()) << c.name;
      EXPECT_TRUE(pf.at("in_camera_windows").is_null()) << c.name;
    }
  }
  // A file that gives no windows is a note naming it, and no count.
  write_file("sub/DROPLIST.SET", "USE_LO_A\n");
  const hydinfo::Report r = hydinfo::inspect("sub/d.hyd", "");
  EXPECT_FALSE(r.in_windows.has_value());
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_NE(r.notes[0].find("sub/DROPLIST.SET: could not find USE_HI_A"), std::string::npos) << r.notes[0];
}

// ---- one read of the particle file -------------------------------------------------

// Of an intact day of some megabytes the particle file is read in one pass:
// hydinfo reads no more of it than reading its particles through the
// stream does (whose read-ahead reads around the starts of its stretches
// twice), and no more than a header file's worth besides; a second pass,
// the record walk's, would read the file again.
int64_t bytes_of_the_particles(const std::string& hyd, const std::string& hd) {
  nimbo::State st(nimbo::Revision::k32);
  nimbo::CapturedStream msg;
  st.out = st.err = msg.stream();
  nimbo::open_day(st, hyd, hd);
  nimbo::BuildTimeList(st);
  const int64_t before = bytes_read();
  nimbo::ParticleStream stream(st);
  while (stream.next()) {
  }
  return bytes_read() - before;
}

TEST_F(HydinfoCli, ParticleFileIsReadOnce) {
  const auto made = run_program("mkday", {"--minutes", "40", "m.hyd", "m.hd"});
  ASSERT_EQ(made.status, 0) << made.err;
  const int64_t hyd = static_cast<int64_t>(std::filesystem::file_size("m.hyd"));
  const int64_t hd = static_cast<int64_t>(std::filesystem::file_size("m.hd"));
  ASSERT_GT(hyd, 2 << 20);
  if (bytes_read() < 0) GTEST_SKIP() << "no /proc/self/io";
  const int64_t particles = bytes_of_the_particles("m.hyd", "m.hd");
  ASSERT_GE(particles, hyd);
  const int64_t before = bytes_read();
  const hydinfo::Report r = hydinfo::inspect("m.hyd", "");
  const int64_t read = bytes_read() - before;
  EXPECT_EQ(r.verdict(), "clean");
  EXPECT_GT(r.particles, 10000u);
  // The header file is read by hydinfo's walk and by the library's, each
  // through a window that may look at its end twice; the check for a
  // zero-filled tail reads the particle file's last block.
  EXPECT_LE(read, particles + 8 * hd + (int64_t{1} << 20)) << "read " << read << " bytes of a particle file of "
                                                          << hyd << ", its particles " << particles;
}

// A particle file that another program cuts shorter while hydinfo reads it
// ends the reading early, with a report: never the process.
TEST_F(HydinfoCli, AFileCutShorterWhileItIsReadIsReported) {
  const auto made = run_program("mkday", {"--minutes", "200", "c.hyd", "c.hd"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string whole = read_file("c.hyd");
  // Cut at several moments of the reading; each run in a process of its
  // own, so that a fault ends that process only.
  for (int delay_ms : {0, 2, 5, 10, 20, 40}) {
    SCOPED_TRACE(delay_ms);
    write_file("c.hyd", whole);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const hydinfo::Report r = hydinfo::inspect("c.hyd", "");
      ::_exit(r.particles > 0 || !r.unreadable.empty() ? 0 : 3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ASSERT_EQ(::truncate("c.hyd", static_cast<off_t>(whole.size() / 3)), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

// ---- the report as a library --------------------------------------------------------

// What a library caller gets as JSON is the program's line, key for key.
TEST_F(HydinfoCli, LibraryJsonIsTheProgramsLine) {
  write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
  for (const char* d : {"a.hyd", "b.hyd", "missing.hyd"}) {
    const auto js = run_program("hydinfo", {"--json", d});
    EXPECT_EQ(js.out, hydinfo::to_json(hydinfo::inspect(d, "")) + "\n") << d;
  }
}

}  // namespace
