// Main-header records of the files turned into the in-memory main_head.
#pragma once

#include <cstring>

#include "records.h"

namespace nimbo {

// 64 bytes: one DELTA_H for all three, half_width 256.
inline void convert_main64(const unsigned char* rec, main_head* m) {
  unsigned char* d = reinterpret_cast<unsigned char*>(m);
  std::memcpy(d, rec, 30);
  std::memcpy(d + 30, rec + 30, 4);
  std::memcpy(d + 34, rec + 30, 4);
  std::memcpy(d + 38, rec + 30, 4);
  m->half_width = 256;
  std::memcpy(d + 44, rec + 34, 30);
}

// 72 bytes: three DELTA_H, half_width 256.
inline void convert_main72(const unsigned char* rec, main_head* m) {
  unsigned char* d = reinterpret_cast<unsigned char*>(m);
  std::memcpy(d, rec, 42);
  m->half_width = 256;
  std::memcpy(d + 44, rec + 42, 30);
}

// 74 bytes: the in-memory form itself.
inline void convert_main74(const unsigned char* rec, main_head* m) { std::memcpy(m, rec, 74); }

template <typename T>
inline T get(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace nimbo
