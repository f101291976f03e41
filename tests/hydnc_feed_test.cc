// A day alone is written while it is read: the steps go to a writing
// process as the reading moves past them.  A day of a batch has its file
// defined while it is read.  Either file must be the file the plain way
// writes after the reading (reference mode), for an ordinary day, with the
// CSV, with gaps, without particles, for a day cut by a fatal condition,
// and for the days that withdraw the feed (particles back in time, a
// far-off header time); a day whose reading gives nothing leaves nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "drops16.h"
#include "hydnc.h"
#include "particle_stream.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using drops16::drop_at;
using drops16::nominal_header;
using drops16::write_records;
using testutil::read_file;

// The file as ncdump shows it, the values of the two attributes that tell
// when it was made left out (their places kept).
std::string dump(const std::string& nc) {
  std::string out;
  FILE* p = popen(("ncdump " + nc + " 2>&1").c_str(), "r");
  if (!p) return out;
  char line[8192];
  while (std::fgets(line, sizeof line, p)) {
    const std::string l = line;
    bool when = false;
    for (const char* name : {":history = ", ":date_created = "}) {
      const size_t at = l.find(name);
      if (at != std::string::npos) {
        out += l.substr(0, at) + name + "...\n";
        when = true;
      }
    }
    if (!when) out += l;
  }
  pclose(p);
  return out;
}

// The day processed alone (batch false: read with every thread and
// written by a process of its own) or as a day of a batch.
hydnc::DayResult process(const std::string& day, const std::vector<std::string>& extra, bool batch = false) {
  std::vector<std::string> args = {"hydnc", "--force"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(day);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  hydnc::Options o;
  std::string error;
  EXPECT_EQ(hydnc::parse_command_line(static_cast<int>(argv.size()), argv.data(), &o, &error),
            hydnc::Parsed::kRun)
      << error;
  return batch ? hydnc::process_day(day, o, true, false) : hydnc::process_day(day, o, false, true);
}

TEST(HydncFeed, FedAndPlainWritingGiveTheSameFiles) {
  if (std::system("command -v ncdump >/dev/null 2>&1") != 0) GTEST_SKIP() << "ncdump (netcdf-bin) not installed";
  testutil::ScratchDir dir;
  testutil::write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
  const testutil::RunResult mk = testutil::run_program("mkday", {"--minutes", "90", "--rate", "8", "rain.hyd", "rain.hd"});
  ASSERT_EQ(mk.status, 0) << mk.err;
  testutil::write_file("DROPLIST.SET", testutil::settings_text(100, 200, 100, 200));
  const int32_t day0 = drops16::kDay0;
  // Three particles, then a main header earlier than the first: a time jump.
  write_records({nominal_header(day0 + 1), drop_at(10, 0, 1), drop_at(10, 0, 30), drop_at(10, 0, 40), nominal_header(day0),
                 drop_at(10, 1, 5)},
                "cut");
  // A main header and no particle: a file without time steps.
  write_records({nominal_header(day0)}, "dry");
  // Minutes without particles between those with them.
  write_records({nominal_header(day0), drop_at(10, 0, 1), drop_at(10, 4, 5), drop_at(10, 4, 30), drop_at(11, 0, 0)},
                "gaps");
  // A particle a minute earlier than the one before it.
  write_records({nominal_header(day0), drop_at(10, 0, 1), drop_at(10, 2, 5), drop_at(10, 1, 30), drop_at(10, 3, 0)},
                "back");
  // A main header ten years off.
  write_records({nominal_header(day0), drop_at(10, 0, 1), drop_at(10, 0, 30), drop_at(10, 1, 5),
                 nominal_header(day0 + 3650 * 86400 + 11 * 3600), drop_at(11, 0, 10)},
                "far");
  struct Case {
    const char* day;
    std::vector<std::string> args;
    const char* settings;
    bool fed;  // whether the feed writes it (else it was withdrawn)
  };
  const Case cases[] = {
      {"rain.hyd", {}, "wide", true},
      {"rain.hyd", {"--csv", "--interval", "10"}, "wide", true},
      {"cut.hyd", {}, "narrow", true},
      {"gaps.hyd", {"--csv"}, "narrow", true},
      {"dry.hyd", {"--csv"}, "narrow", true},
      {"back.hyd", {}, "narrow", false},
      {"far.hyd", {}, "narrow", false},
  };
  for (const bool batch : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.day) + " " + testing::PrintToString(c.args) + (batch ? " in a batch" : " alone"));
      testutil::write_file("DROPLIST.SET", std::string(c.settings) == "wide" ? testutil::settings_text(50, 450, 50, 450)
                                                                             : testutil::settings_text(100, 200, 100, 200));
      const std::string base = std::string(c.day).substr(0, std::string(c.day).size() - 4);
      // Each way starts without the files of the way before.
      const auto remove_files = [&] {
        std::remove((base + ".nc").c_str());
        std::remove((base + ".csv").c_str());
      };
      remove_files();
      const hydnc::DayResult fed = process(c.day, c.args, batch);
      EXPECT_EQ(fed.fed, c.fed && !batch) << fed.message;
      const std::string fed_nc = dump(base + ".nc"), fed_csv = read_file(base + ".csv");
      remove_files();
      nimbo::set_reference_mode(true);
      const hydnc::DayResult plain = process(c.day, c.args);
      nimbo::set_reference_mode(false);
      EXPECT_FALSE(plain.fed);
      EXPECT_EQ(fed.status, plain.status);
      EXPECT_EQ(fed.message, plain.message);
      EXPECT_EQ(fed.particles, plain.particles);
      ASSERT_NE(fed_nc.find("netcdf"), std::string::npos) << fed_nc;
      EXPECT_EQ(fed_nc, dump(base + ".nc"));
      EXPECT_EQ(fed_csv, read_file(base + ".csv"));
    }
  }
  // A time jump before the first particle: the data format is known, then
  // the reading gives nothing.  The file a batch has begun meanwhile goes
  // again, its temporary name with it.
  write_records({nominal_header(day0 + 1), nominal_header(day0), drop_at(10, 1, 5)}, "early");
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "in a batch" : "alone");
    const hydnc::DayResult r = process("early.hyd", {"--csv"}, batch);
    EXPECT_EQ(r.status, hydnc::DayResult::kFailed);
    EXPECT_NE(r.message.find("time"), std::string::npos) << r.message;
    for (const auto& e : std::filesystem::directory_iterator(".")) {
      const std::string name = e.path().filename().string();
      if (name != "early.hyd" && name != "early.hd") {
        EXPECT_EQ(name.find("early."), std::string::npos) << name << " left behind";
      }
    }
  }
}

