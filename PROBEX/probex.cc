#include "probex.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace probex {

int probex_main(std::FILE* out, std::FILE* err) {
  std::int16_t a = 1;
  std::int16_t b = 3;
  std::int16_t c = static_cast<std::int16_t>(a + b);
  std::int16_t d = 19;

  // The check line: a line end first, none at the end.
  if (std::fprintf(out, "\n koko   %i %i %i  %i ", a, b, d, c) < 0 ||
      std::fflush(out) != 0) {
    std::fprintf(err, "standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace probex
