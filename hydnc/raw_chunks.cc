#include "raw_chunks.h"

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

// An HDF5 object closed when it goes out of scope.
class Handle {
 public:
  Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Handle() {
    if (id_ >= 0) close_(id_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  hid_t get() const { return id_; }
  // Closes now: false when closing failed (a file's last writes).
  bool close() {
    const hid_t id = id_;
    id_ = -1;
    return id < 0 || close_(id) >= 0;
  }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

}  // namespace

RawChunks::RawChunks(int threads) {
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

RawChunks::~RawChunks() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::vector<int32_t>* RawChunks::free_buffer() {
  std::unique_lock<std::mutex> lk(mu_);
  free_cv_.wait(lk, [&] { return !free_.empty(); });
  std::vector<int32_t>* b = free_.back();
  free_.pop_back();
  return b;
}

void RawChunks::add(const int32_t* numbers) {
  if (!current_) {
    current_ = free_buffer();
    in_current_ = 0;
  }
  std::copy(numbers, numbers + kPerStep, current_->data() + in_current_ * kPerStep);
  ++steps_;
  if (++in_current_ == kSteps) hand_over();
}

void RawChunks::hand_over() {
  std::vector<int32_t>* b = current_;
  current_ = nullptr;
  // The rest of a last chunk: zeros, past the end of the time axis.
  std::fill(b->begin() + static_cast<std::ptrdiff_t>(in_current_ * kPerStep), b->end(), 0);
  size_t index;
  {
    std::lock_guard<std::mutex> lk(mu_);
    index = chunks_.size();
    try {
      chunks_.emplace_back();
    } catch (const std::bad_alloc&) {
      failed_ = true;
      free_.push_back(b);
      return;
    }
    if (!threads_.empty()) {
      queue_.push_back(Job{index, b});
      ++pending_;
    }
  }
  if (!threads_.empty()) {
    work_cv_.notify_one();
    return;
  }
  deflate_into(index, b);
}

void RawChunks::deflate_into(size_t index, std::vector<int32_t>* numbers) {
  Bytes out;
  const bool ok = compress(numbers->data(), &out);
  std::lock_guard<std::mutex> lk(mu_);
  if (!ok) failed_ = true;
  chunks_[index] = std::move(out);
  free_.push_back(numbers);
}

void RawChunks::work() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    work_cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    const Job job = queue_.front();
    queue_.pop_front();
    lk.unlock();
    deflate_into(job.index, job.numbers);
    lk.lock();
    --pending_;
    free_cv_.notify_one();
    done_cv_.notify_all();
  }
}

bool RawChunks::compress(const int32_t* numbers, Bytes* out) {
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

bool RawChunks::write_into(const std::string& path, const char* name, std::string* error) {
  if (current_) hand_over();
  {
    std::unique_lock<std::mutex> lk(mu_);
    done_cv_.wait(lk, [&] { return pending_ == 0; });
  }
  // Every message starts with what failed; a failed call of the system's
  // adds its reason.
  auto fail = [&](const char* why, bool with_errno = false) {
    *error = std::string("the raw numbers: ") + why;
    if (with_errno && errno) *error += std::string(" (") + std::strerror(errno) + ")";
    return false;
  };
  if (failed_) return fail("out of memory for compressing them");
  if (steps_ == 0) return true;
  // One chunk of zeros, compressed for all those of the day (shuffled,
  // zeros are zeros).
  Bytes zero_chunk;
  if (std::any_of(chunks_.begin(), chunks_.end(), [](const Bytes& b) { return b.empty(); })) {
    const std::vector<unsigned char> zeros(4 * kChunkNumbers, 0);
    uLongf len = compressBound(static_cast<uLong>(zeros.size()));
    zero_chunk.resize(len);
    if (compress2(zero_chunk.data(), &len, zeros.data(), static_cast<uLong>(zeros.size()), kDeflateLevel) != Z_OK)
      return fail("zlib failed");
    zero_chunk.resize(len);
  }

  const NetcdfLibrary* lib = netcdf_library(error);
  if (!lib) return false;
  errno = 0;
  auto failed = [&](const char* step) { return fail(step, true); };
  if (lib->H5open() < 0) return failed("cannot start the HDF5 library");
  // HDF5 would print its own error stack; the message is made here.
  lib->H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  // H5F_ACC_RDWR is a macro that calls the library (a version check and
  // H5open) before giving its flag: H5open is called here, the flag is
  // written out.  The soname the library was loaded by fixes its version.
  constexpr unsigned kReadWrite = 0x0001u;
  Handle file(lib->H5Fopen(path.c_str(), kReadWrite, H5P_DEFAULT), lib->H5Fclose);
  if (file.get() < 0) return failed("cannot open the file again");
  Handle set(lib->H5Dopen2(file.get(), name, H5P_DEFAULT), lib->H5Dclose);
  if (set.get() < 0) return failed("no such variable in the file");
  const hsize_t extent[3] = {steps_, dsd::kDiameterBins, dsd::kVelocityBins};
  if (lib->H5Dset_extent(set.get(), extent) < 0) return failed("cannot extend the variable");
  for (size_t k = 0; k < chunks_.size(); ++k) {
    const Bytes& b = chunks_[k].empty() ? zero_chunk : chunks_[k];
    const hsize_t offset[3] = {k * kSteps, 0, 0};
    // Filter mask 0: every filter of the dataset has been applied.
    if (lib->H5Dwrite_chunk(set.get(), H5P_DEFAULT, 0, offset, b.size(), b.data()) < 0)
      return failed("cannot write a chunk");
  }
  if (!set.close() || !file.close()) return failed("cannot close the file");
  return true;
}

}  // namespace hydnc
