// The evaluation of one clock minute: counts per diameter class turned into
// concentrations, a rain rate and a liquid water content.
//
// Every quantity is stored in single precision as it is assigned, and the
// arithmetic of each assignment is done in double with double constants:
// the rows must agree to the last printed digit with the long series of
// earlier runs that the interval files already hold.
#include <cmath>

#include "fall_speed.h"
#include "ombrix.h"
#include "row_format.h"

namespace ombrix {

using nimbo::put_fixed;
using nimbo::put_int;

int size_class(float eq_diameter) {
  const double x = eq_diameter * 5.0 + 1.0;
  if (!(x < 2147483647.0)) return kClasses;  // beyond the last class whatever it is
  if (x < 0) return 0;  // the reader's diameters are never negative
  return static_cast<int>(x);
}

void OpenMinute::open(int hour, int min) {
  for (int& n : pole) n = 0;
  maxloc = 0.0f;
  minloc = 10.0f;
  hourold = hour;
  minold = min;
  sousur = 0;
  chybaloc = 0;
  foot = true;
}

Band band_of(float r) {
  if (r > 10.0) return kAbove10;
  if (r > 5.0) return kAbove5UpTo10;
  if (r > 1.0) return kAbove1UpTo5;
  return kUpTo1;
}

namespace {

// The class centres and their fall speeds, the same for every minute.
struct Centres {
  float diam[kClasses], fall[kClasses];
  Centres() {
    const float delta = 0.2f;  // class width, mm
    for (int k = 0; k < kClasses; ++k) {
      diam[k] = static_cast<float>(k * static_cast<double>(delta) - 0.1);
      fall[k] = nimbo::rain_fall_speed(diam[k]);
      if (fall[k] < 0) fall[k] = 0.1f;  // the law goes negative below 0.12 mm
    }
  }
};
const Centres kCentres;

}  // namespace

Evaluation evaluate_minute(const OpenMinute& m, bool zaznam, float total) {
  Evaluation e;
  e.timer = m.hourold * 60 + m.minold;
  e.trvani = m.secold2 - m.secold1;
  for (int k = 0; k < kClasses; ++k) e.pole[k] = m.pole[k];
  // The run's first minute usually starts with the measurement, somewhere in
  // the minute; under half a minute of it says too little.
  if (zaznam && e.trvani < 30) {
    e.dropped = true;
    return e;
  }

  const float PI = nimbo::kPI;
  const float delta = 0.2f;  // class width, mm
  float r = 0, lwc = 0, soucet = 0, soucet11 = 0, soucet14 = 0;
  // Class 0 is never filled; class 49 (9.6 mm and above) holds no drops
  // worth a concentration.
  for (int k = 1; k <= 48; ++k) {
    // A first minute sampled trvani seconds; later minutes count as full.
    const float koef = zaznam ? static_cast<float>(60.0 / e.trvani) : 1.0f;
    const float diam = kCentres.diam[k];
    const float fall = kCentres.fall[k];
    // Volume swept through the 100 cm2 sampling area, m^3.
    const float V = zaznam ? static_cast<float>(e.trvani * 0.01 * fall) : static_cast<float>(fall * 0.6);
    const float pom = static_cast<float>(m.pole[k] * static_cast<double>(koef) / V / delta);
    soucet = static_cast<float>(soucet + pom * static_cast<double>(delta));
    if (k > 9) soucet11 = static_cast<float>(soucet11 + pom * static_cast<double>(delta));
    if (k > 17) soucet14 = static_cast<float>(soucet14 + pom * static_cast<double>(delta));
    const float pom3 = static_cast<float>(static_cast<double>(diam) * diam * diam / 1000.0);
    r = static_cast<float>(r + PI * 0.16666666666666666 * pom3 * (pom * 36.0 * fall * delta / 10.0));
    lwc = static_cast<float>(lwc + static_cast<double>(pom) * delta * diam * diam * diam * PI / 6.0);
    e.sp[k] = pom;
  }
  // The first minute's counts, as reported, are scaled to a full minute.
  if (zaznam)
    for (int k = 0; k < kClasses; ++k) e.pole[k] = static_cast<int>(m.pole[k] * 60.0 / e.trvani + 0.5);

  e.r = r;
  e.lwc = lwc;
  e.soucet = soucet;
  e.soucet11 = soucet11;
  e.soucet14 = soucet14;
  e.reported = r >= 0.2 && total > 3.0;
  e.band = band_of(r);
  return e;
}

// A day has a row of each kind for nearly every minute, each of some
// hundred numbers: they are formatted without printf's per-call parsing,
// to the same digits (row_format.h).
std::string summary_row(int cislo, const OpenMinute& m, const Evaluation& e) {
  char buf[4096];
  char* p = buf;
  auto tab = [&p] { *p++ = '\t'; };
  p = put_int(p, cislo, 5), tab();
  p = put_int(p, e.timer, 5), tab();
  p = put_int(p, m.hourold, 5), tab();
  p = put_int(p, m.minold, 5), tab();
  p = put_fixed(p, e.r, 6, 2), tab();
  p = put_fixed(p, e.lwc, 6, 2), tab();
  p = put_fixed(p, m.minloc, 6, 2), tab();
  p = put_fixed(p, m.maxloc, 6, 2), tab();
  p = put_int(p, m.sousur, 8), tab();
  p = put_fixed(p, e.soucet, 8, 3), tab();
  p = put_fixed(p, e.soucet11, 8, 3), tab();
  p = put_fixed(p, e.soucet14, 8, 3), tab();
  p = put_int(p, m.chybaloc, 6), tab();
  // Through a string: a double quotient may need over 300 digits.
  std::string row(buf, p);
  p = put_fixed(buf, m.chybaloc * 100.0 / m.sousur, 8, 3), tab();
  p = put_int(p, -(m.indmax + 1), 3), tab();
  for (int k = 0; k < kClasses; ++k) p = put_int(p, e.pole[k], 5), tab();
  *p++ = '\n';
  row.append(buf, p);
  return row;
}

std::string spectrum_row(const Evaluation& e) {
  // A float spelt out in full has at most 39 digits before the point.
  char buf[kClasses * 64];
  char* p = buf;
  for (int k = 0; k < kClasses; ++k) {
    p = put_fixed(p, e.sp[k], 8, 3);
    *p++ = '\t';
  }
  *p++ = '\n';
  return std::string(buf, p);
}

}  // namespace ombrix
