// hydplot's page of small synthetic days: the title's figures, the axes,
// the colour of a known cell, the curves at known diameters, the empty
// panels of a dry day, and the files it refuses.
#include <gtest/gtest.h>

#include <cmath>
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

  // Total rain 32.4/60 mm, largest rate 12.3 mm/h, 5500 − 800 drops; the
  // station's name escaped.
  EXPECT_NE(page.svg.find(">Hradec &lt;Králové&gt; &amp; Co  ·  2026-06-15  ·  data format 2  ·  total rain "
                          "0.54 mm  ·  largest rain rate 12.30 mm/h  ·  4700 drops</text>"),
            std::string::npos)
      << page.svg.substr(0, 1200);

  const Panel& a = page.panels[0];
  EXPECT_FALSE(a.empty);
  EXPECT_EQ(a.y.values, (std::vector<double>{0, 2, 4, 6, 8, 10, 12, 14}));
  // Accumulated rain 0.54 mm: 0 … 0.6 in steps of 0.1.
  EXPECT_DOUBLE_EQ(a.y2.hi, 0.6);
  EXPECT_EQ(a.y2.values.size(), 7u);
  // 10:00 to 10:10 in hours: 10.00 … 10.20 in steps of 0.05, shared by (b).
  for (const Panel* p : {&page.panels[0], &page.panels[1]}) {
    ASSERT_EQ(p->x.values.size(), 5u);
    EXPECT_DOUBLE_EQ(p->x.lo, 10.0);
    EXPECT_DOUBLE_EQ(p->x.hi, 10.2);
  }
  EXPECT_NE(page.svg.find(">10.05</text>"), std::string::npos);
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
  // Intervals without a drop, and a day without a single interval.
  for (size_t nt : {3u, 0u}) {
    hydplot::Day day = read_fixture(fx::NcDay(nt));
    Page page = hydplot::draw_page(day);
    SCOPED_TRACE(nt);
    for (const Panel& p : page.panels) EXPECT_TRUE(p.empty);
    EXPECT_EQ(count(page.svg, ">no rain</text>"), 5u);
    EXPECT_NE(page.svg.find("2026-06-15  ·  data format 2  ·  total rain 0.00 mm  ·  largest rain rate 0.00 mm/h  "
                            "·  0 drops"),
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
  // Hours 0 to 24: step 2 would need thirteen ticks, so 0 … 25 by 5.
  EXPECT_EQ(page.panels[0].x.values, (std::vector<double>{0, 5, 10, 15, 20, 25}));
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
