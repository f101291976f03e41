// The pixel runs as the readers take them: every width the leading word can
// give, line counts around the unpacker's groups of 8 and up to the tables'
// end, first columns near the 16-bit limit, with and without readable bytes
// behind the record, each against the runs worked out value by value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "decomp_runs.h"
#include "nimbo.h"
#include "synthday.h"

namespace {

using nimbo::State;

struct Case {
  int w, la, lb;
  int16_t min_a, min_b;
};

// What the tables and extents must be: value j is the j-th of the record,
// each column an int16 sum, the widest run and rightmost column from 0 up.
struct Expected {
  std::vector<int16_t> a0, a1, b0, b1;
  nimbo::Extents e{0, 0, 0, 0};
};

Expected expect(const std::vector<uint32_t>& v, const Case& c) {
  Expected x;
  auto camera = [&](size_t at, int n, int16_t min, std::vector<int16_t>& first, std::vector<int16_t>& last,
                    int* maxw, int* maxc) {
    for (int i = 0; i < n; ++i) {
      first.push_back(static_cast<int16_t>(v[at + i] + min));
      last.push_back(static_cast<int16_t>(v[at + n + i] + min));
      *maxw = std::max(*maxw, last.back() - first.back());
      *maxc = std::max(*maxc, static_cast<int>(last.back()));
    }
  };
  camera(0, c.la, c.min_a, x.a0, x.a1, &x.e.maxw_a, &x.e.max_a);
  camera(2 * static_cast<size_t>(c.la), c.lb, c.min_b, x.b0, x.b1, &x.e.maxw_b, &x.e.max_b);
  return x;
}

// The ways the runs are unpacked: the readers' own choice (read_runs), the
// reference mode's value-by-value reading, and each vector unpacker alone.
enum class Unpacker { kReadRuns, kPlain, kSse41, kAvx2 };

const char* name_of(Unpacker u) {
  switch (u) {
    case Unpacker::kReadRuns: return "ReadRuns";
    case Unpacker::kPlain: return "Plain";
    case Unpacker::kSse41: return "Sse41";
    case Unpacker::kAvx2: return "Avx2";
  }
  return "";
}

// Tables filled with a marker, for the lines a record does not reach.
void fill_tables(State& st) {
  for (auto* t : {&st.pixA, &st.pixB})
    for (auto& row : *t)
      for (auto& x : row) x = -12345;
}

// Unpacks with u the la + lb lines of a record of width w whose data the
// particle file holds from its start (read_runs, plain), or that lie at src
// with readable bytes behind them (the vector unpackers).
nimbo::DecompResult unpack(Unpacker u, State& st, const unsigned char* src, int16_t lead, int la, int lb,
                           int16_t min_a, int16_t min_b, nimbo::Extents* e) {
  const int w = (lead >> 11) & 0xF;
  switch (u) {
    case Unpacker::kReadRuns:
    case Unpacker::kPlain:
      st.reference = u == Unpacker::kPlain;
      return nimbo::read_runs(st, lead, 26, la, lb, min_a, min_b, true, e);
    case Unpacker::kSse41: nimbo::runs_sse41(src, la, lb, w, min_a, min_b, st, e); break;
    case Unpacker::kAvx2: nimbo::runs_avx2(src, la, lb, w, min_a, min_b, st, e); break;
  }
  return nimbo::kRunsDone;
}

class Runs : public ::testing::TestWithParam<Unpacker> {
 protected:
  void SetUp() override {
    if (GetParam() == Unpacker::kSse41 && !nimbo::kHaveSse41) GTEST_SKIP() << "the processor has no SSE4.1";
    if (GetParam() == Unpacker::kAvx2 && !nimbo::kHaveAvx2) GTEST_SKIP() << "the processor has no AVX2";
  }
  bool vector() const { return GetParam() == Unpacker::kSse41 || GetParam() == Unpacker::kAvx2; }

