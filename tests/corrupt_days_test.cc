// Broken days through DROPLIST, one row per fault: what the user is told,
// the exit status, and that the rows printed before the fault stay in
// splot.txt.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "droplist.h"
#include "droplist_days.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using testutil::Capture;

using testutil::read_file;
using testutil::write_file;

using namespace droplist_days;

// Where the record behind B starts in the base day {header, A, B, <fault>, C}:
// the header at 0, A at 64, B at 138.
constexpr int kFault = 212;

// Console text expected right behind the banner once the files are open; the 2 is the data format
// that the loop sets in day.format, so another format would need another heading.
const std::string kHeading = "\nP R I N T O U T   O F   D01.hyd \n2\n";
const std::string kEnd = "\n END OF FILE ENCOUNTERED \n";

// One table row: the day to write, the damage done to it, and everything the run must leave
// behind. The fault text only labels failed checks.
struct Row {
  const char* fault;
  std::vector<synth::Record> records;  // of the particle file; header file: the same main headers
  std::function<void()> damage;        // applied to the written files
  // Status 0 goes with faults the run treats as the end of the data or passes over; 1 means it
  // gave up.
  int status;
  std::string out, err;                // console behind the banner; error stream
  // 0 differs from -1: the file was created but holds no row. A fault in the main header behind B
  // leaves 1, not 2, because B's row is not yet written when that header fails.
  int rows;                            // rows in splot.txt, -1: no splot.txt
};

// The whole file is read before it is written again under the same name. A size beyond the end
// would leave it unchanged.
void cut(const char* file, size_t size) { write_file(file, read_file(file).substr(0, size)); }

// A damage that puts a directory or a FIFO in the place of a file.
std::function<void()> replaced_by_directory(const char* file) {
  // The lambda keeps only the pointer, so the name must outlive it, as a string literal does. The
  // old file goes first because mkdir fails on an existing name.
  return [file] {
    unlink(file);
    mkdir(file, 0755);
  };
}
std::function<void()> replaced_by_fifo(const char* file) {
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
  return [file] {
    unlink(file);
    mkfifo(file, 0644);
  };
}

// The explicit length 4 is needed because a string built from the bare literal would stop at its
// first zero byte. Read low byte first, F0 FF is -16; the record is 16 bytes in all.
synth::Raw unknown_record() {
  std::string r("\xF0\xFF\x00\x00", 4);
  r.append(12, '\0');
  return synth::Raw{r};
}

