// GRANDO: the validity test and its boundaries, the counters and the summary
// line, the rows of splotch.dat, and every way a run can end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "drops16.h"
#include "grando.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using testutil::read_file;
using testutil::RunResult;
using testutil::write_file;

using namespace drops16;

// The printout row of a drop, from its description and printf.
std::string expected_row(const Drop& d) {
  // Hundredths become units, so eq_diam 190 gives 1.90. Each value is narrowed to float before
  // printing, and the fall speed below is computed from the narrowed diameter.
  const float diam = static_cast<float>(d.eq_diam / 100.0);
  // dl 40 gives exactly 10.00, the highest valid speed; 39 gives 10.26.
  const float v = static_cast<float>(400.0 / d.dl);
  // Depends on the diameter alone: 1.90 gives 9.65 - 10.3 * exp(-1.14), printed as 6.36.
  const float fall = static_cast<float>(9.65 - 10.3 * std::exp(-0.6 * diam));
  // y_scal 20000 stands for a ratio of 1.00 and 6000 for 0.30. Without a width the ratio is
  // infinite, which %6.2f prints as "inf" padded to six characters.
  const float obl = d.w ? static_cast<float>(d.y_scal / 20000.0) : INFINITY;
  const int64_t ms = d.ms;
  char buf[256];
  std::snprintf(buf, sizeof buf, "%02d\t%02d\t%02d.%03d\t%6.2f\t%6.2f\t%6.2f\t%6.2f\n", static_cast<int>(ms / 3600000),
                static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000), diam,
                v, fall, obl);
  return buf;
}

// Takes the percentage ready-made, so the caller must deal with kapek == 0. %9.0e keeps one
// significant digit of the first two counts, and the line ends without a newline.
std::string summary(double chyba, double kapek, double proc, double pres, double presfil) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "chyb=%9.0e kap=%9.0e %9.1f proc pres=%9.0f presfil=%9.0f", chyba, kapek, proc, pres,
                presfil);
  return buf;
}

// An array, not a pointer, so that sizeof kHeading - 1 is the text's length. The name in it ties
// the expected output to runs whose first argument is d.hyd.
const char kHeading[] = "\nP R I N T O U T   O F   d.hyd \n\n";

class GrandoRun : public ::testing::Test {
 protected:
  testutil::ScratchDir dir;
  // Windows A (50..450) and B (60..400) differ at both ends, so mixing them up would change which
  // drops count.
  void SetUp() override { write_file("DROPLIST.SET", testutil::settings_text(50, 450, 60, 400)); }
  RunResult grando(std::vector<std::string> args = {"d.hyd", "d.hd"}) { return testutil::run_program("grando", args); }
};

// ---- the validity test and the counters, in-process ----------------------------

TEST(GrandoValidity, LimitsBelongToTheValidRange) {
  // nextafter gives the neighbouring float, so these cases tell an inclusive limit from an
  // exclusive one to the last bit.
  struct Case {
    float velocity, obl;
    bool valid;
  } cases[] = {
      {10.0f, 1.0f, true},  {10.01f, 1.0f, false}, {std::nextafter(10.0f, 11.0f), 1.0f, false},
      {5.0f, 0.3f, true},   {5.0f, 3.0f, true},    {5.0f, std::nextafter(0.3f, 0.0f), false},
      {5.0f, std::nextafter(3.0f, 4.0f), false},   {0.0f, 1.0f, true},
      {-1.0f, 1.0f, true},  // no lower velocity limit
  };
  for (const Case& c : cases) {
    nimbo::Particle h;
    h.velocity = c.velocity;
    h.obl = c.obl;
    EXPECT_EQ(nimbo::valid(grando::kLimits, h), c.valid) << c.velocity << " " << c.obl;
  }
}

