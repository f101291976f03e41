// Days whose times or records are damaged, through hydnc as a user runs
// it: what each keeps as the recording span, which particles it leaves out
// and why, what it names as damage, and whether the day fails.  Every
// expected value follows from the records written here: a main header of
// 64 bytes, particle records of 28 bytes (the 26-byte pixel header and one
// word of pixel data), quarter markers of 24 bytes, times on the nominal
// clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "day.h"
#include "drops16.h"
#include "hydnc_nc.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using drops16::hms;
using drops16::kDay0;
using hydnc_test::NcIn;

constexpr int kMainLen = 64, kParticleLen = 28;

// A drop inside the camera windows 100..200 at ms of the day (past 24 h:
// the next day, on the same main header's line count).
synth::Particle at_ms(int64_t ms) {
  drops16::Drop d;
  d.ms = ms;
  d.min_a = d.min_b = 150;
  return drops16::particle(d);
}

synth::MainHeader main_at(int64_t seconds_of_day) {
  return drops16::nominal_header(static_cast<int32_t>(kDay0 + seconds_of_day));
}

// Ten drops 5 s apart from 10:00:00, the stretch most cases start from.
std::vector<synth::Record> ten_drops() {
  std::vector<synth::Record> r = {main_at(36000)};
  for (int k = 0; k < 10; ++k) r.emplace_back(at_ms(hms(10, 0, 5 * k)));
  return r;
}

struct Case {
  const char* name;
  std::vector<synth::Record> records;
  bool twice = false;  // the particle file written twice over, as `cat a a`
  const char* coverage_start;
  const char* coverage_end;
  size_t steps;
  // Left out: far-off time, damaged bytes, outside the span, lone time,
  // time running back.
  int left_out[5];
  int status;
  int counted;  // N summed over the day
};

std::vector<Case> cases() {
  std::vector<Case> v;
  {
    // 12.8 hours ahead, in the middle of the file: outside the span, which
    // ends a second after the last particle (10:00:45).
    Case c{"excursion forward", ten_drops(), false, "2017-07-14T10:00:00Z", "2017-07-14T10:00:46Z", 1440,
           {0, 0, 1, 0, 0}, 1, 10};
    c.records.insert(c.records.begin() + 6, at_ms(hms(22, 48, 0)));
    v.push_back(c);
  }
  {
    // One time 20 minutes ahead between two particles half a second apart,
    // inside the span (a quarter marker behind them takes it to 10:30).
    std::vector<synth::Record> r = {main_at(36000), at_ms(hms(10, 0, 20)), at_ms(hms(10, 20, 0)),
                                    at_ms(hms(10, 0, 20, 500)), at_ms(hms(10, 29, 0))};
    r.emplace_back(synth::Quarter{});
    r.emplace_back(at_ms(hms(10, 29, 30)));
    v.push_back({"lone damaged time", r, false, "2017-07-14T10:00:00Z", "2017-07-14T10:30:00Z", 1440,
                 {0, 0, 0, 1, 0}, 1, 4});
  }
  {
    // A jump back: after 10:00:45 the clock runs from 10:00:10 again, and
    // the particles more than a second before 10:00:45 are left out.
    // Kept behind the jump: 10:00:44 and :45 (within a second of 10:00:45),
    // :50, :60 (10:01:00) and :65 (10:01:05); :10 to :40 are left out.
    Case c{"jump back", ten_drops(), false, "2017-07-14T10:00:00Z", "2017-07-14T10:01:06Z", 1440,
           {0, 0, 0, 0, 4}, 1, 10 + 5};
    for (int s : {10, 20, 30, 40, 44, 45, 50, 60, 65}) c.records.emplace_back(at_ms(hms(10, 0, s)));
    v.push_back(c);
  }
  {
    // The whole file twice: the second copy lies more than a second before
    // the first one's last particle, but for that particle itself.
    Case c{"repeated stretch", ten_drops(), true, "2017-07-14T10:00:00Z", "2017-07-14T10:00:46Z", 1440,
           {0, 0, 0, 0, 9}, 1, 11};
    v.push_back(c);
  }
  {
    // A main header ten years on, behind the day's particles: the product
    // keeps the day of most particles and the days beside it.
    std::vector<synth::Record> r = ten_drops();
    r.emplace_back(main_at(3650LL * 86400 + 39600));
    r.emplace_back(at_ms(hms(11, 0, 10)));
    r.emplace_back(at_ms(hms(11, 0, 20)));
    v.push_back({"far-off main header", r, false, "2017-07-14T10:00:00Z", "2017-07-14T10:00:46Z", 1440,
                 {2, 0, 0, 0, 0}, 1, 10});
  }
  {
    // Dry: a main header and four quarter markers, each at the first
    // quarter hour after the record before it.
    std::vector<synth::Record> r = {main_at(36000)};
    for (int k = 0; k < 4; ++k) r.emplace_back(synth::Quarter{});
    v.push_back({"dry day", r, false, "2017-07-14T10:00:00Z", "2017-07-14T11:00:00Z", 1440, {0, 0, 0, 0, 0}, 0, 0});
  }
  {
    // Across midnight: the line counts run on past 24 h under the header of
    // 23:30, so the product covers both days.
    std::vector<synth::Record> r = {main_at(23 * 3600 + 1800)};
    for (int m = 0; m < 40; m += 5) r.emplace_back(at_ms(hms(23, 40 + m, 0)));
    v.push_back({"across midnight", r, false, "2017-07-14T23:30:00Z", "2017-07-15T00:15:01Z", 2880,
                 {0, 0, 0, 0, 0}, 0, 8});
  }
  return v;
}

