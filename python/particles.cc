#include "particles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "captured_stream.h"
#include "particle_stream.h"

namespace nimbo_py {

namespace {

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Particles between two looks at `interrupted`: a few milliseconds.
constexpr uint64_t kAskEvery = uint64_t{1} << 16;
// Rows between two reports of the filling to the page helpers.
constexpr size_t kReportEvery = size_t{1} << 13;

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

}  // namespace

std::string message_lines(const std::string& s) {
  std::string out, line;
  auto flush = [&] {
    const size_t a = line.find_first_not_of(" \t\r");
    if (a != std::string::npos) {
      const size_t b = line.find_last_not_of(" \t\r");
      if (!out.empty()) out += '\n';
      out += line.substr(a, b - a + 1);
    }
    line.clear();
  };
  for (char c : s) {
    if (c == '\n')
      flush();
    else
      line += c;
  }
  flush();
  return out;
}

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
    throw DayFailure{message_lines(msg.text())};
  }
  if (st.data_format < 1 || st.data_format > 4)
    throw DayFailure{message_lines(msg.text() + "\nthe header file " + hd + " decides no data format")};

  // Every particle record holds at least its pixel header: the file's
  // size over that length bounds the particles.  Only the rows filled
  // take memory.
  int64_t size = 0;
  int err = 0;
  if (!st.hyd_fil.size(&size, &err)) size = 0;
  const size_t bound = static_cast<size_t>(size / std::max<int64_t>(1, st.pixh_len)) + 1;
  std::vector<size_t> bytes;
  for (const ColumnKind& k : kKinds) bytes.push_back(k.bytes);
  Columns cols(bytes, bound);

  const nimbo::CameraWindows& w = rq.windows;
  const double width_a = static_cast<double>(w.use_hi_a - w.use_lo_a);
  const double width_b = static_cast<double>(w.use_hi_b - w.use_lo_b);
  // The sampling area changes only with the pixel widths (a main header's).
  float scale_a = std::numeric_limits<float>::quiet_NaN(), scale_b = scale_a, area = 0;
  size_t n = 0;
  uint64_t seen = 0;
  try {
    nimbo::ParticleStream particles(st, {.sizes = true});
    nimbo::ParticleSizes z;
    while (const nimbo::Particle* p = particles.next(&z)) {
      if (++seen % kAskEvery == 0 && rq.interrupted && rq.interrupted()) throw Interrupted{};
      const bool inside = nimbo::in_camera_windows(w, *p);
      if (rq.inside_only && !inside) continue;
      if (n == cols.rows()) cols.grow(n + 1);
      if (p->x_scale_a != scale_a || p->x_scale_b != scale_b) {
        scale_a = p->x_scale_a, scale_b = p->x_scale_b;
        area = static_cast<float>((width_a * scale_a) * (width_b * scale_b) * 1e-6);
      }
      // The applying main header's UTC day plus the clock time of the day,
      // as the product takes it.
      const int64_t day = floor_div(p->main_time, 86400) * 86400;
      const int64_t sec = (static_cast<int64_t>(p->hour) * 60 + p->min) * 60 + p->sec;
      cols.column<int64_t>(kTime)[n] = (day + sec) * 1000 + p->msec;
      cols.column<float>(kDiameter)[n] = p->eq_diameter;
      cols.column<float>(kVelocity)[n] = p->velocity;
      cols.column<float>(kOblateness)[n] = p->obl;
      cols.column<float>(kWidthA)[n] = z.width_a;
      cols.column<float>(kWidthB)[n] = z.width_b;
      cols.column<float>(kHeightA)[n] = z.height_a;
      cols.column<float>(kHeightB)[n] = z.height_b;
      cols.column<float>(kPixelWidthA)[n] = p->x_scale_a;
      cols.column<float>(kPixelWidthB)[n] = p->x_scale_b;
      cols.column<float>(kArea)[n] = area;
      cols.column<uint16_t>(kType)[n] = p->type;
      cols.column<uint8_t>(kInside)[n] = inside;
      cols.column<int64_t>(kMainTime)[n] = p->main_time;
      cols.column<int64_t>(kPosition)[n] = z.position;
      if (++n % kReportEvery == 0) cols.filled(n);
    }
  } catch (const nimbo::Exit&) {
    out->cut = true;
  }
  out->messages = message_lines(msg.text());
  if (out->cut && seen == 0) throw DayFailure{out->messages};
  out->rows = n;
  std::vector<Mapping> maps = cols.finish(n);
  for (size_t k = 0; k < maps.size(); ++k) out->columns.push_back({kKinds[k].name, kKinds[k].dtype, maps[k]});
}

}  // namespace nimbo_py
