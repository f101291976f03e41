// OMBRIX: the precipitation analysis of one measuring day.  The valid
// particles of every clock minute are sorted into 50 diameter classes of
// 0.2 mm; each minute becomes a drop size distribution, a rain rate and a
// liquid water content, appended as rows to the interval files, and the run
// leaves one line in info.dat.
#pragma once

#include <cstdio>
#include <string>

#include "nimbo.h"
#include "run_files.h"
#include "validity.h"

namespace ombrix {

// ---- Run parameters ----------------------------------------------------------

// The values of the parameter file "param", in its order.  A missing file,
// and every value a file does not supply, leaves the default.
struct Params {
  int bum = 0;        // read, never used
  int dano = 56;      // timer for the DSD plots of the next ten minutes (unused)
  int dano2 = 87;     // timer value for the eight DSD models (unused)
  float flim = 10.0f;  // highest plausible fall velocity, m/s
  float oliml = 0.3f;  // lowest plausible oblateness
  float olimu = 3.0f;  // highest plausible oblateness
  // The last three as the validity test takes them.
  nimbo::ValidityLimits limits() const { return {flim, oliml, olimu}; }
};

// Reads "%i %i %i %f %f %f" from an open parameter file: conversion stops at
// the first value that does not convert, and only converted values replace
// the defaults in *p.
void read_params(FILE* f, Params* p);

// Run number from the particle file name as typed: its characters 3 to 6
// taken as thousands, hundreds, tens and units; anything but a digit, and a
// position past the end of the name, counts 0.
int16_t run_number(const char* name);

// ---- Size classes ------------------------------------------------------------

constexpr int kClasses = 50;
constexpr int kLastClass = kClasses - 1;  // 9.6 mm and above: counted, not evaluated

// trunc(d * 5 + 1): class k holds 0.2 (k - 1) <= d < 0.2 k.  Not limited to 49
// here; the caller pauses on diameters of 9.8 mm and more before it is.
int size_class(float eq_diameter);

// ---- The open minute and its evaluation ----------------------------------------

// The clock minute whose valid particles are being counted.
struct OpenMinute {
  int hourold = 0, minold = 0;
  bool foot = true;             // no valid particle counted in it yet
  int secold1 = 0, secold2 = 0;  // second of the first and the latest counted particle
  int pole[kClasses] = {};      // counts per size class
  int sousur = 0;               // valid particles counted
  int chybaloc = 0;             // invalid particles since the last evaluation
  float maxloc = 0.0f;          // largest diameter counted ...
  int indmax = 0;               // ... and the class of the particle that first reached it
  float minloc = 10.0f;         // smallest positive diameter counted (10.0: none)

  // Counts a valid particle of this minute (class k already limited to 49).
  void count(int sec, int k, float eq_diameter) {
    if (foot) secold1 = sec;
    secold2 = sec;
    foot = false;
    pole[k] += 1;
    sousur += 1;
    if (eq_diameter > maxloc) {
      maxloc = eq_diameter;
      indmax = k;
    }
    if (eq_diameter < minloc && eq_diameter > 0.0) minloc = eq_diameter;
  }
  // Starts counting the minute hour:min afresh.  The seconds and indmax are
  // not touched: the seconds are set again by the first count, and indmax
  // is cleared by the caller only when the minute before was evaluated.
  void open(int hour, int min);
};

// Rain-rate bands of the interval files.  A rate on a limit goes to the
// band below it.
enum Band { kUpTo1 = 0, kAbove1UpTo5 = 1, kAbove5UpTo10 = 2, kAbove10 = 3 };
Band band_of(float r);

struct Evaluation {
  int timer = 0;          // minute of the day
  int trvani = 0;         // seconds between the first and the latest counted particle
  bool dropped = false;   // the run's first minute spanned less than 30 s
  bool reported = false;  // enough rain and enough particles in the run for rows
  float r = 0;            // rain rate, mm/h
  float lwc = 0;          // liquid water content
  float soucet = 0, soucet11 = 0, soucet14 = 0;  // concentration sums from classes 1, 10, 18
  float sp[kClasses] = {};  // concentration per class, per m^3 and mm
  int pole[kClasses] = {};  // counts as reported: scaled to a full minute for the first minute
  Band band = kUpTo1;
};

// Evaluates the open minute.  zaznam: it is the run's first evaluation (the
// minute may have started late: its counts are scaled to the span sampled);
// total: particles that passed the validity test so far in the run.
Evaluation evaluate_minute(const OpenMinute& m, bool zaznam, float total);

// The summary row (surf.dat and the s*.dat band files) and the spectrum row
// (vse.dat and the r*.dat band files) of an evaluated minute.
std::string summary_row(int cislo, const OpenMinute& m, const Evaluation& e);
std::string spectrum_row(const Evaluation& e);

// ---- The program -------------------------------------------------------------

// The eleven output files, in their order of opening.
constexpr int kOutFiles = 11;
extern const char* const kOutNames[kOutFiles];
enum OutFile { kSurf, kVse, kSdo1, kS1az5, kS5az10, kSnad10, kRdo1, kR1az5, kR5az10, kRnad10, kInfo };

// The whole program on the state's streams, with pauses reading lines from
// `in`; returns the exit status.  files: the data set, param and the output
// files; defaults: from the command line and the working directory.
int run(nimbo::State& st, int argc, char** argv, FILE* in, const nimbo::RunFiles& files = {});

// main: a 16-bit state on the console.
int ombrix_main(int argc, char** argv);

}  // namespace ombrix