  // Runs one record through the unpacker and checks tables and extents;
  // lines beyond a camera's count must keep the marker the tables were
  // filled with.  A vector unpacker is given only the records it is made
  // for: with readable bytes behind them, and the lines and widths
  // sse41_takes admits.
  void check(const Case& c, uint64_t seed, bool padded) {
    SCOPED_TRACE(testing::Message() << "w=" << c.w << " la=" << c.la << " lb=" << c.lb << " min_a=" << c.min_a
                                    << " min_b=" << c.min_b << " padded=" << padded);
    synth::Rng r{seed};
    const int m = 2 * (c.la + c.lb);
    std::vector<uint32_t> v(static_cast<size_t>(m));
    for (auto& x : v) x = static_cast<uint32_t>(r.next() & ((1u << c.w) - 1));
    std::string data = synth::pack_values(v, c.w);
    const int pixh_len = 26;
    ASSERT_LE(pixh_len + data.size(), 0x7FFu);
    const auto lead = static_cast<int16_t>((c.w << 11) | (pixh_len + static_cast<int>(data.size())));
    const int nwords = static_cast<int>(data.size()) / 2;
    if (vector() && (!padded || !nimbo::lines_fit(c.la, c.lb) || !nimbo::sse41_takes(c.w, nwords, m, c.min_a, c.min_b)))
      return;
    // Bytes behind the record must not reach the runs.
    if (padded) data.append(32, '\xFF');

    auto st = std::make_unique<State>(nimbo::Revision::k16);
    fill_tables(*st);
    st->hyd_fil.open_memory(data.data(), data.size());
    nimbo::Extents e{-1, -1, -1, -1};
    ASSERT_EQ(unpack(GetParam(), *st, reinterpret_cast<const unsigned char*>(data.data()), lead, c.la, c.lb,
                     c.min_a, c.min_b, &e),
              nimbo::kRunsDone);

    const Expected x = expect(v, c);
    auto table = [](const int16_t (&row)[nimbo::kMaxLines], const std::vector<int16_t>& want) {
      for (int i = 0; i < nimbo::kMaxLines; ++i) {
        const int16_t w = i < static_cast<int>(want.size()) ? want[static_cast<size_t>(i)] : int16_t{-12345};
        if (row[i] != w) return testing::AssertionFailure() << "line " << i << ": " << row[i] << ", not " << w;
      }
      return testing::AssertionSuccess();
    };
    EXPECT_TRUE(table(st->pixA[0], x.a0));
    EXPECT_TRUE(table(st->pixA[1], x.a1));
    EXPECT_TRUE(table(st->pixB[0], x.b0));
    EXPECT_TRUE(table(st->pixB[1], x.b1));
    EXPECT_EQ(e.maxw_a, x.e.maxw_a);
    EXPECT_EQ(e.max_a, x.e.max_a);
    EXPECT_EQ(e.maxw_b, x.e.maxw_b);
    EXPECT_EQ(e.max_b, x.e.max_b);
  }
};

TEST_P(Runs, EveryWidthAndLineCountAroundGroupsOf8) {
  const int lines[] = {0, 1, 5, 7, 8, 9, 15, 16, 17, 31, 40};
  uint64_t seed = 1;
  for (int w = 1; w <= 15; ++w)
    for (int la : lines)
      for (int lb : {0, 1, 8, 13, 24})
        for (bool padded : {false, true}) check({w, la, lb, 37, -40}, ++seed, padded);
}

TEST_P(Runs, FirstColumnsNearTheSixteenBitLimit) {
  // Sums past 32767 wrap; the widest run is then no longer the difference
  // of two offsets.
  uint64_t seed = 100;
  for (int w : {1, 4, 7, 8, 9, 15})
    for (int16_t min : {int16_t{-32768}, int16_t{-1}, static_cast<int16_t>(32767 - ((1 << w) - 1)),
                        static_cast<int16_t>(32768 - ((1 << w) - 1)), int16_t{32767}})
      for (int n : {3, 8, 12}) check({w, n, n + 1, min, static_cast<int16_t>(-min - 1)}, ++seed, true);
}

TEST_P(Runs, LinesUpToTheTablesEnd) {
  // 599 lines per camera (2396 values) fit a record only at small widths.
  for (int w : {1, 3, 6})
    for (int n : {592, 593, 598, 599}) check({w, n, 599, 10, 20}, static_cast<uint64_t>(w * 1000 + n), true);
}

// Pixel data shorter than their lines need are read as if zero bytes
// followed them: the value the end cuts keeps the bits the data hold.  One
// line per camera (values A first, A last, B first, B last), the data cut
// in the middle of the fourth value.  In the file bytes of all ones follow
// them, which must not reach it; a vector unpacker, which takes only data
// that hold every value, is given them followed by zero bytes.
TEST_P(Runs, AValueCutByTheEndOfTheDataKeepsItsBits) {
  struct Cut {
    int w;
    std::string data;
    uint16_t v[4];
  } cases[] = {
      // 1 | 2 << 5 | 3 << 10 | 31 << 15 = 0xF8C41, cut to its first word:
      // of 31 only bit 15 is there.
      {5, std::string("\x41\x8C", 2), {1, 2, 3, 1}},
      // 5 | 9 << 7 | 100 << 14 | 127 << 21 = 0xFF90485, cut to three bytes
      // (half a word counts): of 127 the bits 21-23 are there.
      {7, std::string("\x85\x04\xF9", 3), {5, 9, 100, 7}},
  };
  for (const Cut& c : cases) {
    SCOPED_TRACE(testing::Message() << "w=" << c.w);
    const int16_t min_a = 100, min_b = 200;
    const auto lead = static_cast<int16_t>((c.w << 11) | (26 + static_cast<int>(c.data.size())));
    const std::string file = c.data + std::string(40, vector() ? '\0' : '\xFF');
    auto st = std::make_unique<State>(nimbo::Revision::k16);
    fill_tables(*st);
    st->hyd_fil.open_memory(file.data(), file.size());
    nimbo::Extents e{-1, -1, -1, -1};
    ASSERT_EQ(unpack(GetParam(), *st, reinterpret_cast<const unsigned char*>(file.data()), lead, 1, 1, min_a, min_b,
                     &e),
              nimbo::kRunsDone);
    EXPECT_EQ(st->pixA[0][0], min_a + c.v[0]);
    EXPECT_EQ(st->pixA[1][0], min_a + c.v[1]);
    EXPECT_EQ(st->pixB[0][0], min_b + c.v[2]);
    EXPECT_EQ(st->pixB[1][0], min_b + c.v[3]);
    EXPECT_EQ(st->pixA[0][1], -12345);
    EXPECT_EQ(e.max_b, std::max(0, min_b + c.v[3]));
  }
}

INSTANTIATE_TEST_SUITE_P(Unpackers, Runs,
                         ::testing::Values(Unpacker::kReadRuns, Unpacker::kPlain, Unpacker::kSse41, Unpacker::kAvx2),
                         [](const ::testing::TestParamInfo<Unpacker>& i) { return std::string(name_of(i.param)); });

// The unpacking alone, on whole words: the bits behind them are zero.
TEST(Unpack, AValueCutByTheEndOfTheWordsKeepsItsBits) {
  const uint16_t w5[] = {0x8C41};  // as above: 1, 2, 3 and bit 15 of 31
  uint16_t v[4];
  nimbo::unpack_values(w5, 1, 5, 4, v);
  EXPECT_EQ(std::vector<uint16_t>(v, v + 4), (std::vector<uint16_t>{1, 2, 3, 1}));
}

}  // namespace
