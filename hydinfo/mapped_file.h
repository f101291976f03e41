// The particle file mapped into memory, so that the particle stream and the
// record walk read the same bytes, which the system reads from the file
// once.  Pages behind both readers are given back as they go on, so that
// the memory held stays a few megabytes whatever the file's size.
//
// A mapped file that another program cuts shorter while it is read ends
// the process (SIGBUS): a day is inspected when it is whole and at rest.
#pragma once

#include <cstdint>
#include <string>

namespace hydinfo {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the regular file at path; false with *err (an errno, or
  // nimbo::kNotRegularFile) when it cannot be opened or mapped.
  bool open(const std::string& path, int* err);

  const char* data() const { return data_; }
  int64_t size() const { return size_; }
  // Whether the file has holes (stretches with no data, read as zeros):
  // the record walk then reads it by path, stepping over them unread.
  bool has_holes() const { return holes_; }

  // Gives back the mapped pages wholly before pos: no reader needs them
  // any more.  A page read again is mapped again, so a reader that does go
  // back only costs time.
  void release_before(int64_t pos);

 private:
  int fd_ = -1;
  char* data_ = nullptr;
  int64_t size_ = 0;
  bool holes_ = false;
  int64_t released_ = 0;  // pages before this are given back
};

}  // namespace hydinfo
