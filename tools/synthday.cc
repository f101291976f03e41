// Encoding of the records of a measuring day and the writer of both files.
#include "synthday.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>

namespace synth {

namespace {

// Little-endian stores at a record's offsets and appends, independent of
// the host's byte order.
inline void store(std::string& o, size_t at, uint64_t v, int bytes) {
  // Byte i takes bits 8i to 8i+7, so 0x1234 is stored as 34 12. The bytes must already exist,
  // because indexing does not grow the string.
  for (int i = 0; i < bytes; ++i) o[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void store8(std::string& o, size_t at, uint8_t v) { store(o, at, v, 1); }
inline void store16(std::string& o, size_t at, uint16_t v) { store(o, at, v, 2); }
// The cast keeps the two's complement bits: -64 becomes 0xFFC0 and is stored as C0 FF.
inline void storei16(std::string& o, size_t at, int16_t v) { store16(o, at, static_cast<uint16_t>(v)); }
inline void store32(std::string& o, size_t at, uint32_t v) { store(o, at, v, 4); }
inline void storef(std::string& o, size_t at, float f) {
  uint32_t u;
  // Copying the bit pattern lets the integer store fix the byte order, where a cast would convert
  // the number instead.
  std::memcpy(&u, &f, 4);
  store32(o, at, u);
}
inline void stored(std::string& o, size_t at, double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  store(o, at, u, 8);
}
inline void put16(std::string& o, uint16_t v) {
  // Grows the string first, since store16 writes only into existing bytes.
  o.append(2, '\0');
  store16(o, o.size() - 2, v);
}

void check_format(int format) {
  if (format < 1 || format > 4) throw Error("synthday: data format must be 1 to 4, not " + std::to_string(format));
}

// Gives 0 for 0 and 3 for 5. A caller that needs a usable field width has to raise the 0 to 1
// itself.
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
  // New values enter above the bits still waiting in acc, and full words leave from the bottom.
  // With width 10, the values 1 and 1000 make 0xFA001: the word 0xA001 goes out and 0xF stays for
  // the final word, giving 01 A0 0F 00. With widths up to 16, acc holds at most 31 bits. A value
  // wider than `width` would spill into its neighbour, so callers check that beforehand.
  each([&](uint32_t v) {
    acc |= static_cast<uint64_t>(v) << nb;
    nb += width;
    while (nb >= 16) {
      put16(o, static_cast<uint16_t>(acc & 0xFFFF));
      acc >>= 16;
      nb -= 16;
    }
  });
  // The last partial word goes out whole with zeros in its upper bits, so the packed data is an
  // even number of bytes.
  if (nb > 0) put16(o, static_cast<uint16_t>(acc & 0xFFFF));
  return o.size() - start;
}

uint16_t prev_bits(uint32_t prev_len) { return static_cast<uint16_t>(prev_len & nimbo::kLengthMask); }

// The fields of a main header at the offsets of layout L (Main64, Main72 or
// Main74), into the zeroed record at `at`.
template <typename L>
void store_main(std::string& o, size_t at, const MainHeader& m, int16_t indic, int16_t len_prev) {
  storei16(o, at + L::kIndic, indic);
  storei16(o, at + L::kLenPrev, len_prev);
  // Removes and inserts the same number of bytes, so the record keeps its size and the later
  // offsets stay valid. The name is copied as raw bytes, including any NULs after it.
  o.replace(at + L::kPixName, L::kPixNameLen, m.pix_name, L::kPixNameLen);
  store32(o, at + L::kMainTime, static_cast<uint32_t>(m.main_time));
  stored(o, at + L::kLineFrequ, m.line_frequ);
  for (int i = 0; i < L::kDeltaHCount; ++i) storef(o, at + L::kDeltaH + 4 * static_cast<size_t>(i), m.delta_h[i]);
  // Compiled only for a layout that defines this offset; the other layouts have no such field.
  if constexpr (requires { L::kHalfWidth; }) storei16(o, at + L::kHalfWidth, m.half_width);
  storei16(o, at + L::kGate1, m.gate1);
  storei16(o, at + L::kGate2, m.gate2);
  storef(o, at + L::kXscale0_1, m.xscale0_1);
  storef(o, at + L::kXscale0_2, m.xscale0_2);
  storef(o, at + L::kL0_1, m.l0_1);
  storef(o, at + L::kL0_2, m.l0_2);
  storei16(o, at + L::kOeuNr, m.oeu_nr);
  storei16(o, at + L::kFormat, m.format);
  storei16(o, at + L::kDatGen, m.dat_gen);
  storei16(o, at + L::kDatRev, m.dat_rev);
  storei16(o, at + L::kFrt, m.frt);
}

// Appends one main header; returns its length.
size_t append_main(std::string& o, const MainHeader& m, int format, uint32_t prev_len) {
  check_format(format);
  // A forced record_len picks the layout independently of the format, so the branches below test
  // the length and not the format.
  int len = m.record_len ? m.record_len : main_header_len(format);
  if (len != nimbo::Main64::kSize && len != nimbo::Main72::kSize && len != nimbo::Main74::kSize)
    throw Error("synthday: a main header is 64, 72 or 74 bytes long, not " + std::to_string(len));
  const size_t start = o.size();
  // Zero fill matters: any byte the layout leaves without a store stays 0.
  o.resize(start + static_cast<size_t>(len), '\0');
  // By default the leading word is the negated length, -72 for a 72-byte header, while a
  // particle's default word is built from its positive length.
  const int16_t indic = m.indic ? *m.indic : static_cast<int16_t>(-len);
  const int16_t lp = m.len_prev ? *m.len_prev : static_cast<int16_t>(prev_bits(prev_len));
  if (len == nimbo::Main64::kSize)
    store_main<nimbo::Main64>(o, start, m, indic, lp);
  else if (len == nimbo::Main72::kSize)
    store_main<nimbo::Main72>(o, start, m, indic, lp);
  else
    store_main<nimbo::Main74>(o, start, m, indic, lp);
  return o.size() - start;
}

// lastsync, the four spares and the checksum stay 0.
size_t append_quarter(std::string& o, const Quarter& q, uint32_t prev_len) {
  using L = nimbo::Quarter24;
  const size_t start = o.size();
  o.resize(start + L::kSize, '\0');
  storei16(o, start + L::kIndic, nimbo::kLeadQuarter);
  storei16(o, start + L::kLenPrev, q.len_prev ? *q.len_prev : static_cast<int16_t>(prev_bits(prev_len)));
  store32(o, start + L::kTimeinfo, static_cast<uint32_t>(q.timeinfo));
  return o.size() - start;
}

// The pixel header at the offsets of layout L (Pix24, Pix26 or Pix30), into
// the zeroed header at `at`.
template <typename L>
void store_pixel_header(std::string& o, size_t at, const Particle& p, uint16_t lead, uint16_t len_prev,
                        int16_t up, int16_t lo) {
  store16(o, at + L::kLead, lead);
  store16(o, at + L::kLenPrev, len_prev);
  if constexpr (L::kTimSize == 8) {
    stored(o, at + L::kTim, p.tim);
  } else {
    // Written as a negated range test so that NaN is refused too. A fraction is cut off: 12.9 is
    // stored as 12.
    if (!(p.tim >= 0 && p.tim < 4294967296.0)) throw Error("synthday: line count does not fit 32 bits unsigned");
    store32(o, at + L::kTim, static_cast<uint32_t>(p.tim));
  }
  store16(o, at + L::kEqDiam, p.eq_diam);
  storei16(o, at + L::kUpLins, up);
  // The 24-byte header has a single byte here, so -3 becomes 0xFD; an override given for format 1
  // loses its high byte.
  if constexpr (L::kSize == nimbo::Pix24::kSize)
    store8(o, at + L::kLoUpLins, static_cast<uint8_t>(lo & 0xFF));  // one signed byte
  else
    storei16(o, at + L::kLoUpLins, lo);
  storei16(o, at + L::kDiffLins, p.diff_lins);
  storei16(o, at + L::kMinUp, p.min_up);
  storei16(o, at + L::kMinLo, p.min_lo);
  if constexpr (requires { L::kYScal; }) store16(o, at + L::kYScal, p.y_scal);
  store16(o, at + L::kXScaleUp, p.x_scale_up);
  store16(o, at + L::kXScaleLo, p.x_scale_lo);
}

size_t append_particle(std::string& o, const Particle& p, int format, uint32_t prev_len) {
  check_format(format);
  const int ph = pixel_header_len(format);
  const size_t la = p.runs_a.size(), lb = p.runs_b.size();

  uint32_t maxv = 0;
  auto check_runs = [&](const std::vector<std::pair<int, int>>& runs) {
    for (const auto& r : runs) {
      // The range test comes before the casts to uint32_t, where a negative offset would turn into
      // a huge value.
      if (r.first < 0 || r.second < 0 || r.first > 0xFFFF || r.second > 0xFFFF)
        throw Error("synthday: column offsets must lie in 0..65535");
      maxv = std::max(maxv, static_cast<uint32_t>(std::max(r.first, r.second)));
    }
  };
  check_runs(p.runs_a);
  check_runs(p.runs_b);
  // A largest offset of 300 gives 9 bits. With no runs, or only zeros, maxv is 0 and the width
  // becomes 1.
  int w = p.bit_width ? p.bit_width : std::max(1, bits_for(maxv));
  if (w < 1 || w > 16) throw Error("synthday: bit width must be 1 to 16, not " + std::to_string(w));
  if (bits_for(maxv) > w)
    throw Error("synthday: column offset " + std::to_string(maxv) + " does not fit " + std::to_string(w) + " bits");
  // A wider field would run over the bits above the width in the leading word. With an overridden
  // lead that word is not built here, so widths up to 16 are allowed.
  if (w > nimbo::kWidthMask && !p.lead) throw Error("synthday: bit width " + std::to_string(w) + " does not fit the leading word");

  const size_t nvals = 2 * (la + lb);
  // Rounds up to whole 16-bit words, as pack_into does. Three lines in A and two in B make 10
  // values; at 9 bits that is 90 bits, 6 words, 12 bytes.
  const size_t full_data = 2 * ((nvals * static_cast<size_t>(w) + 15) / 16);
  const size_t data = p.data_bytes ? *p.data_bytes : full_data;
  const size_t total = static_cast<size_t>(ph) + data;
  if (!p.lead && total > static_cast<size_t>(nimbo::kMaxRecordLen))
    throw Error("synthday: particle record of " + std::to_string(total) + " bytes exceeds 2047");

  // The default word holds the record length in its low bits and the width above them. The length
  // limit checked before keeps the two from overlapping.
  uint16_t lead =
      p.lead ? static_cast<uint16_t>(*p.lead) : static_cast<uint16_t>(total | (static_cast<size_t>(w) << nimbo::kWidthShift));
  uint16_t lp;
  if (p.len_prev) {
    lp = *p.len_prev;
  } else {
    // The type shares its word with the previous record's length, and format 1 has its own limit
    // for it. A full override of the word skips this check.
    const unsigned max_type = format == 1 ? nimbo::kTypeMask1 : nimbo::kTypeMask;
    if (p.type > max_type)
      throw Error("synthday: type " + std::to_string(p.type) + " does not fit format " + std::to_string(format));
    lp = static_cast<uint16_t>(prev_bits(prev_len) | (p.type << nimbo::kTypeShift));
  }

  int16_t up;
  if (p.up_lins) {
    up = *p.up_lins;
  } else {
    // Format 1 stores the line count less one: 5 lines give 4, and no lines give -1. The other
    // formats store the count itself.
    long v = format == 1 ? static_cast<long>(la) - 1 : static_cast<long>(la);
    if (v > INT16_MAX) throw Error("synthday: too many lines in camera A");
    up = static_cast<int16_t>(v);
  }
  int16_t lo;
  if (p.lo_up_lins) {
    lo = *p.lo_up_lins;
  } else {
    // Camera B minus camera A, from the true counts in all formats: 5 lines in A and 3 in B give
    // -2. The limits follow the field size, one signed byte in format 1 and two bytes otherwise.
    long v = static_cast<long>(lb) - static_cast<long>(la);
    long lim_lo = format == 1 ? INT8_MIN : INT16_MIN, lim_hi = format == 1 ? INT8_MAX : INT16_MAX;
    if (v < lim_lo || v > lim_hi) throw Error("synthday: line difference of the cameras does not fit");
    lo = static_cast<int16_t>(v);
  }

  const size_t start = o.size();
  o.resize(start + static_cast<size_t>(ph), '\0');
  if (format == 1)
    store_pixel_header<nimbo::Pix24>(o, start, p, lead, lp, up, lo);
  else if (format == 4)
    store_pixel_header<nimbo::Pix30>(o, start, p, lead, lp, up, lo);
  else
    store_pixel_header<nimbo::Pix26>(o, start, p, lead, lp, up, lo);

  size_t dstart = o.size();
  // Values are grouped by camera and by column end, not run by run. Runs (2,5) and (3,7) in A are
  // packed as 2, 3, 5, 7, and B follows without realignment to a new word.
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
  // The format indexes the table directly, so it must be checked first.
  check_format(format);
  return nimbo::kMainLenOfFormat[format];
}

int pixel_header_len(int format) {
  check_format(format);
  return nimbo::kPixLenOfFormat[format];
}

std::string pack_values(const std::vector<uint32_t>& values, int width) {
  if (width < 1 || width > 16) throw Error("synthday: bit width must be 1 to 16");
  // Checked before packing, so a value that is too wide throws instead of damaging its neighbours.
  // An empty list gives an empty string.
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
  // Full length of the last record, 0 before the first; it is cut to the stored bits only when the
  // next record is built.
  uint32_t prev_len = 0;
  // Line rate of the latest main header, used to turn line counts into clock minutes.
  double rate = kNominalLineRate;
  std::string mains;       // the header file's main-header records
  std::array<int32_t, nimbo::kHeaderMinutes> index;
  uint64_t nparticles = 0;
  bool finished = false;

  Impl(int f, bool copy) : format(f), copy_mains(copy) {
    check_format(f);
    index.fill(-1);
    // Room for the flush threshold of 1 MiB plus one more ordinary record, so streaming normally
    // does not reallocate.
    out.reserve((1u << 20) + 4096);
  }

  // Reads errno, so nothing that may change it should run between the failed call and this one.
  [[noreturn]] void io_fail(const std::string& what, const std::string& path) {
    throw Error("synthday: cannot " + what + " " + path + ": " + std::strerror(errno));
  }

  // Ends each put: the bytes from `start` on are the new record. It moves pos and prev_len on and
  // may then discard or flush those bytes, so whatever needs the record's bytes or its start
  // position must come before it.
  void commit(size_t start) {
    size_t n = out.size() - start;
    pos += n;
    prev_len = static_cast<uint32_t>(n);
    // The length is already counted, so positions stay right while memory holds one record at a
    // time.
    if (!keep_bytes) out.resize(start);
    if (hyd && out.size() >= (1u << 20)) flush();
  }
  void flush() {
    // Needs an open hyd. The buffer is cleared only after a complete write.
    if (!out.empty() && std::fwrite(out.data(), 1, out.size(), hyd) != out.size()) io_fail("write", hyd_path);
    out.clear();
  }

  void put(const MainHeader& m) {
    size_t start = out.size();
    append_main(out, m, format, prev_len);
    // Has to precede commit, which may drop the bytes from `out`.
    if (copy_mains) mains.append(out, start, std::string::npos);
    // A zero, negative or non-finite rate falls back to the nominal one, so the division for the
    // clock minute stays meaningful.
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
    // Compared as doubles before the cast, so NaN and huge values are left out. A minute of 1.5 is
    // floored to 1 and goes to index[0].
    if (minute >= 1 && minute <= nimbo::kHeaderMinutes) {
      int32_t& e = index[static_cast<size_t>(minute) - 1];
      // Only the first particle of a minute sets the entry. pos is still this record's start
      // because commit has not run yet.
      if (e < 0) e = static_cast<int32_t>(std::min<uint64_t>(pos, INT32_MAX));
    }
    ++nparticles;
    commit(start);
  }
  void put(const Raw& r) {
    size_t start = out.size();
    // Taken as it is, without checks. Its length still becomes prev_len for the next record, 0 if
    // it is empty.
    out += r.bytes;
    commit(start);
  }
  void put(const Record& r) {
    // The generic lambda lets overload resolution pick the put for the type held.
    std::visit([this](const auto& x) { put(x); }, r);
  }
  // Goes to the header file alone, so positions, prev_len and rate do not change. The previous
  // length defaults to 0.
  void put_header_main(const MainHeader& m) { append_main(mains, m, format, 0); }

  std::string header_bytes(const std::optional<std::array<int32_t, nimbo::kHeaderMinutes>>& minute_index, int16_t oldlen) const {
    // The first four bytes, which nothing reads, stay 0.
    std::string h(nimbo::kHeaderMainPos, '\0');
    size_t at = nimbo::kHeaderIndexPos;
    // A given index replaces the computed one as a whole. An entry of -1 is stored as four FF
    // bytes.
    for (int32_t e : minute_index ? *minute_index : index) {
      store32(h, at, static_cast<uint32_t>(e));
      at += nimbo::kHeaderEntrySize;
    }
    storei16(h, nimbo::kHeaderOldlenPos, oldlen);
    h += mains;
    return h;
  }
};

DayWriter::DayWriter(int format, const std::string& hyd_path, const std::string& hd_path,
                     bool header_mains_from_records)
    : impl_(new Impl(format, header_mains_from_records)) {
  impl_->hyd_path = hyd_path;
  impl_->hd_path = hd_path;
  // Impl has already checked the format, so a bad format throws before an existing file is
  // truncated.
  impl_->hyd = std::fopen(hyd_path.c_str(), "wb");
  if (!impl_->hyd) {
    // Saved because the delete may change errno. The delete is needed here since a constructor
    // that throws does not run the destructor.
    int e = errno;
    delete impl_;
    errno = e;
    throw Error("synthday: cannot create " + hyd_path + ": " + std::strerror(e));
  }
}

// Closes the file but does not flush `out`; without finish() the records still buffered are not
// written and no header file is made.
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

void DayWriter::finish(const std::optional<std::array<int32_t, nimbo::kHeaderMinutes>>& minute_index, int16_t oldlen) {
  Impl& m = *impl_;
  if (m.finished) throw Error("synthday: data set already finished");
  // Set before any file work, so a finish() that failed cannot be repeated.
  m.finished = true;
  m.flush();
  FILE* f = m.hyd;
  // Cleared before closing, so the destructor does not close the file again when io_fail throws.
  m.hyd = nullptr;
  // fclose writes out what stdio still buffers, so a full disk may show up only here.
  if (std::fclose(f) != 0) m.io_fail("write", m.hyd_path);
  std::string h = m.header_bytes(minute_index, oldlen);
  FILE* hd = std::fopen(m.hd_path.c_str(), "wb");
  if (!hd) m.io_fail("create", m.hd_path);
  bool ok = std::fwrite(h.data(), 1, h.size(), hd) == h.size();
  // A successful fclose may change errno, so the value from the write is kept; if fclose itself
  // fails, its own error is reported.
  int e = errno;
  if (std::fclose(hd) != 0) ok = false;
  else errno = e;
  if (!ok) m.io_fail("write", m.hd_path);
}

namespace {
void feed(DayWriter::Impl& w, const Day& day) {
  // Records go first, so the header file gets the copies of their main headers ahead of the extra
  // ones.
  for (const Record& r : day.records) w.put(r);
  for (const MainHeader& m : day.header_mains) w.put_header_main(m);
}
}  // namespace

std::string particle_file_bytes(const Day& day) {
  DayWriter::Impl w(day.format, day.header_mains_from_records);
  // The extra header mains are left out because they never reach `out`. With hyd null nothing is
  // flushed, so `out` holds the whole file.
  for (const Record& r : day.records) w.put(r);
  return std::move(w.out);
}

std::string header_file_bytes(const Day& day) {
  DayWriter::Impl w(day.format, day.header_mains_from_records);
  // The records are still encoded, since the index and the copied main headers depend on their
  // positions and bytes.
  w.keep_bytes = false;
  feed(w, day);
  return w.header_bytes(day.minute_index, day.oldlen);
}

void write_day(const Day& day, const std::string& hyd_path, const std::string& hd_path) {
  // If a put throws, the destructor closes the particle file, which may be left incomplete.
  DayWriter w(day.format, hyd_path, hd_path, day.header_mains_from_records);
  for (const Record& r : day.records) w.put(r);
  for (const MainHeader& m : day.header_mains) w.put_header_main(m);
  w.finish(day.minute_index, day.oldlen);
}

}  // namespace synth
