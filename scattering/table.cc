/*
 * Builds the table of drop scattering on an even diameter grid and keeps it in a disk cache.
 * load_or_compute is the path through it: settings and program version give a file name, a file
 * found there is decoded and compared with the settings, and otherwise the table is computed by
 * several threads and written back. One byte encoding of the settings serves the file name, the
 * file header and that comparison, so the writing and reading routines must change together.
 */
#include "nimbo/scattering/table.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "nimbo/scattering/orientation.h"

namespace nimbo::scattering {

double table_d_max_mm(double wavelength_mm) { return wavelength_mm < 3.5 ? 9.5 : 10.0; }

// Throws at the first setting out of range. The tests are written as !(in range) so that a NaN,
// for which these comparisons are false, is refused too.
void TableSettings::validate() const {
  if (!(frequency_ghz > 0 && frequency_ghz <= 1000)) throw std::invalid_argument("TableSettings: frequency outside (0, 1000] GHz");
  if (!std::isfinite(temperature_c)) throw std::invalid_argument("TableSettings: temperature not finite");
  if (refractive_index) {
    const auto m = *refractive_index;
    if (!(m.real() > 0) || !(m.imag() >= 0) || !std::isfinite(m.real()) || !std::isfinite(m.imag()))
      throw std::invalid_argument("TableSettings: the refractive index needs Re m > 0 and Im m >= 0");
  }
  if (kw_mode == KwMode::fixed && !(kw2_fixed > 0 && std::isfinite(kw2_fixed)))
    throw std::invalid_argument("TableSettings: |K_w|^2 must be positive");
  if (axis_ratio_table) axis_ratio_table->validate();
  if (!(canting_sigma_deg >= 0 && canting_sigma_deg <= 180)) throw std::invalid_argument("TableSettings: sigma outside [0, 180]");
  if (!(elevation_deg >= -90 && elevation_deg <= 90)) throw std::invalid_argument("TableSettings: elevation outside [-90, 90]");
  if (!(tolerance > 0 && tolerance <= 1e-3)) throw std::invalid_argument("TableSettings: tolerance outside (0, 1e-3]");
}

ScatteringTable compute_table(const TableSettings& s, int threads) {
  s.validate();
  if (s.axis_ratio_table) {
    const AxisRatioTable& a = *s.axis_ratio_table;
    return compute_table(s, [&a](double d) { return a(d); }, threads);
  }
  return compute_table(s, [&s](double d) { return axis_ratio(s.shape, d); }, threads);
}

// Calls ratio in the calling thread, in order of growing diameter, so it need not be thread-safe.
// The vectors get their full size before the workers start; each worker then writes elements of
// its own, without a lock.
ScatteringTable compute_table(const TableSettings& s, const std::function<double(double)>& ratio, int threads) {
  s.validate();
  ScatteringTable t;
  t.settings = s;
  t.wavelength_mm = wavelength_mm(s.frequency_ghz);
  t.m = s.refractive_index ? *s.refractive_index : water_refractive_index(s.frequency_ghz, s.temperature_c, s.water_model);
  t.kw2 = s.kw_mode == KwMode::fixed ? s.kw2_fixed : dielectric_factor(t.m);
  t.d_max_mm = table_d_max_mm(t.wavelength_mm);
  const size_t n = kTableSize;
  t.diameters_mm.resize(n);
  t.axis_ratio.resize(n);
  t.forward.resize(n);
  t.back.resize(n);
  for (size_t k = 0; k < n; ++k) {
    // k + 1 leaves out a diameter of zero, which TMatrix refuses, and makes the last point
    // d_max_mm itself.
    const double d = t.d_max_mm * static_cast<double>(k + 1) / kTableSize;
    t.diameters_mm[k] = d;
    const double ar = ratio(d);
    if (!(ar > 0) || !std::isfinite(ar)) throw std::invalid_argument("compute_table: the axis ratio must be positive");
    t.axis_ratio[k] = ar;
  }
  TmatrixOptions opt;
  opt.tolerance = s.tolerance;
  // The largest drops cost the most: hand them out first.
  std::atomic<long> next{static_cast<long>(n) - 1};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto work = [&] {
    for (;;) {
      // Hands each index to one worker. When the drops run out the counter goes on below zero and
      // the sign test ends the loop.
      const long k = next.fetch_sub(1);
      if (k < 0) return;
      const size_t u = static_cast<size_t>(k);
      try {
        const TMatrix tm({t.diameters_mm[u] / 2, t.axis_ratio[u]}, t.wavelength_mm, t.m, opt);
        const AveragedScattering a = orientation_average(tm, s.elevation_deg, s.canting_sigma_deg);
        t.forward[u] = a.forward;
        t.back[u] = a.back;
      } catch (...) {
        // An exception leaving a thread's function would end the program, so the first one is kept
        // and rethrown after the join. The counter at -1 lets the other workers finish the drop in
        // hand and then stop.
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::current_exception();
        next.store(-1);
        return;
      }
    }
  };
  const int nt = std::max(1, threads);
  std::vector<std::thread> pool;
  // The calling thread is one of the workers, so a count of 4 starts 3 new threads; 0 or a
  // negative count starts none.
  for (int i = 1; i < nt; ++i) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      // Leaving by exception here would destroy joinable threads, which ends the program.
      break;  // fewer threads than asked: the others share the work
    }
  }
  work();
  for (auto& th : pool) th.join();
  if (error) std::rethrow_exception(error);
  return t;
}

