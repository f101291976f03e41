// A measuring day as its reading gives it: the particles inside the camera
// windows sorted into time intervals, with the removal tests' verdicts, the
// per-particle values when they are asked for, and the reading's messages.
//
//   nimbo::Day day;
//   std::string error;
//   if (!nimbo::read_day("ab0615.hyd", settings, {}, &day, &error)) ...
//   const nimbo::Product product = nimbo::make_product(day, settings, about);
//
// The reading knows nothing of files to write; the product (product.h)
// knows nothing of the reading.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dsd.h"

namespace nimbo {

// Bits of a particle's removal verdict, one per removal test.
enum RemovalBit : uint8_t {
  kRemovedInvalid = 1,    // the validity test (flim, oliml, olimu)
  kRemovedRange = 2,      // not 0 < D < 10 mm with v > 0
  kRemovedType = 4,       // type code not among the kept ones
  kRemovedTolerance = 8,  // outside the velocity tolerance of the law
};

// The station a day was measured at, as its station file gives it.
// Text fields left empty were not given.
struct Station {
  std::string name;  // station_name
  std::string id;    // station_id, the CF timeseries_id (empty: the name)
  double latitude = 0, longitude = 0, altitude = 0;  // degrees north, east; m
  std::string institution, creator_name, creator_email, creator_url, publisher_name, publisher_email,
      publisher_url, naming_authority, project, license, summary, comment, acknowledgement, instrument_serial;
};

// Every setting that changes a product's values or attributes.
struct ProductSettings {
  int interval = 60;  // s, a divisor of 86400
  int16_t windows[4] = {0, 0, 0, 0};  // use_lo_a, use_hi_a, use_lo_b, use_hi_b
  float flim = 10.0f, oliml = 0.3f, olimu = 3.0f;
  uint32_t types = 0xffffffffu;  // bit c set: type code c kept
  std::optional<double> velocity_tolerance;
  std::optional<double> area_m2;  // fixed sampling area instead of the windows'
  dsd::VelocityMethod velocity = dsd::VelocityMethod::kMeasured;
  bool drops = false;  // the per-particle variables too
  std::optional<Station> station;
  // Where the camera windows came from: a settings file's path, or
  // "--windows" (empty: not said).
  std::string windows_source;
  // Sum the counted drops' oblateness per diameter bin (Day::shape_sum),
  // for radar variables of the day's own drop shapes.
  bool shape_sums = false;
};

// One particle of the per-particle variables.
struct Drop {
  double time;  // s since 1970
  float diameter, velocity, oblateness, area_mm2;
  uint16_t type;
  uint8_t removed;  // RemovalBit
};

// Memory for a day's intervals, in blocks that stay where they are (the
// day's map points into them).  The blocks are large and asked for as
// huge pages where the system gives them, so that fresh memory is touched
// in few faults.
class IntervalStore {
 public:
  IntervalStore() = default;
  ~IntervalStore();
  IntervalStore(const IntervalStore&) = delete;
  IntervalStore& operator=(const IntervalStore&) = delete;
  dsd::Interval* make();  // a new empty interval; throws std::bad_alloc
  // Every interval made is forgotten; the blocks are kept for the next.
  void clear() { used_ = 0, block_ = 0; }

 private:
  std::vector<void*> blocks_;
  size_t block_ = 0;  // blocks in use, the last one partly
  size_t used_ = 0;   // intervals in the last block in use
};


// The counts of a day's intervals by diameter and fall-velocity bin (the
// raw numbers: every particle inside the camera windows with 0 < D < 10 and
// 0 <= v < 20, before any removal test).  Of the 5000 bins an interval
// mostly fills a few hundred, and a whole matrix for each interval was most
// of the memory a day took, touched fresh for every interval: the matrix
// is kept only for the interval being counted into and the one before it
// (particles at an interval's end may step back into it), and the others
// keep the bins that hold particles.
class RawCounts {
 public:
  static constexpr int kCells = dsd::kDiameterBins * dsd::kVelocityBins;
  RawCounts() = default;
  RawCounts(const RawCounts&) = delete;
  RawCounts& operator=(const RawCounts&) = delete;

  // Counts into interval n from now on.
  void open(int64_t n);
  // One particle of diameter bin i and velocity bin k (both valid) into
  // the interval opened last.
  [[gnu::always_inline]] void add(int i, int k) { ++cur_->count[i * dsd::kVelocityBins + k]; }
  // One particle into interval n, opened for it.
  void add(int64_t n, float d, float v) {
    const int i = dsd::diameter_bin(d), k = dsd::velocity_bin(v);
    if (i < 0 || k < 0) return;
    if (!cur_ || cur_->n != n) open(n);
    add(i, k);
  }
  // The reading is done: every interval keeps its bins.
  void close_all();
  // Interval n's counts into out (kCells, diameter bin by velocity bin).
  void fill(int64_t n, int32_t* out) const;
  void clear();

