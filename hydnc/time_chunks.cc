#include "time_chunks.h"

#include <hdf5.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "threads.h"
#include "zero_runs.h"

namespace hydnc {

namespace {

size_t number_bytes_of(nimbo::ValueType t) {
  switch (t) {
    case nimbo::ValueType::kDouble:
      return 8;
    case nimbo::ValueType::kFloat:
    case nimbo::ValueType::kInt:
      return 4;
    case nimbo::ValueType::kShort:
      return 2;
    default:
      return 1;
  }
}

const unsigned char* values_of(const nimbo::Variable& v) {
  switch (v.type) {
    case nimbo::ValueType::kDouble:
      return reinterpret_cast<const unsigned char*>(v.f64.data());
    case nimbo::ValueType::kFloat:
      return reinterpret_cast<const unsigned char*>(v.f32.data());
    case nimbo::ValueType::kInt:
      return reinterpret_cast<const unsigned char*>(v.i32.data());
    case nimbo::ValueType::kShort:
      return reinterpret_cast<const unsigned char*>(v.i16.data());
    default:
      return v.u8.data();
  }
}

// A zlib stream kept by each thread that compresses: setting one up
// allocates and clears more memory than deflating a small chunk touches.
struct Deflater {
  z_stream z{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
};

bool deflate_zlib(const unsigned char* data, size_t n, std::vector<unsigned char>* out) {
  thread_local Deflater d;
  if (!d.ready) {
    if (deflateInit(&d.z, kDeflateLevel) != Z_OK) return false;
    d.ready = true;
  } else if (deflateReset(&d.z) != Z_OK) {
    return false;
  }
  out->resize(deflateBound(&d.z, static_cast<uLong>(n)));
  d.z.next_in = const_cast<unsigned char*>(data);
  d.z.avail_in = static_cast<uInt>(n);
  d.z.next_out = out->data();
  d.z.avail_out = static_cast<uInt>(out->size());
  if (deflate(&d.z, Z_FINISH) != Z_STREAM_END) return false;
  out->resize(out->size() - d.z.avail_out);
  return true;
}

// One chunk to make: variable, chunk index, and its bytes once made.
struct Job {
  const nimbo::Variable* v = nullptr;
  size_t index = 0;
  std::vector<unsigned char> bytes;
  bool ok = false;
};

// A chunk of n zero bytes, deflated: the same bytes for every such chunk of
// that size, made once by each thread that needs them (a day's time axis
// runs over whole days, and most of the raw numbers' chunks of a day with
// a few hours of rain are zeros).
bool zero_chunk(size_t n, std::vector<unsigned char>* out) {
  thread_local std::vector<std::pair<size_t, std::vector<unsigned char>>> made;
  for (const auto& [size, bytes] : made)
    if (size == n) {
      *out = bytes;
      return true;
    }
  std::vector<unsigned char> zeros(n, 0), bytes;
  if (!deflate_zlib(zeros.data(), n, &bytes)) return false;
  *out = bytes;
  made.emplace_back(n, std::move(bytes));
  return true;
}

// A chunk of one number repeated (NaN or 0 over the hours a day was not
// recorded), compressed as compress_chunk does it once for each such chunk
// and thread, then taken from there.
bool uniform_chunk(const unsigned char* numbers, size_t bytes, size_t number_bytes, bool zero_runs,
                   std::vector<unsigned char>* out) {
  struct Made {
    size_t bytes, number_bytes;
    bool zero_runs;
    uint64_t number;
    std::vector<unsigned char> compressed;
  };
  thread_local std::vector<Made> made;
  uint64_t number = 0;
  std::memcpy(&number, numbers, number_bytes);
  for (const Made& m : made)
    if (m.bytes == bytes && m.number_bytes == number_bytes && m.zero_runs == zero_runs && m.number == number) {
      *out = m.compressed;
      return true;
    }
  if (!compress_chunk(numbers, bytes, number_bytes, zero_runs, out)) return false;
  made.push_back(Made{bytes, number_bytes, zero_runs, number, *out});
  return true;
}

// Chunk job.index of job.v, compressed.  buffer: scratch for its numbers.
void make_chunk(const nimbo::Product& p, Job* job, std::vector<unsigned char>* buffer) {
  const nimbo::Variable& v = *job->v;
  const size_t nb = number_bytes_of(v.type), step_bytes = p.step_numbers(v) * nb;
  const size_t chunk_bytes = v.chunk_steps * step_bytes;
  const size_t from = job->index * v.chunk_steps, count = std::min(v.chunk_steps, p.steps - from);
  try {
    if (v.steps_zero && v.steps_zero(from, count)) {
      job->ok = zero_chunk(chunk_bytes, &job->bytes);
      return;
    }
    buffer->assign(chunk_bytes, 0);
    if (v.fill_steps) v.fill_steps(from, count, reinterpret_cast<int32_t*>(buffer->data()));
    else std::memcpy(buffer->data(), values_of(v) + from * step_bytes, count * step_bytes);
    // Counts (every int array) are mostly zeros: their zero runs.
    const bool zero_runs = v.type == nimbo::ValueType::kInt;
    const unsigned char* b = buffer->data();
    if (chunk_bytes >= 2 * nb && nb <= 8 && std::memcmp(b, b + nb, chunk_bytes - nb) == 0)
      job->ok = uniform_chunk(b, chunk_bytes, nb, zero_runs, &job->bytes);
    else
      job->ok = compress_chunk(b, chunk_bytes, nb, zero_runs, &job->bytes);
  } catch (const std::bad_alloc&) {
    job->ok = false;
  }
}

// An open HDF5 file or dataset, closed when it goes.
struct Handle {
  hid_t id = -1;
  herr_t (*close)(hid_t) = nullptr;
  Handle(hid_t i, herr_t (*c)(hid_t)) : id(i), close(c) {}
  ~Handle() {
    if (id >= 0) close(id);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

std::string failure(const std::string& what) {
  return errno ? what + " (" + std::strerror(errno) + ")" : what;
}

// The raw numbers: counts, nearly all 0 and nearly all below 256, so that
// shuffled they are their low bytes followed by zeros.  That case is made
// directly; any other goes the general way.
bool compress_counts(const unsigned char* numbers, size_t n, std::vector<unsigned char>* out) {
  thread_local std::vector<unsigned char> shuffled;
  shuffled.resize(4 * n);
  uint32_t high = 0, any = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t v;
    std::memcpy(&v, numbers + 4 * i, 4);
    high |= v >> 8;
    any |= v;
    shuffled[i] = static_cast<unsigned char>(v);
  }
  if (high) {
    for (size_t i = 0; i < n; ++i)
      for (size_t b = 1; b < 4; ++b) shuffled[b * n + i] = numbers[4 * i + b];
  } else {
    std::memset(shuffled.data() + n, 0, 3 * n);
  }
  // A chunk of zeros (most of a dry day's) goes as zlib makes it: the
  // same bytes for every such chunk.
  if (!any) return zero_chunk(shuffled.size(), out);
  deflate_zero_runs(shuffled.data(), shuffled.size(), out);
  return true;
}

}  // namespace

bool written_as_chunks(const nimbo::Variable& v) {
  return v.along_time() && v.name != "time" && v.name != "time_bnds";
}

bool compress_chunk(const unsigned char* numbers, size_t bytes, size_t number_bytes, bool zero_runs,
                    std::vector<unsigned char>* out) {
  try {
    // The shuffle filter: byte b of number i goes to b * n + i, the bytes
    // taken as they lie in memory (the dataset has the machine's byte
    // order, as the netCDF library made it).
    const size_t n = bytes / number_bytes;
    if (zero_runs && number_bytes == 4) return compress_counts(numbers, n, out);
    // Kept by the thread: a chunk is large, and memory that large, freshly
    // taken, would be zeroed by the system each time.
    thread_local std::vector<unsigned char> shuffled;
    shuffled.resize(bytes);
    for (size_t i = 0; i < n; ++i)
      for (size_t b = 0; b < number_bytes; ++b) shuffled[b * n + i] = numbers[number_bytes * i + b];
    if (!zero_runs) return deflate_zlib(shuffled.data(), shuffled.size(), out);
    if (std::all_of(shuffled.begin(), shuffled.end(), [](unsigned char c) { return c == 0; }))
      return zero_chunk(shuffled.size(), out);
    deflate_zero_runs(shuffled.data(), shuffled.size(), out);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool write_time_chunks(const nimbo::Product& p, const std::string& path, int threads, std::string* error) {
  std::vector<Job> all;
  for (const nimbo::Variable& v : p.variables) {
    if (!written_as_chunks(v) || p.steps == 0) continue;
    const size_t chunks = (p.steps + v.chunk_steps - 1) / v.chunk_steps;
    for (size_t k = 0; k < chunks; ++k) all.push_back(Job{&v, k, {}, false});
  }
  if (all.empty()) return true;
  errno = 0;
  Handle file(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), H5Fclose);
  if (file.id < 0) {
    *error = failure("cannot open the file again to write its arrays");
    return false;
  }
  // The datasets, each extended once to the day's steps.
  std::vector<std::unique_ptr<Handle>> sets;
  const nimbo::Variable* last = nullptr;
  for (const Job& j : all) {
    if (j.v == last) continue;
    last = j.v;
    sets.push_back(std::make_unique<Handle>(H5Dopen2(file.id, j.v->name.c_str(), H5P_DEFAULT), H5Dclose));
    std::vector<hsize_t> dims = {p.steps};
    for (size_t k = 1; k < j.v->dimensions.size(); ++k) dims.push_back(p.length(j.v->dimensions[k]));
    if (sets.back()->id < 0 || H5Dset_extent(sets.back()->id, dims.data()) < 0) {
      *error = failure(j.v->name + ": cannot extend the variable");
      return false;
    }
  }
  // A few chunks a thread at a time: compressed side by side, then written
  // in order by this thread, the only one that calls HDF5.
  const size_t helpers = static_cast<size_t>(std::max(threads, 0));
  const size_t wave = std::max<size_t>(1, 4 * (helpers + 1));
  size_t set = 0;
  last = all.front().v;
  for (size_t start = 0; start < all.size(); start += wave) {
    const size_t end = std::min(all.size(), start + wave);
    std::atomic<size_t> next{start};
    auto work = [&] {
      thread_local std::vector<unsigned char> buffer;
      for (size_t k; (k = next.fetch_add(1)) < end;) make_chunk(p, &all[k], &buffer);
    };
    std::vector<std::thread> pool;
    try {
      for (size_t h = 0; h < helpers && h + 1 < end - start; ++h) pool.push_back(nimbo::thread_without_signals(work));
    } catch (const std::system_error&) {
      // Fewer helpers: this thread does the rest.
    }
    work();
    for (std::thread& t : pool) t.join();
    for (size_t k = start; k < end; ++k) {
      Job& j = all[k];
      if (j.v != last) ++set, last = j.v;
      if (!j.ok) {
        errno = 0;
        *error = j.v->name + ": out of memory or zlib failed while compressing";
        return false;
      }
      std::vector<hsize_t> offset(j.v->dimensions.size(), 0);
      offset[0] = j.index * j.v->chunk_steps;
      // Filter mask 0: every filter of the dataset has been applied.
      errno = 0;
      if (H5Dwrite_chunk(sets[set]->id, H5P_DEFAULT, 0, offset.data(), j.bytes.size(), j.bytes.data()) < 0) {
        *error = failure(j.v->name + ": cannot write a chunk");
        return false;
      }
      std::vector<unsigned char>().swap(j.bytes);
    }
  }
  sets.clear();
  errno = 0;
  const hid_t id = file.id;
  file.id = -1;
  if (H5Fclose(id) < 0) {
    *error = failure("cannot close the file after its arrays");
    return false;
  }
  return true;
}

}  // namespace hydnc
