// Records and run state shared by the reading library and the programs.
//
// The byte layouts of the two files these records are read from, and the
// constants for their offsets and lengths, are in format.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "byte_file.h"
#include "format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbo {

// ---- Records ---------------------------------------------------------------

// The kinds of record a particle file holds, told by the leading word: a
// main header (minus its format's length), a quarter-hour marker (-24), a
// particle record (0 or more) or a record of any other negative word.
enum class RecordKind : uint8_t { kMainHeader, kQuarter, kParticle, kOther };
const char* record_kind_name(RecordKind k);  // "main_header", "quarter", "particle", "other"

// A record other than a particle's that the particle readers stepped over
// (a main header, a quarter marker, a record of another negative leading
// word), as the particle stream reports them (particle_stream.h).
struct OtherRecord {
  RecordKind kind = RecordKind::kOther;
  int16_t lead = 0;       // the leading word: minus the record's length
  uint16_t len_prev = 0;  // the second word
  int64_t pos = 0;        // file position of the leading word
  // A main header's or quarter marker's whole record (-lead bytes); other
  // records keep nothing here.
  unsigned char bytes[kLongestMain] = {};
  int length() const { return -lead; }
};

// One decoded particle.  The caller owns it; the particle readers fill it.
struct list_m_h_struct;
struct hyd_header_struct {
  float velocity = 0;
  float volume = 0;
  float eq_diameter = 0;
  float obl = 0;
  float width_a = 0;
  float width_b = 0;
  float height_a = 0;
  float height_b = 0;
  float obl_a = 0;
  float obl_b = 0;
  float n_area = 0;
  uint16_t type = 0;
  // The record's second word: the length of the record before it (low 11
  // bits, as the backward walk takes it) and the type code above them.
  uint16_t len_prev = 0;
  // A double in every revision: the 16-bit reader stores its unsigned 32-bit
  // line count here, which a double holds exactly.
  double lin_day = 0;
  int16_t lines_a = 0;
  int16_t lines_b = 0;
  int16_t min_a = 0;
  int16_t max_a = 0;
  int16_t min_b = 0;
  int16_t max_b = 0;
  float x_scale_a = 0;
  float x_scale_b = 0;
  float y_scale = 0;
  int64_t succ = 0;
  int64_t f_pos = 0;
  int64_t pred = 0;
  list_m_h_struct* mh = nullptr;
};
using hyd_header = hyd_header_struct;

// A main header in memory.  Its byte image is the 74-byte record of format 4;
// shorter records are converted into it.  Equality of main headers is byte
// equality of this image, so it must stay packed.
#pragma pack(push, 1)
struct main_head_struct {
  int16_t indic;
  int16_t len_prev;
  char pix_name[14];
  int32_t main_time;
  double line_frequ;
  float DELTA_H[3];
  int16_t half_width;
  int16_t gate1;
  int16_t gate2;
  float XSCALE0_1;
  float XSCALE0_2;
  float L0_1;
  float L0_2;
  int16_t oeu_nr;
  int16_t format;
  int16_t dat_gen;
  int16_t dat_rev;
  int16_t frt;
};
#pragma pack(pop)
using main_head = main_head_struct;
static_assert(sizeof(main_head) == Main74::kSize, "main_head must match the 74-byte record");
static_assert(offsetof(main_head, main_time) == Main74::kMainTime && offsetof(main_head, line_frequ) == Main74::kLineFrequ &&
              offsetof(main_head, DELTA_H) == Main74::kDeltaH && offsetof(main_head, half_width) == Main74::kHalfWidth &&
              offsetof(main_head, gate1) == Main74::kGate1 && offsetof(main_head, oeu_nr) == Main74::kOeuNr &&
              offsetof(main_head, frt) == Main74::kFrt);

// Calibration of the current particle: main_head's line_frequ .. L0_2.
struct oeu_par_struct {
  double line_frequ = 0;
  float delta_h[3] = {0, 0, 0};
  int16_t half_width = 0;
  int16_t g1 = 0;
  int16_t g2 = 0;
  float xscale0_1 = 0;
  float xscale0_2 = 0;
  float l0_1 = 0;
  float l0_2 = 0;
};
using oeu_par = oeu_par_struct;

// Node of the main-header list, ordered by line.
struct list_m_h_struct {
  main_head m_h;
  uint32_t line;
  int32_t nr;
  list_m_h_struct* next;
  list_m_h_struct* pred;
};
using list_m_h = list_m_h_struct;

// A pixel header as the readers hold it, whatever its file layout.
struct pix_head_struct {
  int16_t len = 0;
  uint16_t len_prev = 0;
  uint32_t tim = 0;
  uint16_t eq_diam = 0;
  int16_t up_lins = 0;
  int16_t lo_up_lins = 0;
  int16_t diff_lins = 0;
  int16_t min_up = 0;
  int16_t min_lo = 0;
  uint16_t y_scal = 0;
  uint16_t x_scale_up = 0;
  uint16_t x_scale_lo = 0;
};
using pix_head = pix_head_struct;

