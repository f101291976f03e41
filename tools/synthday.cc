// Encoding of the records of a measuring day and the writer of both files.
#include "synthday.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>

namespace synth {

namespace {

// Little-endian appends, independent of the host's byte order.
inline void put8(std::string& o, uint8_t v) { o.push_back(static_cast<char>(v)); }
inline void put16(std::string& o, uint16_t v) {
  char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  o.append(b, 2);
}
inline void put32(std::string& o, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  o.append(b, 4);
}
inline void put64(std::string& o, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  o.append(b, 8);
}
inline void putf(std::string& o, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  put32(o, u);
}
inline void putd(std::string& o, double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  put64(o, u);
}
inline void puti16(std::string& o, int16_t v) { put16(o, static_cast<uint16_t>(v)); }

void check_format(int format) {
  if (format < 1 || format > 4) throw Error("synthday: data format must be 1 to 4, not " + std::to_string(format));
}

int bits_for(uint32_t v) {
  int w = 0;
  while (v) {
    ++w;
    v >>= 1;
  }
  return w;
}

// Appends `values` packed `width` bits each; returns the number of bytes.
template <class Each>
size_t pack_into(std::string& o, int width, Each each) {
  size_t start = o.size();
  uint64_t acc = 0;
  int nb = 0;
  each([&](uint32_t v) {
    acc |= static_cast<uint64_t>(v) << nb;
    nb += width;
    while (nb >= 16) {
      put16(o, static_cast<uint16_t>(acc & 0xFFFF));
      acc >>= 16;
      nb -= 16;
    }
  });
  if (nb > 0) put16(o, static_cast<uint16_t>(acc & 0xFFFF));
  return o.size() - start;
}

uint16_t prev_bits(uint32_t prev_len) { return static_cast<uint16_t>(prev_len & 0x7FF); }

// Appends one main header; returns its length.
size_t append_main(std::string& o, const MainHeader& m, int format, uint32_t prev_len) {
  check_format(format);
  int len = m.record_len ? m.record_len : main_header_len(format);
  if (len != 64 && len != 72 && len != 74)
    throw Error("synthday: a main header is 64, 72 or 74 bytes long, not " + std::to_string(len));
  size_t start = o.size();
  puti16(o, m.indic ? *m.indic : static_cast<int16_t>(-len));
  puti16(o, m.len_prev ? *m.len_prev : static_cast<int16_t>(prev_bits(prev_len)));
  o.append(m.pix_name, 14);
  put32(o, static_cast<uint32_t>(m.main_time));
  putd(o, m.line_frequ);
  putf(o, m.delta_h[0]);
  if (len >= 72) {
    putf(o, m.delta_h[1]);
    putf(o, m.delta_h[2]);
  }
  if (len == 74) puti16(o, m.half_width);
  puti16(o, m.gate1);
  puti16(o, m.gate2);
  putf(o, m.xscale0_1);
  putf(o, m.xscale0_2);
  putf(o, m.l0_1);
  putf(o, m.l0_2);
  puti16(o, m.oeu_nr);
  puti16(o, m.format);
  puti16(o, m.dat_gen);
  puti16(o, m.dat_rev);
  puti16(o, m.frt);
  return o.size() - start;
}

size_t append_quarter(std::string& o, const Quarter& q, uint32_t prev_len) {
  size_t start = o.size();
  puti16(o, -24);
  puti16(o, q.len_prev ? *q.len_prev : static_cast<int16_t>(prev_bits(prev_len)));
  put32(o, static_cast<uint32_t>(q.timeinfo));
  o.append(16, '\0');  // lastsync, four spares, checksum
  return o.size() - start;
}

size_t append_particle(std::string& o, const Particle& p, int format, uint32_t prev_len) {
  check_format(format);
  const int ph = pixel_header_len(format);
  const size_t la = p.runs_a.size(), lb = p.runs_b.size();

  uint32_t maxv = 0;
  auto check_runs = [&](const std::vector<std::pair<int, int>>& runs) {
    for (const auto& r : runs) {
      if (r.first < 0 || r.second < 0 || r.first > 0xFFFF || r.second > 0xFFFF)
        throw Error("synthday: column offsets must lie in 0..65535");
      maxv = std::max(maxv, static_cast<uint32_t>(std::max(r.first, r.second)));
    }
  };
  check_runs(p.runs_a);
  check_runs(p.runs_b);
  int w = p.bit_width ? p.bit_width : std::max(1, bits_for(maxv));
  if (w < 1 || w > 16) throw Error("synthday: bit width must be 1 to 16, not " + std::to_string(w));
  if (bits_for(maxv) > w)
    throw Error("synthday: column offset " + std::to_string(maxv) + " does not fit " + std::to_string(w) + " bits");
  if (w > 15 && !p.lead) throw Error("synthday: bit width " + std::to_string(w) + " does not fit the leading word");

  const size_t nvals = 2 * (la + lb);
  const size_t full_data = 2 * ((nvals * static_cast<size_t>(w) + 15) / 16);
  const size_t data = p.data_bytes ? *p.data_bytes : full_data;
  const size_t total = static_cast<size_t>(ph) + data;
  if (!p.lead && total > 2047)
    throw Error("synthday: particle record of " + std::to_string(total) + " bytes exceeds 2047");

  uint16_t lead = p.lead ? static_cast<uint16_t>(*p.lead) : static_cast<uint16_t>(total | (static_cast<size_t>(w) << 11));
  uint16_t lp;
  if (p.len_prev) {
    lp = *p.len_prev;
  } else {
    unsigned max_type = format == 1 ? 7 : 31;
    if (p.type > max_type)
      throw Error("synthday: type " + std::to_string(p.type) + " does not fit format " + std::to_string(format));
    lp = static_cast<uint16_t>(prev_bits(prev_len) | (p.type << 11));
  }

  int16_t up;
  if (p.up_lins) {
    up = *p.up_lins;
  } else {
    long v = format == 1 ? static_cast<long>(la) - 1 : static_cast<long>(la);
    if (v > INT16_MAX) throw Error("synthday: too many lines in camera A");
    up = static_cast<int16_t>(v);
  }
  int16_t lo;
  if (p.lo_up_lins) {
    lo = *p.lo_up_lins;
  } else {
    long v = static_cast<long>(lb) - static_cast<long>(la);
    long lim_lo = format == 1 ? INT8_MIN : INT16_MIN, lim_hi = format == 1 ? INT8_MAX : INT16_MAX;
    if (v < lim_lo || v > lim_hi) throw Error("synthday: line difference of the cameras does not fit");
    lo = static_cast<int16_t>(v);
  }

  size_t start = o.size();
  put16(o, lead);
  put16(o, lp);
  if (format == 4) {
    putd(o, p.tim);
  } else {
    if (!(p.tim >= 0 && p.tim < 4294967296.0))
      throw Error("synthday: line count does not fit 32 bits unsigned");
    put32(o, static_cast<uint32_t>(p.tim));
  }
  put16(o, p.eq_diam);
  puti16(o, up);
  if (format == 1) {
    put8(o, static_cast<uint8_t>(lo & 0xFF));
    put8(o, 0);
  } else {
    puti16(o, lo);
  }
  puti16(o, p.diff_lins);
  puti16(o, p.min_up);
  puti16(o, p.min_lo);
  if (format != 1) put16(o, p.y_scal);
  put16(o, p.x_scale_up);
  put16(o, p.x_scale_lo);

  size_t dstart = o.size();
  pack_into(o, w, [&](auto emit) {
    for (const auto& r : p.runs_a) emit(static_cast<uint32_t>(r.first));
    for (const auto& r : p.runs_a) emit(static_cast<uint32_t>(r.second));
    for (const auto& r : p.runs_b) emit(static_cast<uint32_t>(r.first));
    for (const auto& r : p.runs_b) emit(static_cast<uint32_t>(r.second));
  });
  o.resize(dstart + data, '\0');  // cut short or pad as asked; no-op by default
  return o.size() - start;
}

}  // namespace

int main_header_len(int format) {
  check_format(format);
  static const int len[] = {64, 64, 72, 74};
  return len[format - 1];
}

int pixel_header_len(int format) {
  check_format(format);
  static const int len[] = {24, 26, 26, 30};
  return len[format - 1];
}

std::string pack_values(const std::vector<uint32_t>& values, int width) {
  if (width < 1 || width > 16) throw Error("synthday: bit width must be 1 to 16");
  for (uint32_t v : values)
    if (bits_for(v) > width) throw Error("synthday: value does not fit the bit width");
  std::string o;
  pack_into(o, width, [&](auto emit) {
    for (uint32_t v : values) emit(v);
  });
  return o;
}

std::string main_header_bytes(const MainHeader& m, int format, uint32_t prev_len) {
  std::string o;
  append_main(o, m, format, prev_len);
  return o;
}

std::string quarter_bytes(const Quarter& q, uint32_t prev_len) {
  std::string o;
  append_quarter(o, q, prev_len);
  return o;
}

std::string particle_bytes(const Particle& p, int format, uint32_t prev_len) {
  std::string o;
  append_particle(o, p, format, prev_len);
  return o;
}

// ---- Writer ------------------------------------------------------------------

struct DayWriter::Impl {
  int format;
  bool copy_mains;
  FILE* hyd = nullptr;   // null: keep the particle file in `out`
  std::string hyd_path, hd_path;
  bool keep_bytes = true;  // false: count positions only (header file of an in-memory day)
  std::string out;
  uint64_t pos = 0;        // particle-file position of the next record
  uint32_t prev_len = 0;
  double rate = kNominalLineRate;
  std::string mains;       // the header file's main-header records
  std::array<int32_t, 1441> index;
  uint64_t nparticles = 0;
  bool finished = false;

