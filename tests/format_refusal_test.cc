// OMBRIX and GRANDO read data format 2 only.  A day whose header file
// decides another format is refused before anything else happens; a header
// file that decides nothing, or format 2, leaves the programs as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "nimbo.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using testutil::read_file;
using testutil::RunResult;
using testutil::run_program;
using testutil::ScratchDir;
using testutil::write_file;

constexpr int32_t k2017 = 1500000000;  // 2017-07-14 UTC
constexpr int32_t k1995 = 803174400;   // 1995-06-15 UTC

synth::MainHeader header(int32_t time, int record_len) {
  synth::MainHeader m;
  m.main_time = time;
  m.record_len = record_len;
  return m;
}

// A header file holding only the given main headers behind the minute index.
std::string header_file(const std::vector<synth::MainHeader>& mains) {
  synth::Day d;
  d.header_mains = mains;
  d.header_mains_from_records = false;
  return synth::header_file_bytes(d);
}

// Every file in the working directory with its bytes.
std::map<std::string, std::string> directory() {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator("."))
    files[e.path().filename().string()] = read_file(e.path().string());
  return files;
}

// A day of the rain writer in the working directory, as mkday makes it.
void rain_day(int format, const std::string& base) {
  synth::RainPlan s;
  s.format = format;
  s.day_time = format == 1 ? k1995 : k2017;
  s.minute_rates = {4, 6};
  synth::write_rain_day(s, base + ".hyd", base + ".hd");
}

// The decision of the header file alone.  The expected formats follow from
// the layouts written: the year first, then the record length, the last
// main header standing.
TEST(HeaderDataFormat, DecidesAsTheHeaderWalkDoes) {
  const std::string h2 = header_file({header(k2017, 64)});
  const std::string h4 = header_file({header(k2017, 74)});
  const std::string index_only = header_file({});
  ASSERT_EQ(index_only.size(), 5770u);
  struct Case {
    const char* what;
    std::string bytes;
    int format;
  } cases[] = {
      {"64-byte header of 2017", h2, 2},
      {"72-byte header of 2017", header_file({header(k2017, 72)}), 3},
      {"74-byte header of 2017", h4, 4},
      {"64-byte header of 1995", header_file({header(k1995, 64)}), 1},
      {"74-byte header of 1995", header_file({header(k1995, 74)}), 1},
      {"last second of 1995", header_file({header(820454399, 64)}), 1},
      {"first second of 1996", header_file({header(820454400, 64)}), 2},
      {"format 2, then format 4", header_file({header(k2017, 64), header(k2017, 74)}), 4},
      {"format 4, then format 2", header_file({header(k2017, 74), header(k2017, 64)}), 2},
      {"format 1, then format 3", header_file({header(k1995, 64), header(k2017, 72)}), 3},
      {"index and length word only", index_only, 0},
      {"shorter than the index", index_only.substr(0, 4000), 0},
      {"5769 bytes", index_only.substr(0, 5769), 0},
      {"a word of no main header first", index_only + std::string("\x10\x00\x00\x00", 4), 0},
      {"a word of no main header after one", h4 + std::string("\x10\x00", 2), 0},
      {"main header cut short", h4.substr(0, h4.size() - 10), 0},
      {"leading word only", index_only + std::string("\xb6\xff", 2), 0},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    write_file("day.hd", c.bytes);
    EXPECT_EQ(nimbo::header_data_format("day.hd"), c.format) << c.what;
  }
  EXPECT_EQ(nimbo::header_data_format("missing.hd"), 0);
  // A directory, and a pipe that the program is to read after (opened
  // here, the walk would wait for a writer; read, it would be empty).
  std::filesystem::create_directory("dir.hd");
  EXPECT_EQ(nimbo::header_data_format("dir.hd"), 0);
  ASSERT_EQ(mkfifo("fifo.hd", 0600), 0);
  EXPECT_EQ(nimbo::header_data_format("fifo.hd"), 0);
}

const char* const kPrograms[] = {"ombrix", "grando"};