// Cuts in the particle file count from kFault: +1 leaves half a leading word, +10 ends inside the
// 26-byte pixel header, and +40 leaves 14 of the 48 data bytes.
std::vector<Row> rows() {
  synth::MainHeader H = header();
  synth::Particle A = particle(1000), B = particle(2000), C = particle(3000);
  // The time 2500 lies between B and C, so the altered particle causes no step back in time of its
  // own.
  synth::Particle wide = particle(2500);
  wide.runs_a.assign(600, {0, 1});
  synth::Particle width0 = particle(2500);
  width0.lead = static_cast<int16_t>(74);  // length 74, bit width 0
  synth::Particle short_len = particle(2500);
  // The length sits below bit 11 and the bit width above it: 20 + 5 * 2048 = 10260, a length of 20
  // against a header of 26.
  short_len.lead = static_cast<int16_t>(20 | (5 << 11));  // shorter than its pixel header
  short_len.data_bytes = 0;
  synth::Particle far_back = particle(3000);
  // Going back 1000 bytes from 212 gives -788, an offset that a seek refuses with "Invalid
  // argument". With no record behind this one, the run is expected to end normally.
  far_back.len_prev = 1000;
  return {
      {"particle file cut inside a leading word", {H, A, B, C}, [] { cut("D01.hyd", kFault + 1); }, 0,
       kHeading + kEnd, "", 2},
      {"particle file cut inside a main header", {H, A, B, header(2.1f, kDay2017 + 1), C},
       [] { cut("D01.hyd", kFault + 10); }, 1, kHeading, " could not read old main header ! \ngethyd03:: unexpected end of file\n", 1},
      {"particle file cut inside a quarter marker", {H, A, B, synth::Quarter{}, C},
       [] { cut("D01.hyd", kFault + 10); }, 0, kHeading + kEnd, "gethyd11:: unexpected end of file\n", 2},
      {"particle file cut inside a pixel header", {H, A, B, C}, [] { cut("D01.hyd", kFault + 10); }, 0,
       kHeading + kEnd, "particle record at 212 cut short by end of file\n", 2},
      {"particle file cut inside the pixel data", {H, A, B, C}, [] { cut("D01.hyd", kFault + 40); }, 0,
       kHeading + kEnd, "particle record at 212 cut short by end of file\n", 2},
      {"header file shorter than the minute index", {H, A, B, C}, [] { cut("D01.hd", 1000); }, 1,
       "min=250 EOF .... ", "", -1},
      {"header file without the length word", {H, A, B, C}, [] { cut("D01.hd", 5769); }, 1,
       "timlist: Could not read oldlen from headfil !!!\n", "unexpected end of file\n", -1},
      {"header file with a cut-short main header", {H, A, B, C}, [] { cut("D01.hd", 5770 + 30); }, 1, "",
       " could not read main header ! \ngethyd03:: unexpected end of file\n", -1},
      {"unknown negative leading word where a record is expected", {H, unknown_record(), A, B}, [] {}, 1,
       kHeading, "gethyd 05: len <0 ??? \n", 0},
      {"unknown negative leading word behind a particle", {H, A, B, unknown_record(), C}, [] {}, 0,
       kHeading + kEnd, "", 3},
      {"particle before any main header", {A, B, H, C}, [] {}, 1, kHeading,
       "gethyd 01: no main header in file ?!? \n", 0},
      {"time jump", {header(2.1f, kDay2017 + 1), A, B, header(2.1f, kDay2017), C}, [] {}, 1,
       kHeading + "\n\n neg. time jump ?!?!?! \n", "", 1},
      {"more lines than decomp holds", {H, A, B, wide, C}, [] {}, 1, kHeading, "decomp: MAXLIN exceeded", 2},
      {"bit width 0", {H, A, B, width0, C}, [] {}, 0, kHeading + kEnd, "", 3},
      {"record length below the pixel-header length", {H, A, B, short_len, C}, [] {}, 0, kHeading + kEnd, "", 3},
      {"len_prev pointing before the start of the file", {H, A, B, far_back, C}, [] {}, 1, kHeading,
       "gethyd12:: Invalid argument\n", 2},
      {"len_prev pointing before the start, in the last particle", {H, A, B, far_back}, [] {}, 0,
       kHeading + kEnd, "", 3},
      {"settings file missing", {H, A, B}, [] { unlink("DROPLIST.SET"); }, 1, "",
       "*** Readline: PARAMETER_FILE: No such file or directory\n", -1},
      {"settings key missing", {H, A, B},
       [] { write_file("DROPLIST.SET", testutil::settings_text(0, 1000, 0, 1000).substr(0, 161)); }, 1,
       " could not find USE_LO_B \n", "", -1},
      {"settings value not a number", {H, A, B},
       [] {
         std::string s = testutil::settings_text(0, 1000, 0, 1000);
         // The first "1000" is the upper limit for camera A, and "many" has the same four
         // characters, so the rest of the text keeps its place. The particles span columns 100 to
         // 120, centre 110, beyond a limit of 0.
         s.replace(s.find("1000"), 4, "many");  // USE_HI_A keeps 0: no centre lies in the window
         write_file("DROPLIST.SET", s);
       },
       0, kHeading + kEnd, "", 0},
      {"particle file missing", {H, A, B}, [] { unlink("D01.hyd"); }, 1, "could not open D01.hyd \n",
       "No such file or directory\n", -1},
      {"particle file a directory", {H, A, B}, replaced_by_directory("D01.hyd"), 1, "could not open D01.hyd \n",
       "not a regular file\n", -1},
      {"particle file a FIFO", {H, A, B}, replaced_by_fifo("D01.hyd"), 1, "could not open D01.hyd \n",
       "not a regular file\n", -1},
      {"header file missing", {H, A, B}, [] { unlink("D01.hd"); }, 1, "could not open D01.hd \n",
       "No such file or directory\n", -1},
      {"header file a directory", {H, A, B}, replaced_by_directory("D01.hd"), 1, "could not open D01.hd \n",
       "not a regular file\n", -1},
      {"header file a FIFO", {H, A, B}, replaced_by_fifo("D01.hd"), 1, "could not open D01.hd \n",
       "not a regular file\n", -1},
      {"settings file a FIFO", {H, A, B}, replaced_by_fifo("DROPLIST.SET"), 1, "",
       "*** Readline: PARAMETER_FILE: not a regular file\n", -1},
  };
}

TEST(CorruptDays, EachFaultHasItsMessageStatusAndKeepsEarlierRows) {
  // The vector returned by rows() lives until the loop ends, so the reference stays valid.
  for (const Row& r : rows()) {
    // A new directory for each row keeps an earlier splot.txt from satisfying or spoiling the
    // checks below. It must exist before the relative file names are used.
    testutil::ScratchDir dir;
    synth::Day day;
    day.format = 2;
    day.records = r.records;
    synth::write_day(day, "D01.hyd", "D01.hd");
    write_file("DROPLIST.SET", testutil::settings_text(0, 1000, 0, 1000));
    // Damage comes after all three files are written, since it may cut, remove or replace any of
    // them, and before the run that has to notice it.
    r.damage();
    Capture out, err;
    nimbo::State st(nimbo::Revision::k32);
    st.out = out.f;
    st.err = err.f;
    char a0[] = "droplist", a1[] = "D01.hyd";
    char* argv[] = {a0, a1, nullptr};
    EXPECT_EQ(droplist::run(st, 2, argv, droplist::Options{false}), r.status) << r.fault;
    std::string console = out.text();
    // Only the banner's lower rule is followed by two blank lines. The 7 skips four equals signs
    // and three newlines, leaving the newline that opens kHeading.
    console = console.substr(console.rfind("====\n\n\n") + 7);
    EXPECT_EQ(console, r.out) << r.fault;
    EXPECT_EQ(err.text(), r.err) << r.fault;
    if (r.rows < 0) {
      EXPECT_FALSE(testutil::file_exists("splot.txt")) << r.fault;
    } else {
      std::string rows = read_file("splot.txt");
      EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), r.rows) << r.fault;
      // The rows that stay are those of the particles before the fault.
      std::string a = "00\t00\t01.000\t  1.00\t  4.20\t  4.00\t  0.95\n";
      // Only the first row is compared in full, and it is A's: 1000 ms prints as 01.000, and the
      // fall speed for 1 mm, 9.65 - 5.65, as 4.00.
      if (r.rows >= 1) {
        EXPECT_EQ(rows.substr(0, a.size()), a) << r.fault;
      }
    }
  }
}

}  // namespace
