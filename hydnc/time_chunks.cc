#include "time_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "netcdf_library.h"
#include "threads.h"
#include "zero_runs.h"

namespace hydnc {

namespace {

// The dataset's deflate level, as the netCDF library was told it.
constexpr int kDeflateLevel = 1;

}  // namespace

TimeChunks::TimeChunks(int threads) {
  Array raw;
  raw.number_bytes = sizeof(int32_t);
  raw.chunk_steps = kSteps;
  raw.step_numbers = kPerStep;
  raw.step_dims = {dsd::kDiameterBins, dsd::kVelocityBins};
  arrays_.push_back(std::move(raw));
  // Two chunks more than threads: one being filled, one waiting.
  const size_t buffers = threads > 0 ? static_cast<size_t>(threads) + 2 : 1;
  for (size_t i = 0; i < buffers; ++i) {
    buffers_.push_back(std::make_unique<std::vector<int32_t>>(kChunkNumbers));
    free_.push_back(buffers_.back().get());
  }
  try {
    for (int i = 0; i < threads; ++i) threads_.push_back(nimbo::thread_without_signals([this] { work(); }));
  } catch (const std::system_error&) {
    // Without threads, the chunks are deflated in the calling thread.
  }
}

TimeChunks::~TimeChunks() {
  close_sets();
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::vector<int32_t>* TimeChunks::free_buffer() {
  std::unique_lock<std::mutex> lk(mu_);
  free_cv_.wait(lk, [&] { return !free_.empty(); });
  std::vector<int32_t>* b = free_.back();
  free_.pop_back();
  return b;
}

void TimeChunks::add(const int32_t* numbers) {
  if (!current_) {
    current_ = free_buffer();
    in_current_ = 0;
  }
  std::copy(numbers, numbers + kPerStep, current_->data() + in_current_ * kPerStep);
  ++steps_;
  if (++in_current_ == kSteps) hand_over();
}

void TimeChunks::hand_over() {
  std::vector<int32_t>* b = current_;
  current_ = nullptr;
  // The rest of a last chunk: zeros, past the end of the time axis.
  std::fill(b->begin() + static_cast<std::ptrdiff_t>(in_current_ * kPerStep), b->end(), 0);
  size_t index;
  {
    std::lock_guard<std::mutex> lk(mu_);
    index = arrays_[kRaw].chunks.size();
    try {
      arrays_[kRaw].chunks.emplace_back();
    } catch (const std::bad_alloc&) {
      failed_ = true;
      free_.push_back(b);
      return;
    }
    if (!threads_.empty()) {
      queue_.push_back(Job{kRaw, index, b, nullptr});
      ++pending_;
    }
  }
  if (!threads_.empty()) {
    work_cv_.notify_one();
    return;
  }
  run(Job{kRaw, index, b, nullptr});
}

size_t TimeChunks::add_array(const char* name, size_t number_bytes, std::vector<size_t> step_dims, size_t chunk_steps) {
  Array a;
  a.name = name;
  a.number_bytes = number_bytes;
  a.chunk_steps = chunk_steps;
  a.step_numbers = 1;
  for (size_t d : step_dims) a.step_numbers *= d;
  a.step_dims = std::move(step_dims);
  std::lock_guard<std::mutex> lk(mu_);
  arrays_.push_back(std::move(a));
  return arrays_.size() - 1;
}

void TimeChunks::add_block(size_t a, const void* numbers) {
  Job job;
  job.array = a;
  try {
    const Array& array = arrays_[a];
    const auto* bytes = static_cast<const unsigned char*>(numbers);
    job.block = std::make_unique<Bytes>(bytes, bytes + array.chunk_steps * array.step_numbers * array.number_bytes);
    std::unique_lock<std::mutex> lk(mu_);
    job.index = arrays_[a].chunks.size();
    arrays_[a].chunks.emplace_back();
    if (!threads_.empty()) {
      // At most two blocks of every array wait: the memory stays that of
      // a few blocks however far the threads fall behind.
      done_cv_.wait(lk, [&] { return pending_ <= 2 * arrays_.size(); });
      queue_.push_back(std::move(job));
      ++pending_;
      lk.unlock();
      work_cv_.notify_one();
      return;
    }
  } catch (const std::bad_alloc&) {
    std::lock_guard<std::mutex> lk(mu_);
    failed_ = true;
    return;
  }
  run(std::move(job));
}

void TimeChunks::run(Job job) {
  Bytes out;
  if (job.array == kRaw) {
    const bool ok = compress(job.numbers->data(), &out);
    {
      std::lock_guard<std::mutex> lk(mu_);
      free_.push_back(job.numbers);
    }
    store(kRaw, job.index, ok, std::move(out));
    return;
  }
  const bool ok = compress_block(*job.block, arrays_[job.array].number_bytes, &out);
  job.block.reset();
  store(job.array, job.index, ok, std::move(out));
}

void TimeChunks::store(size_t array, size_t index, bool ok, Bytes out) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!ok) failed_ = true;
  arrays_[array].chunks[index] = std::move(out);
  if (file_ >= 0) ready_.emplace_back(array, index);
}