// ---- serialisation -------------------------------------------------------------

namespace {

constexpr char kMagic[8] = {'N', 'I', 'M', 'B', 'O', 'S', 'C', 'T'};
constexpr std::uint32_t kFormat = 1;

// 64-bit FNV-1a, for the checksum as well as the cache key: changing it alters the names of the
// cache files too.
std::uint64_t fnv1a(const std::uint8_t* p, size_t n) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Appends values low byte first whatever the host's byte order: u32(0x01020304) gives 04 03 02 01.
// Doubles go in as their bit pattern, so they come back exactly, and 0.0 and -0.0 count as
// different settings.
struct Writer {
  std::vector<std::uint8_t> b;
  void u8(std::uint8_t v) { b.push_back(v); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    for (char c : s) b.push_back(static_cast<std::uint8_t>(c));
  }
};

// The first read past the end clears ok; from then on reads give zero or an empty string and leave
// pos alone, so a caller may read several fields and test ok once. pos must not exceed the size,
// or the subtraction in need() would wrap.
struct Reader {
  std::span<const std::uint8_t> b;
  size_t pos = 0;
  bool ok = true;
  bool need(size_t n) {
    if (!ok || b.size() - pos < n) ok = false;
    return ok;
  }
  std::uint8_t u8() { return need(1) ? b[pos++] : 0; }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[pos++]) << (8 * i);
    return v;
  }
  std::uint64_t u64() {
    if (!need(8)) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[pos++]) << (8 * i);
    return v;
  }
  double f64() { return std::bit_cast<double>(u64()); }
  std::string str(size_t limit) {
    const std::uint32_t n = u32();
    if (n > limit || !need(n)) {
      ok = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(b.data() + pos), n);
    pos += n;
    return s;
  }
};

// Every setting, in a fixed order: the cache key and the file's header.
void write_settings(Writer& w, const TableSettings& s) {
  w.f64(s.frequency_ghz);
  w.f64(s.temperature_c);
  w.u8(static_cast<std::uint8_t>(s.water_model));
  w.u8(s.refractive_index ? 1 : 0);
  w.f64(s.refractive_index ? s.refractive_index->real() : 0.0);
  w.f64(s.refractive_index ? s.refractive_index->imag() : 0.0);
  w.u8(static_cast<std::uint8_t>(s.kw_mode));
  w.f64(s.kw2_fixed);
  w.u8(static_cast<std::uint8_t>(s.shape));
  w.u8(s.axis_ratio_table ? 1 : 0);
  if (s.axis_ratio_table) {
    const AxisRatioTable& a = *s.axis_ratio_table;
    w.u8(static_cast<std::uint8_t>(a.fallback));
    w.u32(static_cast<std::uint32_t>(a.edges_mm.size()));
    for (double e : a.edges_mm) w.f64(e);
    w.u32(static_cast<std::uint32_t>(a.values.size()));
    for (double v : a.values) w.f64(v);
  }
  w.f64(s.canting_sigma_deg);
  w.f64(s.elevation_deg);
  w.f64(s.tolerance);
}

