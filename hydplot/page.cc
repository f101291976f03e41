// The day's page.  Layout: the title on top, the rain-rate series (a) and
// the time × diameter quicklook (b) across the whole width on one time
// axis, and below them the velocity histogram (c), the mean spectra (d) and
// the N_w–D_m diagram (e) side by side.
#include "page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "colormap.h"
#include "svg.h"

namespace hydplot {

// Draws a Day as one SVG page of five panels. draw_page fixes the boxes, and each panel function
// then scans its data, picks ticks and scales, and writes axes, data and frame through one shared
// PageWriter. The order of these steps matters: scales must exist before anything is placed, and
// SVG paints later elements over earlier ones, so grid lines come before the data and the frame
// after them. A panel that finds nothing to draw shows "no rain" and returns before setting its
// scales. The formulas and rain-rate classes used by the panels stand first.
double fall_speed_law(double d_mm) { return 9.65 - 10.3 * std::exp(-0.6 * d_mm); }

// The rate must be above zero because it is raised to a negative power. At 1 mm/h and 1 mm the
// result is 8000·exp(−4.1), about 133.
double marshall_palmer(double r_mm_h, double d_mm) {
  return 8000.0 * std::exp(-4.1 * std::pow(r_mm_h, -0.21) * d_mm);
}

// Upper limits belong to the lower class: 1.0 gives 0 and 1.01 gives 1. The negated first test
// sends NaN to −1 along with rates below 0.2.
int rain_class(double r) {
  if (!(r >= 0.2)) return -1;
  if (r <= 1.0) return 0;
  if (r <= 5.0) return 1;
  if (r <= 10.0) return 2;
  return 3;
}

namespace {

constexpr double kFont = 13;       // tick labels
constexpr double kLabelFont = 14;  // axis labels
const char* const kInk = "#222222";
const char* const kGrid = "#e4e4e4";
const char* const kRainColour = "#3b528b";   // viridis at 0.25
const char* const kTotalColour = "#e66101";  // orange: apart from every viridis blue
constexpr double kSampleStep = 0.05;         // mm between the points of the curves

// The diameters 0, kSampleStep, ... up to an axis' end, in at most 2000
// steps (wider ones where the bins reach further than any drop).
struct Sampling {
  explicit Sampling(double top) {
    double n = top / kSampleStep;
    step = n <= 2000 ? kSampleStep : top / 2000;
    steps = n <= 2000 ? static_cast<int>(std::lround(std::max(0.0, n))) : 2000;
  }
  double at(int k) const { return k * step; }
  double step;
  int steps;
};

std::string n2(double v) { return svg::num(v, 2); }

const char* const kNotRecorded = "#dcdcdc";

// The part of `b` inside `clip`.
Box inside(const Box& b, const Box& clip) {
  return Box{std::max(b.x0, clip.x0), std::max(b.y0, clip.y0), std::min(b.x1, clip.x1), std::min(b.y1, clip.y1)};
}

// Keeps NaN and infinities out of sums and maxima, which a single such value would spoil.
double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

// The panel's geometry before anything is drawn.
Panel make_panel(Box region, Box plot) {
  Panel p;
  p.region = region;
  p.plot = plot;
  return p;
}

// The scale spans the rounded tick range, not the data's own, so the first and last ticks sit on
// the plot's edges. The plot box must be set before this call.
void set_x(Panel& p, const Ticks& t) {
  p.x = t;
  p.xs = Scale{t.lo, t.hi, p.plot.x0, p.plot.x1};
}

// SVG's y grows downwards, so the low end maps to y1. For ticks from 0 to 10 in a plot from y = 86
// to 300, the value 0 lands at 300, 5 at 193 and 10 at 86.
void set_y(Panel& p, const Ticks& t) {
  p.y = t;
  p.ys = Scale{t.lo, t.hi, p.plot.y1, p.plot.y0};
}

// A label of a decade tick: "10" with the exponent raised.
std::string decade_markup(double k) {
  return "10<tspan dy=\"-6\" font-size=\"10\">" + svg::escape(svg::num(k, 0)) + "</tspan>";
}

class PageWriter {
 public:
  PageWriter() : w_(kPageWidth, kPageHeight) {}

  svg::Writer& w() { return w_; }

  // The rectangle has no fill, so it can be drawn last without covering the data.
  void frame(const Box& b) {
    w_.empty("rect", {{"x", n2(b.x0)}, {"y", n2(b.y0)}, {"width", n2(b.x1 - b.x0)}, {"height", n2(b.y1 - b.y0)},
                      {"fill", "none"}, {"stroke", kInk}, {"stroke-width", "1"}});
  }

  void panel_title(const Panel& p, const std::string& text) {
    w_.text("text", {{"x", n2(p.plot.x0)}, {"y", n2(p.plot.y0 - 10)}, {"font-size", "15"}, {"font-weight", "bold"}},
            text);
  }

