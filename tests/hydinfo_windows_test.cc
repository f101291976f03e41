// Where the camera windows of a day come from: DROPLIST.SET of the working
// directory, else the one beside the day; the settings file read by path
// as readline reads DROPLIST.SET.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nimbo.h"
#include "test_util.h"
#include "windows_lookup.h"

namespace {

using testutil::settings_text;
using testutil::write_file;

struct Want {
  bool ok;
  std::string path;                  // the file that gave the windows
  int lo_a, hi_a, lo_b, hi_b;        // when ok
  std::vector<std::string> in_error;  // when not ok: words the error must hold
};

TEST(WindowsLookup, WorkingDirectoryFirstThenBesideTheDay) {
  const std::string here = settings_text(11, 12, 13, 14);
  const std::string there = settings_text(21, 22, 23, 24);
  // No USE_HI_B line: no windows.
  const std::string lacking = "USE_LO_A" + std::string(52, ' ') + "1\n";
  struct Case {
    const char* name;
    const char* here;   // DROPLIST.SET of the working directory, nullptr: none
    const char* there;  // day/DROPLIST.SET, nullptr: none
    const char* day;    // the day's path
    Want want;
  };
  const Case cases[] = {
      {"both: the working directory wins", here.c_str(), there.c_str(), "day/d.hyd", {true, "DROPLIST.SET", 11, 12, 13, 14, {}}},
      {"only beside the day", nullptr, there.c_str(), "day/d.hyd", {true, "day/DROPLIST.SET", 21, 22, 23, 24, {}}},
      {"the working directory's lacks a key", lacking.c_str(), there.c_str(), "day/d.hyd",
       {false, "", 0, 0, 0, 0, {"DROPLIST.SET", "USE_HI_A"}}},
      {"the day's lacks a key", nullptr, lacking.c_str(), "day/d.hyd",
       {false, "", 0, 0, 0, 0, {"day/DROPLIST.SET", "USE_HI_A"}}},
      {"neither", nullptr, nullptr, "day/d.hyd", {false, "", 0, 0, 0, 0, {"working directory", "day/DROPLIST.SET"}}},
      {"a day here and no file", nullptr, there.c_str(), "d.hyd", {false, "", 0, 0, 0, 0, {"working directory"}}},
  };
  for (const Case& c : cases) {
    testutil::ScratchDir dir;
    std::filesystem::create_directory("day");
    if (c.here) write_file("DROPLIST.SET", c.here);
    if (c.there) write_file("day/DROPLIST.SET", c.there);
    nimbo::FoundWindows w;
    std::string error;
    const bool ok = nimbo::find_camera_windows(c.day, &w, &error);
    ASSERT_EQ(ok, c.want.ok) << c.name << ": " << error;
    if (ok) {
      EXPECT_EQ(w.path, c.want.path) << c.name;
      EXPECT_EQ(w.lo_a, c.want.lo_a) << c.name;
      EXPECT_EQ(w.hi_a, c.want.hi_a) << c.name;
      EXPECT_EQ(w.lo_b, c.want.lo_b) << c.name;
      EXPECT_EQ(w.hi_b, c.want.hi_b) << c.name;
    } else {
      for (const std::string& word : c.want.in_error) EXPECT_NE(error.find(word), std::string::npos) << c.name << ": " << error;
    }
  }
}

// A day given by its absolute path finds the file beside it from anywhere;
// a settings "file" that is a directory is an error naming it.
TEST(WindowsLookup, AbsoluteDayPathAndAFileThatIsNone) {
  testutil::ScratchDir dir;
  std::filesystem::create_directories("a/b");
  write_file("a/b/DROPLIST.SET", settings_text(1, 2, 3, 4));
  const std::string day = dir.path() + "/a/b/d.hyd";
  nimbo::FoundWindows w;
  std::string error;
  ASSERT_TRUE(nimbo::find_camera_windows(day, &w, &error)) << error;
  EXPECT_EQ(w.path, dir.path() + "/a/b/DROPLIST.SET");
  EXPECT_EQ(w.hi_b, 4);

  std::filesystem::create_directory("DROPLIST.SET");
  EXPECT_FALSE(nimbo::find_camera_windows(day, &w, &error));
  EXPECT_EQ(error.rfind("DROPLIST.SET: ", 0), 0u) << error;
}

// The file read by path gives what readline gives for DROPLIST.SET, line
// by line: the first line of a key, the value from column 61, a line too
// short for a value keeping what was there, a long line's rest a line of
// its own, a key inside a longer word.
TEST(WindowsLookup, ReadByPathAsReadlineReadsIt) {
  auto at61 = [](const std::string& key, const std::string& value) { return key + std::string(60 - key.size(), ' ') + value + "\n"; };
  const std::vector<std::string> files = {
      settings_text(50, 450, 60, 460),
      at61("USE_LO_A", "  -7") + at61("USE_LO_A", "9") + at61("USE_HI_Ax", "70000") + "USE_LO_B short\n" +
          at61("USE_HI_B", "+12abc"),
      std::string(100, 'x') + "\n" + at61("USE_LO_A", "1") + at61("USE_HI_A", "") + "USE_LO_B" +
          std::string(71, ' ') + "USE_HI_B" + std::string(52, ' ') + "5\n",
  };
  for (size_t i = 0; i < files.size(); ++i) {
    testutil::ScratchDir dir;
    write_file("DROPLIST.SET", files[i]);
    nimbo::State st;
    testutil::Capture cap;
    st.out = st.err = cap.f;
    st.use_lo_a = st.use_hi_a = st.use_lo_b = st.use_hi_b = -1;
    bool classic_ok = true;
    try {
      nimbo::read_camera_windows(st);
    } catch (const nimbo::Exit&) {
      classic_ok = false;
    }
    nimbo::CameraWindows w;
    w.use_lo_a = w.use_hi_a = w.use_lo_b = w.use_hi_b = -1;
    std::string error;
    // Every file holds the four keys somewhere.
    ASSERT_TRUE(classic_ok) << i << ": " << cap.text();
    ASSERT_TRUE(nimbo::read_camera_windows_file("DROPLIST.SET", &w, &error)) << i << ": " << error;
    EXPECT_EQ(w.use_lo_a, st.use_lo_a) << i;
    EXPECT_EQ(w.use_hi_a, st.use_hi_a) << i;
    EXPECT_EQ(w.use_lo_b, st.use_lo_b) << i;
    EXPECT_EQ(w.use_hi_b, st.use_hi_b) << i;
  }
}

}  // namespace