  Impl(int f, bool copy) : format(f), copy_mains(copy) {
    check_format(f);
    index.fill(-1);
    out.reserve((1u << 20) + 4096);
  }

  [[noreturn]] void io_fail(const std::string& what, const std::string& path) {
    throw Error("synthday: cannot " + what + " " + path + ": " + std::strerror(errno));
  }

  void commit(size_t start) {
    size_t n = out.size() - start;
    pos += n;
    prev_len = static_cast<uint32_t>(n);
    if (!keep_bytes) out.resize(start);
    if (hyd && out.size() >= (1u << 20)) flush();
  }
  void flush() {
    if (!out.empty() && std::fwrite(out.data(), 1, out.size(), hyd) != out.size()) io_fail("write", hyd_path);
    out.clear();
  }

  void put(const MainHeader& m) {
    size_t start = out.size();
    append_main(out, m, format, prev_len);
    if (copy_mains) mains.append(out, start, std::string::npos);
    rate = (m.line_frequ > 0 && std::isfinite(m.line_frequ)) ? m.line_frequ : kNominalLineRate;
    commit(start);
  }
  void put(const Quarter& q) {
    size_t start = out.size();
    append_quarter(out, q, prev_len);
    commit(start);
  }
  void put(const Particle& p) {
    size_t start = out.size();
    append_particle(out, p, format, prev_len);
    double minute = std::floor(p.tim / (rate * 60));
    if (minute >= 1 && minute <= 1441) {
      int32_t& e = index[static_cast<size_t>(minute) - 1];
      if (e < 0) e = static_cast<int32_t>(std::min<uint64_t>(pos, INT32_MAX));
    }
    ++nparticles;
    commit(start);
  }
  void put(const Raw& r) {
    size_t start = out.size();
    out += r.bytes;
    commit(start);
  }
  void put(const Record& r) {
    std::visit([this](const auto& x) { put(x); }, r);
  }
  void put_header_main(const MainHeader& m) { append_main(mains, m, format, 0); }

