// The raw numbers of a product (raw_drop_number: time x diameter bin x
// velocity bin, int), compressed chunk by chunk beside the rest of the
// writing and put into the file after the netCDF library has closed it.
//
// Why: the raw numbers are 20 kB a step, 28.8 MB for a day of minutes
// whatever the day holds, and deflating them was half of the writing
// process's time.  The netCDF library deflates one chunk at a time in the
// thread that writes.  Here a few threads do it while the day is read, and
// the compressed chunks go into the HDF5 dataset the netCDF library made,
// as they are (a direct chunk write).
//
// A chunk is kSteps steps.  Its bytes are what the dataset's filters
// read: the shuffle filter's order (the first bytes of every number, then
// the second bytes, ...), deflated.  Some 98 % of those bytes are zeros,
// and an encoder of zero runs (zero_runs.h) deflates them many times
// faster than zlib; a chunk of zeros is deflated by zlib.  The last chunk
// is padded with zeros, which lie past the end of the time axis and are
// never read.  Memory: the compressed chunks (some kB each for a rain day)
// and a few chunks being compressed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsd.h"

namespace hydnc {

class RawChunks {
 public:
  static constexpr size_t kSteps = 32;  // chunk length along time
  static constexpr size_t kPerStep = size_t{dsd::kDiameterBins} * dsd::kVelocityBins;
  static constexpr size_t kChunkNumbers = kSteps * kPerStep;

  // threads: how many threads deflate the chunks; 0 deflates each chunk
  // in the calling thread as it is complete.
  explicit RawChunks(int threads);
  ~RawChunks();
  RawChunks(const RawChunks&) = delete;
  RawChunks& operator=(const RawChunks&) = delete;

  // Adds the next step: kPerStep numbers in the order of the dataset
  // (diameter bin, then velocity bin).
  void add(const int32_t* numbers);
  size_t steps() const { return steps_; }

  // Writes the chunks into the dataset `name` of the netCDF-4 file at
  // path, which the netCDF library has defined (chunks of kSteps steps,
  // shuffle, deflate) and closed without writing it: its time dimension
  // is extended to the steps added.  False with *error, which says what
  // failed; the caller names the file (path may be a temporary name).
  bool write_into(const std::string& path, const char* name, std::string* error);

 private:
  struct Job {
    size_t index = 0;
    std::vector<int32_t>* numbers = nullptr;
  };
  // A compressed chunk; empty for a chunk of zeros, which is compressed
  // once for all of them.
  using Bytes = std::vector<unsigned char>;

  void hand_over();
  void work();
  // Deflates the chunk in numbers into chunks_[index] and gives the
  // buffer back (takes mu_).
  void deflate_into(size_t index, std::vector<int32_t>* numbers);
  // numbers (kChunkNumbers) shuffled and deflated into *out, which stays
  // empty when every number is 0; false when zlib or memory failed.
  static bool compress(const int32_t* numbers, Bytes* out);
  std::vector<int32_t>* free_buffer();

  size_t steps_ = 0;
  std::vector<int32_t>* current_ = nullptr;  // the chunk being filled
  size_t in_current_ = 0;                    // steps in it

  std::mutex mu_;
  std::condition_variable work_cv_, free_cv_, done_cv_;
  std::vector<std::unique_ptr<std::vector<int32_t>>> buffers_;
  std::vector<std::vector<int32_t>*> free_;
  std::deque<Job> queue_;
  size_t pending_ = 0;  // chunks handed over, not compressed yet
  bool stopping_ = false;
  bool failed_ = false;  // zlib or memory failed
  std::vector<Bytes> chunks_;
  std::vector<std::thread> threads_;
};

}  // namespace hydnc