// The days of a batch: one process takes them one after the other, and
// every day after its first starts from a copy of one defined file, with
// its own global attributes put anew.  Days of two data formats, an empty
// day and a day cut short among them: each file must be the one the plain
// way writes, its attributes in their order.
TEST(HydncFeed, BatchDaysFromOneDefinedFileGiveThePlainFiles) {
  if (std::system("command -v ncdump >/dev/null 2>&1") != 0) GTEST_SKIP() << "ncdump (netcdf-bin) not installed";
  testutil::ScratchDir dir;
  testutil::write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--minutes", "30", "--rate", "8", "f2.hyd", "f2.hd"},
        std::vector<std::string>{"--format", "4", "--minutes", "20", "--rate", "5", "--seed", "3", "f4.hyd", "f4.hd"}}) {
    const testutil::RunResult mk = testutil::run_program("mkday", args);
    ASSERT_EQ(mk.status, 0) << mk.err;
  }
  const int32_t day0 = drops16::kDay0;
  write_records({nominal_header(day0)}, "dry");
  write_records({nominal_header(day0 + 1), drop_at(10, 0, 1), drop_at(10, 0, 30), nominal_header(day0),
                 drop_at(10, 1, 5)},
                "cut");
  testutil::write_file("station.txt", "station_name = Hill\nlatitude = 47.5\nlongitude = 8.25\naltitude = 420\n");
  const std::vector<std::string> days = {"f2.hyd", "f4.hyd", "dry.hyd", "cut.hyd", "f2.hyd"};
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, {"--csv", "--interval", "10", "--station", "station.txt", "--area-m2", "0.01"}}) {
    SCOPED_TRACE(testing::PrintToString(extra));
    std::vector<std::string> args = {"hydnc", "--force", "-j", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), days.begin(), days.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    hydnc::Options o;
    std::string error;
    ASSERT_EQ(hydnc::parse_command_line(static_cast<int>(argv.size()), argv.data(), &o, &error), hydnc::Parsed::kRun)
        << error;
    FILE* quiet = std::fopen("/dev/null", "w");
    ASSERT_NE(quiet, nullptr);
    std::map<std::string, std::string> plain;  // by day
    for (const bool reference : {true, false}) {
      // A run that writes nothing must not find the files of the run before.
      for (const char* base : {"f2", "f4", "dry", "cut"})
        for (const char* ext : {".nc", ".csv"}) std::remove((std::string(base) + ext).c_str());
      nimbo::set_reference_mode(reference);
      // The cut day fails, so the status is 1 both ways.
      EXPECT_EQ(hydnc::run(o, quiet, quiet), 1);
      nimbo::set_reference_mode(false);
      for (const char* base : {"f2", "f4", "dry", "cut"}) {
        SCOPED_TRACE(base);
        const std::string got = dump(std::string(base) + ".nc") + read_file(std::string(base) + ".csv");
        if (reference) {
          ASSERT_NE(got.find("netcdf"), std::string::npos) << got;
          plain[base] = got;
        } else {
          EXPECT_EQ(got, plain[base]);
        }
      }
    }
    std::fclose(quiet);
  }
}

}  // namespace
