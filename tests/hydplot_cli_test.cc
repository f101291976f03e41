// The hydplot command as a user runs it: where the pages go, several files
// at once, the files it cannot draw, inputs that would write the same page,
// and pages written whole or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "hydplot.h"
#include "hydplot_fixture.h"
#include "ncday.h"
#include "page.h"
#include "test_util.h"
#include "usage.h"

namespace {

namespace fx = hydplot_fixture;
namespace fs = std::filesystem;

// A set, because a directory is listed in no fixed order. Names only, one level deep, and
// subdirectories count as well, so anything left over shows up in a comparison.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> s;
  for (const auto& e : fs::directory_iterator(dir)) s.insert(e.path().filename().string());
  return s;
}

// The expected page, drawn in the test's own process from the same file. Comparing it byte for
// byte with what the command wrote needs drawing to give the same bytes each time, and the path to
// be spelt as the command was given it.
std::string page_of(const std::string& nc) { return hydplot::draw_page(hydplot::read_day(nc)).svg; }

// Only a final ".nc" is taken off, so "c.nc4" keeps its ending and gains ".svg". An empty
// directory means beside the input; a given one replaces the input's own, so "days/d.nc" with
// "/tmp/o" gives "/tmp/o/d.svg".
TEST(HydplotCli, OutputNames) {
  struct Case {
    const char *in, *dir, *out;
  } cases[] = {
      {"a.nc", "", "a.svg"},           {"days/0615.nc", "", "days/0615.svg"},
      {"/x/y/b.nc", "out", "out/b.svg"}, {"noext", "", "noext.svg"},
      {"c.nc4", "", "c.nc4.svg"},      {"days/d.nc", "/tmp/o", "/tmp/o/d.svg"},
  };
  for (const auto& c : cases) EXPECT_EQ(hydplot::output_path(c.in, c.dir), c.out) << c.in;
}

TEST(HydplotCli, HelpVersionAndUsageErrors) {
  testutil::ScratchDir dir;
  auto r = testutil::run_program("hydplot", {"--help"});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match only at the start, so this asks whether the output begins with
  // the usage line. The same form is used for the error messages below.
  EXPECT_EQ(r.out.rfind("usage: hydplot DAY.nc [DAY.nc ...] [-o DIR]\n", 0), 0u) << r.out;
  for (const char* named : {"-o DIR", "--help", "--version", "processing_software", "Exit status"})
    EXPECT_NE(r.out.find(named), std::string::npos) << named;
  // Nothing made in the directory.
  EXPECT_TRUE(fs::is_empty("."));
  r = testutil::run_program("hydplot", {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("hydplot (NIMBOSCAN day tools) ") + nimbo::kVersion + "\n");
  EXPECT_EQ(r.err, "");

  // A day that can be drawn, so that each refusal below is due to the arguments, and a missing
  // a.svg at the end means that nothing was drawn before the refusal.
  fx::write("a.nc", fx::wet_day());
  testutil::write_file("plain", "x");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "hydplot: no input file\n"},
      {{"--colour", "a.nc"}, "hydplot: unknown option --colour\n"},
      {{"a.nc", "-o"}, "hydplot: -o needs a directory\n"},
      {{"a.nc", "-o", "nowhere"}, "hydplot: nowhere is not a directory\n"},
      {{"a.nc", "-o", "plain"}, "hydplot: plain is not a directory\n"},
  };
  for (const auto& c : cases) {
    r = testutil::run_program("hydplot", c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    // Only the start of the message is fixed; more text may follow it.
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
  }
  EXPECT_FALSE(testutil::file_exists("a.svg"));
}