bool read_settings(Reader& r, TableSettings& s) {
  s.frequency_ghz = r.f64();
  s.temperature_c = r.f64();
  const std::uint8_t wm = r.u8();
  // Enum codes are tested before the cast. These limits must grow with the enums, or a file with a
  // new code would be written and then refused on reading. Truncated input passes as zero here and
  // is caught by ok at the end.
  if (wm > 1) return false;
  s.water_model = static_cast<WaterModel>(wm);
  const std::uint8_t hm = r.u8();
  const double mr = r.f64(), mi = r.f64();
  if (hm > 1) return false;
  if (hm) s.refractive_index = std::complex<double>(mr, mi);
  const std::uint8_t km = r.u8();
  if (km > 1) return false;
  s.kw_mode = static_cast<KwMode>(km);
  s.kw2_fixed = r.f64();
  const std::uint8_t sh = r.u8();
  if (sh > 4) return false;
  s.shape = static_cast<DropShape>(sh);
  const std::uint8_t ht = r.u8();
  if (ht > 1) return false;
  if (ht) {
    AxisRatioTable a;
    const std::uint8_t fb = r.u8();
    if (fb > 4) return false;
    a.fallback = static_cast<DropShape>(fb);
    const std::uint32_t ne = r.u32();
    // The count is compared with the bytes present before the loop, so that a wrong count cannot
    // grow the vector beyond the data.
    if (ne > 100000 || !r.need(8ull * ne)) return false;
    for (std::uint32_t i = 0; i < ne; ++i) a.edges_mm.push_back(r.f64());
    const std::uint32_t nv = r.u32();
    if (nv > 100000 || !r.need(8ull * nv)) return false;
    for (std::uint32_t i = 0; i < nv; ++i) a.values.push_back(r.f64());
    s.axis_ratio_table = std::move(a);
  }
  s.canting_sigma_deg = r.f64();
  s.elevation_deg = r.f64();
  s.tolerance = r.f64();
  if (!r.ok) return false;
  try {
    s.validate();
  } catch (const std::invalid_argument&) {
    return false;
  }
  return true;
}

}  // namespace

const char* read_error_name(ReadError e) {
  switch (e) {
    case ReadError::none: return "none";
    case ReadError::truncated: return "truncated";
    case ReadError::bad_magic: return "bad magic";
    case ReadError::bad_format_version: return "bad format version";
    case ReadError::bad_program_version: return "bad program version";
    case ReadError::bad_checksum: return "bad checksum";
    case ReadError::malformed: return "malformed";
  }
  return "unknown";
}

// Layout: magic, format, version string, length of the settings block, the block, five doubles,
// the drop count, 26 doubles per drop, and a checksum over everything before it. axis_ratio,
// forward and back must be as long as diameters_mm. A table whose count differs from kTableSize is
// written but refused by deserialize_table.
std::vector<std::uint8_t> serialize_table(const ScatteringTable& t, std::string_view version) {
  Writer w;
  for (char c : kMagic) w.u8(static_cast<std::uint8_t>(c));
  w.u32(kFormat);
  w.str(version);
  Writer s;
  write_settings(s, t.settings);
  w.u32(static_cast<std::uint32_t>(s.b.size()));
  w.b.insert(w.b.end(), s.b.begin(), s.b.end());
  const size_t n = t.diameters_mm.size();
  w.f64(t.wavelength_mm);
  w.f64(t.m.real());
  w.f64(t.m.imag());
  w.f64(t.kw2);
  w.f64(t.d_max_mm);
  w.u32(static_cast<std::uint32_t>(n));
  for (size_t k = 0; k < n; ++k) {
    w.f64(t.diameters_mm[k]);
    w.f64(t.axis_ratio[k]);
    for (const auto& c : {t.forward[k].s11, t.forward[k].s12, t.forward[k].s21, t.forward[k].s22}) {
      w.f64(c.real());
      w.f64(c.imag());
    }
    for (const auto& row : t.back[k])
      for (double v : row) w.f64(v);
  }
  w.u64(fnv1a(w.b.data(), w.b.size()));
  return w.b;
}