TEST(GrandoValidity, LargeParticlesAreCountedWhetherValidOrNot) {
  struct Case {
    float diam, velocity;
    bool printed;
    // In the order chyba, kapek, pres, presfil: invalid, valid, large, and large as well as valid.
    grando::Counts after;
  } cases[] = {
      {7.0f, 5.0f, false, {0, 1, 0, 0}},  // exactly 7.0 is not large
      {7.01f, 5.0f, false, {0, 1, 1, 1}},
      {7.01f, 12.0f, true, {1, 0, 1, 0}},  // large and invalid: not in presfil
      {2.0f, 12.0f, true, {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    nimbo::Particle h;
    h.eq_diameter = c.diam;
    h.velocity = c.velocity;
    h.obl = 1.0f;
    grando::Counts n;
    // True means the particle is invalid and gets a row in splotch.dat; being large alone does not
    // print it.
    EXPECT_EQ(grando::count_particle(&n, h), c.printed) << c.diam;
    EXPECT_EQ(n.chyba, c.after.chyba);
    EXPECT_EQ(n.kapek, c.after.kapek);
    EXPECT_EQ(n.pres, c.after.pres);
    EXPECT_EQ(n.presfil, c.after.presfil);
  }
}

// The invalid count is divided by the valid count, not by the total: 2 and 5 give 40.0, not 28.6.
// With no valid particles the line shows 0.0 instead of dividing by zero.
TEST(GrandoSummary, PercentageOfTheValidParticles) {
  struct Case {
    grando::Counts c;
    const char* text;
  } cases[] = {
      {{2, 5, 1, 0}, "chyb=    2e+00 kap=    5e+00      40.0 proc pres=        1 presfil=        0"},
      {{0, 0, 0, 0}, "chyb=    0e+00 kap=    0e+00       0.0 proc pres=        0 presfil=        0"},
      {{3, 0, 0, 0}, "chyb=    3e+00 kap=    0e+00       0.0 proc pres=        0 presfil=        0"},
      {{1, 3, 0, 0}, "chyb=    1e+00 kap=    3e+00      33.3 proc pres=        0 presfil=        0"},
      {{150000, 2000000, 7, 5}, "chyb=    2e+05 kap=    2e+06       7.5 proc pres=        7 presfil=        5"},
  };
  for (const Case& c : cases) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    grando::print_summary(f, c.c);
    // Closing flushes the stream and makes buf and len final, so it must come before they are
    // read. The buffer outlives the stream and is freed separately.
    std::fclose(f);
    EXPECT_EQ(std::string(buf, len), c.text);
    std::free(buf);
  }
}

// ---- whole runs ------------------------------------------------------------------

TEST_F(GrandoRun, CountsPrintsAndSummarises) {
  std::vector<Drop> drops;
  std::vector<Drop> printed;
  // For drops inside both windows. Drops outside them go straight into the list further down,
  // because they must give neither a row nor a count.
  auto add = [&](Drop d, bool fails) {
    drops.push_back(d);
    if (fails) printed.push_back(d);
  };
  // Steps of 37 ms keep every time different; the recount below recognises a failed drop by its
  // time alone.
  int64_t t = hms(10, 5, 30, 250);
  // Boundaries of the validity test as the reader delivers them.
  add({t += 37, 190, 40}, false);          // 10.0 m/s
  add({t += 37, 190, 39}, true);           // 10.26 m/s
  add({t += 37, 190, 80, 6000}, false);    // oblateness 0.3
  add({t += 37, 190, 80, 60000}, false);   // oblateness 3.0
  add({t += 37, 190, 80, 5999}, true);     // just below 0.3
  add({t += 37, 190, 80, 60001}, true);   // just above 3.0
  add({t += 37, 190, 80, 20000, 200, 200, 0}, true);  // no width: "inf"
  // Large particles.
  add({t += 37, 700}, false);
  add({t += 37, 701}, false);
  add({t += 37, 912, 30}, true);  // large and too fast
  // The window ends belong to the windows (A 50..450, B 60..400: centres
  // are min + 1); just outside they drop the particle without any count.
  add({t += 37, 190, 80, 20000, 49, 59}, false);
  // Centres 450 and 400, the upper ends of both windows; the drop before has 50 and 60, the lower
  // ends.
  add({t += 37, 190, 80, 20000, 449, 399}, false);
  // This drop and the next two would also fail the validity test, so one that slipped past the
  // window check would show up as an extra row and in chyba.
  drops.push_back({t += 37, 190, 30, 20000, 48, 200});   // A centre 49
  drops.push_back({t += 37, 190, 30, 20000, 200, 400});  // B centre 401
  drops.push_back({t += 37, 190, 200, 1, 450, 200});     // A centre 451
  // Many more, every fifth one too fast, over the next hours.
  for (int i = 0; i < 200; ++i) add({hms(11, 0, 0) + i * 61003LL, 50 + i * 3, i % 5 ? 70 : 35}, i % 5 == 0);

  // Counts from the construction above.
  double chyba = static_cast<double>(printed.size()), kapek = 0, pres = 0, presfil = 0;
  // chyba needs no window check, since printed holds only drops inside the windows: 5 single ones
  // and 40 from the loop, 45 in all. The valid ones come to 7 + 160 = 167, hence 26.9 percent.
  for (const Drop& d : drops) {
    const bool inside = d.min_a + 1 >= 50 && d.min_a + 1 <= 450 && d.min_b + 1 >= 60 && d.min_b + 1 <= 400;
    if (!inside) continue;
    bool fails = false;
    for (const Drop& p : printed) fails |= p.ms == d.ms;
    if (!fails) kapek += 1;
    if (d.eq_diam > 700) {
      pres += 1;
      if (!fails) presfil += 1;
    }
  }
  // Guards the construction: only 701 and 912 exceed 700, as the loop's diameters end at 50 + 199
  // * 3 = 647.
  ASSERT_EQ(pres, 2);
  ASSERT_EQ(presfil, 1);
  write_drops(drops);

  std::string rows;
  for (const Drop& d : printed) rows += expected_row(d);
  const std::string line = summary(chyba, kapek, chyba * 100.0 / kapek, pres, presfil);

  RunResult r = grando();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kHeading + line);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file("splotch.dat"), rows);

  // A second run appends.
  r = grando();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("splotch.dat"), rows + rows);
}

