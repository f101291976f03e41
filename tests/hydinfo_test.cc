// hydinfo: the damage report on days with each damage made on purpose, at
// the position it was made; clean days of every format; the counts a clean
// day gives; the JSON object read back; the command line and its statuses.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hydinfo.h"
#include "particle_stream.h"
#include "synthday.h"
#include "record_starts.h"
#include "test_util.h"

namespace {

using testutil::read_file;
using testutil::write_file;

constexpr double kRate = synth::kNominalLineRate;
constexpr int32_t kDay = 1500000000 - 1500000000 % 86400;  // 2017-07-14 00:00 UTC

// A particle at a line count, lines x width pixels in both cameras (both
// widths 0.1 mm, line height 0.1 mm): oblateness lines / width.  diff_lins
// 100 gives 12.5 mm * rate / 50000 = 8.52 m/s, 80 gives 10.65 m/s.
synth::Particle drop(double tim, int lines = 4, int width = 4, int16_t diff = 100, int16_t min_col = 100) {
  synth::Particle p;
  p.tim = tim;
  p.eq_diam = 150;
  p.diff_lins = diff;
  p.min_up = p.min_lo = min_col;
  for (int i = 0; i < lines; ++i) {
    p.runs_a.emplace_back(0, width);
    p.runs_b.emplace_back(0, width);
  }
  return p;
}

synth::MainHeader header_at(int32_t secs_of_day, int format = 2) {
  synth::MainHeader m;
  m.main_time = (format == 1 ? 803174400 : kDay) + secs_of_day;
  return m;
}

// A day from 10:00 on: a main header, then n particles a quarter of a
// second apart, a quarter marker after the third.
synth::Day rain(int format = 2, int n = 10) {
  synth::Day d;
  d.format = format;
  d.records.push_back(header_at(36000, format));
  for (int i = 0; i < n; ++i) {
    if (i == 3) d.records.push_back(synth::Quarter{});
    d.records.push_back(drop(std::ceil(36000 * kRate) + i * 8523));
  }
  return d;
}

using testutil::record_starts;

std::string damage_list(const hydinfo::Report& r) {
  std::string s;
  for (const auto& d : r.damage) s += d.kind + "@" + std::to_string(d.position) + " ";
  return s;
}

class Hydinfo : public ::testing::Test {
 protected:
  testutil::ScratchDir dir;
  // Writes the day as d.hyd / d.hd, then lets edit change the particle
  // file's bytes.
  // The report of the day, edited first; reference: read beside the record
  // walk whatever the first reading would find.
  hydinfo::Report inspect(const synth::Day& d, void (*edit)(std::string&) = nullptr, bool reference = false) {
    synth::write_day(d, "d.hyd", "d.hd");
    if (edit) {
      std::string b = read_file("d.hyd");
      edit(b);
      write_file("d.hyd", b);
    }
    return hydinfo::inspect("d.hyd", "", reference);
  }
};

// ---- damage made on purpose, each at a known position --------------------------

TEST_F(Hydinfo, EachDamageAtThePositionItWasMade) {
  struct Case {
    const char* kind;
    synth::Day day;
    void (*edit)(std::string&);
    size_t record;  // index of the record where the damage starts (records.size(): the old end)
  };
  std::vector<Case> cases;
  {
    synth::Day d = rain();
    std::get<synth::Particle>(d.records[6]).len_prev = 7 | 1 << 11;
    cases.push_back({"chain_break", d, nullptr, 6});
  }
  {
    synth::Day d = rain();
    // The last particle loses its last 5 bytes.
    cases.push_back({"cut_short", d, [](std::string& b) { b.resize(b.size() - 5); }, d.records.size() - 1});
  }
  {
    synth::Day d = rain();
    cases.push_back({"zero_tail", d, [](std::string& b) { b.append(65536, '\0'); }, d.records.size()});
  }
  {
    synth::Day d = rain();
    // A particle written before the main header.
    d.records.insert(d.records.begin(), drop(std::ceil(36000 * kRate) - 100));
    cases.push_back({"before_main_header", d, nullptr, 0});
  }
  {
    synth::Day d = rain();
    // Two seconds before the particle in front of it, still after the main header.
    std::get<synth::Particle>(d.records[8]).tim = std::get<synth::Particle>(d.records[7]).tim - 2 * kRate;
    cases.push_back({"time_backwards", d, nullptr, 8});
  }
  {
    synth::Day d = rain();
    // Earlier than the day's only main header: the readers stop there.
    std::get<synth::Particle>(d.records[8]).tim = std::ceil(36000 * kRate) - 5 * kRate;
    cases.push_back({"time_backwards", d, nullptr, 8});
  }
  {
    synth::Day d = rain();
    // A main header an hour earlier than the one before it.
    d.records.insert(d.records.begin() + 6, header_at(32400));
    cases.push_back({"time_backwards", d, nullptr, 6});
  }
  {
    synth::Day d = rain();
    // A second main header in the particle file that the header file lacks.
    d.header_mains_from_records = false;
    d.header_mains = {header_at(36000)};
    d.records.insert(d.records.begin() + 7, header_at(36002));
    cases.push_back({"unlisted_main_header", d, nullptr, 7});
  }
  {
    synth::Day d = rain();
    // A length word 40 bytes longer than the record.
    synth::Particle& p = std::get<synth::Particle>(d.records[5]);
    const std::string bytes = synth::particle_bytes(p, 2, 0);
    p.lead = static_cast<int16_t>((bytes.size() + 40) | (static_cast<unsigned char>(bytes[1]) >> 3) << 11);
    cases.push_back({"bad_length", d, nullptr, 5});
  }
  {
    synth::Day d = rain();
    // A record of another kind first: the readers stop at once, though
    // the records are whole.
    synth::MainHeader other = header_at(36000);
    other.record_len = 72;
    d.records.insert(d.records.begin(), other);
    cases.push_back({"readers_stop", d, nullptr, 0});
  }
  for (const Case& c : cases) {
    const std::vector<int64_t> starts = record_starts(c.day);
    const hydinfo::Report r = inspect(c.day, c.edit);
    EXPECT_EQ(damage_list(r), std::string(c.kind) + "@" + std::to_string(starts[c.record]) + " ") << c.kind;
    EXPECT_EQ(r.status(), hydinfo::kDamaged) << c.kind;
    EXPECT_EQ(r.verdict(), std::string("damaged: 1 problem: ") + c.kind + " at " + std::to_string(starts[c.record]))
        << c.kind;
    // Found by the first reading (a main header the header file lacks, a
    // particle before the first main header, time running back: the chain
    // is whole) or beside the walk, the report is the walk's.
    const hydinfo::Report walked = inspect(c.day, c.edit, true);
    EXPECT_EQ(damage_list(r), damage_list(walked)) << c.kind;
    EXPECT_EQ(r.particles, walked.particles) << c.kind;
    EXPECT_EQ(r.records[0], walked.records[0]) << c.kind;
    EXPECT_EQ(r.records[1], walked.records[1]) << c.kind;
    EXPECT_EQ(r.records[2], walked.records[2]) << c.kind;
    EXPECT_EQ(r.records[3], walked.records[3]) << c.kind;
  }
}

// Behind damage the walk goes on: a break early in the day and a zero tail
// are both found, and the particles between are counted.
TEST_F(Hydinfo, ReadsOnPastDamage) {
  synth::Day d = rain(2, 12);
  std::get<synth::Particle>(d.records[3]).len_prev = 1;
  const std::vector<int64_t> starts = record_starts(d);
  const hydinfo::Report r = inspect(d, [](std::string& b) { b.append(4096, '\0'); });
  EXPECT_EQ(damage_list(r), "chain_break@" + std::to_string(starts[3]) + " zero_tail@" +
                                std::to_string(starts.back()) + " ");
  EXPECT_EQ(r.particles, 12u);
  EXPECT_EQ(r.verdict().rfind("damaged: 2 problems: chain_break at ", 0), 0u) << r.verdict();
}

// A particle slightly earlier than the one before it is normal (the same
// scan line seen in turn); more than a second back is not.
TEST_F(Hydinfo, SmallStepsBackAreNotDamage) {
  synth::Day d = rain();
  auto& p7 = std::get<synth::Particle>(d.records[7]);
  auto& p8 = std::get<synth::Particle>(d.records[8]);
  p8.tim = p7.tim - 0.9 * kRate;
  EXPECT_EQ(damage_list(inspect(d)), "");
}

// ---- what a clean day holds ---------------------------------------------------------

TEST_F(Hydinfo, CleanDaysOfEveryFormat) {
  for (int format = 1; format <= 4; ++format) {
    synth::Day d = rain(format, 10);
    const hydinfo::Report r = inspect(d);
    EXPECT_EQ(r.format, format);
    EXPECT_EQ(r.verdict(), "clean") << format << ": " << damage_list(r);
    EXPECT_EQ(r.status(), hydinfo::kClean);
    EXPECT_EQ(r.records[0], 1u);
    EXPECT_EQ(r.records[1], 1u);
    EXPECT_EQ(r.records[2], 10u);
    EXPECT_EQ(r.records[3], 0u);
    EXPECT_EQ(r.particles, 10u);
    ASSERT_EQ(r.evidence.size(), 1u);
    EXPECT_EQ(r.evidence[0].position, 5770);
    EXPECT_EQ(r.evidence[0].decides, format);
  }
}

TEST_F(Hydinfo, CountsOfACleanDay) {
  write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
  synth::Day d;
  d.format = 2;
  synth::MainHeader m = header_at(36000);
  d.records.push_back(m);
  const double t0 = std::ceil(36000 * kRate);
  // 10:00:00: valid; 10:00:30 too fast; 10:02:00 too flat (obl 0.2);
  // 11:00:00 valid but outside camera A's window (centre 602).
  d.records.push_back(drop(t0));
  d.records.push_back(drop(t0 + 30 * kRate, 4, 4, 80));
  d.records.push_back(drop(t0 + 120 * kRate, 4, 20));
  synth::MainHeader m2 = header_at(39600);
  m2.gate1 = 10;
  m2.gate2 = 1000;
  d.records.push_back(m2);
  d.records.push_back(drop(std::ceil(39600 * kRate), 4, 4, 100, 600));
  const hydinfo::Report r = inspect(d);
  EXPECT_EQ(r.verdict(), "clean") << damage_list(r);
  EXPECT_EQ(r.particles, 4u);
  EXPECT_EQ(r.valid, 2u);
  ASSERT_TRUE(r.in_windows.has_value());
  EXPECT_EQ(*r.in_windows, 3u);
  EXPECT_EQ(r.per_hour.at(10), 3u);
  EXPECT_EQ(r.per_hour.at(11), 1u);
  EXPECT_EQ(r.minutes_with_particles, (std::vector<int>{600, 602, 660}));
  EXPECT_EQ(r.minutes_listed, (std::vector<int>{600, 602, 660}));
  EXPECT_TRUE(r.notes.empty()) << r.notes.front();
  ASSERT_TRUE(r.first_ms && r.last_ms);
  EXPECT_EQ(*r.first_ms, 36000 * 1000);
  EXPECT_EQ(*r.last_ms, 39600 * 1000);
  EXPECT_EQ(r.hd_main_count, 2u);
  ASSERT_TRUE(r.hd_first && r.hd_last);
  EXPECT_EQ(r.hd_first->main_time, kDay + 36000);
  EXPECT_EQ(r.hd_last->main_time, kDay + 39600);
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].what, "gates");
  EXPECT_EQ(r.changes[0].from, "0..1023");
  EXPECT_EQ(r.changes[0].to, "10..1000");
}