  // A panel without data: "no rain", or why else there is nothing to draw.
  void no_rain(const Panel& p, const char* why = "no rain") {
    frame(p.plot);
    w_.text("text", {{"x", n2((p.plot.x0 + p.plot.x1) / 2)}, {"y", n2((p.plot.y0 + p.plot.y1) / 2)},
                     {"font-size", "22"}, {"fill", "#777777"}, {"text-anchor", "middle"},
                     {"dominant-baseline", "middle"}, {"class", "no-rain"}},
            why);
  }

  // A clip path for the data of a panel, so that curves and lines drawn over
  // the whole range of their formula stop at the axes.
  std::string clip(const Box& b) {
    // References by id hold for the whole document, so each clip path takes a new number. The
    // returned text is ready for use as a clip-path attribute.
    std::string id = "clip" + std::to_string(++clips_);
    w_.open("clipPath", {{"id", id}});
    w_.empty("rect", {{"x", n2(b.x0)}, {"y", n2(b.y0)}, {"width", n2(b.x1 - b.x0)}, {"height", n2(b.y1 - b.y0)}});
    w_.close();
    return "url(#" + id + ")";
  }

  // Tick marks, grid lines and thinned labels below the plot.
  void bottom_axis(const Panel& p, const std::string& label) {
    const Ticks& t = p.x;
    std::vector<double> centres, sizes;
    for (size_t i = 0; i < t.values.size(); ++i) {
      centres.push_back(p.xs(t.values[i]));
      // The width is an estimate from the character count, in the same pixel units as the centres,
      // as thin_labels needs.
      sizes.push_back(label_width(t.label(i).size(), kFont));
    }
    std::vector<bool> keep = thin_labels(centres, sizes);
    for (size_t i = 0; i < t.values.size(); ++i) {
      double x = centres[i];
      w_.empty("line", {{"x1", n2(x)}, {"y1", n2(p.plot.y0)}, {"x2", n2(x)}, {"y2", n2(p.plot.y1)},
                        {"stroke", kGrid}});
      w_.empty("line", {{"x1", n2(x)}, {"y1", n2(p.plot.y1)}, {"x2", n2(x)}, {"y2", n2(p.plot.y1 + 5)},
                        {"stroke", kInk}});
      // Thinning drops labels alone; the tick mark and grid line stay.
      if (keep[i])
        w_.text("text", {{"x", n2(x)}, {"y", n2(p.plot.y1 + 19)}, {"text-anchor", "middle"}, {"class", "tick-x"}},
                t.label(i));
    }
    w_.text("text", {{"x", n2((p.plot.x0 + p.plot.x1) / 2)}, {"y", n2(p.plot.y1 + 40)}, {"text-anchor", "middle"},
                     {"font-size", svg::num(kLabelFont, 0)}},
            label);
  }

  // Ticks on the left (or right) side.  On a log axis the labels are
  // powers of ten.
  void side_axis(const Box& plot, const Ticks& t, const Scale& s, const std::string& label, bool right, bool log,
                 const char* colour, bool grid, const char* cls) {
    std::vector<double> centres, sizes;
    for (size_t i = 0; i < t.values.size(); ++i) {
      centres.push_back(-s(t.values[i]));  // ascending
      // Labels on this axis are stacked, so their extent is the height of the font and not their
      // width.
      sizes.push_back(kFont);
    }
    std::vector<bool> keep = thin_labels(centres, sizes);
    double x = right ? plot.x1 : plot.x0;
    // Points away from the plot, so one set of offsets serves both sides.
    double dir = right ? 1 : -1;
    size_t widest = 0;
    for (size_t i = 0; i < t.values.size(); ++i) {
      double y = s(t.values[i]);
      if (grid)
        w_.empty("line", {{"x1", n2(plot.x0)}, {"y1", n2(y)}, {"x2", n2(plot.x1)}, {"y2", n2(y)}, {"stroke", kGrid}});
      w_.empty("line", {{"x1", n2(x)}, {"y1", n2(y)}, {"x2", n2(x + dir * 5)}, {"y2", n2(y)}, {"stroke", colour}});
      // The tick is already drawn here. Skipped labels do not count towards widest either.
      if (!keep[i]) continue;
      // The y of SVG text is its baseline; lowering it by 0.35 of the font size, 4.55 pixels,
      // centres the digits on the tick.
      std::string lx = n2(x + dir * 8), ly = n2(y + kFont * 0.35);
      const char* anchor = right ? "start" : "end";
      if (log) {
        // The label contains a tspan element, so the whole text element is put together by hand.
        w_.raw("<text x=\"" + lx + "\" y=\"" + ly + "\" text-anchor=\"" + anchor + "\" fill=\"" + colour +
               "\" class=\"" + cls + "\">" + decade_markup(t.values[i]) + "</text>\n");
        // The two extra characters are the "10" before the exponent: "-2" counts as four.
        widest = std::max(widest, t.label(i).size() + 2);
      } else {
        w_.text("text", {{"x", lx}, {"y", ly}, {"text-anchor", anchor}, {"fill", colour}, {"class", cls}},
                t.label(i));
        widest = std::max(widest, t.label(i).size());
      }
    }
    // The axis label is placed beyond the widest drawn tick label. For four characters the offset
    // is 14 + 0.64·13·4, about 47 pixels.
    double lx = x + dir * (14 + label_width(widest, kFont));
    double ly = (plot.y0 + plot.y1) / 2;
    // The rotation turns about the label's own anchor point, so the label stays where lx and ly
    // put it.
    w_.text("text", {{"x", n2(lx)}, {"y", n2(ly)}, {"text-anchor", "middle"}, {"fill", colour},
                     {"font-size", svg::num(kLabelFont, 0)},
                     {"transform", "rotate(" + std::string(right ? "90 " : "-90 ") + n2(lx) + " " + n2(ly) + ")"}},
            label);
  }