// Works in two passes. The first checks magic, format and version and steps over the contents to
// find where the checksum must lie; the second decodes the values once the checksum has held. The
// order decides the error reported: a file of another program version gives bad_program_version
// even if its drop data are damaged as well.
ReadResult deserialize_table(std::span<const std::uint8_t> bytes, std::string_view version) {
  ReadResult out;
  Reader r{bytes};
  if (bytes.size() < sizeof(kMagic) + 4 + 8) {
    // Below 20 bytes: 10 bytes with a wrong start give bad_magic, while 10 bytes with the right
    // start, or just 5 bytes, give truncated.
    out.error = bytes.size() >= sizeof(kMagic) && std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0
                    ? ReadError::bad_magic
                    : ReadError::truncated;
    return out;
  }
  if (std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) {
    out.error = ReadError::bad_magic;
    return out;
  }
  r.pos = sizeof(kMagic);
  if (r.u32() != kFormat) {
    out.error = ReadError::bad_format_version;
    return out;
  }
  const std::string v = r.str(4096);
  if (!r.ok) {
    out.error = ReadError::truncated;
    return out;
  }
  if (v != version) {
    out.error = ReadError::bad_program_version;
    return out;
  }
  const std::uint32_t slen = r.u32();
  if (!r.ok || !r.need(slen)) {
    out.error = ReadError::truncated;
    return out;
  }
  const size_t settings_at = r.pos;
  r.pos += slen;
  r.f64();
  r.f64();
  r.f64();
  r.f64();
  r.f64();
  const std::uint32_t n = r.u32();
  // Diameter and ratio, four complex amplitudes and a 4 x 4 matrix: 26 doubles, 208 bytes per
  // drop.
  const size_t per = 8 * (2 + 8 + 16);
  if (!r.ok || n != static_cast<std::uint32_t>(kTableSize)) {
    out.error = r.ok ? ReadError::malformed : ReadError::truncated;
    return out;
  }
  if (bytes.size() - r.pos < per * n + 8) {
    out.error = ReadError::truncated;
    return out;
  }
  const size_t end = r.pos + per * n;
  if (bytes.size() != end + 8) {
    out.error = ReadError::malformed;
    return out;
  }
  Reader cr{bytes, end};
  if (cr.u64() != fnv1a(bytes.data(), end)) {
    out.error = ReadError::bad_checksum;
    return out;
  }
  // The checksum holds: parse for real, still checking every value.
  ScatteringTable t;
  // A reader confined to the block: settings that run past its end fail, and settings that stop
  // short are caught by comparing pos with slen.
  Reader sr{bytes.subspan(settings_at, slen)};
  if (!read_settings(sr, t.settings) || sr.pos != slen) {
    out.error = ReadError::malformed;
    return out;
  }
  r.pos = settings_at + slen;
  t.wavelength_mm = r.f64();
  const double mr = r.f64(), mi = r.f64();
  t.m = {mr, mi};
  t.kw2 = r.f64();
  t.d_max_mm = r.f64();
  r.u32();
  if (!(t.wavelength_mm > 0) || !(t.kw2 > 0) || !(t.d_max_mm > 0) || !std::isfinite(t.d_max_mm)) {
    out.error = ReadError::malformed;
    return out;
  }
  t.diameters_mm.resize(n);
  t.axis_ratio.resize(n);
  t.forward.resize(n);
  t.back.resize(n);
  for (size_t k = 0; k < n; ++k) {
    t.diameters_mm[k] = r.f64();
    t.axis_ratio[k] = r.f64();
    std::complex<double>* c[4] = {&t.forward[k].s11, &t.forward[k].s12, &t.forward[k].s21, &t.forward[k].s22};
    for (auto* p : c) {
      const double re = r.f64(), im = r.f64();
      *p = {re, im};
    }
    for (auto& row : t.back[k])
      for (double& x : row) x = r.f64();
  }
  if (!r.ok) {
    out.error = ReadError::truncated;
    return out;
  }
  out.table = std::move(t);
  return out;
}

