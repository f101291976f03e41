// The raw numbers of a day's intervals (RawCounts): kept whole for the two
// intervals counted into last and as their filled bins otherwise, they
// must give every interval's matrix as counting into a whole matrix for
// each interval gives it, whatever the order the particles come in.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "day.h"
#include "dsd.h"

namespace {

using Matrix = std::array<int32_t, nimbo::RawCounts::kCells>;

struct Add {
  int64_t n;
  float d, v;
};

// Counts the adds into whole matrices, binned by the bin edges' own
// definition (0.2 mm and 0.2 m/s wide from 0, 0 < D < 10, 0 <= v < 20).
std::map<int64_t, Matrix> whole_matrices(const std::vector<Add>& adds) {
  std::map<int64_t, Matrix> m;
  for (const Add& a : adds) {
    if (!(a.d > 0 && a.d < 10 && a.v >= 0 && a.v < 20)) continue;
    const int i = static_cast<int>(a.d / 0.2f), k = static_cast<int>(a.v / 0.2f);
    auto [it, fresh] = m.try_emplace(a.n);
    if (fresh) it->second.fill(0);
    ++it->second[static_cast<size_t>(i * dsd::kVelocityBins + k)];
  }
  return m;
}

void expect_same(const nimbo::RawCounts& raw, const std::map<int64_t, Matrix>& want, int64_t lo, int64_t hi) {
  Matrix zero{};
  for (int64_t n = lo; n <= hi; ++n) {
    SCOPED_TRACE("interval " + std::to_string(n));
    Matrix got;
    got.fill(-1);
    raw.fill(n, got.data());
    auto it = want.find(n);
    EXPECT_EQ(got, it == want.end() ? zero : it->second);
  }
}

TEST(RawCounts, EveryOrderOfIntervalsGivesTheWholeMatrices) {
  // Mostly forward, with particles stepping back one interval at the
  // boundaries, now and then back several (a late stretch), and sizes and
  // speeds outside the grid.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(0.05f, 6.0f), v(0.0f, 12.0f);
  std::vector<Add> adds;
  int64_t n = 0;
  for (int k = 0; k < 20000; ++k) {
    const unsigned r = rng() % 100;
    if (r < 2) ++n;
    int64_t at = n;
    if (r >= 2 && r < 8 && n > 0) at = n - 1;
    if (r == 8 && n > 3) at = n - 3;
    adds.push_back({at, d(rng), v(rng)});
  }
  adds.push_back({n, 0.0f, 5.0f});
  adds.push_back({n, 10.0f, 5.0f});
  adds.push_back({n, 2.0f, 20.0f});
  adds.push_back({n, 2.0f, 30.0f});
  adds.push_back({n, 9.99f, 19.99f});
  ASSERT_GT(n, 100);
  const std::map<int64_t, Matrix> want = whole_matrices(adds);

  nimbo::RawCounts raw;
  for (const Add& a : adds) raw.add(a.n, a.d, a.v);
  // The two open intervals are read as they stand; all once closed.
  expect_same(raw, want, -1, n + 1);
  raw.close_all();
  expect_same(raw, want, -1, n + 1);

  // Cleared, it counts afresh into the same matrices.
  raw.clear();
  expect_same(raw, {}, -1, n + 1);
  for (const Add& a : adds) raw.add(a.n, a.d, a.v);
  raw.close_all();
  expect_same(raw, want, -1, n + 1);
}

}  // namespace