const char* const kReasons[5] = {"far_off_main_header_time", "damaged_bytes", "outside_recording_span",
                                 "lone_damaged_time", "time_running_back"};

TEST(ProductDamage, DamagedTimesGiveTheirSpanLeftOutCountsAndStatus) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    testutil::ScratchDir dir;
    testutil::write_file("DROPLIST.SET", testutil::settings_text(100, 200, 100, 200));
    drops16::write_records(c.records, "d");
    if (c.twice) {
      const std::string once = testutil::read_file("d.hyd");
      testutil::write_file("d.hyd", once + once);
    }
    const testutil::RunResult r = testutil::run_program("hydnc", {"d.hyd"});
    EXPECT_EQ(r.status, c.status) << r.err;
    NcIn nc("d.nc");
    ASSERT_TRUE(nc.ok()) << r.err;
    EXPECT_EQ(nc.text(nullptr, "time_coverage_start"), c.coverage_start);
    EXPECT_EQ(nc.text(nullptr, "time_coverage_end"), c.coverage_end);
    EXPECT_EQ(nc.dim("time"), c.steps);
    for (int k = 0; k < 5; ++k)
      EXPECT_EQ(nc.int_att(nullptr, (std::string("particles_left_out_") + kReasons[k]).c_str()), c.left_out[k])
          << kReasons[k];
    const std::vector<int> n = nc.ints("N");
    EXPECT_EQ(std::accumulate(n.begin(), n.end(), 0), c.counted);
    if (c.status == 1) {
      EXPECT_NE(r.err.find("1 of 1 days failed"), std::string::npos) << r.err;
    }
    // The time axis starts at the midnight of the span's first day.
    const std::vector<double> bnds = nc.doubles("time_bnds");
    ASSERT_FALSE(bnds.empty());
    EXPECT_EQ(bnds[0], static_cast<double>(kDay0));
  }
}

// Where the instrument recorded and where not: the dry day's intervals from
// 10:00 to 11:00 hold zeros, every other one the fill value.
TEST(ProductDamage, DryDayHoldsZerosWhereRecordedAndFillsElsewhere) {
  testutil::ScratchDir dir;
  testutil::write_file("DROPLIST.SET", testutil::settings_text(100, 200, 100, 200));
  std::vector<synth::Record> r = {main_at(36000)};
  for (int k = 0; k < 4; ++k) r.emplace_back(synth::Quarter{});
  drops16::write_records(r, "dry");
  ASSERT_EQ(testutil::run_program("hydnc", {"dry.hyd"}).status, 0);
  NcIn nc("dry.nc");
  ASSERT_TRUE(nc.ok());
  const std::vector<int> recorded = nc.ints("recorded"), n = nc.ints("N");
  const std::vector<double> rain = nc.doubles("R"), p = nc.doubles("P"), z = nc.doubles("Z");
  ASSERT_EQ(recorded.size(), 1440u);
  for (size_t j = 0; j < 1440; ++j) {
    const bool in = j >= 600 && j < 660;
    EXPECT_EQ(recorded[j], in ? 1 : 0) << j;
    EXPECT_EQ(n[j], 0) << j;
    if (in) {
      EXPECT_EQ(rain[j], 0.0) << j;
      EXPECT_EQ(p[j], 0.0) << j;
    } else {
      EXPECT_TRUE(std::isnan(rain[j])) << j;
    }
    EXPECT_TRUE(std::isnan(z[j])) << j;
  }
  EXPECT_EQ(nc.text(nullptr, "time_coverage_duration"), "PT1H");
}

