#include "mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "byte_file.h"

namespace hydinfo {

namespace {

// An empty file maps nothing; its bytes are these none.
const char kNothing[1] = {0};

// Pages are given back in pieces of this size at least: each piece is
// one system call.
constexpr int64_t kReleaseStep = int64_t{8} << 20;

}  // namespace

MappedFile::~MappedFile() {
  if (data_ && data_ != kNothing) ::munmap(data_, static_cast<size_t>(size_));
  if (fd_ >= 0) ::close(fd_);
}

bool MappedFile::open(const std::string& path, int* err) {
  fd_ = nimbo::open_regular(path.c_str(), err);
  if (fd_ < 0) return false;
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) {
    *err = errno;
    return false;
  }
  size_ = end;
  if (size_ == 0) {
    data_ = const_cast<char*>(kNothing);
    return true;
  }
  void* m = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
  if (m == MAP_FAILED) {
    *err = errno;
    return false;
  }
  data_ = static_cast<char*>(m);
  // Read in order, front to back: the system may read ahead far.
  ::madvise(m, static_cast<size_t>(size_), MADV_SEQUENTIAL);
  const off_t hole = ::lseek(fd_, 0, SEEK_HOLE);
  holes_ = hole >= 0 && hole < end;
  return true;
}

void MappedFile::release_before(int64_t pos) {
  if (!data_ || data_ == kNothing) return;
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  const int64_t to = std::min(pos, size_) / page * page;
  if (to - released_ < kReleaseStep) return;
  ::madvise(data_ + released_, static_cast<size_t>(to - released_), MADV_DONTNEED);
  released_ = to;
}

}  // namespace hydinfo