  std::string header_bytes(const std::optional<std::array<int32_t, 1441>>& minute_index, int16_t oldlen) const {
    std::string h;
    h.reserve(kHeaderFixedLen + mains.size());
    put32(h, 0);
    for (int32_t e : minute_index ? *minute_index : index) put32(h, static_cast<uint32_t>(e));
    puti16(h, oldlen);
    h += mains;
    return h;
  }
};

DayWriter::DayWriter(int format, const std::string& hyd_path, const std::string& hd_path,
                     bool header_mains_from_records)
    : impl_(new Impl(format, header_mains_from_records)) {
  impl_->hyd_path = hyd_path;
  impl_->hd_path = hd_path;
  impl_->hyd = std::fopen(hyd_path.c_str(), "wb");
  if (!impl_->hyd) {
    int e = errno;
    delete impl_;
    errno = e;
    throw Error("synthday: cannot create " + hyd_path + ": " + std::strerror(e));
  }
}

DayWriter::~DayWriter() {
  if (impl_->hyd) std::fclose(impl_->hyd);
  delete impl_;
}

void DayWriter::put(const Record& r) { impl_->put(r); }
void DayWriter::put(const MainHeader& m) { impl_->put(m); }
void DayWriter::put(const Quarter& q) { impl_->put(q); }
void DayWriter::put(const Particle& p) { impl_->put(p); }
void DayWriter::put(const Raw& r) { impl_->put(r); }
void DayWriter::put_header_main(const MainHeader& m) { impl_->put_header_main(m); }
uint64_t DayWriter::particles() const { return impl_->nparticles; }
uint64_t DayWriter::position() const { return impl_->pos; }

void DayWriter::finish(const std::optional<std::array<int32_t, 1441>>& minute_index, int16_t oldlen) {
  Impl& m = *impl_;
  if (m.finished) throw Error("synthday: data set already finished");
  m.finished = true;
  m.flush();
  FILE* f = m.hyd;
  m.hyd = nullptr;
  if (std::fclose(f) != 0) m.io_fail("write", m.hyd_path);
  std::string h = m.header_bytes(minute_index, oldlen);
  FILE* hd = std::fopen(m.hd_path.c_str(), "wb");
  if (!hd) m.io_fail("create", m.hd_path);
  bool ok = std::fwrite(h.data(), 1, h.size(), hd) == h.size();
  int e = errno;
  if (std::fclose(hd) != 0) ok = false;
  else errno = e;
  if (!ok) m.io_fail("write", m.hd_path);
}

namespace {
void feed(DayWriter::Impl& w, const Day& day) {
  for (const Record& r : day.records) w.put(r);
  for (const MainHeader& m : day.header_mains) w.put_header_main(m);
}
}  // namespace

std::string particle_file_bytes(const Day& day) {
  DayWriter::Impl w(day.format, day.header_mains_from_records);
  for (const Record& r : day.records) w.put(r);
  return std::move(w.out);
}

std::string header_file_bytes(const Day& day) {
  DayWriter::Impl w(day.format, day.header_mains_from_records);
  w.keep_bytes = false;
  feed(w, day);
  return w.header_bytes(day.minute_index, day.oldlen);
}

void write_day(const Day& day, const std::string& hyd_path, const std::string& hd_path) {
  DayWriter w(day.format, hyd_path, hd_path, day.header_mains_from_records);
  for (const Record& r : day.records) w.put(r);
  for (const MainHeader& m : day.header_mains) w.put_header_main(m);
  w.finish(day.minute_index, day.oldlen);
}

}  // namespace synth