  // A histogram cell coloured by log10 of its value on the colour bar `t`,
  // cut to the plot it is clipped to anyway (a bin edge far off the axis
  // would need digits no renderer takes).
  void cell(const Box& b, const Box& plot, const Ticks& t, double value) {
    Box c = inside(b, plot);
    if (!(c.x1 > c.x0) || !(c.y1 > c.y0)) return;
    double at = (std::log10(value) - t.lo) / (t.hi - t.lo);
    w_.empty("rect", {{"x", n2(c.x0)}, {"y", n2(c.y0)}, {"width", n2(c.x1 - c.x0)}, {"height", n2(c.y1 - c.y0)},
                      {"fill", hex_colour(viridis(at))}});
  }

  // The stretches of the time axis where the instrument was not recording,
  // shaded grey beneath the data.
  void not_recorded(const Panel& p, const Day& day, double day0, const char* id) {
    std::vector<Box> boxes;
    auto x = [&](double t) { return p.xs((t - day0) / 3600.0); };
    for (size_t t = 0; t < day.nt(); ++t) {
      if (day.is_recorded(t)) continue;
      double x0 = x(day.t_start[t]), x1 = x(day.t_end[t]);
      if (!boxes.empty() && t > 0 && !day.is_recorded(t - 1) && day.t_start[t] <= day.t_end[t - 1])
        boxes.back().x1 = x1;
      else
        boxes.push_back(Box{x0, p.plot.y0, x1, p.plot.y1});
    }
    if (boxes.empty()) return;
    w_.open("g", {{"fill", kNotRecorded}, {"shape-rendering", "crispEdges"}, {"id", id}});
    for (const Box& b : boxes) {
      Box c = inside(b, p.plot);
      if (!(c.x1 > c.x0)) continue;
      w_.empty("rect", {{"x", n2(c.x0)}, {"y", n2(c.y0)}, {"width", n2(c.x1 - c.x0)}, {"height", n2(c.y1 - c.y0)}});
    }
    w_.close();
  }

  // A vertical colour bar beside a plot for the log10 values of `t`.
  void colour_bar(const Box& bar, const Ticks& t, const std::string& label) {
    // One strip for each of the 256 palette entries; the half added to i below aims at the middle
    // of an entry, so rounding cannot pick its neighbour.
    double h = (bar.y1 - bar.y0) / 256;
    for (int i = 0; i < 256; ++i) {
      // Strips are stacked from the bottom up. The extra 0.3 pixel of height reaches into the
      // strip below, so no light seam shows between them.
      double y1 = bar.y1 - i * h;
      w_.empty("rect", {{"x", n2(bar.x0)}, {"y", n2(y1 - h)}, {"width", n2(bar.x1 - bar.x0)},
                        {"height", n2(h + 0.3)}, {"fill", hex_colour(viridis((i + 0.5) / 256))}});
    }
    frame(bar);
    // Low values sit at the bottom as in the strips, so the tick labels match the colours that
    // cell picks for the same ticks.
    Scale s{t.lo, t.hi, bar.y1, bar.y0};
    side_axis(bar, t, s, label, true, false, kInk, false, "tick-colour");
  }

