// Where the records of a synthetic day start, from the writer's own record
// bytes: the positions the record walk and hydinfo must name.
#pragma once

#include <cstdint>
#include <string>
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
    std::string b;
    if (auto* m = std::get_if<synth::MainHeader>(&rec)) b = synth::main_header_bytes(*m, d.format, prev);
    if (auto* q = std::get_if<synth::Quarter>(&rec)) b = synth::quarter_bytes(*q, prev);
    if (auto* p = std::get_if<synth::Particle>(&rec)) b = synth::particle_bytes(*p, d.format, prev);
    if (auto* r = std::get_if<synth::Raw>(&rec)) b = r->bytes;
    pos += static_cast<int64_t>(b.size());
    prev = static_cast<uint32_t>(b.size());
  }
  s.push_back(pos);
  return s;
}

}  // namespace testutil
