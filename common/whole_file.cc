/*
 * Gathers a file in 64 KiB blocks, so its size need not be known.
 */
#include "whole_file.h"

#include <cerrno>
#include <cstdio>

namespace nimbo {

bool read_whole(const std::string& path, std::string* bytes, int* err) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *err = errno;
    return false;
  }
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes->append(buf, n);
  // fread returns 0 at the end and on error alike; fclose may overwrite errno.
  const bool bad = std::ferror(f);
  *err = errno;
  std::fclose(f);
  return !bad;
}

}  // namespace nimbo
