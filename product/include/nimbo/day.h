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
#include <map>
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
};

// One particle of the per-particle variables.
struct Drop {
  double time;  // s since 1970
  float diameter, velocity, oblateness, area_mm2;
  uint16_t type;
  uint8_t removed;  // RemovalBit
};

// Memory for a day's intervals, in blocks that stay where they are (the
// day's map points into them).  A day of minutes holds some 30 MB of them,
// and touching that much fresh memory page by page took a fifth of a day
// alone's reading: the blocks are large and asked for as huge pages where
// the system gives them.
class IntervalStore {
 public:
  IntervalStore() = default;
  ~IntervalStore();
  IntervalStore(const IntervalStore&) = delete;
  IntervalStore& operator=(const IntervalStore&) = delete;
  dsd::Interval* make();  // a new empty interval; throws std::bad_alloc

 private:
  std::vector<void*> blocks_;
  size_t used_ = 0;  // intervals in the last block
};

struct Day {
  int data_format = 0;
  uint64_t particles = 0;  // particles the stream gave
  // Intervals by number (time / interval length), those holding a
  // particle inside the camera windows only, in the store.
  std::map<int64_t, dsd::Interval*> intervals;
  IntervalStore store;
  std::vector<Drop> drops;  // with ProductSettings::drops
  std::string warnings;     // the reading library's messages, a line each
  bool cut = false;         // a fatal reading condition ended the day early
  // Particles inside the camera windows whose time lay far outside the
  // measuring day (a damaged main-header time), left out of the product.
  uint64_t far_off = 0;

  // The interval of number n, made empty when it is new.
  dsd::Interval& interval(int64_t n) {
    dsd::Interval*& slot = intervals[n];
    if (!slot) slot = store.make();
    return *slot;
  }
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
bool read_day(const std::string& hyd, const ProductSettings& s, const ReadOptions& how, Day* day,
              std::string* error);

// ISO 8601 UTC of seconds since 1970 ("2017-07-14T10:00:00Z").
std::string iso_time(int64_t t);

}  // namespace nimbo
