// The day's page: a title line and five panels, drawn as one SVG document.
#pragma once

#include <array>
#include <string>

#include "axis.h"
#include "ncday.h"

namespace hydplot {

constexpr int kPageWidth = 1600, kPageHeight = 1200;

struct Box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Where a panel was drawn and with which axes, so that a reader of the page
// (or a test) can map pixels back to data.  Log axes map log10 values.
struct Panel {
  Box region;  // the panel with its axes and labels
  Box plot;    // the data area inside the axes
  bool empty = true;  // drew "no rain" instead of data
  Ticks x, y;
  Scale xs, ys;
  Ticks y2;    // panel (a): accumulated rain on the right
  Scale y2s;
  Ticks colour;  // panels (b) and (c): the colour bar's log10 values
};

struct Page {
  std::string svg;
  std::array<Panel, 5> panels;  // (a) to (e)
};

// The fall-speed law of rain drops, v in m/s for D in mm.
double fall_speed_law(double d_mm);

// The Marshall-Palmer distribution N(D) = 8000·exp(−4.1·R^−0.21·D) in
// m-3 mm-1 for the rain rate R in mm/h.
double marshall_palmer(double r_mm_h, double d_mm);

// The rain-rate class of an interval as OMBRIX bands its minutes: 0 up to
// 1 mm/h, 1 above 1 up to 5, 2 above 5 up to 10, 3 above 10; -1 below
// 0.2 mm/h (too little rain for a spectrum) or not finite.
int rain_class(double r_mm_h);

// The title line: station, date, data format, total rain, largest rain
// rate and the number of drops.
std::string page_title(const Day& day);

Page draw_page(const Day& day);

}  // namespace hydplot
