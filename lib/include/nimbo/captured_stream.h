// A FILE* whose text stays in memory: the library prints its messages on
// the state's streams, and a tool that reports them its own way (or a
// test) points those streams at one of these and reads the text back.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace nimbo {

class CapturedStream {
 public:
  CapturedStream() : f_(open_memstream(&buf_, &len_)) {}
  ~CapturedStream() {
    if (f_) std::fclose(f_);
    std::free(buf_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  // The stream; null when the system had no memory for one.
  FILE* file() const { return f_; }
  // Where to print: the stream, or stderr when there is none.
  FILE* stream() const { return f_ ? f_ : stderr; }
  // Everything written to it so far.
  std::string text() {
    if (!f_) return "";
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* f_;
};

}  // namespace nimbo
