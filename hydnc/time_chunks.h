// The arrays of a product that are chunked along time -- the raw numbers
// (raw_drop_number: time x diameter bin x velocity bin, int) and the
// per-interval arrays (drop_counts, the concentrations, N, R and the other
// series) -- compressed chunk by chunk beside the rest of the writing and
// put into the file's HDF5 datasets as they are (a direct chunk write).
//
// Why: the netCDF library compresses each chunk in the thread that writes,
// and each of its calls costs some 50 microseconds whatever the chunk's
// size.  The raw numbers (20 kB a step, 28.8 MB for a day of minutes
// whatever the day holds) were half of the writing process's time; the 45
// per-interval arrays, a block of steps at a time, most of the rest, and
// the writing fell behind the reading.  Here a few threads compress while
// the day is read.  The writing thread puts the chunks into the file the
// netCDF library is writing, as they come (attach()); where HDF5 does not
// open that file a second time, all of them after it is closed
// (write_into()).
//
// A chunk's bytes are what the dataset's filters read: the shuffle
// filter's order (the first bytes of every number, then the second bytes,
// ...), deflated.  Some 98 % of the raw numbers' bytes are zeros, and an
// encoder of zero runs (zero_runs.h) deflates them many times faster than
// zlib; their chunk of zeros, and the other arrays, are deflated by zlib.
// A last chunk is padded, past the end of the time axis, where it is never
// read.  Memory: the compressed chunks not yet written and a few chunks
// being compressed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dsd.h"

namespace hydnc {

class TimeChunks {
 public:
  static constexpr size_t kSteps = 32;  // chunk length along time
  static constexpr size_t kPerStep = size_t{dsd::kDiameterBins} * dsd::kVelocityBins;
  static constexpr size_t kChunkNumbers = kSteps * kPerStep;

  // threads: how many threads deflate the chunks; 0 deflates each chunk
  // in the calling thread as it is complete.
  explicit TimeChunks(int threads);
  ~TimeChunks();
  TimeChunks(const TimeChunks&) = delete;
  TimeChunks& operator=(const TimeChunks&) = delete;

  // Adds the next step: kPerStep numbers in the order of the dataset
  // (diameter bin, then velocity bin).
  void add(const int32_t* numbers);
  size_t steps() const { return steps_; }

  // Another array along time, its chunks handed over whole, a block of
  // steps each.  name: its dataset; number_bytes: 4 or 8; step_dims: its
  // other dimensions; chunk_steps: its chunk length.  Returns its number
  // for add_block.  Every array is added before the first step.
  size_t add_array(const char* name, size_t number_bytes, std::vector<size_t> step_dims, size_t chunk_steps);
  // The next chunk of array a: chunk_steps steps of numbers as they lie in
  // memory (the rest of a last chunk, past the end, set by the caller).
  void add_block(size_t a, const void* numbers);

  // Opens, beside the netCDF library, the datasets of the file it is
  // writing at path (defined, not written: the raw numbers' dataset
  // `name` and the arrays'): the chunks then go into the file as they are
  // compressed (write_ready), beside the steps, and detach() writes the
  // last ones before the netCDF library closes the file.  The same HDF5
  // file is shared by both: the calls come from the writing thread only.
  // False when HDF5 does not open them; nothing is then changed, and
  // write_into puts the chunks in after the file is closed.
  bool attach(const std::string& path, const char* name);
  bool attached() const { return file_ >= 0; }
  // Attached: writes the chunks compressed since the last call; a failure
  // is kept for detach().
  void write_ready();
  // Attached: writes the last chunks, sets every dataset's extent to the
  // steps added and lets go of the file.  False with *error as for
  // write_into.  To be called before the netCDF library closes the file.
  bool detach(std::string* error);

  // Not attached: writes the chunks into the netCDF-4 file at path, which
  // the netCDF library has defined (the datasets chunked as said, shuffle,
  // deflate) and closed without writing them: the raw numbers into the
  // dataset `name`, the arrays into theirs, each extended to the steps
  // added.  False with *error, which says what failed; the caller names
  // the file (path may be a temporary name).
  bool write_into(const std::string& path, const char* name, std::string* error);

 private:
  // A compressed chunk; for the raw numbers empty when all its numbers are
  // 0 (one chunk of zeros is compressed for all of them).
  using Bytes = std::vector<unsigned char>;
  // Array 0 is the raw numbers; add_array adds the others.
  static constexpr size_t kRaw = 0;
  // Chunk index of array: the raw numbers' in numbers, another's in block.
  struct Job {
    size_t array = kRaw;
    size_t index = 0;
    std::vector<int32_t>* numbers = nullptr;
    std::unique_ptr<Bytes> block;
  };
  struct Array {
    std::string name;  // its dataset (the raw numbers': given to attach)
    size_t number_bytes = 0, chunk_steps = 0, step_numbers = 0;
    std::vector<size_t> step_dims;
    std::vector<Bytes> chunks;  // compressed, in order (under mu_)
  };

  void hand_over();
  void work();
  void run(Job job);
  // Stores chunk index of array, compressed (false: zlib or memory
  // failed), and marks it ready when attached (takes mu_).
  void store(size_t array, size_t index, bool ok, Bytes out);
  // numbers (kChunkNumbers) shuffled and deflated into *out, which stays
  // empty when every number is 0; false when zlib or memory failed.
  static bool compress(const int32_t* numbers, Bytes* out);
  // An array's chunk, shuffled for numbers of number_bytes and deflated
  // by zlib into *out; false when zlib or memory failed.
  static bool compress_block(const Bytes& block, size_t number_bytes, Bytes* out);
  // Opens the file and every array's dataset; false with *error.
  bool open_sets(const std::string& path, const char* name, std::string* error);
  // Attached: chunk index of array into its dataset, extended to hold
  // it; false on a failure (kept in write_error_).
  bool write_chunk(size_t array, size_t index);
  // "<dataset>: what", with the system's reason when errno is set.
  std::string failure(size_t array, const char* what) const;
  // Lets go of the file (attached); false when closing failed.
  bool close_sets();
  std::vector<int32_t>* free_buffer();

  size_t steps_ = 0;
  std::vector<int32_t>* current_ = nullptr;  // the raw chunk being filled
  size_t in_current_ = 0;                    // steps in it

  std::mutex mu_;
  std::condition_variable work_cv_, free_cv_, done_cv_;
  std::vector<std::unique_ptr<std::vector<int32_t>>> buffers_;
  std::vector<std::vector<int32_t>*> free_;
  std::deque<Job> queue_;
  size_t pending_ = 0;  // chunks handed over, not compressed yet
  bool stopping_ = false;
  bool failed_ = false;  // zlib or memory failed
  // Their number and settings fixed before the first step.
  std::vector<Array> arrays_;

  // Attached: the HDF5 file and every array's dataset (hid_t); each
  // dataset's extent along time; the chunks compressed and not yet
  // written (under mu_).
  int64_t file_ = -1;
  std::vector<int64_t> sets_;
  std::vector<size_t> extents_;
  std::vector<std::pair<size_t, size_t>> ready_;
  Bytes zero_chunk_;  // the raw numbers' chunk of zeros, once needed
  std::string write_error_;
  std::vector<std::thread> threads_;
};

}  // namespace hydnc