TEST(HydplotCli, PageBesideTheInputOrInTheDirectory) {
  testutil::ScratchDir dir;
  fs::create_directories("days");
  fs::create_directories("pages");
  fx::write("days/wet.nc", fx::wet_day());
  auto r = testutil::run_program("hydplot", {"days/wet.nc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "days/wet.nc: wrote days/wet.svg\n");
  EXPECT_EQ(r.err, "");
  std::string page = testutil::read_file("days/wet.svg");
  // The page depends on the input alone: the copy written to pages below must hold the same bytes.
  EXPECT_EQ(page, page_of("days/wet.nc"));

  r = testutil::run_program("hydplot", {"-o", "pages", "days/wet.nc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::read_file("pages/wet.svg"), page);
  // Readable by others as any file the user makes (umask 022 here).
  struct stat st;
  ASSERT_EQ(stat("pages/wet.svg", &st), 0);
  // umask can be read only by setting it, so the second call puts the old mask straight back.
  mode_t mask = umask(022);
  umask(mask);
  // With a mask of 022 this is 0644. A temporary file made with mode 0600 and renamed into place
  // as it is would fail here.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(HydplotCli, SeveralFilesAndThoseItCannotDraw) {
  testutil::ScratchDir dir;
  fs::create_directories("out");
  // Wet days that differ (station, band) so that a page written from the
  // wrong day would show.
  std::vector<std::string> good;
  for (int i = 0; i < 6; ++i) {
    fx::NcDay day = fx::wet_day();
    day.station = "station " + std::to_string(i);
    // Days 1, 3 and 5 get 0.1, 0.3 and 0.5; the even ones keep the fixture's value.
    if (i % 2) day.velocity_tolerance = 0.1 * i;
    good.push_back("wet" + std::to_string(i) + ".nc");
    fx::write(good.back(), day);
  }
  fx::write("dry.nc", fx::dry_day());
  fx::NcDay foreign = fx::wet_day();
  // Without this value the file has no processing_software attribute, by which hydplot knows
  // hydnc's files.
  foreign.software.reset();
  fx::write("foreign.nc", foreign);
  // The first 2000 bytes of a good file, cut off before its end.
  testutil::write_file("corrupt.nc", testutil::read_file("dry.nc").substr(0, 2000));

  // Ten inputs, three of them bad and each followed by good ones, so that a run stopping at its
  // first failure would leave pages missing.
  std::vector<std::string> args = {"-o", "out", "wet0.nc", "foreign.nc", "wet1.nc", "corrupt.nc", "wet2.nc",
                                   "missing.nc", "wet3.nc", "dry.nc", "wet4.nc", "wet5.nc"};
  auto r = testutil::run_program("hydplot", args);
  // Status 1 means that some days could not be drawn; 2 is kept for refused arguments, where
  // nothing is drawn.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("hydplot: foreign.nc: not a hydnc file (it has no processing_software attribute naming "
                       "hydnc)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("hydplot: corrupt.nc: cannot be read as netCDF"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("hydplot: missing.nc: cannot be read as netCDF"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("hydplot: could not draw 3 of 10 files: foreign.nc, corrupt.nc, missing.nc\n"),
            std::string::npos)
      << r.err;
  // Every drawable page written, each its own day's, nothing else left.
  std::set<std::string> expected = {"dry.svg"};
  for (int i = 0; i < 6; ++i) expected.insert("wet" + std::to_string(i) + ".svg");
  EXPECT_EQ(names_in("out"), expected);
  // The last three characters cut from the name are ".nc".
  for (const auto& nc : good) EXPECT_EQ(testutil::read_file("out/" + nc.substr(0, nc.size() - 3) + ".svg"), page_of(nc)) << nc;
  EXPECT_EQ(testutil::read_file("out/dry.svg"), page_of("dry.nc"));

  // Drawn again: the same bytes.
  std::string first = testutil::read_file("out/wet3.svg");
  // The page already exists, so this run also replaces one.
  r = testutil::run_program("hydplot", {"-o", "out", "wet3.nc"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testutil::read_file("out/wet3.svg"), first);
}

// Every page anywhere below the working directory.
std::vector<std::string> pages_below(const std::string& dir) {
  // Links to directories are not followed by default, so a page in a is not counted again through
  // link. The order of the result is not fixed, which does no harm while the tests expect at most
  // one page.
  std::vector<std::string> v;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".svg") v.push_back(e.path().string());
  return v;
}

TEST(HydplotCli, InputsForTheSamePageRefused) {
  testutil::ScratchDir dir;
  for (const char* d : {"a", "b", "out"}) fs::create_directories(d);
  // Gives a/day.nc a second spelling that differs as text but leads to the same output file.
  fs::create_directory_symlink("a", "link");
  fx::NcDay one = fx::wet_day(), other = fx::wet_day();
  other.station = "elsewhere";
  fx::write("a/day.nc", one);
  fx::write("b/day.nc", other);
  fx::write("day.nc", one);
  struct Case {
    std::vector<std::string> args;
    // Each later input is paired with the first one that claimed the page, and the page is spelt
    // as the later input gives it: day.nc and ./day.nc clash over ./day.svg. With three inputs
    // both lines therefore name a/day.nc first.
    std::vector<std::string> clashes;  // each line before the last
  } cases[] = {
      // The same name from two directories into one.
      {{"-o", "out", "a/day.nc", "b/day.nc"}, {"a/day.nc and b/day.nc would both be drawn to out/day.svg"}},
      // One day given twice, however it is spelt.
      {{"day.nc", "day.nc"}, {"day.nc and day.nc would both be drawn to day.svg"}},
      {{"day.nc", "./day.nc"}, {"day.nc and ./day.nc would both be drawn to ./day.svg"}},
      {{"a/day.nc", "link/day.nc"}, {"a/day.nc and link/day.nc would both be drawn to link/day.svg"}},
      // DAY and DAY.nc both give DAY.svg.
      {{"day.nc", "day"}, {"day.nc and day would both be drawn to day.svg"}},
      {{"-o", "out", "a/day.nc", "day.nc", "b/day.nc"},
       {"a/day.nc and day.nc would both be drawn to out/day.svg", "a/day.nc and b/day.nc would both be drawn to out/day.svg"}},
  };
  // All cases share one directory, which works because a refused run writes nothing. No file named
  // "day" exists, yet only the clash is reported: the names are compared before an input is
  // opened.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = testutil::run_program("hydplot", c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    std::string expected;
    for (const auto& line : c.clashes) expected += "hydplot: " + line + "\n";
    expected += "hydplot: nothing was drawn: give each day once, and days of the same name each their own -o DIR\n";
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(pages_below("."), std::vector<std::string>{});
  }
  // Days of the same name beside their own files are two pages.
  auto r = testutil::run_program("hydplot", {"a/day.nc", "b/day.nc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::read_file("a/day.svg"), page_of("a/day.nc"));
  EXPECT_EQ(testutil::read_file("b/day.svg"), page_of("b/day.nc"));
}

TEST(HydplotCli, DaysWithImpossibleValuesFailByName) {
  testutil::ScratchDir dir;
  fx::write("good.nc", fx::wet_day());
  fx::NcDay counts = fx::wet_day();
  // An integer variable could not hold 1e300, so N is stored as double.
  counts.n_type = NC_DOUBLE;
  counts.N[2] = 1e300;
  fx::write("counts.nc", counts);
  fx::NcDay times = fx::wet_day();
  // Start and end of each one-minute interval, in pairs, so element 0 is the start of interval 0,
  // which is then spoilt.
  for (size_t t = 0; t < times.nt; ++t) times.bnds.insert(times.bnds.end(), {times.t0 + 60.0 * t, times.t0 + 60.0 * (t + 1)});
  times.bnds[0] = -1e15;
  fx::write("times.nc", times);
  // The good day stands between the bad ones, so it must be drawn after one failure and kept after
  // another.
  auto r = testutil::run_program("hydplot", {"counts.nc", "good.nc", "times.nc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "good.nc: wrote good.svg\n");
  EXPECT_EQ(r.err,
            "hydplot: counts.nc: N: 1e+300 at interval 2 (from 2026-06-15T10:02:00Z) is not a count from 0 to "
            "1000000000\n"
            "hydplot: times.nc: time_bnds: -1e+15 at interval 0 is not a time in the years 1970 to 2100\n"
            "hydplot: could not draw 2 of 3 files: counts.nc, times.nc\n");
  EXPECT_EQ(pages_below("."), std::vector<std::string>{"./good.svg"});
}

TEST(HydplotCli, DrawsTheDayHydncWrote) {
  testutil::ScratchDir dir;
  // Thirty rain minutes from 10:00 of 2026-06-15 through hydnc, which
  // writes the whole UTC day: one page, its title naming the file and the
  // day, the rain-rate panel drawn on HH:MM ticks every three hours.
  auto r = testutil::run_program("mkday", {"--minutes", "30", "--rate", "5", "--start-minute", "600", "--day-time",
                                           "1781481600", "day.hyd", "day.hd"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = testutil::run_program("hydnc", {"--windows", "50,450,50,450", "day.hyd"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = testutil::run_program("hydplot", {"day.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "day.nc: wrote day.svg\n");
  std::string svg = testutil::read_file("day.svg");
  // The match stops before the rain total, so its value is not tested here.
  EXPECT_NE(svg.find("id=\"title\">day.nc  ·  2026-06-15  ·  data format 2  ·  total rain "), std::string::npos);
  EXPECT_NE(svg.find(">00:00</text>"), std::string::npos);
  EXPECT_NE(svg.find(">12:00</text>"), std::string::npos);
  // Only thirty minutes had rain, so a label at 24:00 shows that the axis spans the whole day.
  EXPECT_NE(svg.find(">24:00</text>"), std::string::npos);
  EXPECT_NE(svg.find("id=\"rain-rate\""), std::string::npos);
}

TEST(HydplotCli, PageReplacedWholeOrNotAtAll) {
  testutil::ScratchDir dir;
  // A regular file cannot be renamed over a directory, so the page for wet.nc fails at the last
  // step, after it has been drawn.
  fs::create_directories("out/wet.svg");  // a directory where the page should go
  fx::write("wet.nc", fx::wet_day());
  fx::write("dry.nc", fx::dry_day());
  testutil::write_file("out/dry.svg", "an older page");
  auto r = testutil::run_program("hydplot", {"-o", "out", "wet.nc", "dry.nc"});
  EXPECT_EQ(r.status, 1);
  // The match ends where the system's own wording of the error would begin.
  EXPECT_NE(r.err.find("hydplot: wet.nc: cannot rename the page to out/wet.svg: "), std::string::npos) << r.err;
  EXPECT_EQ(testutil::read_file("out/dry.svg"), page_of("dry.nc"));
  // No temporary file left behind.
  EXPECT_EQ(names_in("out"), (std::set<std::string>{"dry.svg", "wet.svg"}));
  // The failed rename must leave what stood at the target as it was.
  EXPECT_TRUE(fs::is_directory("out/wet.svg"));
}

}  // namespace