// Days of formats 1, 3 and 4 as the rain writer makes them: the message,
// status 1, and the working directory exactly as it was -- no output file
// created, none appended to, no prompt for the missing param file.
TEST(FormatRefusal, OtherFormatsAreRefusedBeforeAnythingElse) {
  for (const char* prog : kPrograms) {
    for (int format : {1, 3, 4}) {
      ScratchDir dir;
      write_file("DROPLIST.SET", testutil::settings_text(0, 1023, 0, 1023));
      rain_day(format, "ab0615");
      // An output file of an earlier run must not grow.
      write_file(std::string(prog) == "ombrix" ? "info.dat" : "splotch.dat", "earlier run\n");
      const auto before = directory();
      const RunResult r = run_program(prog, {"ab0615.hyd", "ab0615.hd"}, "\n");
      const std::string expected = "ab0615.hyd holds data format " + std::to_string(format) + "; " + prog +
                                   " reads data format 2 only (hydnc reads formats 1 to 4)\n";
      EXPECT_EQ(r.status, 1) << prog << " format " << format;
      EXPECT_EQ(r.out, expected) << prog << " format " << format;
      EXPECT_EQ(r.err, "") << prog << " format " << format;
      EXPECT_EQ(directory(), before) << prog << " format " << format;
    }
  }
}

// The first argument is named as typed; the header file decides, whatever
// the particle file holds.
TEST(FormatRefusal, NamesTheParticleFileAsTyped) {
  ScratchDir dir;
  std::filesystem::create_directory("days");
  rain_day(4, "days/x");
  const RunResult r = run_program("grando", {"days/x.hyd", "days/x.hd", "extra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "days/x.hyd holds data format 4; grando reads data format 2 only (hydnc reads formats 1 to 4)\n");
}

// Format 2, a header file that decides nothing, and a command line without
// a header file: the programs start as always ("cauky" and the eleven
// files for OMBRIX, the heading and splotch.dat for GRANDO).
TEST(FormatRefusal, UndecidedAndFormatTwoGoOn) {
  struct Case {
    const char* what;
    int format;         // of the particle file
    std::string hd;     // header file bytes; "" keeps the day's own
    bool two_args = true;
  };
  const std::string index_only = header_file({});
  const std::string cut_short = header_file({header(k2017, 74)});
  const Case cases[] = {
      {"format 2", 2, ""},
      {"format 4, header file without main headers", 4, index_only},
      {"format 1, last main header cut short", 1, cut_short.substr(0, cut_short.size() - 3)},
      {"format 3, word of no main header", 3, index_only + std::string("\x07\x00\x00\x00", 4)},
      {"format 4, header file missing", 4, "-"},
      {"format 4, one argument only", 4, "", false},
  };
  for (const Case& c : cases) {
    for (const char* prog : kPrograms) {
      ScratchDir dir;
      write_file("DROPLIST.SET", testutil::settings_text(0, 1023, 0, 1023));
      rain_day(c.format, "ab0615");
      if (c.hd == "-")
        std::filesystem::remove("ab0615.hd");
      else if (!c.hd.empty())
        write_file("ab0615.hd", c.hd);
      std::vector<std::string> args = {"ab0615.hyd"};
      if (c.two_args) args.push_back("ab0615.hd");
      const RunResult r = run_program(prog, args, "\n\n");
      EXPECT_EQ(r.out.find("holds data format"), std::string::npos) << prog << ": " << c.what;
      if (std::string(prog) == "ombrix") {
        EXPECT_EQ(r.out.substr(0, 5), "cauky") << c.what;
        EXPECT_TRUE(testutil::file_exists("surf.dat")) << c.what;
        EXPECT_TRUE(testutil::file_exists("info.dat")) << c.what;
      } else {
        EXPECT_TRUE(testutil::file_exists("splotch.dat")) << c.what;
      }
      if (c.format == 2) {
        EXPECT_EQ(r.status, 0) << prog;
        EXPECT_NE(r.out.find("P R I N T O U T   O F   ab0615.hyd"), std::string::npos) << prog;
      }
    }
  }
}

}  // namespace
