#include "particles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "captured_stream.h"
#include "particle_stream.h"
#include "settings_files.h"

namespace nimbo_py {

namespace {

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Particles between two looks at `interrupted`: a few milliseconds.
constexpr uint64_t kAskEvery = uint64_t{1} << 16;
// Rows between two reports of the filling to the page helpers.
constexpr size_t kReportEvery = size_t{1} << 12;

// The columns, in the order the table shows them.
enum Col { kTime, kDiameter, kVelocity, kOblateness, kWidthA, kWidthB, kHeightA, kHeightB, kPixelWidthA,
           kPixelWidthB, kArea, kType, kInside, kMainTime, kPosition, kColumns };
struct ColumnKind {
  const char* name;
  const char* dtype;
  size_t bytes;
};
const ColumnKind kKinds[kColumns] = {
    {"time", "datetime64[ms]", 8},     {"diameter", "float32", 4},      {"velocity", "float32", 4},
    {"oblateness", "float32", 4},      {"width_a", "float32", 4},       {"width_b", "float32", 4},
    {"height_a", "float32", 4},        {"height_b", "float32", 4},      {"pixel_width_a", "float32", 4},
    {"pixel_width_b", "float32", 4},   {"area", "float32", 4},          {"type", "uint16", 2},
    {"inside", "bool", 1},             {"main_time", "datetime64[s]", 8}, {"position", "int64", 8},
};

// Rows go to a block in the caches first, and from there to the columns'
// pages a whole block at a time, past the caches: stored directly, each
// of a row's fifteen values would first fetch the line it lands in from
// memory, and the filling thread, which the reading waits for, would spend
// most of its time on that.  A column's part of a block is whole cache
// lines (64 rows of at least a byte each).
constexpr size_t kBlock = 64;
struct Block {
  alignas(64) int64_t time[kBlock], main_time[kBlock], position[kBlock];
  alignas(64) float diameter[kBlock], velocity[kBlock], oblateness[kBlock], width_a[kBlock], width_b[kBlock],
      height_a[kBlock], height_b[kBlock], pixel_width_a[kBlock], pixel_width_b[kBlock], area[kBlock];
  alignas(64) uint16_t type[kBlock];
  alignas(64) uint8_t inside[kBlock];