// Positions of the records of `records`, as written.
int64_t position_of(size_t index) { return kMainLen + static_cast<int64_t>(index - 1) * kParticleLen; }

TEST(ProductDamage, RecordDamageIsNamedWithItsKindAndPosition) {
  struct Damaged {
    const char* name;
    // What is done to the particle file of ten_drops().
    std::string (*damage)(std::string);
    const char* expected;  // the first line of the damage attribute
    int status;
    int counted;
  };
  const Damaged cases[] = {
      {"a len_prev that names another length",
       [](std::string b) {
         // Record 4's len_prev (bits 0-10) told 30 instead of 28 bytes.
         b[static_cast<size_t>(position_of(4)) + 2] = static_cast<char>(30);
         return b;
       },
       "chain_break at byte 148: len_prev does not give the length of the record before", 1, 10},
      {"zeros at the end, as a preallocated file after a power cut",
       [](std::string b) { return b + std::string(100, '\0'); },
       "zero_tail at byte 344: zero bytes from here to the end of the file", 0, 10},
      {"the last record cut short",
       [](std::string b) { return b.substr(0, b.size() - 2); },
       "cut_short at byte 316: record cut short by the end of the file", 0, 9},
  };
  for (const Damaged& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ScratchDir dir;
    testutil::write_file("DROPLIST.SET", testutil::settings_text(100, 200, 100, 200));
    drops16::write_records(ten_drops(), "d");
    testutil::write_file("d.hyd", c.damage(testutil::read_file("d.hyd")));
    const testutil::RunResult r = testutil::run_program("hydnc", {"d.hyd"});
    EXPECT_EQ(r.status, c.status) << r.err;
    NcIn nc("d.nc");
    ASSERT_TRUE(nc.ok()) << r.err;
    const std::string damage = nc.text(nullptr, "damage");
    EXPECT_EQ(damage.substr(0, damage.find('\n')), c.expected);
    EXPECT_NE(nc.text(nullptr, "processing_warnings").find(std::string("damage: ") + c.expected), std::string::npos);
    const std::vector<int> n = nc.ints("N");
    EXPECT_EQ(std::accumulate(n.begin(), n.end(), 0), c.counted);
  }
}

// A main header of the particle file that the header file lacks is named,
// a warning: the day is written and does not fail.
TEST(ProductDamage, MainHeaderTheHeaderFileLacksIsAWarning) {
  testutil::ScratchDir dir;
  testutil::write_file("DROPLIST.SET", testutil::settings_text(100, 200, 100, 200));
  synth::Day day;
  day.format = 2;
  day.records = ten_drops();
  day.records.emplace_back(main_at(36060));
  day.records.emplace_back(at_ms(hms(10, 1, 10)));
  day.header_mains_from_records = false;
  day.header_mains = {main_at(36000)};
  synth::write_day(day, "d.hyd", "d.hd");
  const testutil::RunResult r = testutil::run_program("hydnc", {"d.hyd"});
  EXPECT_EQ(r.status, 0) << r.err;
  NcIn nc("d.nc");
  ASSERT_TRUE(nc.ok());
  // Behind the first main header and ten particle records.
  EXPECT_EQ(nc.text(nullptr, "damage"),
            "unlisted_main_header at byte 344: main header of 2017-07-14T10:01:00Z is not in the header file");
  const std::vector<int> n = nc.ints("N");
  EXPECT_EQ(std::accumulate(n.begin(), n.end(), 0), 11);
}

TEST(ProductDamage, ACleanDayNamesNoDamage) {
  testutil::ScratchDir dir;
  testutil::write_file("DROPLIST.SET", testutil::settings_text(100, 200, 100, 200));
  drops16::write_records(ten_drops(), "d");
  const testutil::RunResult r = testutil::run_program("hydnc", {"d.hyd"});
  EXPECT_EQ(r.status, 0) << r.err;
  NcIn nc("d.nc");
  EXPECT_EQ(nc.text(nullptr, "damage"), "");
  EXPECT_EQ(nc.text(nullptr, "processing_warnings"), "");
  for (const char* reason : kReasons)
    EXPECT_EQ(nc.int_att(nullptr, (std::string("particles_left_out_") + reason).c_str()), 0) << reason;
}