// Quarter-hour marker; read only to be stepped over.
struct quarter_struct {
  int16_t indic;
  int16_t len_prev;
  int32_t timeinfo;
  int32_t lastsync;
  int16_t spare0, spare1, spare2, spare3;
  uint32_t checksum;
};
using quarter = quarter_struct;

struct TimeDate_struct {
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  int32_t hour = 0;
  int32_t min = 0;
  int32_t sec = 0;
  int32_t msec = 0;
};
using TimeDate = TimeDate_struct;

// Minute-list node of the 16-bit revision.  `hour` holds the minute number.
struct TimeList_struct {
  int16_t hour;
  int32_t fpos;
  TimeList_struct* next;
};
using TimeList = TimeList_struct;

// Class names of the type codes 0..6: ten characters and two NULs each.
extern const char typtxt[7][12];

// ---- Constants -------------------------------------------------------------

constexpr int kMaxLines = 600;        // lines per camera in pixA / pixB
constexpr int kPackedWords = 2400;    // decomp's input and output buffers
constexpr float kPI = 3.1415925f;     // single-precision pi of formats 1-3

enum class Revision { k32, k16 };

// What differs between the two revisions besides their readers: message
// texts, report headings and the clock, one table for each revision, so
// that no module asks which revision it serves.
struct RevisionRules {
  // The system error report with an empty heading: the 32-bit programs
  // print the description alone, the 16-bit programs ": " before it.
  bool colon_after_empty_heading;
  // Heading of the report of a failed read of packed pixel data.
  const char* pixel_read_heading;
  // More scan lines than the tables hold: the message and whether it goes
  // to the output stream (else to the error stream).
  const char* too_many_lines;
  bool too_many_lines_to_out;
  // The clock: the nominal line rate's products as written out (16-bit),
  // or the data set's line rate (32-bit); and the hour kept in 16 bits.
  bool nominal_clock;
  bool hour_in_16_bits;
  // The opening of a data set: the messages for a particle file and a
  // header file that cannot be opened.
  const char* cannot_open_particle_file;
  const char* cannot_open_header_file;
};
const RevisionRules& rules_of(Revision r);

// ---- Failure ---------------------------------------------------------------

// Thrown once a fatal condition has been reported on the state's streams.
// Only a program's main routine catches it and turns it into the exit status,
// so library calls stay testable in-process.
struct Exit {
  int status;
};

// Thrown by a program when an output file would not take a row; the run
// ends and the file is reported once, where it is closed.
struct WriteFailed {
  int err;
};

// ---- Run state -------------------------------------------------------------

// Ends of long backward walks by the position they passed: a fixed-size
// table, allocated on first use, whose entries a later walk may overwrite.
class PredMemo {
 public:
  struct Entry {
    int64_t pos;
    int64_t result;
  };
  const Entry* find(int64_t pos) const {
    if (!table_) return nullptr;
    const Entry& e = table_[slot(pos)];
    return e.pos == pos ? &e : nullptr;
  }
  void put(int64_t pos, int64_t result) {
    if (!table_) {
      table_.reset(new Entry[kSize]);
      for (size_t i = 0; i < kSize; ++i) table_[i] = Entry{-1, 0};
    }
    table_[slot(pos)] = Entry{pos, result};
  }

 private:
  static constexpr size_t kSize = size_t{1} << 16;
  static size_t slot(int64_t pos) {
    return static_cast<size_t>((static_cast<uint64_t>(pos) * 0x9E3779B97F4A7C15ull) >> 48);
  }
  std::unique_ptr<Entry[]> table_;
};


// What the library keeps between calls, by what it is.  A program owns one
// State (below) and hands it to every call; nothing lives in globals.

struct State;

// The settings: the camera windows of DROPLIST.SET, in pixel columns (ends
// included) of camera A and camera B.
struct CameraWindows {
  int16_t use_lo_a = 0, use_hi_a = 0, use_lo_b = 0, use_hi_b = 0;
};

// The open day: its two files and what the header-file walk found out.
struct OpenDay {
  ByteFile hyd_fil;      // particle file
  ByteFile headfil;      // header file
  std::string head_fil;  // header file path
  int16_t oldlen = 0;    // the header file's length word (at byte 5768)

  // 32-bit revision: decided by BuildTimeList.
  int16_t data_format = 0;
  int16_t mainh_len = 0;
  int16_t pixh_len = 0;
  double clock_frequ = 0;

  // 16-bit revision: storage of the minute list.
  std::deque<TimeList> tl_nodes;
};

// The main-header list, ordered by line, and its lookup.
struct MainHeaderList {
  list_m_h* lmh_start = nullptr;
  list_m_h* endptr = nullptr;
  // Node storage: a deque keeps node addresses stable as it grows, and
  // `lines` mirrors the nodes' line values for binary search.
  std::deque<list_m_h> mh_nodes;
  std::vector<uint32_t> mh_lines;
  // A read-ahead worker reads with the main-header list of the state it
  // reads for, which nobody changes while the workers run: it keeps no copy
  // and lists nothing itself.  A main header not listed yet is then thrown
  // as NotListed, and the worker leaves its stretch to the ordinary reading.
  const State* list_of = nullptr;
  struct NotListed {};
  // A worker of the 32-bit revision reads with a list that may hold more
  // than the reader alone has listed at that place: it notes how far into
  // the list its lookups reached and which nodes its main headers were, so
  // that its reading can be checked against the list as it grows.
  struct ListUse {
    struct Met {
      int32_t need;  // nodes the lookups before it reached into
      int32_t node;  // the node the main header read was
    };
    std::vector<Met> met_headers;
    int32_t need = 0;  // ... since the last main header read
    void looked_up(int32_t nodes) { need = nodes > need ? nodes : need; }
    void met(int32_t node) {
      met_headers.push_back({need, node});
      need = 0;
    }
    void clear() {
      met_headers.clear();
      need = 0;
    }
  };