// Minutes with particles that the index does not list, and the other way
// round, are notes: the day is still clean.
TEST_F(Hydinfo, MinuteIndexDifferencesAreNotes) {
  synth::Day d = rain();
  std::array<int32_t, 1441> idx;
  idx.fill(-1);
  idx[600 - 1] = 0;  // 10:00 is listed only from the next two
  idx[700 - 1] = 0;
  d.minute_index = idx;
  d.records.push_back(drop(std::ceil(36060 * kRate)));
  const hydinfo::Report r = inspect(d);
  EXPECT_EQ(r.verdict(), "clean");
  ASSERT_EQ(r.notes.size(), 2u);
  EXPECT_NE(r.notes[0].find("does not list: 601"), std::string::npos) << r.notes[0];
  EXPECT_NE(r.notes[1].find("hold no particle: 700"), std::string::npos) << r.notes[1];
}

// The library's decision, the last header standing: a format-2 header
// followed by a format-4 one gives format 4.
TEST_F(Hydinfo, FormatEvidenceIsTheHeaderFileWalk) {
  synth::Day d = rain(4);
  synth::MainHeader m64 = header_at(30000);
  m64.record_len = 64;
  d.header_mains_from_records = false;
  d.header_mains = {m64, header_at(36000)};
  const hydinfo::Report r = inspect(d);
  EXPECT_EQ(r.format, 4);
  ASSERT_EQ(r.evidence.size(), 2u);
  EXPECT_EQ(r.evidence[0].decides, 2);
  EXPECT_EQ(r.evidence[1].position, 5770 + 64);
  EXPECT_EQ(r.evidence[1].decides, 4);
}

