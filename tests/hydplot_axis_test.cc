// hydplot's building blocks: round tick values, label thinning, the SVG
// writer's numbers and escaping, and the viridis table.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "axis.h"
#include "colormap.h"
#include "svg.h"

namespace {

using hydplot::Ticks;

std::vector<std::string> labels(const Ticks& t) {
  std::vector<std::string> s;
  for (size_t i = 0; i < t.values.size(); ++i) s.push_back(t.label(i));
  return s;
}

TEST(HydplotTicks, KnownRanges) {
  // Each expected row worked out by hand: the smallest step of 1, 2 or 5
  // times a power of ten whose ticks from the last multiple at or below the
  // minimum to the first at or above the maximum number at most eight.
  struct Case {
    double min, max;
    std::vector<std::string> expected;
  } cases[] = {
      // 12.3 mm/h: step 1 would need 14 ticks, step 2 gives 0 … 14.
      {0, 12.3, {"0", "2", "4", "6", "8", "10", "12", "14"}},
      // Step 0.05 would need nine ticks (0 … 0.40).
      {0, 0.37, {"0.0", "0.1", "0.2", "0.3", "0.4"}},
      {0, 7, {"0", "1", "2", "3", "4", "5", "6", "7"}},
      {0, 8, {"0", "2", "4", "6", "8"}},
      // A whole day in hours: step 2 would need 13 ticks.
      {0, 24, {"0", "5", "10", "15", "20", "25"}},
      // Ten minutes from 10:00 in hours.
      {10.0, 10 + 10.0 / 60, {"10.00", "10.05", "10.10", "10.15", "10.20"}},
      {-3.2, 4.1, {"-4", "-2", "0", "2", "4", "6"}},
      // Step 0.005 would need nine ticks (0.010 … 0.050).
      {0.0123, 0.0456, {"0.01", "0.02", "0.03", "0.04", "0.05"}},
      {250, 9800, {"0", "2000", "4000", "6000", "8000", "10000"}},
      // No width: widened by a tenth of the value on each side.
      {5, 5, {"4.4", "4.6", "4.8", "5.0", "5.2", "5.4", "5.6"}},
  };
  for (const auto& c : cases) {
    Ticks t = hydplot::nice_ticks(c.min, c.max);
    EXPECT_EQ(labels(t), c.expected) << c.min << " .. " << c.max;
  }
}

TEST(HydplotTicks, LargestRainRateOf12_3) {
  Ticks t = hydplot::nice_ticks(0, 12.3);
  EXPECT_TRUE(t.hi == 14 || t.hi == 15 || t.hi == 20) << t.hi;
  EXPECT_NE(t.hi, 12.3);
  EXPECT_NE(t.hi, 50);
}

TEST(HydplotTicks, RulesHoldOverManyRanges) {
  // Ranges over twelve orders of magnitude and every offset: four to eight
  // ticks, mantissa 1, 2 or 5, the ends the nearest multiples of the step
  // around the data, the ticks evenly spaced.
  for (int e = -6; e <= 6; ++e)
    for (int k = 1; k <= 97; k += 3)
      for (double off : {0.0, 0.37, -1.9, 12.0}) {
        double span = k * 0.1 * std::pow(10.0, e);
        double min = off * std::pow(10.0, e), max = min + span;
        Ticks t = hydplot::nice_ticks(min, max);
        SCOPED_TRACE(std::to_string(min) + " .. " + std::to_string(max));
        ASSERT_GE(t.values.size(), 4u);
        ASSERT_LE(t.values.size(), 8u);
        ASSERT_TRUE(t.mantissa == 1 || t.mantissa == 2 || t.mantissa == 5);
        double tol = 1e-9 * t.step;
        EXPECT_GE(t.hi, max - tol);
        EXPECT_LT(t.hi - t.step, max - tol);
        EXPECT_LE(t.lo, min + tol);
        EXPECT_GT(t.lo + t.step, min + tol);
        for (size_t i = 1; i < t.values.size(); ++i) EXPECT_NEAR(t.values[i] - t.values[i - 1], t.step, tol);
        // A smaller step would have given more than eight ticks.
        double smaller = t.mantissa == 1 ? 0.5 * t.step : (t.mantissa == 2 ? 0.5 * t.step : 0.4 * t.step);
        double n_smaller = std::ceil(max / smaller - 1e-6) - std::floor(min / smaller + 1e-6) + 1;
        EXPECT_GT(n_smaller, 8);
      }
}

TEST(HydplotTicks, DecadesOnLogAxes) {
  struct Case {
    double lo, hi;
    std::vector<double> expected;
  } cases[] = {
      {-1.2, 3.7, {-2, -1, 0, 1, 2, 3, 4}},
      // Fewer than three decades: widened downwards to four ticks.
      {0.3, 1.2, {-1, 0, 1, 2}},
      {2, 2, {-1, 0, 1, 2}},
      // Fifteen decades: every fifth.
      {-3, 12, {-5, 0, 5, 10, 15}},
  };
  for (const auto& c : cases) EXPECT_EQ(hydplot::decade_ticks(c.lo, c.hi).values, c.expected) << c.lo;
}

TEST(HydplotLabels, ThinnedToKeepTheirWidthApart) {
  struct Case {
    std::vector<double> centres, sizes;
    std::vector<bool> keep;
  } cases[] = {
      // 10 px apart, 8 px wide: a 2 px gap; every second leaves 12 ≥ 8.
      {{0, 10, 20, 30, 40}, {8, 8, 8, 8, 8}, {true, false, true, false, true}},
      // 30 px apart, 10 px wide: 20 px gaps, all drawn.
      {{0, 30, 60}, {10, 10, 10}, {true, true, true}},
      // One wide label: beside its neighbours 20 − 25 < 0, two away 40 − 25
      // < 40; every third (the wide one not among them) keeps 50 ≥ 10.
      {{0, 20, 40, 60, 80, 100, 120}, {10, 10, 40, 10, 10, 10, 10},
       {true, false, false, true, false, false, true}},
      {{5}, {100}, {true}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hydplot::thin_labels(c.centres, c.sizes), c.keep);
}

TEST(HydplotSvg, NumbersInFixedDecimals) {
  struct Case {
    double v;
    int decimals;
    const char* s;
  } cases[] = {
      {12.3, 2, "12.30"}, {-0.001, 2, "0.00"}, {-0.006, 2, "-0.01"}, {1e6, 2, "1000000.00"},
      {0.126, 1, "0.1"},  {2.51, 0, "3"},       {NAN, 2, "0"},        {INFINITY, 2, "0"},
      {1599.999, 2, "1600.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(svg::num(c.v, c.decimals), c.s) << c.v;
}

TEST(HydplotSvg, EscapesTextAndAttributes) {
  EXPECT_EQ(svg::escape("a<b & \"c\" 'd'>"), "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;");
  EXPECT_EQ(svg::escape(std::string("x\x01y\tz")), "xy\tz");
  svg::Writer w(10, 20);
  w.open("g", {{"id", "a&b"}});
  w.text("text", {{"x", "1"}}, "5 < 6");
  w.empty("rect", {{"width", "2"}});
  std::string s = w.finish();
  EXPECT_NE(s.find("<g id=\"a&amp;b\">\n<text x=\"1\">5 &lt; 6</text>\n<rect width=\"2\"/>\n</g>\n</svg>\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("viewBox=\"0 0 10 20\""), std::string::npos);
}

TEST(HydplotColour, ViridisTable) {
  // matplotlib's viridis at these points (matplotlib.colors.to_hex of
  // matplotlib.cm.viridis(t)), which samples entry ⌊256·t⌋ as hydplot does.
  struct Case {
    double t;
    const char* hex;
  } cases[] = {{0, "#440154"}, {0.25, "#3b528b"}, {0.5, "#21918c"}, {0.75, "#5ec962"},
               {1, "#fde725"}, {-3, "#440154"},   {7, "#fde725"},   {NAN, "#440154"}};
  for (const auto& c : cases) EXPECT_EQ(hydplot::hex_colour(hydplot::viridis(c.t)), c.hex) << c.t;
}

}  // namespace