 private:
  struct Cell {
    uint16_t cell;
    int32_t count;
  };
  // An interval counted into: its whole matrix, whose filled bins are
  // found when it is closed (a few microseconds, once an interval).
  struct Open {
    int64_t n = 0;
    bool used = false;
    int32_t count[kCells] = {};
  };
  void close(Open& o);
  std::unique_ptr<Open[]> slots_;  // two, made when first opened
  Open* cur_ = nullptr;
  std::map<int64_t, std::vector<Cell>> closed_;
};

// Why particles the reading gave are left out of the product, in the order
// the tests are made: a main-header time far from the day's, bytes of the
// particle file that hold no record of its chain, a time outside the
// recording span, one time far ahead of both its neighbours, a time more
// than a second before a particle kept before it.
enum LeftOut { kFarOffTime, kDamagedBytes, kOutsideSpan, kLoneTime, kTimeBack, kLeftOutReasons };
// "far_off_main_header_time", "damaged_bytes", "outside_recording_span",
// "lone_damaged_time", "time_running_back"
const char* left_out_name(LeftOut r);

// A damage of the particle file at the byte position of the record where
// it starts, by the names hydinfo gives them: chain_break, bad_length,
// cut_short, zero_tail, read_error, before_main_header, time_backwards,
// unlisted_main_header, readers_stop.
struct Damage {
  std::string kind;
  int64_t position = 0;
  int64_t skipped = 0;  // bytes from there that hold no record of the chain
  std::string detail;
  bool fails = false;   // makes the day count as failed
};

struct Day {
  int data_format = 0;
  uint64_t particles = 0;  // particles the stream gave
  // Intervals by number (time / interval length), those holding a
  // particle inside the camera windows only, in the store.
  std::map<int64_t, dsd::Interval*> intervals;
  IntervalStore store;
  RawCounts raw;  // by interval number too
  std::vector<Drop> drops;  // with ProductSettings::drops
  std::string warnings;     // the reading's messages and notes, a line each
  bool cut = false;         // a fatal reading condition ended the day early

  // The recording span, ms since 1970, [span_begin_ms, span_end_ms): from
  // the earliest main header to the last particle in file order plus one
  // second, or to the last quarter marker when that is later.  A day that
  // read_day did not make has none: its time axis then runs over its
  // intervals from the first to the last, all of them recorded.
  bool has_span = false;
  int64_t span_begin_ms = 0, span_end_ms = 0;
  // Particles left out of the product, by reason.
  uint64_t left_out[kLeftOutReasons] = {};
  // The particle file's damage in file order.
  std::vector<Damage> damage;
  // The day is written but counts as failed: particles left out, damage
  // that fails it, or a fatal reading condition that no damage at the end
  // of the file explains.  The reasons are in warnings.
  bool failed = false;
  // With ProductSettings::shape_sums: per diameter bin, the sum of the
  // counted drops' oblateness (height over width) and their number.
  std::vector<double> shape_sum;
  std::vector<int64_t> shape_count;
  // The particle file's size when the reading began and when it ended.
  int64_t size_before = -1, size_after = -1;
  // The main headers of the particle file that the header file lacks.
  uint64_t unlisted_main_headers = 0;

  // The interval of number n, made empty when it is new.
  dsd::Interval& interval(int64_t n) {
    dsd::Interval*& slot = intervals[n];
    if (!slot) slot = store.make();
    return *slot;
  }
  // Back to a day with nothing read.
  void clear();
  // Empties what one reading of the particles fills (a damaged day is read
  // again from the start): the intervals, their raw numbers, the drops and
  // the drop shapes.
  void clear_reading();
  Day() = default;
  Day(const Day&) = delete;
  Day& operator=(const Day&) = delete;
};

// How the particles are read.
struct ReadOptions {
  // Read in the calling thread only (several days read side by side).
  bool one_thread = false;
  // The reading library's plain way, every fast path off (see
  // ParticleStream::Options).
  bool reference = false;
};

// Reads the day of particle file hyd (its header file derived from its
// name) into *day.  False with *error when the day gives nothing to
// write: not opened, no data format, a fatal condition before any
// particle.  A fatal condition later sets day->cut and keeps what was read.
//
// The particles are checked as they come: every record the readers step
// over is linked to the one before it by its len_prev, and a particle's
// time is compared with those around it.  Where something does not hold,
// the particle file's records are walked once more to name each damage as
// hydinfo names it, and the particles are read again with what that walk
// and the first reading found (a clean day is read once).
bool read_day(const std::string& hyd, const ProductSettings& s, const ReadOptions& how, Day* day,
              std::string* error);

// ISO 8601 UTC of seconds since 1970 ("2017-07-14T10:00:00Z").
std::string iso_time(int64_t t);
// The same of milliseconds, with the milliseconds where they are not 0
// ("2017-07-14T10:00:00.250Z").
std::string iso_time_ms(int64_t ms);
// An ISO 8601 duration of milliseconds: "PT2H13M", "PT60S", "PT0.5S", "PT0S".
std::string iso_duration_ms(int64_t ms);

}  // namespace nimbo
