// Main-header records of the files turned into the in-memory main_head,
// whose byte image is the 74-byte record (format.h).
#pragma once

#include <cstring>

#include "records.h"

namespace nimbo {

// 64 bytes: one DELTA_H for all three, half_width 256.
inline void convert_main64(const unsigned char* rec, main_head* m) {
  unsigned char* d = reinterpret_cast<unsigned char*>(m);
  std::memcpy(d, rec, Main64::kDeltaH);  // indic .. line_frequ, as they are
  for (int i = 0; i < Main74::kDeltaHCount; ++i) std::memcpy(d + Main74::kDeltaH + 4 * i, rec + Main64::kDeltaH, 4);
  m->half_width = kDefaultHalfWidth;
  std::memcpy(d + Main74::kGate1, rec + Main64::kGate1, Main64::kSize - Main64::kGate1);
}

// 72 bytes: three DELTA_H, half_width 256.
inline void convert_main72(const unsigned char* rec, main_head* m) {
  unsigned char* d = reinterpret_cast<unsigned char*>(m);
  std::memcpy(d, rec, Main72::kGate1);  // indic .. DELTA_H[2]
  m->half_width = kDefaultHalfWidth;
  std::memcpy(d + Main74::kGate1, rec + Main72::kGate1, Main72::kSize - Main72::kGate1);
}

// 74 bytes: the in-memory form itself.
inline void convert_main74(const unsigned char* rec, main_head* m) { std::memcpy(m, rec, Main74::kSize); }

template <typename T>
inline T get(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace nimbo