void TimeChunks::work() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    work_cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    run(std::move(job));
    lk.lock();
    --pending_;
    free_cv_.notify_one();
    done_cv_.notify_all();
  }
}

bool TimeChunks::compress(const int32_t* numbers, Bytes* out) {
  if (std::all_of(numbers, numbers + kChunkNumbers, [](int32_t v) { return v == 0; })) return true;
  try {
    // The shuffle filter: byte b of number i goes to b * n + i, the bytes
    // taken as they lie in memory (the dataset has the machine's byte
    // order, as the netCDF library made it).
    const size_t n = kChunkNumbers;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(numbers);
    std::vector<unsigned char> shuffled(4 * n);
    for (size_t i = 0; i < n; ++i)
      for (size_t b = 0; b < 4; ++b) shuffled[b * n + i] = bytes[4 * i + b];
    // Mostly zeros: deflated by their runs (zero_runs.h), and kept at its
    // own size, since a day's chunks are kept until the file is closed.
    deflate_zero_runs(shuffled.data(), shuffled.size(), out);
    out->shrink_to_fit();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

namespace {

// A zlib stream kept by each thread that compresses: setting one up
// allocates and clears some 270 kB, more than deflating a small chunk.
struct Deflater {
  z_stream z{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
};

}  // namespace

bool TimeChunks::compress_block(const Bytes& block, size_t number_bytes, Bytes* out) {
  try {
    // The shuffle filter, as for the raw numbers, for numbers of
    // number_bytes bytes.
    const size_t n = block.size() / number_bytes;
    Bytes shuffled(block.size());
    for (size_t i = 0; i < n; ++i)
      for (size_t b = 0; b < number_bytes; ++b) shuffled[b * n + i] = block[number_bytes * i + b];
    thread_local Deflater d;
    if (!d.ready) {
      if (deflateInit(&d.z, kDeflateLevel) != Z_OK) return false;
      d.ready = true;
    } else if (deflateReset(&d.z) != Z_OK) {
      return false;
    }
    out->resize(deflateBound(&d.z, static_cast<uLong>(shuffled.size())));
    d.z.next_in = shuffled.data();
    d.z.avail_in = static_cast<uInt>(shuffled.size());
    d.z.next_out = out->data();
    d.z.avail_out = static_cast<uInt>(out->size());
    if (deflate(&d.z, Z_FINISH) != Z_STREAM_END) return false;
    out->resize(out->size() - d.z.avail_out);
    out->shrink_to_fit();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

namespace {

// The raw numbers' chunk of zeros, compressed (shuffled, zeros are zeros);
// false when zlib failed.
bool zero_chunk(std::vector<unsigned char>* out) {
  const std::vector<unsigned char> zeros(4 * TimeChunks::kChunkNumbers, 0);
  uLongf len = compressBound(static_cast<uLong>(zeros.size()));
  out->resize(len);
  if (compress2(out->data(), &len, zeros.data(), static_cast<uLong>(zeros.size()), kDeflateLevel) != Z_OK) return false;
  out->resize(len);
  return true;
}

}  // namespace

static_assert(sizeof(hid_t) == sizeof(int64_t), "HDF5 identifiers are kept as int64_t");

bool TimeChunks::open_sets(const std::string& path, const char* name, std::string* error) {
  const NetcdfLibrary* lib = netcdf_library(error);
  if (!lib) return false;
  errno = 0;
  if (lib->H5open() < 0) {
    *error = failure(kRaw, "cannot start the HDF5 library");
    return false;
  }
  // HDF5 would print its own error stack; the message is made here.
  lib->H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  // H5F_ACC_RDWR is a macro that calls the library (a version check and
  // H5open) before giving its flag: H5open is called above, the flag is
  // written out.  The soname the library was loaded by fixes its version.
  constexpr unsigned kReadWrite = 0x0001u;
  const hid_t file = lib->H5Fopen(path.c_str(), kReadWrite, H5P_DEFAULT);
  if (file < 0) {
    *error = failure(kRaw, "cannot open the file again");
    return false;
  }
  arrays_[kRaw].name = name;
  std::vector<int64_t> sets;
  for (size_t a = 0; a < arrays_.size(); ++a) {
    const hid_t set = lib->H5Dopen2(file, arrays_[a].name.c_str(), H5P_DEFAULT);
    if (set < 0) {
      *error = failure(a, "no such variable in the file");
      for (int64_t s : sets) lib->H5Dclose(s);
      lib->H5Fclose(file);
      return false;
    }
    sets.push_back(set);
  }
  std::lock_guard<std::mutex> lk(mu_);
  file_ = file;
  sets_ = std::move(sets);
  extents_.assign(sets_.size(), 0);
  return true;
}

bool TimeChunks::attach(const std::string& path, const char* name) {
  std::string why;
  return open_sets(path, name, &why);
}

void TimeChunks::write_ready() {
  std::vector<std::pair<size_t, size_t>> todo;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (ready_.empty()) return;
    todo.swap(ready_);
  }
  for (const auto& [array, index] : todo)
    if (!write_chunk(array, index)) return;
}

std::string TimeChunks::failure(size_t array, const char* what) const {
  std::string e = (array == kRaw ? std::string("the raw numbers") : arrays_[array].name) + ": " + what;
  if (errno) e += std::string(" (") + std::strerror(errno) + ")";
  return e;
}

bool TimeChunks::write_chunk(size_t array, size_t index) {
  if (!write_error_.empty()) return false;
  const NetcdfLibrary* lib = netcdf_library(&write_error_);
  if (!lib) return false;
  const Array& a = arrays_[array];
  // A chunk in ready_ is compressed: no other thread touches it now, and
  // only this thread adds chunks (and so moves them).
  Bytes& bytes = arrays_[array].chunks[index];
  errno = 0;
  const bool zeros = array == kRaw && bytes.empty();
  if (zeros && zero_chunk_.empty() && !zero_chunk(&zero_chunk_)) {
    write_error_ = failure(array, "zlib failed");
    return false;
  }
  const Bytes& b = zeros ? zero_chunk_ : bytes;
  // The extent only grows, to the steps the chunks hold: shrinking it
  // would make HDF5 fill the part of a last chunk past the new end, which
  // means reading, filtering and writing that chunk again.
  std::vector<hsize_t> dims = {std::min((index + 1) * a.chunk_steps, steps_)}, offset = {index * a.chunk_steps};
  dims.insert(dims.end(), a.step_dims.begin(), a.step_dims.end());
  offset.resize(dims.size(), 0);
  if (dims[0] > extents_[array]) {
    if (lib->H5Dset_extent(sets_[array], dims.data()) < 0) {
      write_error_ = failure(array, "cannot extend the variable");
      return false;
    }
    extents_[array] = dims[0];
  }
  // Filter mask 0: every filter of the dataset has been applied.
  if (lib->H5Dwrite_chunk(sets_[array], H5P_DEFAULT, 0, offset.data(), b.size(), b.data()) < 0) {
    write_error_ = failure(array, "cannot write a chunk");
    return false;
  }
  // Written: its memory goes (an empty raw chunk stays what it was).
  Bytes().swap(bytes);
  return true;
}

bool TimeChunks::close_sets() {
  if (file_ < 0) return true;
  std::string why;
  const NetcdfLibrary* lib = netcdf_library(&why);
  bool closed = true;
  for (int64_t s : sets_) closed &= lib->H5Dclose(s) >= 0;
  closed &= lib->H5Fclose(file_) >= 0;
  std::lock_guard<std::mutex> lk(mu_);
  sets_.clear();
  file_ = -1;
  return closed;
}

bool TimeChunks::detach(std::string* error) {
  if (current_) hand_over();
  {
    std::unique_lock<std::mutex> lk(mu_);
    done_cv_.wait(lk, [&] { return pending_ == 0; });
  }
  write_ready();
  auto fail = [&](std::string why) {
    *error = std::move(why);
    close_sets();
    return false;
  };
  if (failed_) {
    errno = 0;
    return fail(failure(kRaw, "out of memory for compressing them"));
  }
  if (!write_error_.empty()) return fail(write_error_);
  const NetcdfLibrary* lib = netcdf_library(error);
  if (!lib) return fail(*error);
  errno = 0;
  // Every chunk is written, and so every extent is the steps added; a
  // dataset without chunks (the day had no step) stays empty.
  if (steps_ > 0) {
    for (size_t a = 0; a < sets_.size(); ++a) {
      if (extents_[a] == steps_) continue;
      std::vector<hsize_t> dims = {steps_};
      dims.insert(dims.end(), arrays_[a].step_dims.begin(), arrays_[a].step_dims.end());
      if (lib->H5Dset_extent(sets_[a], dims.data()) < 0) return fail(failure(a, "cannot extend the variable"));
    }
  }
  if (!close_sets()) return fail(failure(kRaw, "cannot close the file"));
  return true;
}

bool TimeChunks::write_into(const std::string& path, const char* name, std::string* error) {
  if (current_) hand_over();
  {
    std::unique_lock<std::mutex> lk(mu_);
    done_cv_.wait(lk, [&] { return pending_ == 0; });
  }
  if (failed_) {
    errno = 0;
    *error = failure(kRaw, "out of memory for compressing them");
    return false;
  }
  if (steps_ == 0) return true;
  // The same way as attached, every chunk being ready now.
  if (!open_sets(path, name, error)) return false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (size_t a = 0; a < arrays_.size(); ++a)
      for (size_t k = 0; k < arrays_[a].chunks.size(); ++k) ready_.emplace_back(a, k);
  }
  return detach(error);
}

}  // namespace hydnc
