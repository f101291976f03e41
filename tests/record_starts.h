// Where the records of a synthetic day start, from the writer's own record
// bytes: the positions the record walk and hydinfo must name.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "synthday.h"

namespace testutil {

// The start of every record of d's particle file, then its end.
inline std::vector<int64_t> record_starts(const synth::Day& d) {
  std::vector<int64_t> s;
  int64_t pos = 0;
  uint32_t prev = 0;
  for (const auto& rec : d.records) {
    s.push_back(pos);
    const size_t n = std::visit(
        [&](const auto& x) -> size_t {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, synth::MainHeader>) return synth::main_header_bytes(x, d.format, prev).size();
          if constexpr (std::is_same_v<T, synth::Quarter>) return synth::quarter_bytes(x, prev).size();
          if constexpr (std::is_same_v<T, synth::Particle>) return synth::particle_bytes(x, d.format, prev).size();
          if constexpr (std::is_same_v<T, synth::Raw>) return x.bytes.size();
        },
        rec);
    pos += static_cast<int64_t>(n);
    prev = static_cast<uint32_t>(n);
  }
  s.push_back(pos);
  return s;
}

}  // namespace testutil
