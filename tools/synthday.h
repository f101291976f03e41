// Synthetic measuring days: writes a particle file and a header file from a
// description of their records, and generates whole rain days, so that tests
// and benchmarks can build their inputs without instrument data.
//
// The records are laid out as nimbo/format.h describes them, at its offsets:
// main headers of 64, 72 or 74 bytes, quarter markers, particle records of
// a 24-, 26- or 30-byte pixel header and the packed column offsets, and the
// header file (4 zero bytes, the minute index, the length word, then byte
// copies of the main headers).
//
// Minute index: entry m (m = 1 .. 1441, at byte 4 + 4*(m-1)) holds the
// particle-file position of the first particle record whose clock minute
// (whole minutes since midnight, tim / (line_frequ * 60) with the line_frequ
// of the main header last written before it, the nominal rate if none) is m;
// -1 where no particle falls into that minute.  Clock minute 0 has no entry:
// its data start at the beginning of the file, where the 16-bit minute list
// puts minute 0 without reading anything.  Positions beyond 2^31 - 1 are
// stored as 2^31 - 1 (still "has data").
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "format.h"

namespace synth {

using nimbo::kNominalLineRate;
constexpr int kHeaderFixedLen = nimbo::kHeaderMainPos;  // bytes before the header file's main headers

// Everything here reports failure with this: descriptions that do not fit
// their format as well as failed file operations.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct MainHeader {  // written as a 64-, 72- or 74-byte record depending on the format
  char pix_name[14] = "SYNTH";
  int32_t main_time = 0;  // seconds since 1970 UTC
  double line_frequ = kNominalLineRate;
  float delta_h[3] = {12.5f, 12.5f, 12.5f};  // 64-byte records carry only delta_h[0]
  int16_t half_width = 256;                  // only the 74-byte record carries it
  int16_t gate1 = 0, gate2 = 1023;
  float xscale0_1 = 0.1f, xscale0_2 = 0.1f, l0_1 = 1, l0_2 = 1;
  int16_t oeu_nr = 0, format = 0, dat_gen = 0, dat_rev = 0, frt = 0;
  // Default: the length of the preceding record (low 11 bits), 0 for the first.
  std::optional<int16_t> len_prev;
  std::optional<int16_t> indic;  // override the leading word (default -record length)
  // 0: the record length of the day's format (64, 64, 72, 74 for formats
  // 1 to 4); 64, 72 or 74 force that layout, e.g. a 72-byte header in a
  // format-2 file.
  int record_len = 0;
};

struct Quarter {
  std::optional<int16_t> len_prev;
  int32_t timeinfo = 0;
};

struct Raw {  // any bytes, e.g. an unknown negative record or garbage
  std::string bytes;
};

struct Particle {
  double tim = 0;  // line count of the day (u32 in formats 1-3, truncated; double in format 4)
  uint16_t type = 1;
  uint16_t eq_diam = 0;  // 1/100 mm (formats 2-4); format 1 writes it too (unused by readers)
  int16_t diff_lins = 10;
  // x scales in 1/1000 mm for format 1, 1/10000 otherwise; format 1 has no y_scal.
  uint16_t y_scal = 1000, x_scale_up = 1000, x_scale_lo = 1000;
  int16_t min_up = 100, min_lo = 100;
  // Per scan line: first and last column as OFFSETS from min_up (A) / min_lo (B).
  std::vector<std::pair<int, int>> runs_a, runs_b;
  int bit_width = 0;  // 0: smallest width that holds all values (at least 1)
  // Overrides for corrupt data.  lead replaces the leading word (and lifts the
  // length and width limits); up_lins / lo_up_lins replace the header fields
  // (format 1: the low byte of lo_up_lins); len_prev replaces the whole word
  // (type bits included); data_bytes cuts the packed data to that many bytes
  // or pads it with zero bytes (the default leading word then counts the
  // bytes actually written).
  std::optional<int16_t> lead, up_lins, lo_up_lins;
  std::optional<uint16_t> len_prev;
  std::optional<size_t> data_bytes;
};

using Record = std::variant<MainHeader, Quarter, Particle, Raw>;

struct Day {
  int format = 2;                 // 1..4; format 2 is also the 16-bit programs' layout
  std::vector<Record> records;    // particle file, in order
  // Main headers of the header file.  With header_mains_from_records (the
  // default) the header file first gets byte copies of the particle file's
  // main headers, then these; without it only these, each with its own
  // len_prev (0 when unset).
  std::vector<MainHeader> header_mains;
  bool header_mains_from_records = true;
  std::optional<std::array<int32_t, nimbo::kHeaderMinutes>> minute_index;  // unset: computed (see top)
  int16_t oldlen = 0;
};

