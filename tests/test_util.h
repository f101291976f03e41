// Helpers shared by the test programs: a scratch directory per test, files
// in and out, and running a built program as a user would.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace testutil {

// Creates a fresh directory under /tmp and makes it the working directory;
// the destructor returns to the old one and removes the directory.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_;
};

std::string read_file(const std::string& path);   // "" when missing
bool file_exists(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// A DROPLIST.SET with the four camera-window keys, values in column 61.
std::string settings_text(int lo_a, int hi_a, int lo_b, int hi_b);

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out, err;
};

// Runs build/bin/<program> with args in the current directory, feeding
// `input` on standard input.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input = "");

// Path of a built program.
std::string bin(const std::string& program);

// A stream whose text the test reads back: stands in for a program's
// standard output or error.
struct Capture {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  Capture() = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() {
    std::fclose(f);
    std::free(buf);
  }
  std::string text() {
    std::fflush(f);
    return std::string(buf, len);
  }
};

// Runs a shell command; returns its standard output and error, and its
// exit status in *status (-1 when it did not exit).
std::string sh(const std::string& cmd, int* status);

// Whether the file at path has a hole (a sparse file); false when it
// cannot be opened.
bool has_hole(const std::string& path);
// Bytes this process has read through system calls so far; -1 when the
// system does not tell.
int64_t bytes_read();

}  // namespace testutil