 private:
  svg::Writer w_;
  int clips_ = 0;
};

// Hours since 00:00 UTC of the day of the first interval, and the ticks
// of the day's intervals on that axis, shared by (a) and (b).
struct TimeAxis {
  double day0 = 0;
  Ticks ticks;
  // Not wrapped at 24: an interval that ends at 02:00 on the next day gives 26, which keeps the
  // axis rising.
  double hours(double t) const { return (t - day0) / 3600.0; }
};

// An interval whose value v is measured: recorded, and v finite.
bool measured(const Day& day, size_t t, double v) { return day.is_recorded(t) && std::isfinite(v); }

bool any_recorded(const Day& day) {
  for (size_t t = 0; t < day.nt(); ++t)
    if (day.is_recorded(t)) return true;
  return false;
}

// --- (a) rain rate and accumulated rain ---------------------------------

void draw_rain(PageWriter& pw, Panel& p, const Day& day, const TimeAxis& ta) {
  auto& w = pw.w();
  // A recorded interval without drops has R = 0: a day whose drops were
  // all removed, or a dry one, is drawn as a line at 0.
  double r_max = 0, total = 0;
  bool any = false, gaps = false;
  for (size_t i = 0; i < day.nt(); ++i) {
    gaps |= !day.is_recorded(i);
    if (measured(day, i, day.R[i])) any = true, r_max = std::max(r_max, day.R[i]);
    if (measured(day, i, day.P[i])) total += std::max(0.0, day.P[i]);
  }
  pw.panel_title(p, "(a) Rain rate R and rain since the first interval");
  if (!any) {
    pw.no_rain(p, day.nt() > 0 && !any_recorded(day) ? "not recorded" : "no rain");
    return;
  }
  p.empty = false;
  set_x(p, ta.ticks);
  set_y(p, nice_ticks(0, r_max > 0 ? r_max : 1));
  bool sums = std::isfinite(total);
  if (sums) {
    p.y2 = nice_ticks(0, total > 0 ? total : 1);
    p.y2s = Scale{p.y2.lo, p.y2.hi, p.plot.y1, p.plot.y0};
  }
  pw.not_recorded(p, day, ta.day0, "not-recorded-a");
  pw.side_axis(p.plot, p.y, p.ys, "rain rate R (mm/h)", false, false, kRainColour, true, "tick-y");
  if (sums) pw.side_axis(p.plot, p.y2, p.y2s, "accumulated rain (mm)", true, false, kTotalColour, false, "tick-y2");
  pw.bottom_axis(p, "time (UTC)");

  // The rate as steps down to 0 at both ends of every run of measured
  // intervals, the accumulated rain as a line over them; neither crosses
  // an interval not recorded.
  std::string clip = pw.clip(p.plot);
  svg::Path rate, sum;
  double acc = 0;
  for (size_t i = 0; i < day.nt(); ++i) {
    double x0 = p.xs(ta.hours(day.t_start[i])), x1 = p.xs(ta.hours(day.t_end[i]));
    bool joined = i > 0 && day.t_start[i] <= day.t_end[i - 1];
    if (measured(day, i, day.R[i])) {
      double y = p.ys(std::max(0.0, day.R[i]));
      if (!(joined && measured(day, i - 1, day.R[i - 1]))) rate.move(x0, p.ys(0));
      rate.line(x0, y).line(x1, y);
      bool next = i + 1 < day.nt() && day.t_start[i + 1] <= day.t_end[i] && measured(day, i + 1, day.R[i + 1]);
      if (!next) rate.line(x1, p.ys(0));
    }
    if (sums && measured(day, i, day.P[i])) {
      if (!(joined && measured(day, i - 1, day.P[i - 1]))) sum.move(x0, p.y2s(acc));
      acc += std::max(0.0, day.P[i]);
      sum.line(x1, p.y2s(acc));
    }
  }
  w.open("g", {{"clip-path", clip}});
  w.empty("path", {{"d", rate.str()}, {"fill", "none"}, {"stroke", kRainColour}, {"stroke-width", "1.5"},
                   {"id", "rain-rate"}});
  if (sums)
    w.empty("path", {{"d", sum.str()}, {"fill", "none"}, {"stroke", kTotalColour}, {"stroke-width", "2"},
                     {"id", "rain-total"}});
  w.close();
  pw.frame(p.plot);
  if (gaps)
    w.text("text", {{"x", n2(p.plot.x1 - 6)}, {"y", n2(p.plot.y0 + 16)}, {"text-anchor", "end"}, {"font-size", "12"}},
           "grey: not recorded");
}

// --- (b) time × diameter -------------------------------------------------

// The largest upper bin edge among the bins `used` marks, 0 when none.
double top_edge(const std::vector<double>& upper, const std::vector<bool>& used) {
  double top = 0;
  for (size_t i = 0; i < upper.size(); ++i)
    if (used[i]) top = std::max(top, upper[i]);
  return top;
}

// The range of log10 of the positive finite values seen.
struct LogRange {
  // The limits start inverted, so the first value accepted sets both: 100 gives lo = hi = 2. Until
  // then hi is below lo, which is how empty tells that nothing was added.
  double lo = INFINITY, hi = -INFINITY;
  // True (and the value taken) when v is positive and finite.
  bool add(double v) {
    // The negated comparison also rejects NaN. The result lets callers mark the bin as used in the
    // same step.
    if (!(v > 0) || !std::isfinite(v)) return false;
    lo = std::min(lo, std::log10(v));
    hi = std::max(hi, std::log10(v));
    return true;
  }
  bool empty() const { return !(hi >= lo); }
};

void draw_spectra_in_time(PageWriter& pw, Panel& p, const Day& day, const TimeAxis& ta) {
  auto& w = pw.w();
  pw.panel_title(p, "(b) Drop size distribution N(D) and mass-weighted mean diameter Dm");
  size_t nd = day.n_d();
  LogRange range;
  std::vector<bool> used(nd, false);
  for (size_t t = 0; t < day.nt(); ++t)
    for (size_t i = 0; i < nd && day.is_recorded(t); ++i)
      if (range.add(day.nd[t * nd + i])) used[i] = true;
  if (range.empty()) {
    pw.no_rain(p);
    return;
  }
  p.empty = false;
  double d_top = top_edge(day.d_upper, used);
  auto has_dm = [&](size_t t) { return measured(day, t, day.Dm[t]) && day.N[t] > 0 && day.Dm[t] > 0; };
  for (size_t t = 0; t < day.nt(); ++t)
    if (has_dm(t)) d_top = std::max(d_top, day.Dm[t]);
  set_x(p, ta.ticks);
  set_y(p, nice_ticks(0, d_top));
  p.colour = nice_ticks(range.lo, range.hi);
  pw.not_recorded(p, day, ta.day0, "not-recorded-b");
  pw.side_axis(p.plot, p.y, p.ys, "diameter D (mm)", false, false, kInk, false, "tick-y");
  pw.bottom_axis(p, "time (UTC)");

  std::string clip = pw.clip(p.plot);
  w.open("g", {{"clip-path", clip}, {"shape-rendering", "crispEdges"}, {"id", "nd-cells"}});
  for (size_t t = 0; t < day.nt(); ++t) {
    if (!day.is_recorded(t)) continue;
    double x0 = p.xs(ta.hours(day.t_start[t])), x1 = p.xs(ta.hours(day.t_end[t]));
    for (size_t i = 0; i < nd; ++i) {
      double v = day.nd[t * nd + i];
      if (!(v > 0) || !std::isfinite(v)) continue;
      double y0 = p.ys(day.d_upper[i]), y1 = p.ys(day.d_lower[i]);
      pw.cell(Box{x0, y0, x1, y1}, p.plot, p.colour, v);
    }
  }
  w.close();
  // D_m at the middle of each interval; a dry interval breaks the line.
  svg::Path dm;
  bool open = false;
  for (size_t t = 0; t < day.nt(); ++t) {
    if (!has_dm(t)) {
      open = false;
      continue;
    }
    double x = p.xs(ta.hours((day.t_start[t] + day.t_end[t]) / 2)), y = p.ys(day.Dm[t]);
    if (open)
      dm.line(x, y);
    else
      dm.move(x, y).line(x + 0.01, y);  // a single wet interval still shows a dot
    open = true;
  }
  w.open("g", {{"clip-path", clip}, {"fill", "none"}, {"stroke-linejoin", "round"}, {"stroke-linecap", "round"}});
  w.empty("path", {{"d", dm.str()}, {"stroke", "#000000"}, {"stroke-width", "3.5"}});
  w.empty("path", {{"d", dm.str()}, {"stroke", "#ffffff"}, {"stroke-width", "1.5"}, {"id", "dm-line"}});
  w.close();
  pw.frame(p.plot);
  w.text("text", {{"x", n2(p.plot.x1 - 6)}, {"y", n2(p.plot.y0 + 16)}, {"text-anchor", "end"}},
         "white line: Dm");
  pw.colour_bar(Box{p.plot.x1 + 24, p.plot.y0, p.plot.x1 + 40, p.plot.y1}, p.colour, "log10 N(D) (N(D) in m⁻³ mm⁻¹)");
}

// --- (c) velocity against diameter --------------------------------------

void draw_velocity(PageWriter& pw, Panel& p, const Day& day) {
  auto& w = pw.w();
  pw.panel_title(p, "(c) Fall velocity against diameter, all drops");
  size_t nd = day.n_d(), nv = day.n_v();
  std::vector<bool> used_d(nd, false), used_v(nv, false);
  LogRange range;
  for (size_t i = 0; i < nd; ++i)
    for (size_t j = 0; j < nv; ++j)
      if (range.add(day.raw_dv[i * nv + j])) used_d[i] = used_v[j] = true;
  if (range.empty()) {
    pw.no_rain(p);
    return;
  }
  p.empty = false;
  // A tolerance no hydnc wrote (read_day leaves those out) draws no band.
  bool band_drawn = day.velocity_tolerance && std::isfinite(*day.velocity_tolerance) && *day.velocity_tolerance >= 0;
  double f = band_drawn ? *day.velocity_tolerance : 0;
  double d_top = top_edge(day.d_upper, used_d);
  set_x(p, nice_ticks(0, d_top));
  double v_top = top_edge(day.v_upper, used_v);
  v_top = std::max(v_top, fall_speed_law(p.x.hi) * (1 + std::max(0.0, f)));
  set_y(p, nice_ticks(0, v_top));
  p.colour = nice_ticks(range.lo, range.hi);
  pw.side_axis(p.plot, p.y, p.ys, "fall velocity v (m/s)", false, false, kInk, false, "tick-y");
  pw.bottom_axis(p, "diameter D (mm)");

  std::string clip = pw.clip(p.plot);
  w.open("g", {{"clip-path", clip}, {"shape-rendering", "crispEdges"}, {"id", "vd-cells"}});
  for (size_t i = 0; i < nd; ++i)
    for (size_t j = 0; j < nv; ++j) {
      double c = day.raw_dv[i * nv + j];
      if (!(c > 0)) continue;
      double x0 = p.xs(day.d_lower[i]), x1 = p.xs(day.d_upper[i]);
      double y0 = p.ys(day.v_upper[j]), y1 = p.ys(day.v_lower[j]);
      pw.cell(Box{x0, y0, x1, y1}, p.plot, p.colour, c);
    }
  w.close();

  // The curve and, when hydnc filtered by it, the band it kept: v_law taken
  // as at least 0.1 m/s as hydnc takes it for the filter.
  svg::Path curve, band;
  const Sampling sample(p.x.hi);
  for (int k = 0; k <= sample.steps; ++k) {
    double d = sample.at(k);
    curve.point(p.xs(d), p.ys(fall_speed_law(d)));
  }
  w.open("g", {{"clip-path", clip}});
  if (band_drawn) {
    for (int k = 0; k <= sample.steps; ++k) {
      double d = sample.at(k);
      band.point(p.xs(d), p.ys(std::max(0.1, fall_speed_law(d)) * (1 + f)));
    }
    for (int k = sample.steps; k >= 0; --k) {
      double d = sample.at(k), v = std::max(0.1, fall_speed_law(d)) * (1 - f);
      band.line(p.xs(d), p.ys(std::max(0.0, v)));
    }
    band.close();
    w.empty("path", {{"d", band.str()}, {"fill", "#000000"}, {"fill-opacity", "0.10"}, {"stroke", "#555555"},
                     {"stroke-dasharray", "4 3"}, {"id", "velocity-band"}});
  }
  w.empty("path", {{"d", curve.str()}, {"fill", "none"}, {"stroke", "#d7191c"}, {"stroke-width", "2"},
                   {"id", "fall-speed"}});
  w.close();
  pw.frame(p.plot);
  double legend_y = p.plot.y1 - 8;
  if (band_drawn) {
    w.text("text", {{"x", n2(p.plot.x1 - 6)}, {"y", n2(legend_y)}, {"text-anchor", "end"}, {"font-size", "12"}},
           "grey: velocity filter, ±" + svg::num(f * 100, 0) + " %");
    legend_y -= 15;
  }
  w.text("text", {{"x", n2(p.plot.x1 - 6)}, {"y", n2(legend_y)}, {"text-anchor", "end"}, {"font-size", "12"}},
         "red: 9.65 − 10.3·exp(−0.6·D)");
  pw.colour_bar(Box{p.plot.x1 + 14, p.plot.y0, p.plot.x1 + 28, p.plot.y1}, p.colour, "log10 number of drops");
}

// --- (d) mean spectra by rain-rate class ---------------------------------

const char* const kClassNames[4] = {"0.2 to 1 mm/h", "1 to 5 mm/h", "5 to 10 mm/h", "above 10 mm/h"};
// Indexed by the result of rain_class, like the names above, so a change of classes must touch all
// three.
const double kClassColourAt[4] = {0.0, 0.3, 0.55, 0.8};

void draw_mean_spectra(PageWriter& pw, Panel& p, const Day& day) {
  auto& w = pw.w();
  pw.panel_title(p, "(d) Mean spectra by rain-rate class");
  size_t nd = day.n_d();
  std::array<std::vector<double>, 4> mean;
  std::array<double, 4> r_sum{}, count{};
  for (auto& m : mean) m.assign(nd, 0.0);
  for (size_t t = 0; t < day.nt(); ++t) {
    int c = day.is_recorded(t) ? rain_class(day.R[t]) : -1;
    if (c < 0) continue;
    count[c] += 1;
    r_sum[c] += day.R[t];
    for (size_t i = 0; i < nd; ++i) mean[c][i] += std::max(0.0, finite_or(day.nd[t * nd + i], 0));
  }
  LogRange range;
  std::vector<bool> used(nd, false);
  for (int c = 0; c < 4; ++c) {
    if (count[c] == 0) continue;
    for (size_t i = 0; i < nd; ++i) {
      mean[c][i] /= count[c];
      if (range.add(mean[c][i])) used[i] = true;
    }
  }
  if (range.empty()) {
    pw.no_rain(p);
    return;
  }
  p.empty = false;
  set_x(p, nice_ticks(0, top_edge(day.d_upper, used)));
  set_y(p, decade_ticks(range.lo, range.hi));
  pw.side_axis(p.plot, p.y, p.ys, "N(D) (m⁻³ mm⁻¹)", false, true, kInk, true, "tick-y");
  pw.bottom_axis(p, "diameter D (mm)");

  std::string clip = pw.clip(p.plot);
  w.open("g", {{"clip-path", clip}, {"fill", "none"}, {"stroke-width", "2"}});
  const Sampling sample(p.x.hi);
  for (int c = 0; c < 4; ++c) {
    if (count[c] == 0) continue;
    std::string colour = hex_colour(viridis(kClassColourAt[c]));
    svg::Path line;
    bool open = false;
    for (size_t i = 0; i < nd; ++i) {
      if (!(mean[c][i] > 0) || !std::isfinite(mean[c][i])) {
        open = false;
        continue;
      }
      double x = p.xs(day.d_center[i]), y = p.ys(std::log10(mean[c][i]));
      if (open)
        line.line(x, y);
      else
        line.move(x, y).line(x + 0.01, y);
      open = true;
    }
    w.empty("path", {{"d", line.str()}, {"stroke", colour}, {"stroke-linecap", "round"},
                     {"id", "spectrum-" + std::to_string(c)}});
    double r_mean = r_sum[c] / count[c];
    svg::Path mp;
    for (int k = 0; k <= sample.steps; ++k) {
      double d = sample.at(k);
      mp.point(p.xs(d), p.ys(std::log10(marshall_palmer(r_mean, d))));
    }
    w.empty("path", {{"d", mp.str()}, {"stroke", colour}, {"stroke-width", "1.2"}, {"stroke-dasharray", "6 4"},
                     {"id", "marshall-palmer-" + std::to_string(c)}});
  }
  w.close();
  pw.frame(p.plot);
  // The legend: each class with its number of intervals and mean rain rate.
  double y = p.plot.y0 + 18;
  for (int c = 0; c < 4; ++c) {
    if (count[c] == 0) continue;
    std::string colour = hex_colour(viridis(kClassColourAt[c]));
    double x = p.plot.x1 - 200;
    w.empty("line", {{"x1", n2(x)}, {"y1", n2(y - 4)}, {"x2", n2(x + 22)}, {"y2", n2(y - 4)}, {"stroke", colour},
                     {"stroke-width", "2"}});
    char buf[96];
    double r_mean = r_sum[c] / count[c];
    std::snprintf(buf, sizeof buf, "%s (%s, mean %s)", kClassNames[c], svg::num(count[c], 0).c_str(),
                  std::isfinite(r_mean) ? svg::num(r_mean, 2).c_str() : "beyond any number");
    w.text("text", {{"x", n2(x + 28)}, {"y", n2(y)}, {"font-size", "11"}}, buf);
    y += 16;
  }
  w.text("text", {{"x", n2(p.plot.x1 - 200)}, {"y", n2(y)}, {"font-size", "11"}},
         "dashed: Marshall-Palmer for the mean R");
}

// --- (e) N_w against D_m --------------------------------------------------

void draw_nw_dm(PageWriter& pw, Panel& p, const Day& day) {
  auto& w = pw.w();
  pw.panel_title(p, "(e) Normalized intercept Nw against Dm");
  std::vector<std::pair<double, double>> points;
  double x_lo = INFINITY, x_hi = -INFINITY, y_lo = INFINITY, y_hi = -INFINITY;
  for (size_t t = 0; t < day.nt(); ++t) {
    if (!day.is_recorded(t) || day.N[t] <= 0 || !(day.Dm[t] > 0) || !(day.Nw[t] > 0) || !std::isfinite(day.Dm[t]) ||
        !std::isfinite(day.Nw[t]))
      continue;
    double y = std::log10(day.Nw[t]);
    points.emplace_back(day.Dm[t], y);
    x_lo = std::min(x_lo, day.Dm[t]);
    x_hi = std::max(x_hi, day.Dm[t]);
    y_lo = std::min(y_lo, y);
    y_hi = std::max(y_hi, y);
  }
  if (points.empty()) {
    pw.no_rain(p);
    return;
  }
  p.empty = false;
  set_x(p, nice_ticks(x_lo, x_hi));
  set_y(p, nice_ticks(y_lo, y_hi));
  pw.side_axis(p.plot, p.y, p.ys, "log10 Nw (Nw in m⁻³ mm⁻¹)", false, false, kInk, true, "tick-y");
  pw.bottom_axis(p, "mass-weighted mean diameter Dm (mm)");

  std::string clip = pw.clip(p.plot);
  w.open("g", {{"clip-path", clip}});
  svg::Path line;
  line.move(p.xs(p.x.lo), p.ys(6.3 - 1.6 * p.x.lo)).line(p.xs(p.x.hi), p.ys(6.3 - 1.6 * p.x.hi));
  w.empty("path", {{"d", line.str()}, {"fill", "none"}, {"stroke", "#d7191c"}, {"stroke-width", "1.5"},
                   {"stroke-dasharray", "6 4"}, {"id", "convective-stratiform"}});
  w.open("g", {{"fill", hex_colour(viridis(0.3))}, {"fill-opacity", "0.7"}, {"id", "nw-dm-points"}});
  for (const auto& [x, y] : points) w.empty("circle", {{"cx", n2(p.xs(x))}, {"cy", n2(p.ys(y))}, {"r", "2.5"}});
  w.close();
  w.close();
  pw.frame(p.plot);
  w.text("text", {{"x", n2(p.plot.x1 - 6)}, {"y", n2(p.plot.y0 + 16)}, {"text-anchor", "end"}, {"font-size", "12"}},
         "red: log10 Nw = 6.3 − 1.6·Dm");
  w.text("text", {{"x", n2(p.plot.x1 - 6)}, {"y", n2(p.plot.y0 + 31)}, {"text-anchor", "end"}, {"font-size", "12"}},
         "convective above, stratiform below");
}

}  // namespace

std::string page_title(const Day& day) {
  std::vector<std::string> parts;
  if (!day.file_name.empty()) parts.push_back(day.file_name);
  if (!day.station.empty()) parts.push_back(day.station);
  if (day.nt() > 0)
    parts.push_back(utc_date(day.t_start.front()));
  else if (day.coverage_start.size() >= 10)
    parts.push_back(day.coverage_start.substr(0, 10));
  else
    parts.push_back("date unknown");
  if (day.data_format > 0) parts.push_back("data format " + std::to_string(day.data_format));
  double total = 0, r_max = 0, drops = 0;
  for (size_t i = 0; i < day.nt(); ++i) {
    if (measured(day, i, day.P[i])) total += std::max(0.0, day.P[i]);
    if (measured(day, i, day.R[i])) r_max = std::max(r_max, day.R[i]);
    if (day.is_recorded(i)) drops += day.N[i];
  }
  parts.push_back(std::isfinite(total) ? "total rain " + svg::num(total, 2) + " mm" : "total rain beyond any number");
  parts.push_back("largest rain rate " + svg::num(r_max, 2) + " mm/h");
  parts.push_back(svg::num(drops, 0) + " drops");
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : "  ·  ") + p;
  return s;
}