// Record lengths of a format: main header 64/64/72/74, pixel header 24/26/26/30.
int main_header_len(int format);
int pixel_header_len(int format);

// Packs the values LSB-first into little-endian 16-bit words, `width` bits
// each, padded to a whole word.  Throws when a value needs more bits.
std::string pack_values(const std::vector<uint32_t>& values, int width);

// Single records.  prev_len is the byte length of the record before
// (only its low 11 bits are stored).
std::string main_header_bytes(const MainHeader&, int format, uint32_t prev_len);
std::string quarter_bytes(const Quarter&, uint32_t prev_len);
std::string particle_bytes(const Particle&, int format, uint32_t prev_len);

std::string particle_file_bytes(const Day&);
std::string header_file_bytes(const Day&);
void write_day(const Day&, const std::string& hyd_path, const std::string& hd_path);  // throws Error

// Writes a data set record by record, streaming the particle file to disk;
// the header file is written by finish().  Throws Error on I/O failure and
// on records that do not fit the format.
class DayWriter {
 public:
  // header_mains_from_records: the header file gets byte copies of the main
  // headers put into the particle file (put_header_main adds more).
  DayWriter(int format, const std::string& hyd_path, const std::string& hd_path,
            bool header_mains_from_records = true);
  ~DayWriter();
  DayWriter(const DayWriter&) = delete;
  DayWriter& operator=(const DayWriter&) = delete;

  void put(const Record& r);
  void put(const MainHeader& m);
  void put(const Quarter& q);
  void put(const Particle& p);
  void put(const Raw& r);
  // An extra main header for the header file only.
  void put_header_main(const MainHeader& m);
  void finish(const std::optional<std::array<int32_t, nimbo::kHeaderMinutes>>& minute_index = std::nullopt,
              int16_t oldlen = 0);

  uint64_t particles() const;
  uint64_t position() const;

  struct Impl;

 private:
  Impl* impl_;
};

// The writer's random numbers: splitmix64 with its own uniform, normal and
// Poisson draws, so that a seed gives the same day on every platform and
// standard library.  Tests and benchmarks use it for fillers too.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  double open_uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }  // (0, 1)
  double normal() {  // Box-Muller, one value per call
    double u1 = open_uniform(), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
  uint64_t poisson(double mu) {
    if (!(mu > 0)) return 0;
    if (mu < 40) {  // multiplication of uniforms
      double limit = std::exp(-mu), prod = 1;
      uint64_t k = 0;
      for (;;) {
        prod *= open_uniform();
        if (prod <= limit) return k;
        ++k;
      }
    }
    double n = std::floor(mu + std::sqrt(mu) * normal() + 0.5);  // normal approximation
    return n > 0 ? static_cast<uint64_t>(n) : 0;
  }
};

// ---- Rain days ---------------------------------------------------------------

struct RainPlan {
  int format = 2;
  // The UTC day that holds this time (taken down to 00:00); format 1 needs a
  // day before 1996.
  int32_t day_time = 1500000000;
  int start_minute = 600;           // clock minute of the first rate
  std::vector<double> minute_rates;  // rain rate in mm/h, one per minute from start_minute
  // Sensitive area.  With pixel_mm 0 the pixel width is sqrt(area) / 400,
  // so that the default camera windows (columns 50 to 450 of both cameras)
  // span it, and the drops are drawn for that area as the pixel width's
  // rounding to the record's scale leaves it; their image centres lie
  // anywhere inside those windows.
  double area_cm2 = 100;
  double invalid_share = 0.05;       // share with implausible velocity or shape
  uint64_t seed = 1;
  int quarters = 1;  // quarter markers every 15 minutes (0: none)
  double pixel_mm = 0;               // pixel width of both cameras (0: from the area)
  double velocity_scatter = 0.03;    // relative scatter of the measured fall velocity
};

// Expected number of drops of 0.1 .. 9.6 mm crossing area_cm2 in one minute
// of rain rate R (Marshall-Palmer spectrum times the fall speed).
double expected_drops_per_minute(double rain_rate_mm_h, double area_cm2);

Day rain_day(const RainPlan&);
// The same day as rain_day, written straight to the files without holding
// it in memory.  Returns the number of particles written.
uint64_t write_rain_day(const RainPlan&, const std::string& hyd_path, const std::string& hd_path);

// Rain-drop fall speed in m/s for a diameter in mm.
inline double rain_fall_speed(double d_mm) { return 9.65 - 10.3 * std::exp(-0.6 * d_mm); }

}  // namespace synth
