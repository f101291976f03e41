// The zero-run encoder must make zlib streams that zlib reads back to the
// very bytes (its check sum included), for runs of every length class the
// deflate format has, and short where the data is mostly zeros.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "zero_runs.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The data zlib reads from the stream (n bytes expected), or an error text.
std::string inflated(const Bytes& stream, size_t n, Bytes* data) {
  data->assign(n + 1, 0xAA);  // one byte more: a longer result shows
  uLongf len = static_cast<uLongf>(data->size());
  const int z = uncompress(data->data(), &len, stream.data(), static_cast<uLong>(stream.size()));
  if (z != Z_OK) return "zlib: " + std::to_string(z);
  data->resize(len);
  return "";
}

// Nonzero bytes with zero runs of the given lengths between them.
Bytes with_runs(const std::vector<size_t>& runs, unsigned char between) {
  Bytes d;
  for (size_t r : runs) {
    d.insert(d.end(), r, 0);
    d.push_back(between);
  }
  return d;
}

TEST(ZeroRuns, ZlibReadsBackEveryByte) {
  std::mt19937 rng(7);
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"nothing", {}},
      {"one zero", {0}},
      {"one byte", {5}},
      // Around the edges of the length codes: 3 and 10 (no extra bits),
      // 11, 18, 19, 34, 35, 66, 67, 130, 131, 257 and 258.
      {"short runs", with_runs({1, 2, 3, 4, 5, 10, 11, 12, 18, 19, 20}, 1)},
      {"long runs", with_runs({34, 35, 36, 66, 67, 68, 130, 131, 132, 226, 227, 228, 256, 257, 258, 259, 260, 261}, 200)},
      {"runs past one copy", with_runs({516, 517, 518, 519, 1000, 65536}, 143)},
      {"literals of both code lengths", {}},
      {"ends in zeros", Bytes{9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a chunk of zeros", Bytes(640000, 0)},
      {"dense random", {}},
      {"sparse random", {}},
  };
  for (int v = 0; v < 256; ++v) cases[6].data.push_back(static_cast<unsigned char>(v));
  for (int i = 0; i < 100000; ++i) cases[9].data.push_back(static_cast<unsigned char>(rng()));
  for (int i = 0; i < 300000; ++i) cases[10].data.push_back(rng() % 50 == 0 ? static_cast<unsigned char>(rng()) : 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes stream, back;
    hydnc::deflate_zero_runs(c.data.data(), c.data.size(), &stream);
    ASSERT_EQ(inflated(stream, c.data.size(), &back), "");
    EXPECT_TRUE(back == c.data);
  }
}

// Zeros go as copies, not as literals: 640 kB of them in a few kB (a
// literal each would be 640 kB), and a sparse chunk in not much more than
// its nonzero bytes.
TEST(ZeroRuns, ZerosTakeLittleRoom) {
  Bytes stream;
  const Bytes zeros(640000, 0);
  hydnc::deflate_zero_runs(zeros.data(), zeros.size(), &stream);
  EXPECT_LT(stream.size(), 5000u);
  Bytes sparse(640000, 0);
  for (size_t i = 0; i < sparse.size(); i += 100) sparse[i] = 7;
  hydnc::deflate_zero_runs(sparse.data(), sparse.size(), &stream);
  // 6400 literals and 6400 runs of 99 zeros (a literal and a copy each).
  EXPECT_LT(stream.size(), 6400u * 5);
}

}  // namespace
