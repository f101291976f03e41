// What the programs share beside the reading library: the rain-drop fall
// speed and the validity test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "fall_speed.h"
#include "validity.h"

namespace {

// The two ways the programs used to write the law.
float spelled_times_point_six(float d) { return static_cast<float>(9.65 - 10.3 * std::exp(d * -0.6)); }
float spelled_six_tenths(float d) { return static_cast<float>(9.65 - 10.3 * std::exp(d * (-6.0) / 10.0)); }

float float_of(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// One function is enough only if the two spellings round to the same float
// for every diameter a particle can have.  Their double arguments differ in
// the last bit for about a quarter of the floats; the results are compared
// there, for every float from 0 to 50 mm.
TEST(FallSpeed, BothSpellingsGiveTheSameFloatForEveryDiameterUpTo50) {
  uint32_t last;
  const float fifty = 50.0f;
  std::memcpy(&last, &fifty, 4);
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::atomic<uint64_t> differing{0}, first_bad{UINT64_MAX};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      uint64_t mine = 0;
      for (uint64_t b = t; b <= last; b += threads) {
        const float d = float_of(static_cast<uint32_t>(b));
        if (d * -0.6 == d * (-6.0) / 10.0) continue;  // the same argument: the same result
        ++mine;
        if (spelled_times_point_six(d) != spelled_six_tenths(d)) {
          uint64_t seen = first_bad.load();
          while (b < seen && !first_bad.compare_exchange_weak(seen, b)) {
          }
        }
      }
      differing += mine;
    });
  for (auto& th : pool) th.join();
  EXPECT_EQ(first_bad.load(), UINT64_MAX) << "first diameter where they differ: "
                                          << float_of(static_cast<uint32_t>(first_bad.load()));
  // The comparison did meet arguments that differ (else it showed nothing).
  EXPECT_GT(differing.load(), uint64_t{100000000});
}

// From 50 mm on the term 10.3 exp(-0.6 D) is below 1e-12, far under half a
// unit in the last place of 9.65f (about 5e-7): every larger diameter, and
// infinity, gives 9.65f both ways, and so does the function.
TEST(FallSpeed, LargeDiametersGiveTheLimit) {
  for (float d : {50.0f, 50.5f, 100.0f, 655.35f, std::numeric_limits<float>::max(),
                  std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(spelled_times_point_six(d), 9.65f) << d;
    EXPECT_EQ(spelled_six_tenths(d), 9.65f) << d;
    EXPECT_EQ(nimbo::rain_fall_speed(d), 9.65f) << d;
  }
}

// Worked out by hand: exp(-0.6) = 0.548811636, 10.3 times that 5.652759852;
// exp(-1.2) = 0.301194212, times 10.3 3.102300383; exp(-3) = 0.049787068,
// times 10.3 0.512806804.
TEST(FallSpeed, ValuesOfTheLaw) {
  struct Case {
    float d;
    double v;
  } cases[] = {
      {0.0f, -0.65}, {1.0f, 3.997240148}, {2.0f, 6.547699617}, {5.0f, 9.137193196},
  };
  for (const Case& c : cases) {
    const float v = nimbo::rain_fall_speed(c.d);
    EXPECT_NEAR(v, c.v, 1e-6) << c.d;
    // Rounded once from the double: the nearest float to the law's value.
    EXPECT_EQ(v, static_cast<float>(c.v)) << c.d;
  }
  // Not a number stays one.
  EXPECT_TRUE(std::isnan(nimbo::rain_fall_speed(std::numeric_limits<float>::quiet_NaN())));
}

TEST(Validity, LimitsBelongToTheValidRange) {
  const nimbo::ValidityLimits lim{8.0f, 0.5f, 2.0f};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float velocity, obl;
    bool valid;
  } cases[] = {
      {8.0f, 1.0f, true},
      {std::nextafter(8.0f, 9.0f), 1.0f, false},
      {-3.0f, 1.0f, true},  // no lower velocity limit
      {1.0f, 0.5f, true},
      {1.0f, std::nextafter(0.5f, 0.0f), false},
      {1.0f, 2.0f, true},
      {1.0f, std::nextafter(2.0f, 3.0f), false},
      {1.0f, std::numeric_limits<float>::infinity(), false},
      {1.0f, nan, true},  // fails no comparison
      {nan, 1.0f, true},
  };
  for (const Case& c : cases) {
    nimbo::Particle p;
    p.velocity = c.velocity;
    p.obl = c.obl;
    EXPECT_EQ(nimbo::valid(lim, p), c.valid) << c.velocity << " " << c.obl;
  }
}

}  // namespace