  // Each column's part, in the order of the columns.
  const void* part(size_t k) const {
    const void* parts[kColumns] = {time,     diameter, velocity,      oblateness,    width_a,
                                   width_b,  height_a, height_b,      pixel_width_a, pixel_width_b,
                                   area,     type,     inside,        main_time,     position};
    return parts[k];
  }
};

// n bytes (a multiple of 16, both ends 16-byte aligned) past the caches.
void stream_copy(void* to, const void* from, size_t n) {
#if defined(__SSE2__)
  auto* d = static_cast<__m128i*>(to);
  const auto* s = static_cast<const __m128i*>(from);
  for (size_t k = 0; k < n / 16; ++k) _mm_stream_si128(d + k, _mm_load_si128(s + k));
#else
  std::memcpy(to, from, n);
#endif
}

}  // namespace

void check_day_files(const std::string& hyd, std::string* hd) {
  struct stat sb;
  if (stat(hyd.c_str(), &sb) != 0 && errno == ENOENT) throw MissingFile{hyd, ENOENT};
  if (!nimbo::derive_head_name(hyd, hd)) throw DayFailure{"could not derive header file name from " + hyd};
  if (stat(hd->c_str(), &sb) != 0 && errno == ENOENT) throw MissingFile{*hd, ENOENT};
}

void read_particle_table(const ParticleRequest& rq, ParticleTable* out) {
  std::string hd;
  check_day_files(rq.hyd, &hd);
  // The library's messages stay in memory: a failure's message, or the
  // warning's.
  nimbo::CapturedStream msg;
  nimbo::State st(nimbo::Revision::k32);
  st.out = st.err = msg.stream();
  static_cast<nimbo::CameraWindows&>(st) = rq.windows;
  try {
    nimbo::open_day(st, rq.hyd, hd);
    nimbo::BuildTimeList(st);
  } catch (const nimbo::Exit&) {
    throw DayFailure{nimbo::message_lines(msg.text())};
  }
  if (st.data_format < 1 || st.data_format > 4)
    throw DayFailure{nimbo::message_lines(msg.text() + "\nthe header file " + hd + " decides no data format")};

  // Every particle record holds at least its pixel header: the file's
  // size over that length bounds the particles.  Only the rows filled
  // take memory.
  int64_t size = 0;
  int err = 0;
  if (!st.hyd_fil.size(&size, &err)) size = 0;
  const size_t bound = static_cast<size_t>(size / std::max<int64_t>(1, st.pixh_len)) + 1;
  std::vector<size_t> bytes;
  for (const ColumnKind& k : kKinds) bytes.push_back(k.bytes);
  Columns cols(bytes, (bound / kBlock + 1) * kBlock);
  auto block = std::make_unique<Block>();
  Block& b = *block;
  // Rows [first, first + rows) of the block into the columns.
  auto put_block = [&](size_t first, size_t rows) {
    for (size_t k = 0; k < kColumns; ++k) {
      char* to = cols.column<char>(k) + first * kKinds[k].bytes;
      if (rows == kBlock)
        stream_copy(to, b.part(k), kBlock * kKinds[k].bytes);
      else
        std::memcpy(to, b.part(k), rows * kKinds[k].bytes);
    }
  };

  const nimbo::CameraWindows& w = rq.windows;
  const double width_a = static_cast<double>(w.use_hi_a - w.use_lo_a);
  const double width_b = static_cast<double>(w.use_hi_b - w.use_lo_b);
  // The sampling area changes only with the pixel widths (a main header's).
  float scale_a = std::numeric_limits<float>::quiet_NaN(), scale_b = scale_a, area = 0;
  size_t n = 0;
  uint64_t seen = 0;
  int32_t day_of = std::numeric_limits<int32_t>::min();  // the main header time day is of
  int64_t day = floor_div(day_of, 86400) * 86400;
  try {
    nimbo::ParticleStream particles(st, {.sizes = true});
    nimbo::ParticleSizes z;
    while (const nimbo::Particle* p = particles.next(&z)) {
      if (++seen % kAskEvery == 0 && rq.interrupted && rq.interrupted()) throw Interrupted{};
      const bool inside = nimbo::in_camera_windows(w, *p);
      if (rq.inside_only && !inside) continue;
      if (p->x_scale_a != scale_a || p->x_scale_b != scale_b) {
        scale_a = p->x_scale_a, scale_b = p->x_scale_b;
        area = static_cast<float>((width_a * scale_a) * (width_b * scale_b) * 1e-6);
      }
      // The applying main header's UTC day plus the clock time of the day,
      // as the product takes it; the main header seldom changes.
      if (p->main_time != day_of) {
        day_of = p->main_time;
        day = floor_div(day_of, 86400) * 86400;
      }
      const int64_t sec = (static_cast<int64_t>(p->hour) * 60 + p->min) * 60 + p->sec;
      const size_t j = n % kBlock;
      b.time[j] = (day + sec) * 1000 + p->msec;
      b.diameter[j] = p->eq_diameter;
      b.velocity[j] = p->velocity;
      b.oblateness[j] = p->obl;
      b.width_a[j] = z.width_a;
      b.width_b[j] = z.width_b;
      b.height_a[j] = z.height_a;
      b.height_b[j] = z.height_b;
      b.pixel_width_a[j] = p->x_scale_a;
      b.pixel_width_b[j] = p->x_scale_b;
      b.area[j] = area;
      b.type[j] = p->type;
      b.inside[j] = inside;
      b.main_time[j] = p->main_time;
      b.position[j] = z.position;
      if (++n % kBlock != 0) continue;
      // A file that grew while it was read can hold more particles than
      // its size at the start.
      if (n + kBlock > cols.rows()) cols.grow(n + kBlock);
      put_block(n - kBlock, kBlock);
      if (n % kReportEvery == 0) cols.filled(n);
    }
  } catch (const nimbo::Exit&) {
    out->cut = true;
  }
  put_block(n - n % kBlock, n % kBlock);
#if defined(__SSE2__)
  // The stores past the caches are seen by every thread from here on.
  _mm_sfence();
#endif
  out->messages = nimbo::message_lines(msg.text());
  if (out->cut && seen == 0) throw DayFailure{out->messages};
  out->rows = n;
  std::vector<Mapping> maps = cols.finish(n);
  for (size_t k = 0; k < maps.size(); ++k) out->columns.push_back({kKinds[k].name, kKinds[k].dtype, maps[k]});
}

}  // namespace nimbo_py
