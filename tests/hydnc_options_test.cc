// hydnc's command line and the files it names: the station file's keys,
// ranges, text and bounds; OMBRIX's param file; settings that would let
// nothing through; two days that would write one file; each day's own
// DROPLIST.SET; and what a product says of the command and of names that
// are not UTF-8.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "drops16.h"
#include "hydnc.h"
#include "hydnc_nc.h"
#include "test_util.h"

namespace {

using testutil::RunResult;
using testutil::run_program;
using testutil::write_file;

const char kGood[] =
    "# the test rig\n"
    "station_name = Test Field\n"
    "latitude = 48.15\n"
    "longitude = 17.11\n"
    "altitude = 134\n";

nimbo::Station parsed(const std::string& text, std::string* error) {
  nimbo::Station st;
  error->clear();
  EXPECT_TRUE(hydnc::parse_station(text, "st", &st, error)) << *error;
  return st;
}

TEST(StationFile, EveryKeyIsTaken) {
  std::string error;
  const nimbo::Station st = parsed(std::string(kGood) +
                                       "station_id = TF-01\n"
                                       "institution = Test Institute\n"
                                       "creator_name = A. Person\n"
                                       "creator_email = a@example.org\n"
                                       "creator_url = https://example.org/a\n"
                                       "publisher_name = B. Archive\n"
                                       "publisher_email = b@example.org\n"
                                       "publisher_url = https://example.org/b\n"
                                       "naming_authority = org.example\n"
                                       "project = Rain = water\n"  // the first '=' ends the key
                                       "license = CC-BY-4.0\n"
                                       "summary = Drops, counted\n"
                                       "comment = none\n"
                                       "acknowledgement = thanks\n"
                                       "instrument_serial = 0042\n",
                                   &error);
  EXPECT_EQ(st.name, "Test Field");
  EXPECT_EQ(st.id, "TF-01");
  EXPECT_EQ(st.latitude, 48.15);
  EXPECT_EQ(st.longitude, 17.11);
  EXPECT_EQ(st.altitude, 134.0);
  EXPECT_EQ(st.institution, "Test Institute");
  EXPECT_EQ(st.creator_name, "A. Person");
  EXPECT_EQ(st.creator_email, "a@example.org");
  EXPECT_EQ(st.creator_url, "https://example.org/a");
  EXPECT_EQ(st.publisher_name, "B. Archive");
  EXPECT_EQ(st.publisher_email, "b@example.org");
  EXPECT_EQ(st.publisher_url, "https://example.org/b");
  EXPECT_EQ(st.naming_authority, "org.example");
  EXPECT_EQ(st.project, "Rain = water");
  EXPECT_EQ(st.license, "CC-BY-4.0");
  EXPECT_EQ(st.summary, "Drops, counted");
  EXPECT_EQ(st.comment, "none");
  EXPECT_EQ(st.acknowledgement, "thanks");
  EXPECT_EQ(st.instrument_serial, "0042");
}

TEST(StationFile, FormsThatAreAccepted) {
  std::string error;
  // An empty text value leaves the field out; CRLF lines, a byte-order
  // mark, blanks around keys and the range's ends are fine.
  nimbo::Station st = parsed(std::string(kGood) + "institution =\n", &error);
  EXPECT_EQ(st.institution, "");
  st = parsed("\xEF\xBB\xBFstation_name = A\r\n latitude\t=  -90 \r\nlongitude = 360\r\naltitude = -412.5\r\n", &error);
  EXPECT_EQ(st.name, "A");
  EXPECT_EQ(st.latitude, -90.0);
  EXPECT_EQ(st.longitude, 360.0);
  EXPECT_EQ(st.altitude, -412.5);
  st = parsed("station_name = x\nlatitude = 90\nlongitude = -180\naltitude = 0", &error);  // no final line break
  EXPECT_EQ(st.longitude, -180.0);
  // Text of any script, and a character beyond the 16-bit plane.
  st = parsed("station_name = \xC3\x9Ast\xC3\xAD \xE2\x98\x94 \xF0\x9F\x8C\xA7\nlatitude = 1\nlongitude = 2\naltitude = 3\n",
              &error);
  EXPECT_EQ(st.name, "\xC3\x9Ast\xC3\xAD \xE2\x98\x94 \xF0\x9F\x8C\xA7");
  // A line far longer than any buffer of a line is read whole.
  const std::string summary(5000, 's');
  st = parsed("# " + std::string(3000, 'c') + "\n" + kGood + "summary = " + summary + "\n", &error);
  EXPECT_EQ(st.summary, summary);
}

TEST(StationFile, RefusalsNameTheFileTheLineTheKeyAndTheReason) {
  const std::string tail = "longitude = 17\naltitude = 1\n";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"station_name = A\nlatitude = 149.1\n" + tail, "st:2: latitude: 149.1 is outside -90 to 90"},
      {"station_name = A\nlatitude = -90.5\n" + tail, "st:2: latitude: -90.5 is outside -90 to 90"},
      {"station_name = A\nlatitude = 1\nlongitude = 360.5\naltitude = 1\n",
       "st:3: longitude: 360.5 is outside -180 to 360"},
      {"station_name = A\nlatitude = 1\nlongitude = -181\naltitude = 1\n",
       "st:3: longitude: -181 is outside -180 to 360"},
      {"station_name = A\nlatitude = 1\nlongitude = 2\naltitude = inf\n", "st:4: altitude: 'inf' is not a finite number"},
      {"station_name = A\nlatitude = 1\nlongitude = 2\naltitude = nan\n", "st:4: altitude: 'nan' is not a finite number"},
      {"station_name = A\nlatitude = 1\nlongitude = 2\naltitude = 1e999\n",
       "st:4: altitude: '1e999' is not a finite number"},
      {"station_name = A\nlatitude = 48 N\n" + tail, "st:2: latitude: '48 N' is not a number"},
      {"station_name = A\nlatitude =\n" + tail, "st:2: latitude: no value"},
      {"station_name =\nlatitude = 1\n" + tail, "st:1: station_name: empty"},
      {"station_name = A\nelevation = 3\n", "st:2: 'elevation' is not a station key (the keys: station_name, station_id,"},
      {"Station_Name = A\n", "st:1: 'Station_Name' is not a station key"},
      {"station_name = A\nlatitude = 1\n# again:\nlatitude = 2\n", "st:4: latitude given again (first on line 2)"},
      {"station_name = A\n\n\nstation_name = B\n", "st:4: station_name given again (first on line 1)"},
      {"station_name A\n", "st:1: not a key = value line"},
      {"= A\n", "st:1: no key before the '='"},
      {"station_name = A\nlatitude = 1\nlongitude = 2\n", "st: no altitude (station_name, latitude, longitude and"},
      {"# only a comment\n", "st: no station_name, latitude, longitude, altitude ("},
      {"", "st: no station_name, latitude, longitude, altitude ("},
      // Text that is not UTF-8, or holds what XML text cannot: the line and
      // the byte are named.  Latin-2 "Ústí" (0xDA), an overlong '/', a
      // UTF-16 surrogate, beyond U+10FFFF, cut short at the line's end, a
      // stray continuation byte, U+FFFE, U+FFFF, a control character and NUL.
      {"station_name = \xDAst\xED\n", "st:1: byte 0xDA is not UTF-8 (byte 16 of the line)"},
      {"station_name = A\xC0\xAF\n", "st:1: byte 0xC0 is not UTF-8 (byte 17 of the line)"},
      {"station_name = A\nsummary = \xED\xA0\x80\n", "st:2: byte 0xED is not UTF-8 (byte 11 of the line)"},
      {"station_name = \xF4\x90\x80\x80\n", "st:1: byte 0xF4 is not UTF-8 (byte 16 of the line)"},
      {"station_name = A\xE2\x82\n", "st:1: byte 0xE2 is not UTF-8 (byte 17 of the line)"},
      {"station_name = \x80\n", "st:1: byte 0x80 is not UTF-8 (byte 16 of the line)"},
      {"station_name = A\xEF\xBF\xBE\n", "st:1: character U+FFFE cannot stand in XML text (byte 17 of the line)"},
      {"station_name = A\xEF\xBF\xBF\n", "st:1: character U+FFFF cannot stand in XML text (byte 17 of the line)"},
      {"station_name = A\x1B[0m\n", "st:1: character U+001B cannot stand in XML text (byte 17 of the line)"},
      {std::string("station_name = A\nlatitude = 1\0\n", 31) + tail,
       "st:2: character U+0000 cannot stand in XML text (byte 13 of the line)"},
      // Comments are text of the file too.
      {"# Pr\xEDstav\n" + std::string(kGood), "st:1: byte 0xED is not UTF-8 (byte 5 of the line)"},
      // Behind a line longer than a line buffer the count stays right.
      {"# " + std::string(1500, 'c') + "\n# " + std::string(1500, 'c') + "\nstation_name = A\nlatitude = 99\n" + tail,
       "st:4: latitude: 99 is outside -90 to 90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 80)));
    nimbo::Station st;
    std::string error;
    EXPECT_FALSE(hydnc::parse_station(c.text, "st", &st, &error));
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

TEST(StationFile, OnlyASmallRegularFileIsRead) {
  testutil::ScratchDir dir;
  // A FIFO would hold the run at its opening, /dev/zero never ends, a
  // directory holds no text; a file beyond the settings files' limit is no
  // station file.
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  ASSERT_EQ(mkdir("folder", 0700), 0);
  write_file("large", std::string(kGood) + "summary = " + std::string(64 * 1024, 's') + "\n");
  write_file("limit", std::string(kGood) + "summary = " +
                          std::string(64 * 1024 - std::string(kGood).size() - 11, 's') + "\n");  // 65536 bytes
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"fifo", "hydnc: fifo: not a regular file\n"},
      {"/dev/zero", "hydnc: /dev/zero: not a regular file\n"},
      {"folder", "hydnc: folder: not a regular file\n"},
      {"absent", "hydnc: absent: No such file or directory\n"},
      {"large", "hydnc: large: larger than 64 kB, not a settings file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const RunResult r = run_program("hydnc", {"--windows", "1,2,3,4", "--station", c.path, "d.hyd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
  }
  // 64 kB exactly is still read (and the day, absent, then fails).
  const RunResult r = run_program("hydnc", {"--windows", "1,2,3,4", "--station", "limit", "d.hyd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("could not open d.hyd"), std::string::npos) << r.err;
  // A refused line through the program: named with the file.
  write_file("st.txt", "station_name = A\nlatitude = 149.1\n");
  const RunResult bad = run_program("hydnc", {"--windows", "1,2,3,4", "--station", "st.txt", "d.hyd"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "hydnc: st.txt:2: latitude: 149.1 is outside -90 to 90\n");
}

TEST(ParamFile, ReadAsOmbrixReadsIt) {
  const struct {
    const char* text;
    unsigned given;
    float flim, oliml, olimu;
  } cases[] = {
      {"0 56 87 8.5 0.25 4", 7, 8.5f, 0.25f, 4.0f},
      {"0\n56\n87\n8.5\n", 1, 8.5f, -1, -1},
      {"0 56 87 8.5 0.25", 3, 8.5f, 0.25f, -1},
      // The five values of OMBRIX's prompt, without the first unused
      // number: %i takes "10" of "10.0", and ".0" becomes flim.
      {"56 87 10.0 0.3 3.0", 7, 0.0f, 0.3f, 3.0f},
      {"0 56 87 nan 0.3 3", 7, std::numeric_limits<float>::quiet_NaN(), 0.3f, 3.0f},
      {"", 0, -1, -1, -1},
      {"x 1 2 3 4 5 6", 0, -1, -1, -1},
      {"0 56 87 9 x", 1, 9.0f, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    float flim = -1, oliml = -1, olimu = -1;
    unsigned given = 99;
    hydnc::parse_param(c.text, &flim, &oliml, &olimu, &given);
    EXPECT_EQ(given, c.given);
    if (std::isnan(c.flim)) {
      EXPECT_TRUE(std::isnan(flim));
    } else {
      EXPECT_EQ(flim, c.flim);
    }
    EXPECT_EQ(oliml, c.oliml);
    EXPECT_EQ(olimu, c.olimu);
  }
}

// Settings that would let no particle through are usage errors, found
// before any day is read (the day named here does not even exist).
TEST(Settings, ThoseThatSelectNothingAreUsageErrors) {
  testutil::ScratchDir dir;
  write_file("five", "56 87 10.0 0.3 3.0\n");
  write_file("nan", "0 56 87 nan 0.3 3\n");
  write_file("inf", "0 56 87 10 -inf 3\n");
  write_file("huge", "0 56 87 10 0.3 1e39\n");  // infinite as a float
  write_file("crossed", "0 56 87 10 3 0.3\n");
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--param", "nan"}, "hydnc: flim nan (value 4 of --param nan) is not a finite number\n"},
      {{"--param", "inf"}, "hydnc: oliml -inf (value 5 of --param inf) is not a finite number\n"},
      {{"--param", "huge"}, "hydnc: olimu inf (value 6 of --param huge) is not a finite number\n"},
      {{"--flim", "1e39"}, "hydnc: flim inf (--flim 1e39) is not a finite number\n"},
      {{"--flim", "nan"}, "hydnc: bad value for --flim: nan\n"},
      {{"--param", "five"},
       "hydnc: flim 0 (value 4 of --param five) is not above 0: no particle is slow enough to pass the velocity "
       "limit; a param file of five values (without OMBRIX's first, unused number) puts 0 there\n"},
      {{"--flim", "-1"},
       "hydnc: flim -1 (--flim -1) is not above 0: no particle is slow enough to pass the velocity limit\n"},
      {{"--flim", "0"}, "hydnc: flim 0 (--flim 0) is not above 0: no particle is slow enough to pass the velocity limit\n"},
      {{"--flim", "1e-50"},  // 0 as a float
       "hydnc: flim 0 (--flim 1e-50) is not above 0: no particle is slow enough to pass the velocity limit\n"},
      {{"--oliml", "3", "--olimu", "0.3"},
       "hydnc: oliml 3 (--oliml 3) is above olimu 0.3 (--olimu 0.3): no oblateness lies between them\n"},
      {{"--oliml", "3.5"},
       "hydnc: oliml 3.5 (--oliml 3.5) is above olimu 3 (the default): no oblateness lies between them\n"},
      {{"--param", "crossed"},
       "hydnc: oliml 3 (value 5 of --param crossed) is above olimu 0.3 (value 6 of --param crossed): no oblateness "
       "lies between them\n"},
      {{"--windows", "450,50,450,50"},
       "hydnc: camera window A of --windows selects nothing: its low edge 450 is not below its high edge 50\n"},
      {{"--windows", "0,0,0,0"},
       "hydnc: camera window A of --windows selects nothing: its low edge 0 is not below its high edge 0\n"},
      {{"--windows", "50,450,300,300"},
       "hydnc: camera window B of --windows selects nothing: its low edge 300 is not below its high edge 300\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.push_back("absent.hyd");
    const RunResult r = run_program("hydnc", args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find("usage: hydnc")), c.error);
  }
  // The command line's limit wins over the file's, and then the file's
  // five values are no reason any more; equal oblateness limits keep one
  // value and are allowed.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--param", "five", "--flim", "10"}, {"--oliml", "1", "--olimu", "1"}}) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--windows", "1,2,3,4", "absent.hyd"});
    const RunResult r = run_program("hydnc", a);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("could not open absent.hyd"), std::string::npos) << r.err;
  }
}

TEST(Settings, TwoDaysThatWouldWriteOneFileAreRefused) {
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("a", 0755), 0);
  ASSERT_EQ(mkdir("b", 0755), 0);
  ASSERT_EQ(mkdir("out", 0755), 0);
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"d.hyd", "d.hyd"}, "hydnc: d.hyd and d.hyd would both be written to d.nc\n"},
      {{"-o", "out", "a/d.hyd", "b/d.hyd"}, "hydnc: a/d.hyd and b/d.hyd would both be written to out/d.nc\n"},
      // One directory spelt two ways, and a day ending otherwise.
      {{"a/d.hyd", "./a/../a/d.hyd"}, "hydnc: a/d.hyd and ./a/../a/d.hyd would both be written to ./a/../a/d.nc\n"},
      {{"-o", "out", "e.hyd", "a/x.hyd", "b/e.dat"}, "hydnc: e.hyd and b/e.dat would both be written to out/e.nc\n"},
      // A directory that is not there is compared by its path.
      {{"-o", "none", "d.hyd", "a/d.hyd"}, "hydnc: d.hyd and a/d.hyd would both be written to none/d.nc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"--windows", "1,2,3,4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_program("hydnc", args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find("usage: hydnc")), c.error);
  }
  // Different directories without -o write different files.
  const RunResult r = run_program("hydnc", {"--windows", "1,2,3,4", "a/d.hyd", "b/d.hyd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("2 of 2 days failed"), std::string::npos) << r.err;
}

TEST(ProductText, OddBytesOfNamesAreWrittenAsHex) {
  const struct {
    std::string in, name, text;
  } cases[] = {
      {"plain.hyd", "plain.hyd", "plain.hyd"},
      {"\xC3\x9Ast\xC3\xAD.hyd", "\xC3\x9Ast\xC3\xAD.hyd", "\xC3\x9Ast\xC3\xAD.hyd"},  // UTF-8 stays
      {"\xDAst\xED.hyd", "\\xDAst\\xED.hyd", "\\xDAst\\xED.hyd"},                       // Latin-2
      {"a\xE2\x82", "a\\xE2\\x82", "a\\xE2\\x82"},                                     // cut short
      {"\xC0\xAF", "\\xC0\\xAF", "\\xC0\\xAF"},                                         // overlong
      {"\xED\xA0\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80"},                           // a surrogate
      {"x\xEF\xBF\xBEy", "x\\xEF\\xBF\\xBEy", "x\\xEF\\xBF\\xBEy"},                     // U+FFFE
      {"line\nbreak\ttab", "line\\x0Abreak\\x09tab", "line\nbreak\ttab"},
      {std::string("nul\0\x7F", 5), "nul\\x00\x7F", "nul\\x00\x7F"},
      {"\xF0\x9F\x8C\xA7", "\xF0\x9F\x8C\xA7", "\xF0\x9F\x8C\xA7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(hydnc::escape_name(c.in), c.name);
    EXPECT_EQ(hydnc::escape_text(c.in), c.text);
    std::string why;
    EXPECT_EQ(hydnc::first_bad_text_byte(hydnc::escape_text(c.in), &why), std::string::npos) << why;
  }
}

void write_day(const std::string& name) {
  drops16::write_records({drops16::nominal_header(drops16::kDay0), drops16::drop_at(10, 0, 1),
                          drops16::drop_at(10, 0, 30), drops16::drop_at(10, 1, 5)},
                         name);
}

// The four camera-window numbers a product records.
std::vector<int> camera_windows(const std::string& nc) {
  std::vector<int> w(4, -1);
  int id = -1;
  size_t len = 0;
  if (nc_open(nc.c_str(), NC_NOWRITE, &id) != NC_NOERR) return {};
  if (nc_inq_attlen(id, NC_GLOBAL, "camera_windows", &len) == NC_NOERR && len == 4)
    nc_get_att_int(id, NC_GLOBAL, "camera_windows", w.data());
  nc_close(id);
  return w;
}

// The windows of DROPLIST.SET in the working directory, else of the one
// beside each day; a bad or missing one fails its day only.
TEST(CameraWindows, EachDayFindsItsOwnSettingsFile) {
  testutil::ScratchDir dir;
  for (const char* d : {"a", "b", "c", "e"}) {
    ASSERT_EQ(mkdir(d, 0755), 0);
    write_day(std::string(d) + "/d");
  }
  write_file("a/DROPLIST.SET", testutil::settings_text(100, 200, 110, 210));
  write_file("b/DROPLIST.SET", testutil::settings_text(300, 300, 100, 200));
  write_file("e/DROPLIST.SET", "no windows here\n");
  RunResult r = run_program("hydnc", {"a/d.hyd", "b/d.hyd", "c/d.hyd", "e/d.hyd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(camera_windows("a/d.nc"), (std::vector<int>{100, 200, 110, 210}));
  EXPECT_NE(r.err.find("3 of 4 days failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  b/d.hyd:\n    camera window A of b/DROPLIST.SET selects nothing: its low edge 300 is not "
                       "below its high edge 300\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  c/d.hyd:\n    no DROPLIST.SET in the working directory, nor c/DROPLIST.SET\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  e/d.hyd:\n    "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("e/DROPLIST.SET"), std::string::npos) << r.err;
  for (const char* nc : {"b/d.nc", "c/d.nc", "e/d.nc"}) EXPECT_FALSE(testutil::file_exists(nc)) << nc;
  // --windows wins over every file.
  r = run_program("hydnc", {"--windows", "100,200,100,200", "b/d.hyd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(camera_windows("b/d.nc"), (std::vector<int>{100, 200, 100, 200}));
  // The working directory's file wins over the one beside the day.
  write_file("DROPLIST.SET", testutil::settings_text(90, 190, 90, 190));
  r = run_program("hydnc", {"--force", "a/d.hyd", "c/d.hyd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(camera_windows("a/d.nc"), (std::vector<int>{90, 190, 90, 190}));
  EXPECT_EQ(camera_windows("c/d.nc"), (std::vector<int>{90, 190, 90, 190}));
}

// Each file's history: when, the program, its options and the file's
// own day; of a batch, how many days it had, never their names.
TEST(ProductText, HistoryNamesTheOptionsAndTheFilesOwnDay) {
  testutil::ScratchDir dir;
  write_file("DROPLIST.SET", testutil::settings_text(100, 200, 100, 200));
  ASSERT_EQ(mkdir("out", 0755), 0);
  for (const char* d : {"d1", "d2", "d3"}) write_day(d);
  RunResult r = run_program("hydnc", {"--csv", "-j", "2", "-o", "out", "d1.hyd", "d2.hyd", "d3.hyd"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z ";
  for (const char* d : {"d1", "d2", "d3"}) {
    SCOPED_TRACE(d);
    hydnc_test::NcIn nc(std::string("out/") + d + ".nc");
    ASSERT_TRUE(nc.ok());
    const std::string h = nc.text(nullptr, "history");
    EXPECT_TRUE(std::regex_match(h, std::regex(stamp + "hydnc --csv -j 2 -o out " + d + "\\.hyd \\(one of 3 days\\)")))
        << h;
  }
  r = run_program("hydnc", {"--interval", "120", "d1.hyd"});
  ASSERT_EQ(r.status, 0) << r.err;
  hydnc_test::NcIn nc("d1.nc");
  const std::string h = nc.text(nullptr, "history");
  EXPECT_TRUE(std::regex_match(h, std::regex(stamp + "hydnc --interval 120 d1\\.hyd"))) << h;
}

// A day whose name is not UTF-8 (Latin-1 "Pr\xEDstav", say): its product
// names it with the odd byte as \xNN, and xarray opens it.
TEST(ProductText, NamesThatAreNotUtf8AreWrittenWithHexBytes) {
  testutil::ScratchDir dir;
  write_file("DROPLIST.SET", testutil::settings_text(100, 200, 100, 200));
  ASSERT_EQ(mkdir("a\xED", 0755), 0);
  write_day("a\xED/pr\xEDstav");
  const RunResult r = run_program("hydnc", {"--station", "st", "a\xED/pr\xEDstav.hyd"});
  ASSERT_EQ(r.status, 1);  // no station file yet
  write_file("st", kGood);
  const RunResult ok = run_program("hydnc", {"--station", "st", "a\xED/pr\xEDstav.hyd"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  ASSERT_EQ(rename("a\xED/pr\xEDstav.nc", "plain.nc"), 0);
  hydnc_test::NcIn nc("plain.nc");
  ASSERT_TRUE(nc.ok());
  const std::string h = nc.text(nullptr, "history");
  EXPECT_NE(h.find(" hydnc --station st a\\xED/pr\\xEDstav.hyd"), std::string::npos) << h;
  EXPECT_EQ(h.find('\xED'), std::string::npos);
  EXPECT_NE(nc.text(nullptr, "title").find("a\\xED/pr\\xEDstav.hyd"), std::string::npos);
  if (std::system("/usr/bin/python3 -c 'import xarray, netCDF4' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-xarray or python3-netcdf4 not installed";
  write_file("check.py",
             "import xarray as xr\n"
             "ds = xr.open_dataset('plain.nc')\n"
             "print(str(ds.station_name.values))\n"
             "print(ds.attrs['title'])\n");
  const RunResult py = run_program("/usr/bin/python3", {"check.py"});
  EXPECT_EQ(py.status, 0) << py.err;
  EXPECT_NE(py.out.find("Test Field\n"), std::string::npos) << py.out;
  EXPECT_NE(py.out.find("a\\xED/pr\\xEDstav.hyd\n"), std::string::npos) << py.out;
}

}  // namespace