// A file name of another encoding: its odd byte shows as \xNN in the text
// the product holds.
TEST(ProductDamage, NameThatIsNotUtf8IsWrittenWithItsByteEscaped) {
  testutil::ScratchDir dir;
  testutil::write_file("DROPLIST.SET", testutil::settings_text(100, 200, 100, 200));
  drops16::write_records(ten_drops(), "d\xe9t\xe9");
  const testutil::RunResult r = testutil::run_program("hydnc", {"d\xe9t\xe9.hyd"});
  ASSERT_EQ(r.status, 0) << r.err;
  NcIn nc("d\xe9t\xe9.nc");
  ASSERT_TRUE(nc.ok());
  EXPECT_EQ(nc.text(nullptr, "title"), "Drop size distributions of the NIMBOSCAN day d\\xE9t\\xE9.hyd");
}

}  // namespace

namespace {

// A particle file that changes while it is read: the instrument still
// writing it (it grows), or another program cutting it shorter.  The
// reading ends, with whatever it read, and says that the size changed,
// whenever the change came between the start and the end of the reading.
TEST(ProductDamage, AParticleFileThatChangesWhileItIsReadIsNoted) {
  testutil::ScratchDir dir;
  const testutil::RunResult made = testutil::run_program("mkday", {"--minutes", "300", "--seed", "3", "c.hyd", "c.hd"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string whole = testutil::read_file("c.hyd");
  nimbo::ProductSettings s;
  s.windows[0] = s.windows[2] = 50;
  s.windows[1] = s.windows[3] = 450;
  for (bool grow : {true, false}) {
    int noted = 0;
    for (int delay_ms : {0, 1, 2, 4, 8, 16, 32}) {
      SCOPED_TRACE(std::string(grow ? "grown" : "cut") + " after " + std::to_string(delay_ms) + " ms");
      testutil::write_file("c.hyd", whole);
      nimbo::Day d;
      std::string error;
      bool ok = false;
      std::thread reading([&] { ok = nimbo::read_day("c.hyd", s, nimbo::ReadOptions{}, &d, &error); });
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      if (grow) {
        std::ofstream("c.hyd", std::ios::binary | std::ios::app) << whole.substr(0, whole.size() / 4);
      } else {
        ASSERT_EQ(::truncate("c.hyd", static_cast<off_t>(whole.size() / 3)), 0);
      }
      reading.join();
      if (!ok) continue;  // cut before the first particle
      const bool changed = d.size_before != d.size_after;
      EXPECT_EQ(d.warnings.find("the particle file's size changed while it was read") != std::string::npos, changed)
          << d.warnings;
      noted += changed;
    }
    // Some of the changes came while the day was read.
    EXPECT_GT(noted, 0);
  }
}

}  // namespace

namespace {

// A damaged day is read more than once; what the last reading keeps is the
// product, the day's drop shapes (summed for the radar variables of the
// measured shapes) among it: one oblateness for each counted drop.
TEST(ProductDamage, ADayReadAgainSumsEachDropsShapeOnce) {
  testutil::ScratchDir dir;
  drops16::write_records(ten_drops(), "d");
  std::string b = testutil::read_file("d.hyd");
  b[static_cast<size_t>(position_of(4)) + 2] = static_cast<char>(30);  // a chain break: read again
  testutil::write_file("d.hyd", b);
  nimbo::ProductSettings s;
  s.windows[0] = s.windows[2] = 100;
  s.windows[1] = s.windows[3] = 200;
  s.shape_sums = true;
  nimbo::Day d;
  std::string error;
  ASSERT_TRUE(nimbo::read_day("d.hyd", s, nimbo::ReadOptions{}, &d, &error)) << error;
  ASSERT_FALSE(d.damage.empty());
  int64_t counted = 0, shapes = 0;
  for (const auto& [n, iv] : d.intervals) counted += iv->n();
  for (int64_t c : d.shape_count) shapes += c;
  EXPECT_EQ(counted, 10);
  EXPECT_EQ(shapes, counted);
}

}  // namespace
