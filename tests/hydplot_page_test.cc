// hydplot's page of small synthetic days: the title's figures, the axes,
// the colour of a known cell, the curves at known diameters, the empty
// panels of a dry day, the whole day with the stretches not recorded, the
// numbers beyond fixed digits, and the files it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "hydplot_fixture.h"
#include "ncday.h"
#include "page.h"
#include "svg.h"
#include "test_util.h"

namespace {

namespace fx = hydplot_fixture;
using hydplot::Page;
using hydplot::Panel;

hydplot::Day read_fixture(const fx::NcDay& day, const std::string& name = "day.nc") {
  fx::write(name, day);
  return hydplot::read_day(name);
}

// The points of the path element with the given id, in pixels.
std::vector<std::pair<double, double>> path_points(const std::string& svg, const std::string& id) {
  std::vector<std::pair<double, double>> pts;
  size_t at = svg.find("id=\"" + id + "\"");
  if (at == std::string::npos) return pts;
  size_t start = svg.rfind("<path", at);
  size_t d = svg.find("d=\"", start) + 3;
  size_t end = svg.find('"', d);
  std::string s = svg.substr(d, end - d);
  for (size_t i = 0; i < s.size();) {
    if (s[i] == 'M' || s[i] == 'L') {
      size_t used = 0;
      double x = std::stod(s.substr(i + 1), &used);
      size_t j = i + 1 + used;
      double y = std::stod(s.substr(j), &used);
      pts.emplace_back(x, y);
      i = j + used;
    } else {
      ++i;
    }
  }
  return pts;
}

// The data value at pixel `x` on the path, for a path drawn left to right.
std::vector<std::pair<double, double>> to_data(const Panel& p, const std::vector<std::pair<double, double>>& px) {
  std::vector<std::pair<double, double>> out;
  for (auto [x, y] : px) out.emplace_back(p.xs.inverse(x), p.ys.inverse(y));
  return out;
}

double value_at(const std::vector<std::pair<double, double>>& pts, double x) {
  for (auto [px, py] : pts)
    if (std::fabs(px - x) < 1e-3) return py;
  ADD_FAILURE() << "no point at " << x;
  return NAN;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The markup of the group with the given id (groups of cells hold no
// groups).
std::string group(const std::string& svg, const std::string& id) {
  size_t at = svg.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  return svg.substr(at, svg.find("</g>", at) - at);
}

// The time bounds the fixture writes, to change one of them.
std::vector<double> bounds_of(const fx::NcDay& d) {
  std::vector<double> b(2 * d.nt);
  for (size_t t = 0; t < d.nt; ++t) {
    b[2 * t] = d.t0 + static_cast<double>(t) * d.interval;
    b[2 * t + 1] = b[2 * t] + d.interval;
  }
  return b;
}

std::string error_of(const std::string& path) {
  try {
    hydplot::read_day(path);
  } catch (const hydplot::ReadError& e) {
    return e.what();
  }
  return "";
}

TEST(HydplotPage, WetDayTitleAndAxes) {
  testutil::ScratchDir dir;
  fx::NcDay nc = fx::wet_day();
  nc.station = "Hradec <Králové> & Co";
  hydplot::Day day = read_fixture(nc);
  Page page = hydplot::draw_page(day);

  // The file's name, total rain 32.4/60 mm, largest rate 12.3 mm/h, 5500 −
  // 800 drops; the station's name escaped.
  EXPECT_NE(page.svg.find(">day.nc  ·  Hradec &lt;Králové&gt; &amp; Co  ·  2026-06-15  ·  data format 2  ·  total "
                          "rain 0.54 mm  ·  largest rain rate 12.30 mm/h  ·  4700 drops</text>"),
            std::string::npos)
      << page.svg.substr(0, 1200);
  // The document's title: the file and the product's title.
  EXPECT_NE(page.svg.find("<title>day.nc: test day</title>"), std::string::npos);

  const Panel& a = page.panels[0];
  EXPECT_FALSE(a.empty);
  EXPECT_EQ(a.y.values, (std::vector<double>{0, 2, 4, 6, 8, 10, 12, 14}));
  // Accumulated rain 0.54 mm: 0 … 0.6 in steps of 0.1.
  EXPECT_DOUBLE_EQ(a.y2.hi, 0.6);
  EXPECT_EQ(a.y2.values.size(), 7u);
  // 10:00 to 10:10 in hours, a tick every two minutes (every minute would
  // be eleven), shared by (b).
  for (const Panel* p : {&page.panels[0], &page.panels[1]}) {
    ASSERT_EQ(p->x.values.size(), 6u);
    EXPECT_DOUBLE_EQ(p->x.lo, 10.0);
    EXPECT_DOUBLE_EQ(p->x.hi, 10 + 10.0 / 60);
  }
  for (const char* tick : {">10:00</text>", ">10:02</text>", ">10:10</text>"})
    EXPECT_NE(page.svg.find(tick), std::string::npos) << tick;
  // The rate's step line holds the 12.3 of 10:03–10:04 as a flat segment.
  auto rate = to_data(a, path_points(page.svg, "rain-rate"));
  bool found = false;
  for (size_t i = 1; i < rate.size(); ++i)
    found |= std::fabs(rate[i - 1].first - 10.05) < 1e-4 && std::fabs(rate[i].first - (10 + 4.0 / 60)) < 1e-4 &&
             std::fabs(rate[i].second - 12.3) < 1e-3 && std::fabs(rate[i - 1].second - 12.3) < 1e-3;
  EXPECT_TRUE(found);
  // The accumulated rain ends at 0.54 mm.
  auto total = path_points(page.svg, "rain-total");
  ASSERT_FALSE(total.empty());
  EXPECT_NEAR(a.y2s.inverse(total.back().second), 0.54, 1e-3);

  // (b): diameters up to the upper edge of bin 20, 4.2 mm: 0 … 5; the
  // colour bar spans log10 N(D) from 0 to 4 in steps of 1.
  const Panel& b = page.panels[1];
  EXPECT_DOUBLE_EQ(b.y.hi, 5);
  EXPECT_EQ(b.colour.values, (std::vector<double>{0, 1, 2, 3, 4}));
  // (c): D up to 4.2 mm again; v up to the curve's 9.137 m/s at 5 mm.
  const Panel& c = page.panels[2];
  EXPECT_DOUBLE_EQ(c.x.hi, 5);
  EXPECT_DOUBLE_EQ(c.y.hi, 10);
  // (e): Dm from 1.0 to 1.9 mm, log10 Nw from 4 − 1.8 to 4.
  const Panel& e = page.panels[4];
  EXPECT_DOUBLE_EQ(e.x.lo, 1.0);
  EXPECT_DOUBLE_EQ(e.x.hi, 2.0);
  EXPECT_DOUBLE_EQ(e.y.hi, 4.0);
  EXPECT_EQ(count(page.svg, "<circle "), 9u);  // the nine wet intervals
  EXPECT_EQ(count(page.svg, "no rain"), 0u);
}

TEST(HydplotPage, KnownCellColours) {
  testutil::ScratchDir dir;
  hydplot::Day day = read_fixture(fx::wet_day());
  Page page = hydplot::draw_page(day);
  const Panel& b = page.panels[1];
  // The cell of 10:03 to 10:04 (10.05 h) and bin b (its upper edge 0.2·(b+1)
  // mm): N(D) = 10^(4 − b/5) on a colour bar from 0 to 4, so bin 0 is at the
  // top of viridis, bin 10 (N = 100) at its middle and bin 20 at its foot.
  struct Case {
    int bin;
    const char* fill;
  } cases[] = {{0, "#fde725"}, {10, "#21918c"}, {20, "#440154"}};
  for (const auto& c : cases) {
    std::string x = svg::num(b.xs(10.05)), y = svg::num(b.ys(0.2 * (c.bin + 1)));
    std::string prefix = "<rect x=\"" + x + "\" y=\"" + y + "\" ";
    size_t at = page.svg.find(prefix, page.svg.find("id=\"nd-cells\""));
    ASSERT_NE(at, std::string::npos) << prefix;
    size_t fill = page.svg.find("fill=\"", at) + 6;
    EXPECT_EQ(page.svg.substr(fill, 7), c.fill) << "bin " << c.bin;
  }
  // Bins above 20 hold nothing: no cell drawn there.
  std::string y21 = svg::num(b.ys(0.2 * 22));
  EXPECT_EQ(page.svg.find("\" y=\"" + y21 + "\" width"), std::string::npos);
}

TEST(HydplotPage, CurvesAtKnownDiameters) {
  testutil::ScratchDir dir;
  fx::NcDay nc = fx::wet_day();
  nc.velocity_tolerance = 0.4;
  hydplot::Day day = read_fixture(nc);
  Page page = hydplot::draw_page(day);

  // The fall-speed law at 1, 2 and 5 mm (9.65 − 10.3·e^−0.6, e^−1.2, e^−3
  // evaluated separately): 3.99724, 6.54770, 9.13719 m/s.
  auto curve = to_data(page.panels[2], path_points(page.svg, "fall-speed"));
  ASSERT_GT(curve.size(), 50u);
  struct Point {
    double d, v;
  } law[] = {{1, 3.99724}, {2, 6.54770}, {5, 9.13719}};
  for (auto p : law) EXPECT_NEAR(value_at(curve, p.d), p.v, 2e-4) << p.d;
  // The velocity filter's band: 1.4 and 0.6 times the law.
  auto band = to_data(page.panels[2], path_points(page.svg, "velocity-band"));
  std::vector<double> at2;
  for (auto [d, v] : band)
    if (std::fabs(d - 2) < 1e-3) at2.push_back(v);
  ASSERT_EQ(at2.size(), 2u);
  EXPECT_NEAR(at2[0], 1.4 * 6.54770, 3e-4);
  EXPECT_NEAR(at2[1], 0.6 * 6.54770, 3e-4);

  // Mean spectra: class up to 1 mm/h holds 0.5, 0.8 and 0.4 (mean 0.5667;
  // 0.1 mm/h is too little), 1–5 holds 3.0 and 2.0, 5–10 holds 7.0 and 6.3,
  // above 10 holds 12.3.  Every wet interval has N(D) = 100 in bin 10.
  const Panel& d = page.panels[3];
  EXPECT_EQ(d.y.values, (std::vector<double>{0, 1, 2, 3, 4}));
  for (int c = 0; c < 4; ++c) {
    auto spectrum = to_data(d, path_points(page.svg, "spectrum-" + std::to_string(c)));
    EXPECT_NEAR(value_at(spectrum, 2.1), 2.0, 1e-4) << c;
  }
  EXPECT_NE(page.svg.find("0.2 to 1 mm/h (3, mean 0.57)"), std::string::npos);
  EXPECT_NE(page.svg.find("above 10 mm/h (1, mean 12.30)"), std::string::npos);
  // Marshall-Palmer log10(8000·exp(−4.1·R^−0.21·D)) for each class's mean
  // R at 1 and 2 mm, evaluated separately.
  struct Mp {
    int c;
    double d, log_n;
  } mp[] = {{0, 1, 1.896912}, {0, 2, -0.109265}, {1, 1, 2.434161}, {1, 2, 0.965232},
            {2, 1, 2.706968}, {2, 2, 1.510845},  {3, 1, 2.851883}, {3, 2, 1.800677}};
  for (auto m : mp) {
    auto line = to_data(d, path_points(page.svg, "marshall-palmer-" + std::to_string(m.c)));
    EXPECT_NEAR(value_at(line, m.d), m.log_n, 2e-4) << m.c << " at " << m.d;
  }

  // The convective–stratiform line: log10 Nw = 6.3 − 1.6·Dm at the axis
  // ends 1 and 2 mm, 4.7 and 3.1.
  auto line = to_data(page.panels[4], path_points(page.svg, "convective-stratiform"));
  ASSERT_EQ(line.size(), 2u);
  EXPECT_NEAR(line[0].second, 4.7, 1e-4);
  EXPECT_NEAR(line[1].second, 3.1, 1e-4);
}

TEST(HydplotPage, NoBandWithoutTolerance) {
  testutil::ScratchDir dir;
  Page page = hydplot::draw_page(read_fixture(fx::wet_day()));
  EXPECT_EQ(page.svg.find("velocity-band"), std::string::npos);
  EXPECT_NE(page.svg.find("id=\"fall-speed\""), std::string::npos);
}

TEST(HydplotPage, DryDaysGiveAPageOfEmptyPanels) {
  testutil::ScratchDir dir;
  // Intervals without a drop: a rain rate of 0 in (a), the other panels
  // empty; a day without a single interval: every panel empty.
  for (size_t nt : {3u, 0u}) {
    hydplot::Day day = read_fixture(fx::NcDay(nt));
    Page page = hydplot::draw_page(day);
    SCOPED_TRACE(nt);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(page.panels[i].empty, i > 0 || nt == 0) << i;
    EXPECT_EQ(count(page.svg, ">no rain</text>"), nt == 0 ? 5u : 4u);
    EXPECT_NE(page.svg.find(">day.nc  ·  2026-06-15  ·  data format 2  ·  total rain 0.00 mm  ·  largest rain rate "
                            "0.00 mm/h  ·  0 drops</text>"),
              std::string::npos);
    for (const char* bad : {"=\"nan", "=\"-nan", "=\"inf", "=\"-inf"}) EXPECT_EQ(page.svg.find(bad), std::string::npos);
    EXPECT_EQ(page.svg.substr(page.svg.size() - 7), "</svg>\n");
  }
}

TEST(HydplotPage, RainWithoutSpectraLeavesThosePanelsEmpty) {
  testutil::ScratchDir dir;
  // Only 0.1 mm/h: a rate, drops and raw counts, but no interval reaches
  // the 0.2 mm/h of the mean spectra.
  fx::NcDay nc(2);
  nc.R = {0.1, 0.1};
  nc.P = {0.1 / 60, 0.1 / 60};
  nc.N = {3, 3};
  nc.Dm = {1.1, 1.1};
  nc.Nw = {1000, 1000};
  nc.nd_at(0, 5) = nc.nd_at(1, 5) = 50;
  nc.raw_at(0, 5, 20) = 3;
  Page page = hydplot::draw_page(read_fixture(nc));
  std::vector<bool> empty;
  for (const Panel& p : page.panels) empty.push_back(p.empty);
  EXPECT_EQ(empty, (std::vector<bool>{false, false, false, true, false}));
  EXPECT_EQ(count(page.svg, ">no rain</text>"), 1u);
}

TEST(HydplotPage, WholeDayOfMinutes) {
  testutil::ScratchDir dir;
  // 1440 minutes from 00:00 UTC, 1 mm/h in each: 24 mm over the day.
  fx::NcDay nc(1440);
  nc.t0 = fx::kDay;
  for (size_t t = 0; t < 1440; ++t) {
    nc.R[t] = 1.0;
    nc.P[t] = 1.0 / 60;
    nc.N[t] = 10;
    nc.Dm[t] = 1.0;
    nc.Nw[t] = 8000;
    nc.nd_at(t, 4) = 100;
    nc.raw_at(t, 4, 20) = 10;
  }
  Page page = hydplot::draw_page(read_fixture(nc));
  // 00:00 to 24:00: every two hours would need thirteen ticks, every three
  // nine.
  for (const Panel* p : {&page.panels[0], &page.panels[1]}) {
    EXPECT_EQ(p->x.values, (std::vector<double>{0, 3, 6, 9, 12, 15, 18, 21, 24}));
    EXPECT_EQ(p->x.names.front(), "00:00");
    EXPECT_EQ(p->x.names.back(), "24:00");
  }
  // Nothing shaded: every interval recorded.
  EXPECT_EQ(page.svg.find("not-recorded"), std::string::npos);
  EXPECT_EQ(page.panels[0].y2.values, (std::vector<double>{0, 5, 10, 15, 20, 25}));
  EXPECT_NE(page.svg.find("total rain 24.00 mm  ·  largest rain rate 1.00 mm/h  ·  14400 drops"), std::string::npos);
  // One cell per minute in bin 4, and the spectra of 1440 intervals of the
  // class up to 1 mm/h.
  EXPECT_EQ(count(group(page.svg, "nd-cells"), "<rect "), 1440u);
  EXPECT_EQ(count(group(page.svg, "vd-cells"), "<rect "), 1u);
  EXPECT_NE(page.svg.find("0.2 to 1 mm/h (1440, mean 1.00)"), std::string::npos);
}

TEST(HydplotPage, SameFileSameBytes) {
  testutil::ScratchDir dir;
  fx::NcDay nc = fx::wet_day();
  nc.velocity_tolerance = 0.25;
  fx::write("a.nc", nc);
  std::string first = hydplot::draw_page(hydplot::read_day("a.nc")).svg;
  std::string second = hydplot::draw_page(hydplot::read_day("a.nc")).svg;
  EXPECT_EQ(first, second);
}

// The rectangles of a group: x, width pairs.
std::vector<std::pair<double, double>> rects_x(const std::string& markup) {
  std::vector<std::pair<double, double>> r;
  static const std::regex rect(R"re(<rect x="([^"]+)" y="[^"]+" width="([^"]+)")re");
  for (std::sregex_iterator it(markup.begin(), markup.end(), rect), end; it != end; ++it)
    r.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
  return r;
}

// The title line of a page.
std::string title_line(const std::string& svg) {
  size_t at = svg.find("id=\"title\">");
  if (at == std::string::npos) return "";
  at += 11;
  return svg.substr(at, svg.find("</text>", at) - at);
}

TEST(HydplotPage, WholeDayWithStretchesNotRecorded) {
  testutil::ScratchDir dir;
  // Recorded from 06:00 to 18:00, rain of 6 mm/h from 09:00 to 10:00: 0.1
  // mm and 50 drops a minute, 6 mm and 3000 drops in all.
  fx::NcDay nc = fx::whole_day(360, 1080);
  for (size_t t = 540; t < 600; ++t) {
    nc.R[t] = 6;
    nc.P[t] = 0.1;
    nc.N[t] = 50;
    nc.Dm[t] = 1.1;
    nc.Nw[t] = 1e4;
    nc.nd_at(t, 5) = 100;
    nc.raw_at(t, 5, 20) = 50;
  }
  Page page = hydplot::draw_page(read_fixture(nc, "whole.nc"));
  EXPECT_EQ(title_line(page.svg),
            "whole.nc  ·  2026-06-15  ·  data format 2  ·  total rain 6.00 mm  ·  largest rain rate 6.00 mm/h  ·  "
            "3000 drops");
  const std::vector<std::string> hours = {"00:00", "03:00", "06:00", "09:00", "12:00",
                                          "15:00", "18:00", "21:00", "24:00"};
  for (int i : {0, 1}) {
    const Panel& p = page.panels[i];
    SCOPED_TRACE(i);
    ASSERT_FALSE(p.empty);
    EXPECT_EQ(p.x.names, hours);
    EXPECT_DOUBLE_EQ(p.x.lo, 0);
    EXPECT_DOUBLE_EQ(p.x.hi, 24);
    // Two grey stretches: 00:00 to 06:00 and 18:00 to 24:00.
    auto shaded = rects_x(group(page.svg, i == 0 ? "not-recorded-a" : "not-recorded-b"));
    ASSERT_EQ(shaded.size(), 2u);
    EXPECT_NEAR(p.xs.inverse(shaded[0].first), 0, 1e-3);
    EXPECT_NEAR(p.xs.inverse(shaded[0].first + shaded[0].second), 6, 1e-3);
    EXPECT_NEAR(p.xs.inverse(shaded[1].first), 18, 1e-3);
    EXPECT_NEAR(p.xs.inverse(shaded[1].first + shaded[1].second), 24, 1e-3);
  }
  EXPECT_NE(page.svg.find(">grey: not recorded</text>"), std::string::npos);
  // The rate only over the recorded hours: at 0 from 06:00, 6 mm/h from
  // 09:00 to 10:00, at 0 again up to 18:00.
  const Panel& a = page.panels[0];
  auto rate = to_data(a, path_points(page.svg, "rain-rate"));
  ASSERT_FALSE(rate.empty());
  double lo = 24, hi = 0, top = 0;
  for (auto [h, r] : rate) lo = std::min(lo, h), hi = std::max(hi, h), top = std::max(top, r);
  EXPECT_NEAR(lo, 6, 1e-3);
  EXPECT_NEAR(hi, 18, 1e-3);
  EXPECT_NEAR(top, 6, 1e-3);
  for (auto [h, r] : rate)
    if (std::fabs(r - 6) < 1e-3) {
      EXPECT_TRUE(h > 9 - 1e-3 && h < 10 + 1e-3) << h;
    }
  // The accumulated rain from 06:00 to 18:00, ending at 6 mm.
  auto total = path_points(page.svg, "rain-total");
  ASSERT_FALSE(total.empty());
  EXPECT_NEAR(a.xs.inverse(total.front().first), 6, 1e-3);
  EXPECT_NEAR(a.xs.inverse(total.back().first), 18, 1e-3);
  EXPECT_NEAR(a.y2s.inverse(total.back().second), 6, 1e-3);
  // N(D): one cell a minute from 09:00 to 10:00.
  EXPECT_EQ(count(group(page.svg, "nd-cells"), "<rect "), 60u);
}

TEST(HydplotPage, DaysWithoutCountedDropsDrawnAtZero) {
  testutil::ScratchDir dir;
  // Drops in the camera windows, all removed: nothing counted, R = 0.  In
  // both layouts the rate is a line at 0 over the recorded intervals, where
  // today's pages said "no rain".
  fx::NcDay removed(10);
  for (size_t t = 0; t < 10; ++t) removed.raw_at(t, 3, 90) = 5;
  fx::NcDay whole = fx::whole_day(600, 610);
  whole.raw_at(605, 3, 90) = 5;
  struct Case {
    const char* name;
    fx::NcDay day;
    double from_h, to_h;
  } cases[] = {{"removed.nc", removed, 10, 10 + 10.0 / 60}, {"whole.nc", whole, 10, 10 + 10.0 / 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page = hydplot::draw_page(read_fixture(c.day, c.name));
    const Panel& a = page.panels[0];
    ASSERT_FALSE(a.empty);
    auto rate = to_data(a, path_points(page.svg, "rain-rate"));
    ASSERT_FALSE(rate.empty());
    for (auto [h, r] : rate) EXPECT_NEAR(r, 0, 1e-3);
    EXPECT_NEAR(rate.front().first, c.from_h, 1e-3);
    EXPECT_NEAR(rate.back().first, c.to_h, 1e-3);
    // The raw counts in (c); (b), (d) and (e) have no counted drop.
    EXPECT_FALSE(page.panels[2].empty);
    EXPECT_EQ(count(page.svg, ">no rain</text>"), 3u);
    EXPECT_NE(title_line(page.svg).find("total rain 0.00 mm  ·  largest rain rate 0.00 mm/h  ·  0 drops"),
              std::string::npos);
  }
}

TEST(HydplotPage, FileNameAndDateOnEveryPage) {
  testutil::ScratchDir dir;
  fx::NcDay none(0);
  fx::NcDay unknown(0);
  unknown.title = "";
  struct Case {
    const char* name;
    fx::NcDay day;
    const char* title_start;
    size_t no_rain, not_recorded;
  } cases[] = {
      {"wet.nc", fx::wet_day(), "wet.nc  ·  2026-06-15  ·  ", 0, 0},
      {"dry.nc", fx::dry_day(), "dry.nc  ·  2026-06-15  ·  ", 4, 0},
      // No interval: the date of time_coverage_start.
      {"none.nc", none, "none.nc  ·  2026-06-15  ·  ", 5, 0},
      // The whole day, nothing recorded.
      {"off.nc", fx::whole_day(0, 0), "off.nc  ·  2026-06-15  ·  ", 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page = hydplot::draw_page(read_fixture(c.day, c.name));
    EXPECT_EQ(title_line(page.svg).rfind(c.title_start, 0), 0u) << title_line(page.svg);
    EXPECT_EQ(count(page.svg, ">no rain</text>"), c.no_rain);
    EXPECT_EQ(count(page.svg, ">not recorded</text>"), c.not_recorded);
  }
  // A day without intervals and without time_coverage_start says so.
  hydplot::Day day = read_fixture(none, "bare.nc");
  day.coverage_start.clear();
  EXPECT_EQ(title_line(hydplot::draw_page(day).svg).rfind("bare.nc  ·  date unknown  ·  ", 0), 0u);
}

TEST(HydplotPage, BothLayoutsGiveTheSamePage) {
  testutil::ScratchDir dir;
  // The wet day with per-particle variables along `drop` (type_code), and
  // the same intervals in the whole-day layout: `recorded`, the bins'
  // bounds, quality_flags, sampling_area, `particle` (particle_type).
  std::filesystem::create_directories("old");
  std::filesystem::create_directories("new");
  fx::NcDay old_day = fx::wet_day();
  old_day.particles = 7;
  old_day.velocity_tolerance = 0.3;
  fx::NcDay new_day = old_day;
  new_day.whole_day_layout = true;
  std::string old_page = hydplot::draw_page(read_fixture(old_day, "old/day.nc")).svg;
  std::string new_page = hydplot::draw_page(read_fixture(new_day, "new/day.nc")).svg;
  EXPECT_EQ(old_page, new_page);
  EXPECT_NE(old_page.find("id=\"velocity-band\""), std::string::npos);
}

// Every number of the page's geometry: finite, in SVG's number syntax, and
// within reach of the page.
void expect_numbers_svg_takes(const std::string& svg) {
  static const std::regex number(R"(^-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?$)");
  static const std::regex attr(R"re( (x|y|x1|y1|x2|y2|width|height|cx|cy|r)="([^"]*)")re");
  for (std::sregex_iterator it(svg.begin(), svg.end(), attr), end; it != end; ++it) {
    std::string v = (*it)[2];
    ASSERT_TRUE(std::regex_match(v, number)) << (*it)[0];
    EXPECT_LE(std::fabs(std::stod(v)), 2e5) << (*it)[0];
  }
  static const std::regex d_attr(R"re( d="([^"]*)")re");
  static const std::regex path_number(R"(-?[0-9.]+)");
  for (std::sregex_iterator it(svg.begin(), svg.end(), d_attr), end; it != end; ++it) {
    std::string d = (*it)[1];
    ASSERT_TRUE(std::regex_match(d, std::regex(R"(([MLZ]|-?[0-9]+\.[0-9]+| )*)"))) << d.substr(0, 200);
    for (std::sregex_iterator n(d.begin(), d.end(), path_number), e; n != e; ++n)
      EXPECT_LE(std::fabs(std::stod((*n)[0])), 2e5);
  }
  for (const char* bad : {"nan", "inf", "NaN", "Inf"}) EXPECT_EQ(svg.find(bad), std::string::npos) << bad;
}

TEST(HydplotPage, NumbersBeyondFixedDigits) {
  testutil::ScratchDir dir;
  // Values no rain has, but a file can hold: each drawn or written in a
  // form SVG takes.
  struct Case {
    const char* name;
    void (*change)(fx::NcDay&);
    const char* in_title;  // "" when the title holds nothing of it
    std::vector<const char*> in_page;
  } cases[] = {
      // 1e298 mm/h for a minute: 1e298/60 mm of rain, the rate's axis up to
      // 1e298 in steps of 2e297.
      {"rate.nc", [](fx::NcDay& d) { d.R[3] = 1e298, d.P[3] = 1e298 / 60; },
       "total rain 1.67e+296 mm  ·  largest rain rate 1.00e+298 mm/h",
       {">2e+297</text>", ">1e+298</text>"}},
      // Dm far beyond the bins: the convective-stratiform line ends far
      // off its panel.
      {"dm.nc", [](fx::NcDay& d) { d.Dm[2] = 1e300; }, "", {"id=\"convective-stratiform\""}},
      {"nw.nc", [](fx::NcDay& d) { d.Nw[2] = 1e-300, d.Nw[3] = 1e300; }, "", {}},
      // N(D) at the largest doubles: the mean spectra add up beyond any
      // number, and are left out where they do.
      {"nd.nc", [](fx::NcDay& d) { d.nd_at(0, 2) = d.nd_at(1, 2) = 1.7e308; }, "", {}},
      {"band.nc", [](fx::NcDay& d) { d.velocity_tolerance = 1e300; }, "", {"id=\"velocity-band\""}},
      {"sum.nc", [](fx::NcDay& d) { d.P[0] = d.P[1] = 1.7e308; }, "total rain beyond any number", {}},
      {"small.nc", [](fx::NcDay& d) { d.R[3] = 5e-324; }, "", {}},
      // The largest double: beyond every round tick.
      {"largest.nc", [](fx::NcDay& d) { d.R[3] = d.Dm[4] = d.Dm[5] = 1.7976931348623157e308; },
       "largest rain rate 1.80e+308 mm/h", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx::NcDay nc = fx::wet_day();
    c.change(nc);
    Page page = hydplot::draw_page(read_fixture(nc, c.name));
    expect_numbers_svg_takes(page.svg);
    if (*c.in_title) {
      EXPECT_NE(title_line(page.svg).find(c.in_title), std::string::npos) << title_line(page.svg);
    }
    for (const char* s : c.in_page) EXPECT_NE(page.svg.find(s), std::string::npos) << s;
  }
}

TEST(HydplotRead, RefusesWhatHydncDidNotWrite) {
  testutil::ScratchDir dir;
  fx::NcDay other = fx::wet_day();
  other.software.reset();
  fx::write("other.nc", other);
  fx::NcDay foreign = fx::wet_day();
  foreign.software = "xarray 2023.1";
  fx::write("foreign.nc", foreign);
  // A corrupt file: the start of a real one, cut off.
  fx::write("whole.nc", fx::wet_day());
  std::string whole = testutil::read_file("whole.nc");
  testutil::write_file("cut.nc", whole.substr(0, whole.size() / 3));
  testutil::write_file("text.nc", "not a netCDF file at all\n");

  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"other.nc", "not a hydnc file (it has no processing_software attribute naming hydnc)"},
      {"foreign.nc", "not a hydnc file (it has no processing_software attribute naming hydnc)"},
      {"cut.nc", "cannot be read as netCDF"},
      {"text.nc", "cannot be read as netCDF"},
      {"missing.nc", "cannot be read as netCDF"},
  };
  for (const auto& c : cases) {
    std::string e = error_of(c.file);
    EXPECT_EQ(e.rfind(c.message, 0), 0u) << c.file << ": " << e;
  }
  EXPECT_EQ(error_of("whole.nc"), "");
}

TEST(HydplotRead, RefusesTimesAndCountsNoDayHas) {
  testutil::ScratchDir dir;
  // Each checked before anything is added up or drawn; the message names
  // the variable and the place.
  struct Case {
    void (*change)(fx::NcDay&);
    const char* message;
  } cases[] = {
      {[](fx::NcDay& d) { d.n_type = NC_DOUBLE, d.N[2] = 1e300; },
       "N: 1e+300 at interval 2 (from 2026-06-15T10:02:00Z) is not a count from 0 to 1000000000"},
      {[](fx::NcDay& d) { d.N[0] = -1; },
       "N: -1 at interval 0 (from 2026-06-15T10:00:00Z) is not a count from 0 to 1000000000"},
      {[](fx::NcDay& d) { d.N[9] = 1000000001; },
       "N: 1000000001 at interval 9 (from 2026-06-15T10:09:00Z) is not a count from 0 to 1000000000"},
      {[](fx::NcDay& d) { d.n_type = NC_DOUBLE, d.N[1] = 2.5; },
       "N: 2.5 at interval 1 (from 2026-06-15T10:01:00Z) is not a count from 0 to 1000000000"},
      {[](fx::NcDay& d) { d.n_type = NC_DOUBLE, d.N[4] = NAN; },
       "N: nan at interval 4 (from 2026-06-15T10:04:00Z) is not a count from 0 to 1000000000"},
      {[](fx::NcDay& d) { d.raw_at(3, 4, 7) = -5; },
       "raw_drop_number: -5 at interval 3 (from 2026-06-15T10:03:00Z), diameter bin 4, velocity bin 7 is not a "
       "count from 0 to 1000000000"},
      {[](fx::NcDay& d) { d.raw_at(0, 0, 0) = 2000000000; },
       "raw_drop_number: 2000000000 at interval 0 (from 2026-06-15T10:00:00Z), diameter bin 0, velocity bin 0 is "
       "not a count from 0 to 1000000000"},
      {[](fx::NcDay& d) { d.bnds = bounds_of(d), d.bnds[0] = -1e15; },
       "time_bnds: -1e+15 at interval 0 is not a time in the years 1970 to 2100"},
      // One second before 1970, one second after 2100.
      {[](fx::NcDay& d) { d.bnds = bounds_of(d), d.bnds[0] = -1; },
       "time_bnds: -1 at interval 0 is not a time in the years 1970 to 2100"},
      {[](fx::NcDay& d) { d.bnds = bounds_of(d), d.bnds[18] = 4133980740, d.bnds[19] = 4133980801; },
       "time_bnds: 4133980801 at interval 9 is not a time in the years 1970 to 2100"},
      {[](fx::NcDay& d) { d.bnds = bounds_of(d), d.bnds[9] = NAN; },
       "time_bnds: nan at interval 4 is not a time in the years 1970 to 2100"},
      {[](fx::NcDay& d) { d.bnds = bounds_of(d), d.bnds[7] = d.bnds[6]; },
       "time_bnds: interval 3 (from 2026-06-15T10:03:00Z) does not end after it starts"},
      {[](fx::NcDay& d) { d.bnds = bounds_of(d), d.bnds[10] -= 30; },
       "time_bnds: interval 5 (from 2026-06-15T10:04:30Z) starts before interval 4 ends"},
  };
  for (const auto& c : cases) {
    fx::NcDay nc = fx::wet_day();
    c.change(nc);
    fx::write("bad.nc", nc);
    EXPECT_EQ(error_of("bad.nc"), c.message);
  }
  // The same checks for a day made in memory.
  fx::write("good.nc", fx::wet_day());
  hydplot::Day day = hydplot::read_day("good.nc");
  hydplot::Day early = day, counted = day, summed = day, short_r = day;
  early.t_start[0] = -1e15;
  counted.N[5] = 1e300;
  summed.raw_dv[7] = -1;
  short_r.R.pop_back();
  struct InMemory {
    const hydplot::Day* day;
    const char* message;
  } in_memory[] = {
      {&day, ""},
      {&early, "time_bnds: -1e+15 at interval 0 is not a time in the years 1970 to 2100"},
      {&counted, "N: 1e+300 at interval 5 (from 2026-06-15T10:05:00Z) is not a count from 0 to 1000000000"},
      {&summed, "raw_drop_number: -1 summed over the day in diameter bin 0, velocity bin 7 is not a count from 0 to "
                "10000000000"},
      {&short_r, "R has 9 values where 10 were expected"},
  };
  for (const auto& c : in_memory) {
    std::string e;
    try {
      hydplot::check_day(*c.day);
    } catch (const hydplot::ReadError& x) {
      e = x.what();
    }
    EXPECT_EQ(e, c.message);
  }
}

TEST(HydplotRead, MissingVariableIsNamed) {
  testutil::ScratchDir dir;
  // A hydnc-looking file with only the time coordinate.
  int nc, dim, var;
  fx::ok(nc_create("bare.nc", NC_CLOBBER | NC_NETCDF4, &nc), "create");
  fx::ok(nc_def_dim(nc, "time", 1, &dim), "dim");
  fx::ok(nc_def_var(nc, "time", NC_DOUBLE, 1, &dim, &var), "var");
  fx::ok(nc_put_att_text(nc, NC_GLOBAL, "processing_software", 9, "hydnc 1.0"), "att");
  fx::ok(nc_close(nc), "close");
  EXPECT_EQ(error_of("bare.nc"), "no variable diameter_bin_center");
}

}  // namespace
