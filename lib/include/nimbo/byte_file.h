// A read-only file with a position, read through one fixed window buffer.
//
// The readers seek to every record part they read (the next record, the one
// before, back to the next), almost always within a few kilobytes of where
// they already are.  Each such seek and read is served from the window; the
// file is read with pread only when a position leaves it, so a whole day is
// read about once, in large blocks, without a system call per record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace nimbo {

// The error of opening a path that is not a regular file: a FIFO would
// block the open (or a read) until a writer came, a device such as
// /dev/zero never ends, a directory holds no data.  No errno says it.
constexpr int kNotRegularFile = -1;

// The system's description of err, "not a regular file" for
// kNotRegularFile.
const char* error_text(int err);

// Opens path for reading and returns its descriptor (close-on-exec), or -1
// with *err: errno, or kNotRegularFile.  The open itself does not wait (a
// FIFO without a writer would hold it forever); the descriptor returned
// reads in the ordinary, blocking way.
int open_regular(const char* path, int* err);

// The same as a stream for reading text; nullptr with *err on failure.
FILE* fopen_regular(const char* path, int* err);

class ByteFile {
 public:
  enum Result { kOk = 0, kEof, kError };

  ByteFile() = default;
  ~ByteFile();
  ByteFile(const ByteFile&) = delete;
  ByteFile& operator=(const ByteFile&) = delete;

  // Opens path for reading; false with *err on failure (open_regular: only
  // a regular file is read).  A file already open is closed first.
  bool open(const std::string& path, int* err);
  // Reads from bytes in memory instead of a file; they must outlive the use.
  // For in-process tests and fuzzing.
  void open_memory(const char* data, size_t size);
  // Reads the same file (or memory) as other, with a window of its own (of
  // `window` bytes, more than any record), so that another thread can read
  // it at the same time.
  bool open_same(const ByteFile& other, int* err, size_t window = kWindow);
  void close();
  bool is_open() const { return fd_ >= 0 || mem_; }
  // The file's size now; false with *err when it cannot be told.
  bool size(int64_t* size, int* err) const;
  bool in_memory() const { return mem_; }

  // Moves the position.  Only a negative position fails (EINVAL); a position
  // beyond the end is allowed, and reading there reports the end.
  bool seek(int64_t pos, int* err) {
    if (pos < 0) {
      *err = 22;  // EINVAL
      return false;
    }
    pos_ = pos;
    at_end_ = false;
    return true;
  }
  int64_t tell() const { return pos_; }

  // Whether the last read ran into the end of the data with no successful
  // seek since, as a stream's end-of-file indicator: the readers let a step
  // that fails there end quietly, as the end of the data.
  bool at_end() const { return at_end_; }

  // Reads n bytes.  kEof: fewer than n bytes were left; what there was has
  // been copied and the position stands at the end of the data.  kError: a
  // system error, *err holds it.
  Result read(void* dst, size_t n, int* err) {
    if (pos_ >= win_pos_ && pos_ + static_cast<int64_t>(n) <= win_pos_ + win_len_) {
      std::memcpy(dst, data_ + (pos_ - win_pos_), n);
      pos_ += static_cast<int64_t>(n);
      return kOk;
    }
    const Result r = read_slow(static_cast<char*>(dst), n, err);
    if (r == kEof) at_end_ = true;
    return r;
  }

  // The n bytes at the position, in place, when the window holds them
  // (nullptr otherwise, and then read() must be used); the position does
  // not move.
  const char* peek(size_t n) const { return at(pos_, n); }
  void skip(size_t n) { pos_ += static_cast<int64_t>(n); }
  // The n bytes at pos, in place, when the window holds them (nullptr
  // otherwise); nothing moves.
  const char* at(int64_t pos, size_t n) const {
    if (pos >= win_pos_ && pos + static_cast<int64_t>(n) <= win_pos_ + win_len_) return data_ + (pos - win_pos_);
    return nullptr;
  }

  // The window at pos: pos's byte, with *before bytes of the window before
  // it and *after from it on; nullptr when the window does not hold pos.
  const char* around(int64_t pos, int64_t* before, int64_t* after) const {
    const int64_t off = pos - win_pos_;
    if (off < 0 || off >= win_len_) return nullptr;
    *before = off;
    *after = win_len_ - off;
    return data_ + off;
  }

  static constexpr size_t kWindow = 1 << 18;

 private:
  Result read_slow(char* dst, size_t n, int* err);
  void start_window(int fd, size_t window);  // an empty window of that size over fd, at 0
  bool fill(int64_t pos, int* err);

  int fd_ = -1;
  bool mem_ = false;            // reading from memory: data_ is all there is
  std::unique_ptr<char[]> win_;
  size_t win_size_ = kWindow;
  const char* data_ = nullptr;  // the window's bytes: win_, or the memory
  int64_t win_pos_ = 0;  // file offset of win_[0]
  int64_t win_len_ = 0;  // valid bytes in win_
  int64_t pos_ = 0;
  bool at_end_ = false;
};

}  // namespace nimbo
