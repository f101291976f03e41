// hydplot's building blocks: round tick values, time ticks, label
// thinning, the SVG writer's numbers, text and paths, and the viridis
// table.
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

TEST(HydplotTicks, ValuesBeyondFixedDigits) {
  // 0 … 1e298: step 1e297 would need eleven ticks, 2e297 gives six, each
  // label down to the step's digit in exponent form.
  Ticks t = hydplot::nice_ticks(0, 1e298);
  EXPECT_EQ(labels(t), (std::vector<std::string>{"0", "2e+297", "4e+297", "6e+297", "8e+297", "1e+298"}));
  // A step of 5e-13 around 3e-12.
  t = hydplot::nice_ticks(1e-12, 4e-12);
  EXPECT_EQ(labels(t), (std::vector<std::string>{"1e-12", "1.5e-12", "2e-12", "2.5e-12", "3e-12", "3.5e-12", "4e-12"}));
  // Ranges the doubles cannot hold the width of, or narrower than any
  // step: still ticks, finite and ascending.
  for (auto [lo, hi] : {std::pair{-1.7e308, 1.7e308}, std::pair{0.0, 4.9e-324}, std::pair{5e-324, 5e-324},
                        std::pair{1e300, 1e300}, std::pair{1.7e308, 1.7e308}, std::pair{0.0, 1.7976931348623157e308}}) {
    t = hydplot::nice_ticks(lo, hi);
    SCOPED_TRACE(std::to_string(lo) + " .. " + std::to_string(hi));
    ASSERT_GE(t.values.size(), 2u);
    EXPECT_LE(t.values.size(), 8u);
    for (size_t i = 1; i < t.values.size(); ++i) EXPECT_LT(t.values[i - 1], t.values[i]);
    for (double v : t.values) EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(HydplotTicks, TimeOfDay) {
  // 2026-06-15 00:00 UTC.
  const double day0 = 1781481600.0;
  struct Case {
    double first_h, last_h;
    std::vector<std::string> expected;
  } cases[] = {
      // A whole day: every two hours would be thirteen ticks, every three
      // nine.
      {0, 24, {"00:00", "03:00", "06:00", "09:00", "12:00", "15:00", "18:00", "21:00", "24:00"}},
      // Ten minutes: every minute eleven ticks, every two six.
      {10, 10 + 10.0 / 60, {"10:00", "10:02", "10:04", "10:06", "10:08", "10:10"}},
      // 08:20 to 10:20: every 15 minutes 08:15 … 10:30, ten ticks.
      {8 + 20.0 / 60, 10 + 20.0 / 60, {"08:20", "08:40", "09:00", "09:20", "09:40", "10:00", "10:20"}},
      // Ten seconds: the two minutes around them.
      {10, 10 + 10.0 / 3600, {"10:00", "10:01"}},
      // Across midnight: the midnight by its date.
      {22, 26,
       {"22:00", "22:30", "23:00", "23:30", "2026-06-16", "00:30", "01:00", "01:30", "02:00"}},
      {0, 72, {"2026-06-15", "12:00", "2026-06-16", "12:00", "2026-06-17", "12:00", "2026-06-18"}},
      // A year: every 50 days (20 would be 19 ticks).
      {0, 24 * 365,
       {"2026-06-15", "2026-08-04", "2026-09-23", "2026-11-12", "2027-01-01", "2027-02-20", "2027-04-11",
        "2027-05-31", "2027-07-20"}},
  };
  for (const auto& c : cases) {
    Ticks t = hydplot::time_ticks(c.first_h, c.last_h, day0);
    SCOPED_TRACE(std::to_string(c.first_h) + " .. " + std::to_string(c.last_h));
    EXPECT_EQ(labels(t), c.expected);
    ASSERT_EQ(t.values.size(), c.expected.size());
    // The values are the hours of the labels.
    EXPECT_LE(t.lo, c.first_h + 1e-9);
    EXPECT_GE(t.hi, c.last_h - 1e-9);
    EXPECT_DOUBLE_EQ(t.lo, t.values.front());
  }
  EXPECT_DOUBLE_EQ(hydplot::time_ticks(10, 10 + 10.0 / 60, day0).values[1], 10 + 2.0 / 60);
}

TEST(HydplotTicks, UtcDates) {
  struct Case {
    double t;
    const char *date, *time;
  } cases[] = {
      {0, "1970-01-01", "1970-01-01T00:00:00Z"},
      {1781481600.0 + 3723, "2026-06-15", "2026-06-15T01:02:03Z"},
      {-1, "1969-12-31", "1969-12-31T23:59:59Z"},
      {4133980799.0, "2100-12-31", "2100-12-31T23:59:59Z"},
      // 2024 is a leap year.
      {1709164800.0, "2024-02-29", "2024-02-29T00:00:00Z"},
      {1e300, "?", "?"},
      {NAN, "?", "?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hydplot::utc_date(c.t), c.date) << c.t;
    EXPECT_EQ(hydplot::utc_time(c.t), c.time) << c.t;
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
      // From 1e15 on in exponent form, the decimals after the mantissa's
      // point; below, fixed however many digits.
      {1e298, 0, "1e+298"}, {1e298, 2, "1.00e+298"}, {-2.5e20, 1, "-2.5e+20"}, {1e15, 0, "1e+15"},
      {999999999999999.0, 0, "999999999999999"}, {1e-300, 2, "0.00"}, {-1.7976931348623157e308, 3, "-1.798e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(svg::num(c.v, c.decimals), c.s) << c.v;
  struct At {
    double v;
    int exponent;
    const char* s;
  } at[] = {{2e297, 297, "2e+297"}, {1.2e298, 297, "1.2e+298"}, {1.5e-12, -13, "1.5e-12"}, {0.3, -1, "0.3"},
            {0, -20, "0"},          {12, 0, "12"},             {-0.25, -2, "-0.25"},      {3e15, 14, "3e+15"}};
  for (const auto& c : at) EXPECT_EQ(svg::num_at(c.v, c.exponent), c.s) << c.v;
}

TEST(HydplotSvg, TextFromFilesFitForXml) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Králové ☂ 🌧", "Králové ☂ 🌧"},
      // Bytes that are not UTF-8, each written \xNN: a stray continuation,
      // a lead byte without its continuation, an overlong '/', a code point
      // above U+10FFFF, bytes that never occur.
      {"a\x80" "b", "a\\x80b"},
      {"\xc3(", "\\xc3("},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xe2\x98", "\\xe2\\x98"},
      {"\xff\xfe", "\\xff\\xfe"},
      // Characters XML 1.0 cannot hold, each replaced by U+FFFD: C0
      // controls, U+FFFE, U+FFFF, surrogate halves written in UTF-8.
      {std::string("x\x01y\x00z\x1b", 6), "x\uFFFDy\uFFFDz\uFFFD"},
      {"\xef\xbf\xbe|\xef\xbf\xbf", "\uFFFD|\uFFFD"},
      {"\xed\xa0\x80\xed\xb0\x80", "\uFFFD\uFFFD"},
      // What XML holds stays: tab, line feed, carriage return, DEL, U+FFFD
      // itself, the last code point.
      {"a\tb\nc\rd\x7f\uFFFD\U0010FFFF", "a\tb\nc\rd\x7f\uFFFD\U0010FFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(svg::clean(c.in), c.out) << c.in;
    // Cleaning what is clean changes nothing.
    EXPECT_EQ(svg::clean(c.out), c.out) << c.in;
  }
}

TEST(HydplotSvg, PathsDrawOnlyFiniteNearbyPoints) {
  struct Case {
    std::vector<std::pair<double, double>> points;  // point() each
    const char* d;
  } cases[] = {
      {{{1, 2}, {3, 4}}, "M1.00 2.00L3.00 4.00"},
      // A point that is not finite ends the line; the next one starts anew
      // (a point alone draws nothing and is left out).
      {{{1, 2}, {NAN, 4}, {3, 4}, {5, 6}}, "M3.00 4.00L5.00 6.00"},
      {{{1, 2}, {2, 3}, {NAN, 4}, {3, 4}, {5, 6}}, "M1.00 2.00L2.00 3.00M3.00 4.00L5.00 6.00"},
      {{{INFINITY, 0}, {1, 1}, {2, 2}}, "M1.00 1.00L2.00 2.00"},
      // Cut where the segment leaves the square of 1e5 pixels: the edge's
      // coordinate exact, the other one on the segment.
      {{{0, 0}, {1e300, 0}}, "M0.00 0.00L100000.00 0.00"},
      {{{-1e300, 10}, {10, 10}}, "M-100000.00 10.00L10.00 10.00"},
      // Out at x = 1e5 (t = 1/4), back in at t = 3/4 of the way to (0, 10):
      // y = 2e5 + 3/4·(10 − 2e5) = 50007.5.
      {{{0, 0}, {4e5, 2e5}, {0, 10}}, "M0.00 0.00L100000.00 50000.00M100000.00 50007.50L0.00 10.00"},
      {{{2e5, 2e5}, {3e5, 3e5}}, ""},
      // Both ends far beyond the same edge, one many orders of magnitude
      // further than the other: nothing of it (the cut's rounding once drew
      // it to 5.2e+56).
      {{{866.25, 790.8}, {1e300, 790.8}, {5.2e56, 847.33}}, "M866.25 790.80L100000.00 790.80"},
      {{{-1.7e308, 0}, {1.7e308, 0}}, "M-100000.00 0.00L100000.00 0.00"},
  };
  for (const auto& c : cases) {
    svg::Path p;
    for (auto [x, y] : c.points) p.point(x, y);
    EXPECT_EQ(p.str(), c.d);
  }
}

TEST(HydplotSvg, EscapesTextAndAttributes) {
  EXPECT_EQ(svg::escape("a<b & \"c\" 'd'>"), "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;");
  // A control character XML cannot hold is replaced; tab, line feed and
  // carriage return become references, which no parser turns into spaces.
  EXPECT_EQ(svg::escape(std::string("x\x01y\tz\n\r")), "x\uFFFDy&#9;z&#10;&#13;");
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
