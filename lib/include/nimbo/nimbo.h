// The reading library: what a program calls, in the order it calls it.
//
//   1. readline x4 / OpenDataSet       settings and the two files    (RD_PAR)
//   2. BuildTimeList                   header-file walk              (TIMLIST)
//   3. rewind the particle file
//   4. GetHyd* in a loop               one particle per call         (GETHYD)
//      with main_tim / the lookup      the main-header list          (MAIN_TIM)
//      and decomp                      the pixel runs                (DECOMP)
//   5. GetDayTime per particle         line count to clock time      (TIMECONV)
//
// Every call takes the run's State.  A fatal condition is reported on the
// state's streams and then thrown as nimbo::Exit; programs catch it in main.
#pragma once

#include "records.h"

namespace nimbo {

// ---- RD_PAR ----------------------------------------------------------------
// Looks up `code` at the start of a line of "DROPLIST.SET" and scans the
// value from column 61 with "%d" into *value (kept in 16 bits).  A line
// without a readable value leaves *value as it was.
void readline(State& st, const char* code, int16_t* value);
// The four camera-window settings alone (USE_LO_A .. USE_HI_B).
void read_camera_windows(State& st);
// The four camera-window settings from the settings file at path, each
// line read as readline reads DROPLIST.SET: nothing is printed and nothing
// is fatal.  A key whose line holds no readable value keeps its value in
// *w.  False with *error (the path, then why) when the file cannot be read
// or lacks a key; *w is then unchanged.
bool read_camera_windows_file(const std::string& path, CameraWindows* w, std::string* error);
// Both files of a day by name, without the settings: for tools that take
// the camera windows from elsewhere.  Failures are reported (with the
// messages of the state's revision) and fatal as in OpenDataSet.
void open_day(State& st, const std::string& hyd_path, const std::string& head_path);
// 32-bit revision: the four settings, the particle file argv[1] and the
// header file derived from it.  The caller has checked that argv[1] exists.
void OpenDataSet(State& st, char** argv);
// 16-bit revision, the steps the programs' main routines perform after their
// own argument check: the four settings, then both files by name.
void OpenDataSet16(State& st, const char* hyd_path, const char* head_path);
// "D01.hyd" -> "D01.hd": the last three characters become "hd".  False when
// the path has fewer than three characters.
bool derive_head_name(const std::string& hyd_path, std::string* head_path);

// ---- TIMLIST ---------------------------------------------------------------
// 32-bit: decides data_format, mainh_len, pixh_len and clock_frequ from the
// header file's main headers.  Leaves them 0 when it holds none.
void BuildTimeList(State& st);
// 16-bit: builds the minute list in front of *Tl and lists every main header
// of the header file; closes the header file.
void BuildTimeList16(State& st, TimeList** Tl);
// Both walks step over the holes of a sparse header file (FileHoles) with
// the effect that walking their zeros would have, which is that of the
// first zero word (32-bit) or of the first two zero records (16-bit).
//
// The data format the 32-bit walk decides from the header file at head_path
// (1 to 4, the last main header deciding), found without a message or a
// failure: 0 when it decides nothing -- a file that is not a regular file or
// cannot be opened, holds no main header behind its minute index, or meets
// there a word of no main header, a main header cut short or a read error.
int header_data_format(const std::string& head_path);

// The holes of a sparse file: stretches that hold no data and read as zero
// bytes, told by lseek (SEEK_DATA, SEEK_HOLE) without reading them, so
// that a walk can step over their zeros.  Where the file system cannot tell,
// the whole file counts as data; so does a file that cannot be opened.
class FileHoles {
 public:
  explicit FileHoles(const std::string& path);
  ~FileHoles();
  FileHoles(const FileHoles&) = delete;
  FileHoles& operator=(const FileHoles&) = delete;

  // Where the zero bytes of the hole that pos lies in end: pos itself when
  // pos lies in data, else the start of the data behind the hole, or the
  // file's size for a hole that runs to its end.
  int64_t zeros_to(int64_t pos);

