// The terminal fall speed of a rain drop by its diameter, after Atlas,
// Srivastava and Sekhon: v = 9.65 - 10.3 exp(-0.6 D), D in mm, v in m/s.
//
// The programs print it beside a particle's measured velocity and weigh the
// size classes with it.  Two spellings of the exponent were in use,
// D * -0.6 and D * (-6.0) / 10.0; their double arguments differ in the
// last bit for about a quarter of all float diameters, yet for every float
// from 0 to 50 mm the rounded result is the same float (a test goes through
// all of them).  So there is one function.
#pragma once

namespace nimbo {

// Formed in double precision from the float diameter and rounded to float
// once, as the printouts have always had it.  No lower bound: below about
// 0.12 mm the law goes negative, and the callers decide what to do then.
float rain_fall_speed(float diameter_mm);

}  // namespace nimbo