  // The lookup's memory: the node found by the last lookup, and the line
  // counts strictly between which it applies (mh_lo < tim < mh_hi; an empty
  // range before the first lookup and after a node is listed), for the next
  // particle's lookup to take it without a search.
  size_t mh_cursor = 0;
  double mh_lo = 1, mh_hi = 0;
  list_m_h* mh_node = nullptr;
};

// The clock: GetDayTime's last second.  For line counts from lo to last
// (both whole; last < lo: nothing known) the hour, minute and second are
// those below, at the clock rate `frequ`, whose lines per millisecond are
// `ms`.
struct ClockCache {
  double lo = 0, last = -1;
  double frequ = 0, ms = 0;
  int32_t hour = 0, min = 0, sec = 0;
};

// What the readers carry from one record to the next: the run tables, the
// calibration of the current particle, the main header read last and the
// position.
struct ReaderTables {
  // The pixel-run tables of camera A and B: for each scan line its first
  // and last column (row 0 and 1).
  int16_t pixA[2][kMaxLines]{};
  int16_t pixB[2][kMaxLines]{};
  // Times a record without pixel data took its extents from what the
  // tables still held (the read-ahead tells by it that a particle depended
  // on the one before).
  mutable uint64_t stale_table_reads = 0;

  main_head main_h{};  // the main header read last
  oeu_par oeu{};       // calibration of the current particle
  // The main header oeu was copied from last: particles of the same header
  // copy nothing.  A node's header never changes once listed.
  const list_m_h* oeu_node = nullptr;
  // Its DELTA_H give one light-plane spacing for the whole field (as every
  // 64-byte header has it): the spacing then needs no interpolation.
  bool oeu_one_spacing = false;

  PredMemo pred_memo;  // see the backward scan
  int64_t actpos = 0;  // 16-bit revision: the record the reader stands at
  // A read-ahead worker of the 32-bit revision notes here how it used the
  // list (MainHeaderList::ListUse); null elsewhere.
  MainHeaderList::ListUse* list_use = nullptr;
};

// The whole state of a run: the parts above, the revision, the switch of
// the fast paths and the two message streams.
struct State : CameraWindows, OpenDay, MainHeaderList, ReaderTables {
  explicit State(Revision r = Revision::k32) : rev(r) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Revision rev;
  // Reference mode: every fast path of the readers asks this plain bool.
  // Set by the caller before the reading, or by the particle stream's
  // option (ParticleStream::Options::reference).  The lookup caches stay
  // empty in it, so their tests fail without asking.
  bool reference = false;
  // Where the readers note the records other than particles they step
  // over, in file order; null (the usual case) for no notes.  The particle
  // stream sets it for a caller that asks for them.
  std::vector<OtherRecord>* other_log = nullptr;

  // Where messages go.  The programs leave the console; tests redirect.
  FILE* out = stdout;
  FILE* err = stderr;

  mutable ClockCache clock_cache;
};

// ---- Reporting -------------------------------------------------------------

// The system error report: heading, ": ", the system's description of `err`
// and a line end, on the error stream.  An err of 0 means the step failed
// without a system error (a read cut short by the end of the file).  With an
// empty heading the 32-bit programs print the description alone and the
// 16-bit programs still print ": ".
void syserr(State& st, const char* heading, int err);
// Prints the report and throws Exit{1}.
[[noreturn]] void fatal_syserr(State& st, const char* heading, int err);
// Writes text to the output or error stream; fatal_* throw Exit{1} after.
void say(FILE* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void fatal();

// Output files and the console at the end of a run, however it ended: the
// rows written so far are flushed out, and a file that did not take them is
// a failure, reported headed with its name.  failed_err: the system error of
// a write that already failed (-1: none).  Both return false on failure.
bool close_output(State& st, FILE* f, const char* name, int failed_err = -1);
bool flush_console(State& st);

// The conversion of a double to an unsigned 32-bit number as the x86-64
// instruction does it: through a signed 64-bit integer; values that do not
// fit (and NaN) give 0.
inline uint32_t to_u32(double x) {
#if defined(__SSE2__)
  // The instruction itself: for a value that does not fit it gives
  // 0x8000000000000000, whose low 32 bits are the 0 asked for.
  return static_cast<uint32_t>(_mm_cvttsd_si64(_mm_set_sd(x)));
#else
  if (!(x > -9223372036854775808.0 && x < 9223372036854775808.0)) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(x)));
#endif
}

}  // namespace nimbo