namespace {

// The first line of the processing warnings, cut to `most` characters,
// with the number of lines left out.
std::string warnings_line(const std::string& warnings, size_t most) {
  std::string text = svg::clean(warnings);
  size_t lines = 0;
  std::string first;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find_first_not_of(" \t\r") != std::string::npos) {
      if (lines == 0) first = line;
      ++lines;
    }
    start = end + 1;
  }
  if (lines == 0) return "";
  // Cut between characters: never inside a UTF-8 sequence.
  size_t chars = 0, at = 0;
  while (at < first.size() && chars < most) {
    ++chars;
    ++at;
    while (at < first.size() && (static_cast<unsigned char>(first[at]) & 0xC0) == 0x80) ++at;
  }
  if (at < first.size()) first = first.substr(0, at) + "…";
  std::string s = "processing warnings: " + first;
  if (lines > 1) s += " (and " + std::to_string(lines - 1) + " more line" + (lines > 2 ? "s" : "") + ")";
  return s;
}

}  // namespace

Page draw_page(const Day& day) {
  Page page;
  PageWriter pw;
  auto& w = pw.w();
  w.empty("rect", {{"x", "0"}, {"y", "0"}, {"width", std::to_string(kPageWidth)},
                   {"height", std::to_string(kPageHeight)}, {"fill", "#ffffff"}});
  w.open("g", {{"font-family", "DejaVu Sans, Liberation Sans, Arial, Helvetica, sans-serif"},
               {"font-size", svg::num(kFont, 0)}, {"fill", kInk}});
  // The document's title (a browser's tab) names the file and the
  // product; the page's title line gives the day's figures.
  w.text("title", {}, day.file_name + (day.title.empty() ? "" : ": " + day.title));
  if (!day.warnings.empty()) w.text("desc", {}, day.warnings);
  w.text("text", {{"x", "40"}, {"y", "36"}, {"font-size", "22"}, {"id", "title"}}, page_title(day));
  std::string warned = warnings_line(day.warnings, 160);
  if (!warned.empty())
    w.text("text", {{"x", "40"}, {"y", "1192"}, {"font-size", "11"}, {"fill", "#a50026"}, {"id", "warnings"}},
           warned);

  // Regions: (a) and (b) across the page, (c), (d), (e) in the bottom row.
  auto& [a, b, c, d, e] = page.panels;
  a = make_panel(Box{0, 50, 1600, 360}, Box{100, 86, 1420, 300});
  b = make_panel(Box{0, 360, 1600, 670}, Box{100, 396, 1420, 610});
  c = make_panel(Box{0, 670, 533, 1200}, Box{90, 706, 420, 1130});
  d = make_panel(Box{533, 670, 1066, 1200}, Box{623, 706, 1040, 1130});
  e = make_panel(Box{1066, 670, 1600, 1200}, Box{1156, 706, 1575, 1130});

  TimeAxis ta;
  if (day.nt() > 0) {
    ta.day0 = 86400.0 * std::floor(day.t_start.front() / 86400.0);
    ta.ticks = time_ticks(ta.hours(day.t_start.front()), ta.hours(day.t_end.back()), ta.day0);
  }
  draw_rain(pw, a, day, ta);
  draw_spectra_in_time(pw, b, day, ta);
  draw_velocity(pw, c, day);
  draw_mean_spectra(pw, d, day);
  draw_nw_dm(pw, e, day);
  w.close();
  page.svg = w.finish();
  return page;
}

}  // namespace hydplot