TEST_F(GrandoRun, NothingInsideTheWindows) {
  // The first drop is too fast with A centre 11, the second has B centre 501, so a leak through
  // either window would change the summary.
  write_drops({{hms(1, 2, 3), 190, 30, 20000, 10, 200}, {hms(1, 2, 4), 190, 80, 20000, 200, 500}});
  RunResult r = grando();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHeading + summary(0, 0, 0, 0, 0));
  EXPECT_TRUE(testutil::file_exists("splotch.dat"));
  EXPECT_EQ(read_file("splotch.dat"), "");
}

TEST_F(GrandoRun, FailuresEndWithStatusOne) {
  write_drops({{hms(1, 2, 3), 190, 30}});
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {{}, "Please enter name of file to be typed in command line !\n", ""},
      {{"d.hyd"}, "Please enter name of file to be typed in command line !\n", ""},
      {{"nothere.hyd", "d.hd"}, "could not open nothere.hyd (1)\n", ": No such file or directory\n"},
      {{"d.hyd", "nothere.hd"}, "could  not open nothere.hd (2)\n", ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    // Removed before each case, so that finding it afterwards proves that this run created it.
    std::remove("splotch.dat");
    RunResult r = grando(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(testutil::file_exists("splotch.dat"));  // opened before anything else
  }
  std::remove("DROPLIST.SET");
  RunResult r = grando();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "*** Readline: PARAMETER_FILE: No such file or directory\n");
}

TEST_F(GrandoRun, SplotchThatCannotBeOpened) {
  write_drops({{hms(1, 2, 3), 190, 30}});
  // A directory of that name makes opening for writing fail even for root, whom permission bits
  // would not stop.
  ASSERT_EQ(mkdir("splotch.dat", 0755), 0);
  RunResult r = grando();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "could not open splotch.dat \n");
  EXPECT_EQ(r.err, ": Is a directory\n");
}

TEST_F(GrandoRun, WriteErrorsAreNotASuccess) {
  std::vector<Drop> drops;
  for (int i = 0; i < 50; ++i) drops.push_back({hms(3, 0, 0) + i * 1000, 190, 30});
  write_drops(drops);
  // /dev/full can be opened but refuses every write. Buffering may delay the error until a flush
  // or the close, so the program must check there too.
  ASSERT_EQ(symlink("/dev/full", "splotch.dat"), 0);
  RunResult r = grando();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "splotch.dat: No space left on device\n");
  // Removes the link only, so the next run creates a regular file.
  ASSERT_EQ(std::remove("splotch.dat"), 0);

  // The shell is needed for the redirection, and its exit status is that of grando.
  r = testutil::run_program("/bin/sh", {"-c", testutil::bin("grando") + " d.hyd d.hd > /dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "standard output: No space left on device\n");
  // The drops differ only in time, which prints at fixed width, so all rows are equally long. The
  // size shows that none was lost when standard output failed.
  EXPECT_EQ(read_file("splotch.dat").size(), expected_row(drops[0]).size() * drops.size());
}

TEST_F(GrandoRun, RainDayPrintsOnlyImplausibleParticles) {
  synth::RainPlan s;
  s.start_minute = 600;
  s.minute_rates = {2, 6, 1};
  s.invalid_share = 0.1;
  synth::write_rain_day(s, "d.hyd", "d.hd");
  // Replaces the fixture's settings with wide windows.
  write_file("DROPLIST.SET", testutil::settings_text(0, 1000, 0, 1000));
  RunResult r = grando();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string rows = read_file("splotch.dat");
  const size_t printed = static_cast<size_t>(std::count(rows.begin(), rows.end(), '\n'));
  // Keeps the checks below from passing on an almost empty file. The valid count is unknown here,
  // so only the summary's first 15 characters are compared: "chyb=", nine for the number and a
  // space.
  ASSERT_GT(printed, 10u);
  // The summary counts them, to its one significant digit.
  EXPECT_EQ(r.out.substr(0, sizeof kHeading - 1 + 15), kHeading + summary(printed, 0, 0, 0, 0).substr(0, 15));
  // Each row is a particle of the rain minutes that is too fast or badly
  // shaped (up to the two printed decimals).
  size_t n = 0;
  // Every row ends in a newline, so after the last one at equals rows.size() and the loop stops.
  for (size_t at = 0; at < rows.size(); at = rows.find('\n', at) + 1, ++n) {
    int h, m, sec, ms;
    float d, v, fall, obl;
    // %d reads "08" as decimal 8, and %f also accepts "inf".
    ASSERT_EQ(std::sscanf(rows.c_str() + at, "%d\t%d\t%d.%d\t%f\t%f\t%f\t%f", &h, &m, &sec, &ms, &d, &v, &fall, &obl), 8);
    EXPECT_TRUE(h == 10 && m < 3) << rows.substr(at, 60);
    // The limits are eased by half a printed step: a speed of 10.001 is invalid but prints as
    // 10.00.
    EXPECT_TRUE(v > 9.995f || obl > 2.995f || obl < 0.305f) << rows.substr(at, 60);
  }
  EXPECT_EQ(n, printed);
}

}  // namespace