// ---- the command line ---------------------------------------------------------------

std::vector<std::string> listing() {
  std::vector<std::string> v;
  for (const auto& e : std::filesystem::directory_iterator(".")) v.push_back(e.path().filename().string());
  return v;
}

TEST_F(Hydinfo, CleanMkdayDayExitsZeroAndItsJsonReadsBack) {
  auto made = testutil::run_program("mkday", {"--minutes", "3", "d.hyd", "d.hd"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto text = testutil::run_program("hydinfo", {"d.hyd"});
  EXPECT_EQ(text.status, 0) << text.out;
  ASSERT_FALSE(text.out.empty());
  EXPECT_EQ(text.out.substr(text.out.rfind('\n', text.out.size() - 2) + 1), "clean\n");

  auto js = testutil::run_program("hydinfo", {"--json", "d.hyd", "d.hd"});
  EXPECT_EQ(js.status, 0);
  const nlohmann::json j = nlohmann::json::parse(js.out);
  EXPECT_EQ(j.at("format"), 2);
  EXPECT_EQ(j.at("verdict"), "clean");
  EXPECT_TRUE(j.at("damage").is_array());
  EXPECT_EQ(j.at("damage").size(), 0u);
  EXPECT_EQ(j.at("header_file").at("path"), "d.hd");
  EXPECT_EQ(j.at("header_file").at("minute_index").at("listed"), 3);
  EXPECT_EQ(j.at("particle_file").at("records").at("main_header"), 1);
  EXPECT_EQ(j.at("particle_file").at("size"), static_cast<int64_t>(std::filesystem::file_size("d.hyd")));
}

TEST_F(Hydinfo, DamageInJsonForScriptsAndPython) {
  synth::Day d = rain();
  std::get<synth::Particle>(d.records[6]).len_prev = 3;
  const std::vector<int64_t> starts = record_starts(d);
  synth::write_day(d, "d\"ay.hyd", "d\"ay.hd");
  auto js = testutil::run_program("hydinfo", {"--json", "d\"ay.hyd"});
  EXPECT_EQ(js.status, 1);
  const nlohmann::json j = nlohmann::json::parse(js.out);
  ASSERT_EQ(j.at("damage").size(), 1u);
  EXPECT_EQ(j["damage"][0].at("kind"), "chain_break");
  EXPECT_EQ(j["damage"][0].at("position"), starts[6]);
  EXPECT_EQ(j.at("particle_file").at("path"), "d\"ay.hyd");
  EXPECT_EQ(j.at("verdict"), "damaged: 1 problem: chain_break at " + std::to_string(starts[6]));

  if (!testutil::file_exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  write_file("out.json", js.out);
  const int rc = std::system("/usr/bin/python3 -c 'import json,sys; json.load(sys.stdin)' < out.json");
  EXPECT_EQ(rc, 0);
}

TEST_F(Hydinfo, UsageErrorsAndUnreadableDaysExitTwo) {
  synth::write_day(rain(), "d.hyd", "d.hd");
  const std::vector<std::vector<std::string>> bad = {
      {}, {"--bogus", "d.hyd"}, {"d.hyd", "d.hd", "x"}, {"missing.hyd"}, {"d.hyd", "missing.hd"}, {"--json"}};
  for (const auto& args : bad) {
    auto r = testutil::run_program("hydinfo", args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]) << " " << r.out << r.err;
  }
  // A header file without any main header decides no data format.
  write_file("e.hyd", read_file("d.hyd"));
  write_file("e.hd", read_file("d.hd").substr(0, 5770));
  auto r = testutil::run_program("hydinfo", {"e.hyd"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1).rfind("unreadable: no data format", 0), 0u)
      << r.out;
}

TEST_F(Hydinfo, HelpAndVersionCreateNothing) {
  for (const char* opt : {"--help", "--version"}) {
    auto r = testutil::run_program("hydinfo", {opt});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(listing().empty());
    EXPECT_FALSE(r.out.empty());
  }
  auto r = testutil::run_program("hydinfo", {"--help"});
  for (const char* word : {"--json", "DAY.hd", "DROPLIST.SET", "Exit status"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

}  // namespace

namespace {

// A day is read by the stream reading ahead or, in the library's reference
// mode, one particle at a time in the calling thread: both must give the
// same report.
TEST_F(Hydinfo, ReadingAheadAndAloneGiveTheSameReport) {
  write_file("DROPLIST.SET", testutil::settings_text(100, 400, 100, 400));
  auto made = testutil::run_program("mkday", {"--minutes", "20", "--seed", "7", "m.hyd", "m.hd"});
  ASSERT_EQ(made.status, 0) << made.err;
  // The same day with a zero-filled tail.
  std::string b = read_file("m.hyd");
  write_file("n.hd", read_file("m.hd"));
  write_file("n.hyd", b + std::string(10000, '\0'));
  for (const char* day : {"m.hyd", "n.hyd"}) {
    const hydinfo::Report fast = hydinfo::inspect(day, "");
    const hydinfo::Report plain = hydinfo::inspect(day, "", true);
    EXPECT_GT(fast.particles, 1000u);
    EXPECT_EQ(fast.particles, plain.particles) << day;
    EXPECT_EQ(fast.valid, plain.valid) << day;
    EXPECT_EQ(fast.in_windows, plain.in_windows) << day;
    EXPECT_EQ(fast.per_hour, plain.per_hour) << day;
    EXPECT_EQ(fast.minutes_with_particles, plain.minutes_with_particles) << day;
    EXPECT_EQ(fast.first_ms, plain.first_ms) << day;
    EXPECT_EQ(fast.last_ms, plain.last_ms) << day;
    EXPECT_EQ(damage_list(fast), damage_list(plain)) << day;
    EXPECT_EQ(fast.verdict(), plain.verdict()) << day;
  }
}

}  // namespace

namespace {

// A day whose main header lies at midnight: the readers take every 26
// zero bytes of a zero-filled tail for a particle of 00:00:00.  None of
// them is counted, and the tail (here a hole of 64 MB) is not read for them.
TEST_F(Hydinfo, ZeroTailIsNotReadForParticles) {
  synth::Day d;
  d.format = 2;
  d.records.push_back(header_at(0));
  for (int i = 0; i < 5; ++i) d.records.push_back(drop(1000.0 * (i + 1)));
  synth::write_day(d, "d.hyd", "d.hd");
  const auto size = std::filesystem::file_size("d.hyd");
  std::filesystem::resize_file("d.hyd", size + (uintmax_t{64} << 20));
  const hydinfo::Report r = hydinfo::inspect("d.hyd", "");
  EXPECT_EQ(damage_list(r), "zero_tail@" + std::to_string(size) + " ");
  EXPECT_EQ(r.particles, 5u);
  EXPECT_EQ(r.off_chain, 0u);
}

}  // namespace