 private:
  int fd_ = -1;
  // A stretch found to be data, asked about no more.
  int64_t data_from_ = 0, data_to_ = 0;
};

// ---- MAIN_TIM --------------------------------------------------------------
// Lists st.main_h unless it is listed already; a different header at or
// after its line count is a time jump.
void main_tim(State& st);
// Appends m, whose line count L lies beyond every listed node's, as the
// list's last node: main_tim's listing, for the read-ahead to repeat.
void list_main_header(State& st, const main_head& m, uint32_t L);
// The node that applies to a particle's line count: find_main_header's
// search, or for the next particle of the same header no search at all
// (the range of that header stays empty in reference mode).
list_m_h* find_main_header(State& st, uint32_t tim);
list_m_h* find_main_header(State& st, double tim);  // format 4
inline list_m_h* lookup_main_header(State& st, uint32_t tim) {
  if (st.mh_lo < tim && tim < st.mh_hi) return st.mh_node;
  return find_main_header(st, tim);
}
inline list_m_h* lookup_main_header(State& st, double tim) {
  if (st.mh_lo < tim && tim < st.mh_hi) return st.mh_node;
  return find_main_header(st, tim);
}
// Line count of the day at which a main header's time falls.
uint32_t main_header_line(const main_head& m);

// ---- TIMECONV --------------------------------------------------------------
TimeDate day_time_worked_out(const State& st, double lin);
inline void GetDayTime(const State& st, double lin, TimeDate* t) {
  // Particles come many to a second: the hour, minute and second of the
  // last second are kept, with the range of whole line counts they hold
  // for, and a division is spent on the millisecond alone.  A count between
  // two whole counts of the range (format 4 keeps fractions) has their
  // quotients too: a correctly rounded quotient never decreases as the
  // dividend grows.  The range lies within 0 .. 2^32, where a count
  // converts to an integer exactly.  (Reference mode keeps it empty.)
  const ClockCache& c = st.clock_cache;
  if (c.lo <= lin && lin <= c.last && c.frequ == st.clock_frequ) {
    t->year = t->month = t->day = 0;
    t->msec = static_cast<int32_t>(to_u32(lin / c.ms) % 1000);
    t->hour = c.hour;
    t->min = c.min;
    t->sec = c.sec;
    return;
  }
  // Returned whole: the caller's compiler then knows every field is
  // written, and leaves out the zeroing of the caller's TimeDate.
  *t = day_time_worked_out(st, lin);
}

// ---- DECOMP ----------------------------------------------------------------
// Reads the packed pixel data behind the pixel header just read and fills
// pixA and pixB.  False when the end of the file cut the data short (the
// reader then ends the record walk).
bool decomp(State& st, int16_t lead, hyd_header* hyd);                 // 32-bit
bool decomp16(State& st, hyd_header* hyd, const pix_head* pixh, int dcmp);  // 16-bit
// The unpacking alone: m values of width w from nwords little-endian words,
// read as if zero bits followed them (a value the words hold in part keeps
// those bits).
void unpack_values(const uint16_t* words, int nwords, int w, int m, uint16_t* out);

// ---- GETHYD ----------------------------------------------------------------
// 0: a particle was read into *hyd and the particle file stands at hyd->succ.
// 1: the end of the file came before a particle record; *hyd is unchanged.
uint16_t GetHydFormat1(State& st, hyd_header* hyd);         // format 1
uint16_t GetHydFormat2(State& st, hyd_header* hyd);
uint16_t GetHydFormat3(State& st, hyd_header* hyd);
uint16_t GetHydFormat4(State& st, hyd_header* hyd);
// dcmp of the 16-bit reader: the pixel runs unpacked into the tables, or
// only stepped over.
constexpr int kSkipRuns = 0, kUnpackRuns = 1;
int GetHyd16(State& st, hyd_header* hyd, int dcmp);    // 16-bit revision
// The reader of st.data_format.
uint16_t GetHydOfFormat(State& st, hyd_header* hyd);

// Whether a particle's image centres -- each the half of its extents' sum,
// exact in floating point -- lie inside both camera windows of the settings
// (ends included), tested in integers: twice each bound against the sum.
// For a hyd_header, or anything with its extents (a Particle); the windows
// are a State's or any CameraWindows.
//
// camera_windows_passed gives the four tests as one int that is negative
// exactly when all pass: each a difference that is negative exactly when
// its test passes (every term a 16-bit number or twice one, so none leaves
// int's range), and their AND.  Other tests of that form join it with &.
template <typename Particle>
int camera_windows_passed(const CameraWindows& st, const Particle& p) {
  const int sum_a = p.min_a + p.max_a, sum_b = p.min_b + p.max_b;
  return (2 * st.use_lo_a - 1 - sum_a) & (sum_a - 2 * st.use_hi_a - 1) & (2 * st.use_lo_b - 1 - sum_b) &
         (sum_b - 2 * st.use_hi_b - 1);
}
template <typename Particle>
bool in_camera_windows(const CameraWindows& st, const Particle& p) {
  return camera_windows_passed(st, p) < 0;
}

// Sets the particle file to pos; false (with *err) when that fails.
inline bool set_position(State& st, int64_t pos, int* err) { return st.hyd_fil.seek(pos, err); }

}  // namespace nimbo