// A new version or setting gives a new name, and the old file stays where it is. kFormat is not in
// the key: a file of another format is found under the same name, refused and replaced. 9.4 GHz
// gives scat-9400MHz- and 16 hex digits.
std::string cache_key(const TableSettings& s, std::string_view version) {
  Writer w;
  w.str(version);
  write_settings(w, s);
  const std::uint64_t h = fnv1a(w.b.data(), w.b.size());
  char buf[64];
  std::snprintf(buf, sizeof buf, "scat-%.0fMHz-%016llx", std::round(s.frequency_ghz * 1000),
                static_cast<unsigned long long>(h));
  return buf;
}

namespace {

// Writes all bytes to a new temporary file in dir, flushes it to the disk
// and renames it over the target; an empty string on success.
std::string write_atomically(const std::filesystem::path& dir, const std::filesystem::path& target,
                             const std::vector<std::uint8_t>& bytes) {
  // The temporary file lies in the target's directory because rename cannot cross file systems.
  // The process id and a random number keep writers apart, and O_EXCL turns a name clash into an
  // error.
  std::random_device rd;
  const std::filesystem::path tmp =
      dir / (target.filename().string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(rd()));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot create " + tmp.string() + ": " + std::strerror(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t k = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (k < 0) {
      if (errno == EINTR) continue;
      // Copied first, since close and unlink may change errno.
      const std::string e = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return "cannot write " + tmp.string() + ": " + e;
    }
    done += static_cast<size_t>(k);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string e = std::strerror(errno);
    ::unlink(tmp.c_str());
    return "cannot flush " + tmp.string() + ": " + e;
  }
  // The data were flushed before this step, so that a crash does not leave the target name on a
  // half-written file. The rename replaces an older file in one step: a reader sees the old
  // contents or the new.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const std::string e = std::strerror(errno);
    ::unlink(tmp.c_str());
    return "cannot rename to " + target.string() + ": " + e;
  }
  // The directory entry too, so that the rename survives a crash.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

// A file that cannot be opened, as on a first run, leaves cache_error alone; one that is refused
// sets it and is then replaced. A failed write is reported in write_error and the table is still
// returned, while an error in the computation itself is thrown.
CacheResult load_or_compute(const std::filesystem::path& dir, const TableSettings& s, std::string_view version,
                            int threads) {
  s.validate();
  CacheResult out;
  const std::filesystem::path file = dir / (cache_key(s, version) + ".bin");
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ReadResult r = deserialize_table(bytes, version);
    if (r.table) {
      // The key is a hash: the stored settings must be these.
      Writer a, b;
      write_settings(a, r.table->settings);
      write_settings(b, s);
      if (a.b == b.b) {
        out.table = std::move(*r.table);
        out.from_cache = true;
        return out;
      }
      out.cache_error = ReadError::malformed;
    } else {
      out.cache_error = r.error;
    }
  }
  out.table = compute_table(s, threads);
  std::error_code ec;
  // ec is not looked at: if the directory is missing, creating the temporary file fails and
  // write_error tells why.
  std::filesystem::create_directories(dir, ec);
  out.write_error = write_atomically(dir, file, serialize_table(out.table, version));
  return out;
}

}  // namespace nimbo::scattering
