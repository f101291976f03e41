#include "byte_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbo {

const char* error_text(int err) { return err == kNotRegularFile ? "not a regular file" : std::strerror(err); }

int open_regular(const char* path, int* err) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  struct stat sb;
  if (::fstat(fd, &sb) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(sb.st_mode)) {
    *err = kNotRegularFile;
    ::close(fd);
    return -1;
  }
  // Reads of a regular file never wait long; the flag only served the open.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

FILE* fopen_regular(const char* path, int* err) {
  const int fd = open_regular(path, err);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "r");
  if (!f) {
    *err = errno;
    ::close(fd);
  }
  return f;
}

ByteFile::~ByteFile() { close(); }

bool ByteFile::open(const std::string& path, int* err) {
  close();
  const int fd = open_regular(path.c_str(), err);
  if (fd < 0) return false;
  start_window(fd, kWindow);
  return true;
}

void ByteFile::start_window(int fd, size_t window) {
  fd_ = fd;
  if (!win_ || win_size_ != window) win_.reset(new char[window]);
  win_size_ = window;
  data_ = win_.get();
  win_pos_ = 0;
  win_len_ = 0;
  pos_ = 0;
  at_end_ = false;
}

void ByteFile::open_memory(const char* data, size_t size) {
  close();
  mem_ = true;
  data_ = data;
  win_pos_ = 0;
  win_len_ = static_cast<int64_t>(size);
  pos_ = 0;
  at_end_ = false;
}

bool ByteFile::open_same(const ByteFile& other, int* err, size_t window) {
  if (other.mem_) {
    open_memory(other.data_, static_cast<size_t>(other.win_len_));
    return true;
  }
  close();
  // pread leaves the shared file offset alone: both may read at once.
  int fd = other.fd_ >= 0 ? ::fcntl(other.fd_, F_DUPFD_CLOEXEC, 0) : -1;
  if (fd < 0) {
    *err = other.fd_ >= 0 ? errno : EBADF;
    return false;
  }
  start_window(fd, window);
  return true;
}

bool ByteFile::size(int64_t* size, int* err) const {
  if (mem_) {
    *size = win_len_;
    return true;
  }
  struct stat sb;
  if (fd_ < 0 || ::fstat(fd_, &sb) != 0) {
    *err = fd_ < 0 ? EBADF : errno;
    return false;
  }
  *size = static_cast<int64_t>(sb.st_size);
  return true;
}

void ByteFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  mem_ = false;
  win_len_ = 0;
  pos_ = 0;
}

// Loads the window so that it covers pos, keeping a little of what lies
// before pos: the backward scan steps back at most a few records.
bool ByteFile::fill(int64_t pos, int* err) {
  constexpr int64_t kBehind = 8192;
  int64_t start = pos > kBehind ? ((pos - kBehind) & ~int64_t{4095}) : 0;
  int64_t got = 0;
  while (got < static_cast<int64_t>(win_size_)) {
    ssize_t r = ::pread(fd_, win_.get() + got, win_size_ - got, start + got);
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      win_len_ = 0;
      return false;
    }
    if (r == 0) break;
    got += r;
  }
  win_pos_ = start;
  win_len_ = got;
  return true;
}

ByteFile::Result ByteFile::read_slow(char* dst, size_t n, int* err) {
  if (mem_) {
    // Everything is in the window: what it lacks lies beyond the end.
    if (pos_ < win_len_) {
      size_t have = static_cast<size_t>(win_len_ - pos_);
      std::memcpy(dst, data_ + pos_, have);
      pos_ = win_len_;
    }
    return kEof;
  }
  if (fd_ < 0) {
    *err = EBADF;
    return kError;
  }
  while (n > 0) {
    if (pos_ < win_pos_ || pos_ >= win_pos_ + win_len_) {
      if (!fill(pos_, err)) return kError;
      if (pos_ >= win_pos_ + win_len_) return kEof;  // nothing at pos
    }
    size_t have = static_cast<size_t>(win_pos_ + win_len_ - pos_);
    size_t take = have < n ? have : n;
    std::memcpy(dst, data_ + (pos_ - win_pos_), take);
    pos_ += static_cast<int64_t>(take);
    dst += take;
    n -= take;
    if (n > 0 && win_len_ < static_cast<int64_t>(win_size_)) {
      // The window ended short of its size: that is the end of the file,
      // unless the file has grown since; look once more.
      if (!fill(pos_, err)) return kError;
      if (pos_ >= win_pos_ + win_len_) return kEof;
    }
  }
  return kOk;
}

}  // namespace nimbo
