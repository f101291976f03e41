// The day's product: every variable with its name and attributes, in the
// order the files show them.
#include "product.h"
#include "variables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace nimbo {

namespace {

// Shared by time, time_bnds and drop_time, so that intervals and single particles count from the
// same epoch and can be compared directly. Changing it means changing the numbers written to all
// three.
const char kTimeUnits[] = "seconds since 1970-01-01 00:00:00";
const char kTypeMeanings[] = "0 not classified, 1 rain, 2 melting, 3 snow, 4 hail, 5 manual, 6 invalid";
// N0's unit depends on mu, which CF's units cannot say.
const char kN0Units[] = "unit m-3 mm^(-1-mu), which CF units cannot say (it depends on mu)";
// Goes into Variable::unit_label, not into an attribute: a table can head its column with it,
// while the variable itself carries no units attribute that a CF reader would fail to parse.
const char kN0UnitLabel[] = "m-3 mm^(-1-mu)";
const char kNoCellMethod[] =
    "no cell_methods: a quantity of the interval's distribution of drops, not a sum, mean or extreme of values in time";
// The same kind of value that the floating variables declare as _FillValue, so a step written as
// kNaN reads as missing with no further marking.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Seconds since 1970 count no leap seconds, so every UTC day has this length and a day's number is
// its milliseconds divided by this, rounded down.
constexpr int64_t kDayMs = 86400000;

// Integer division in C++ rounds towards zero, which would put times before 1970 into the wrong
// day. One is taken off when there is a remainder and the signs differ: floor_div(-1, 86400000) is
// 0 - 1 = -1, while floor_div(86400000, 86400000) stays 1. The negated form -floor_div(-a, b)
// rounds up, as make_product needs for the end of the span.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A setting held in single precision as the decimal the user wrote: the
// shortest one that reads back as the same float (0.3f gives 0.3, not
// 0.300000011920929).
double decimal_of(float f) {
  // No decimal text is searched for infinities and NaN. A NaN would never compare equal below, so
  // all nine rounds would be in vain.
  if (!std::isfinite(f)) return f;
  char buf[32];
  // Nine significant digits are enough for any finite float to survive the way to text and back,
  // so the loop normally ends in the return inside it.
  for (int digits = 1; digits <= 9; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(f));
    // The test reads the text as a float but the result is read as a double. For 0.3f one digit
    // gives "0.3", which strtof turns back into 0.3f, and strtod then returns the double nearest
    // to 0.3 instead of the widened float.
    if (std::strtof(buf, nullptr) == f) return std::strtod(buf, nullptr);
  }
  return f;
}

// The GCMD science keywords of the product's quantities.
const char kKeywords[] =
    "EARTH SCIENCE > ATMOSPHERE > PRECIPITATION > DROPLET SIZE, "
    "EARTH SCIENCE > ATMOSPHERE > PRECIPITATION > PRECIPITATION RATE, "
    "EARTH SCIENCE > ATMOSPHERE > PRECIPITATION > PRECIPITATION AMOUNT, "
    "EARTH SCIENCE > ATMOSPHERE > PRECIPITATION > LIQUID PRECIPITATION > RAIN";

// The day's file name without its directory and extension.
std::string day_name(const std::string& path) {
  // rfind gives npos when there is no slash, and then the whole path is the name.
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const size_t dot = base.rfind('.');
  // Only the last extension goes, so "data/ab0615.hyd" gives "ab0615" and "a.b.hyd" gives "a.b". A
  // dot in first place is kept, since cutting there would leave an empty name and so an id that
  // begins with the underscore.
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

std::string default_summary(const std::string& day, const Station* st, int interval) {
  // Used only when the station gives no summary of its own. st may be null, and a station without
  // a name simply leaves out the "at" part.
  std::string s = "Drop size distributions of the NIMBOSCAN optical disdrometer day " + day;
  if (st && !st->name.empty()) s += " at " + st->name;
  return s + ", in intervals of " + std::to_string(interval) +
         " s: counts by diameter and fall velocity, number concentrations, rain rate and amount, radar "
         "reflectivity, liquid water content, moments, characteristic diameters, gamma fit parameters and "
         "kinetic energy, with a mask of the intervals the instrument recorded.";
}

// Chunks along time: four hours of minutes of the per-interval arrays;
// of the raw numbers, whose every step is a whole matrix of counts, few
// enough steps that a chunk being compressed stays within the caches.
constexpr size_t kChunkSteps = 240, kRawChunkSteps = 32;
// The numbers in one time step of raw_drop_number. It must stay equal to RawCounts::kCells,
// because fill_steps advances its output by this much while RawCounts::fill writes kCells numbers
// each time. With 5000 bins a chunk of 32 steps holds 160000 counts, or 640000 bytes.
constexpr size_t kRawPerStep = size_t{dsd::kDiameterBins} * dsd::kVelocityBins;

// One per-interval value: its name, attributes and where it comes from.
struct Scalar {
  const char* name;
  const char* long_name;
  // A null here does three things in make_product: the units attribute is left out, the comment
  // explains why, and unit_label is set for table headings.
  const char* units;  // nullptr: no CF units (N0)
  const char* standard_name;
  // A plain function pointer, so a row can hold a lambda only if it captures nothing. It reads one
  // finished dsd::Parameters and is not called for steps that were not recorded.
  double (*get)(const dsd::Parameters&);
  // How the value stands for the interval's time (nullptr: it does not: a
  // quantity of the interval's distribution).
  const char* cell_method = nullptr;
};

// One function per moment, so that each row of kScalars can name its own without a lambda. The
// index is fixed at compile time and must lie within Parameters::m.
template <int n>
double moment(const dsd::Parameters& p) {
  return p.m[n];
}

// The order of the rows is the order of the variables in the product, and make_product pairs row k
// with scalars[k]. A new quantity therefore needs only a row here. Rows that end after the getter
// leave cell_method null and get a comment saying why instead.
const Scalar kScalars[] = {
    {"Nt", "total number concentration of drops", "m-3", nullptr, [](const dsd::Parameters& p) { return p.nt; }, "time: mean"},
    {"R", "rain rate", "mm h-1", "rainfall_rate", [](const dsd::Parameters& p) { return p.r; }, "time: mean"},
    {"P", "rain amount in the interval", "mm", "thickness_of_rainfall_amount",
     [](const dsd::Parameters& p) { return p.p; }, "time: sum"},
    {"Z", "equivalent radar reflectivity factor", "dBZ", "equivalent_reflectivity_factor",
     [](const dsd::Parameters& p) { return p.z; }, "time: mean"},
    {"LWC", "liquid water content", "g m-3", "mass_concentration_of_rain_in_air",
     [](const dsd::Parameters& p) { return p.lwc; }, "time: mean"},
    {"M0", "moment 0 of the drop size distribution", "m-3", nullptr, moment<0>, "time: mean"},
    {"M1", "moment 1 of the drop size distribution", "m-3 mm", nullptr, moment<1>, "time: mean"},
    {"M2", "moment 2 of the drop size distribution", "m-3 mm2", nullptr, moment<2>, "time: mean"},
    {"M3", "moment 3 of the drop size distribution", "m-3 mm3", nullptr, moment<3>, "time: mean"},
    {"M4", "moment 4 of the drop size distribution", "m-3 mm4", nullptr, moment<4>, "time: mean"},
    {"M5", "moment 5 of the drop size distribution", "m-3 mm5", nullptr, moment<5>, "time: mean"},
    {"M6", "moment 6 of the drop size distribution", "m-3 mm6", nullptr, moment<6>, "time: mean"},
    {"Dm", "mass-weighted mean diameter", "mm", nullptr, [](const dsd::Parameters& p) { return p.dm; }},
    {"sigma_m", "standard deviation of the mass spectrum about Dm", "mm", nullptr,
     [](const dsd::Parameters& p) { return p.sigma_m; }},
    {"D10", "diameter below which 10 percent of the water mass lies", "mm", nullptr,
     [](const dsd::Parameters& p) { return p.d10; }},
    {"D50", "median volume diameter", "mm", nullptr, [](const dsd::Parameters& p) { return p.d50; }},
    {"D90", "diameter below which 90 percent of the water mass lies", "mm", nullptr,
     [](const dsd::Parameters& p) { return p.d90; }},
    {"Dmode", "diameter of the largest concentration (bin centre)", "mm", nullptr,
     [](const dsd::Parameters& p) { return p.dmode; }},
    {"Dmin", "smallest diameter of the counted drops", "mm", nullptr,
     [](const dsd::Parameters& p) { return p.dmin; }, "time: minimum"},
    {"Dmax", "largest diameter of the counted drops", "mm", nullptr,
     [](const dsd::Parameters& p) { return p.dmax; }, "time: maximum"},
    {"Nw", "normalized intercept parameter", "m-3 mm-1", nullptr, [](const dsd::Parameters& p) { return p.nw; }},
    {"mu", "shape parameter of the gamma fit (moments 2, 4, 6)", "1", nullptr,
     [](const dsd::Parameters& p) { return p.gamma.mu; }},
    {"Lambda", "slope parameter of the gamma fit (moments 2, 4, 6)", "mm-1", nullptr,
     [](const dsd::Parameters& p) { return p.gamma.lambda; }},
    {"N0", "intercept parameter of the gamma fit (moments 2, 4, 6)", nullptr, nullptr,
     [](const dsd::Parameters& p) { return p.gamma.n0; }},
    {"TKE", "total kinetic energy of the drops per area", "J m-2", nullptr,
     [](const dsd::Parameters& p) { return p.tke; }, "time: sum"},
    {"KEF", "kinetic energy flux", "J m-2 h-1", nullptr, [](const dsd::Parameters& p) { return p.kef; }, "time: mean"},
    {"KED", "kinetic energy per rain amount", "J m-2 mm-1", nullptr,
     [](const dsd::Parameters& p) { return p.ked; }},
};

// Text as valid UTF-8: every byte that does not belong to a well-formed
// sequence (a file name of another encoding, say) becomes \xNN.
std::string valid_utf8(const std::string& s) {
  // Works through the text one sequence at a time: the first byte decides the length and the range
  // allowed for the second byte, and then the whole sequence is either copied or its first byte
  // alone is escaped. The result can be up to four times as long as the input. Escapes are plain
  // ASCII, so a second pass changes nothing.
  std::string out;
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Stays 0 for bytes that cannot begin a sequence: continuation bytes 80 to BF, C0 and C1,
    // which could only begin overlong forms, and F5 upwards, beyond U+10FFFF.
    size_t len = 0;
    // Narrowed for four first bytes only: E0 and F0 raise the lower end to shut out overlong
    // forms, ED lowers the upper end to shut out surrogates, and F4 lowers it to stop at U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    // The length is checked against the end before any further byte is read, so a sequence cut
    // short by the end of the text is escaped and not read past.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      char buf[8];
      // The escape is four characters and a terminating zero, which fits the buffer. The byte must
      // be unsigned here: a negative char would print as eight hex digits.
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
      // Only one byte is passed over, even when the first byte announced more, so that a valid
      // character right after a broken one survives. With E9 followed by "t", E9 announces three
      // bytes, "t" is no continuation byte, E9 becomes \xE9 and the next round copies "t"
      // unchanged.
      ++i;
    }
  }
  return out;
}

// The bits of quality_flags.
constexpr uint8_t kNotRecorded = 1, kPartlyRecorded = 2, kFewDrops = 4, kLowRain = 8, kMostRemoved = 16, kOneBin = 32;
// One word for each bit, in rising order of the bits. A reader pairs the words with flag_masks by
// position, so a new flag has to be added at the same place in the constants, here and in the
// flag_masks list of make_product.
const char kFlagMeanings[] =
    "not_recorded partly_recorded fewer_than_10_drops rain_rate_below_0.01_mm_h more_than_half_of_particles_removed "
    "drops_in_a_single_diameter_bin";

// The mean sampling area of an interval's counted drops, m²: the one area
// all of them had, or their mean; for an interval whose caller added no
// areas, N over the sum of the inverse areas.
double mean_area(const dsd::Interval& iv) {
  const dsd::AreaSums& a = iv.areas;
  const double n = static_cast<double>(iv.n());
  // A positive sum means areas were added for this interval. While they were all alike the single
  // value is returned as it is, which avoids the rounding of summing it n times and dividing
  // again.
  if (a.sum > 0) return a.mixed ? a.sum / n : a.one;
  double inverse = 0;
  for (int i = 0; i < dsd::kDiameterBins; ++i) inverse += iv.inv_a[i];
  // This is the harmonic mean: two drops with areas of 0.01 and 0.02 m² have inverse areas of 100
  // and 50, which gives 2 / 150 = 0.0133 m². With nothing to sum there is no mean, and the fill
  // value is returned instead of dividing by zero.
  return inverse > 0 ? n / inverse : kNaN;
}

const dsd::Interval& empty_interval() {
  // One shared object that lives until the program ends, so a reference to it can stand in for any
  // step that has no interval in the day, without adding entries to the day's map. It must stay
  // unchanged, hence the const.
  static const dsd::Interval kEmpty;
  return kEmpty;
}

}  // namespace

// The type is left at the default of Attribute, kString, which is what the UTF-8 pass at the end
// of make_product selects by. An empty text still makes an attribute, so callers test for
// emptiness where it should be left out.
Attribute text(const std::string& name, std::string v) {
  Attribute a;
  a.name = name;
  a.text = std::move(v);
  return a;
}
// The values travel as doubles whatever t is. t says as what type they are meant to be written, so
// the caller must pass only values that fit it.
Attribute numbers(const std::string& name, ValueType t, std::vector<double> v) {
  Attribute a;
  a.name = name;
  a.type = t;
  a.numbers = std::move(v);
  return a;
}
// Made as a double; var() changes the type to that of the variable, since a fill value has to have
// the same type as the data it belongs to.
Attribute fill_value() {
  Attribute a;
  a.name = "_FillValue";
  a.type = ValueType::kDouble;
  a.numbers = {std::nan("")};
  return a;
}

// Common start of most variables: name, type, dimensions and the first attributes in a fixed
// order. The caller appends further attributes and puts the values into the vector that matches
// the type.
Variable var(const char* name, ValueType type, std::vector<std::string> dims, const char* long_name,
             const char* units, bool fill) {
  Variable v;
  v.name = name;
  v.type = type;
  v.dimensions = std::move(dims);
  v.attributes.push_back(text("long_name", long_name));
  if (units) v.attributes.push_back(text("units", units));
  // The request for a fill value counts only for floating types, as NaN has no counterpart in the
  // integer ones. Integer variables can therefore leave the argument at its default and get none.
  if (fill && (type == ValueType::kDouble || type == ValueType::kFloat)) {
    Attribute f = fill_value();
    f.type = type;
    v.attributes.push_back(std::move(f));
  }
  // along_time() reads v.dimensions, so this has to come after they are set. Scalars, bin
  // variables and per-particle variables keep 0.
  if (v.along_time()) v.chunk_steps = kChunkSteps;
  return v;
}


std::string decimal_text(double v) {
  char buf[32];
  // Seventeen significant digits bring every finite double back exactly, so the text left in buf
  // at the end is right even without the break. For 9.4 one digit gives "9", which differs, and
  // two give "9.4", which ends the loop. A NaN equals nothing and runs through all rounds, leaving
  // its printed name.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

const char* product_version() { return NIMBO_VERSION; }

// Returns the first match, or null when there is none. The pointer leads into the attributes
// vector and is no longer valid once that vector grows.
const Attribute* Variable::attribute(const std::string& n) const {
  for (const Attribute& a : attributes)
    if (a.name == n) return &a;
  return nullptr;
}

// As with attributes, the pointer is into the variables vector: adding variables to the product,
// as add_radar_variables does, can move them and leave earlier pointers dangling.
const Variable* Product::variable(const std::string& name) const {
  for (const Variable& v : variables)
    if (v.name == name) return &v;
  return nullptr;
}

const Attribute* Product::global(const std::string& name) const {
  for (const Attribute& a : globals)
    if (a.name == name) return &a;
  return nullptr;
}

// An unknown name gives 0, the same as a dimension that exists but is empty. In step_numbers it
// makes the whole product 0.
size_t Product::length(const std::string& dimension) const {
  for (const Dimension& d : dimensions)
    if (d.name == dimension) return d.length;
  return 0;
}

size_t Product::step_numbers(const Variable& v) const {
  // Starts at 1 and skips dimension 0, which is time. So N gives 1, drop_counts gives the number
  // of diameter bins, and raw_drop_number gives diameter bins times velocity bins.
  size_t n = 1;
  for (size_t k = 1; k < v.dimensions.size(); ++k) n *= length(v.dimensions[k]);
  return n;
}

// Fixes the time axis first, since everything after it counts steps from p.first_interval. Then
// come dimensions, global attributes, coordinates, the per-interval values filled in one pass over
// the steps, and the per-particle values. A day with neither span nor intervals has no steps and a
// span of 0 to 0.
Product make_product(const Day& day, const ProductSettings& s, const ProductSource& source) {
  Product p;
  p.interval = s.interval;
  const int64_t dt = s.interval;
  // The time axis: every interval of the UTC days the recording span
  // touches, or, for a day without a span, those from its first interval to
  // its last.
  int64_t span_begin = 0, span_end = 0;
  if (day.has_span) {
    span_begin = day.span_begin_ms, span_end = day.span_end_ms;
    // The begin is rounded down to its midnight and the end up to the next one. A span ending
    // exactly at midnight does not open the following day, while one ending a millisecond later
    // does. An empty span still gets the one day it lies in.
    const int64_t first_day = floor_div(span_begin, kDayMs);
    int64_t end_day = span_end > span_begin ? -floor_div(-span_end, kDayMs) : first_day + 1;
    if (end_day <= first_day) end_day = first_day + 1;
    // Exact only because the interval length divides 86400: midnight then falls on an interval
    // boundary and the number agrees with the keys of day.intervals. With 60 s, day 100 starts at
    // interval 144000 and gives 1440 steps.
    p.first_interval = first_day * 86400 / dt;
    p.steps = static_cast<size_t>((end_day - first_day) * 86400 / dt);
  } else if (!day.intervals.empty()) {
    // The map is ordered by interval number, so its two ends give the range. Intervals 5 and 8
    // make 4 steps, with 6 and 7 empty in between. The span is then set to the whole axis, which
    // makes every step count as fully recorded.
    p.first_interval = day.intervals.begin()->first;
    p.steps = static_cast<size_t>(day.intervals.rbegin()->first - p.first_interval + 1);
    span_begin = p.first_interval * dt * 1000;
    span_end = (p.first_interval + static_cast<int64_t>(p.steps)) * dt * 1000;
  }
  const size_t steps = p.steps, nd = dsd::kDiameterBins, ntypes = dsd::kTypeCodes;
  const Day* d = &day;
  const int64_t first = p.first_interval;
  auto interval_at = [d, first](size_t j) -> const dsd::Interval& {
    // find instead of operator[], because the day is const and an interval that was never filled
    // must not come into being by being looked at. The reference is to the day's own interval or
    // to the shared empty one, so nothing is copied.
    auto it = d->intervals.find(first + static_cast<int64_t>(j));
    return it == d->intervals.end() ? empty_interval() : *it->second;
  };
  // Whether the instrument recorded during step j: all of it, or a part.
  auto overlap = [&](size_t j, bool* whole) {
    // Both the interval and the span are half open, in milliseconds. If the span begins at
    // 10:00:30, the minute from 10:00 overlaps but is not whole, and the minute ending at 10:00:00
    // does not overlap. *whole is written in either case.
    const int64_t a = (first + static_cast<int64_t>(j)) * dt * 1000, b = a + dt * 1000;
    *whole = a >= span_begin && b <= span_end;
    return a < span_end && b > span_begin;
  };

  // Dimensions.  A day without particles has a particle dimension of
  // length 0, which only an unlimited dimension can have.
  p.dimensions = {{"time", steps, true},
                  {"nv", 2, false},
                  {"diameter_bin_center", nd, false},
                  {"velocity_bin_center", size_t{dsd::kVelocityBins}, false},
                  {"type_code", ntypes, false}};
  if (s.drops) p.dimensions.push_back({"particle", day.drops.size(), day.drops.empty()});

  // Global attributes.
  std::vector<Attribute>& g = p.globals;
  // What archives look for first (ACDD-1.3): what the file is, where from,
  // by whom, of where and when.
  const Station* st = s.station ? &*s.station : nullptr;
  // The first step's start in seconds, cut to the date part of the ISO text. With a recording span
  // this is the first UTC day of the axis, not necessarily that of the first particle.
  const std::string date = iso_time(first * dt).substr(0, 10);
  g.push_back(text("Conventions", "CF-1.10, ACDD-1.3"));
  g.push_back(text("title", "Drop size distributions of the NIMBOSCAN day " + source.day));
  g.push_back(text("summary", st && !st->summary.empty() ? st->summary : default_summary(source.day, st, s.interval)));
  g.push_back(text("keywords", kKeywords));
  g.push_back(text("keywords_vocabulary", "GCMD:GCMD Science Keywords"));
  // The date is appended so that several days of one station get different ids. Without a station
  // the file name serves, for example "ab0615_2017-07-14".
  g.push_back(text("id", (st ? (st->id.empty() ? st->name : st->id) : day_name(source.day)) + "_" + date));
  if (st && !st->naming_authority.empty()) g.push_back(text("naming_authority", st->naming_authority));
  g.push_back(text("product_version", product_version()));
  g.push_back(text("standard_name_vocabulary", "CF Standard Name Table v84"));
  g.push_back(text("processing_level",
                   "particle records sorted into time intervals by diameter and fall velocity, with the removal tests "
                   "applied; parameters computed from the counted drops"));
  g.push_back(text("source", "NIMBOSCAN optical precipitation instrument (two line-scan cameras)"));
  g.push_back(text("instrument", "NIMBOSCAN optical disdrometer (two line-scan cameras)"));
  if (st) {
    // Pointers into the station held by s, used only within this block. Fields left empty make no
    // attribute, so a reader can tell what was not given. The summary and the naming authority are
    // missing here because they are written above.
    const std::pair<const char*, const std::string*> given[] = {
        {"institution", &st->institution},         {"creator_name", &st->creator_name},
        {"creator_email", &st->creator_email},     {"creator_url", &st->creator_url},
        {"publisher_name", &st->publisher_name},   {"publisher_email", &st->publisher_email},
        {"publisher_url", &st->publisher_url},     {"project", &st->project},
        {"license", &st->license},                 {"comment", &st->comment},
        {"acknowledgement", &st->acknowledgement}, {"instrument_serial_number", &st->instrument_serial}};
    for (const auto& [name, value] : given)
      if (!value->empty()) g.push_back(text(name, *value));
    // A station is a single point, so least and greatest latitude, longitude and altitude are the
    // same number.
    g.push_back(numbers("geospatial_lat_min", ValueType::kDouble, {st->latitude}));
    g.push_back(numbers("geospatial_lat_max", ValueType::kDouble, {st->latitude}));
    g.push_back(text("geospatial_lat_units", "degrees_north"));
    g.push_back(numbers("geospatial_lon_min", ValueType::kDouble, {st->longitude}));
    g.push_back(numbers("geospatial_lon_max", ValueType::kDouble, {st->longitude}));
    g.push_back(text("geospatial_lon_units", "degrees_east"));
    g.push_back(numbers("geospatial_vertical_min", ValueType::kDouble, {st->altitude}));
    g.push_back(numbers("geospatial_vertical_max", ValueType::kDouble, {st->altitude}));
    g.push_back(text("geospatial_vertical_units", "m"));
    g.push_back(text("geospatial_vertical_positive", "up"));
    // A WKT point in EPSG:4326's axis order, latitude first.
    g.push_back(text("geospatial_bounds", "POINT (" + decimal_text(st->latitude) + " " + decimal_text(st->longitude) + ")"));
    g.push_back(text("geospatial_bounds_crs", "EPSG:4326"));
  }
  g.push_back(numbers("data_format", ValueType::kInt, {static_cast<double>(day.data_format)}));
  g.push_back(text("processing_software", source.software));
  g.push_back(text("history", source.history));
  g.push_back(text("date_created", source.created));
  // Added empty and then filled through g.back(), so nothing may be added to g between this line
  // and the loop.
  g.push_back(numbers("camera_windows", ValueType::kInt, {}));
  for (int16_t w : s.windows) g.back().numbers.push_back(w);
  if (!s.windows_source.empty()) g.push_back(text("camera_windows_source", s.windows_source));
  // The limits are held as floats. Through decimal_of the attribute says 0.3 where a plain
  // widening would say 0.300000011920929.
  g.push_back(numbers("velocity_limit", ValueType::kDouble, {decimal_of(s.flim)}));
  g.push_back(numbers("oblateness_limits", ValueType::kDouble, {decimal_of(s.oliml), decimal_of(s.olimu)}));
  std::vector<double> types;
  for (int c = 0; c < dsd::kTypeCodes; ++c)
    if (s.types >> c & 1u) types.push_back(c);
  // The bit mask written out as a list of codes: a mask with only bits 1 and 2 set gives 1, 2.
  g.push_back(numbers("type_codes", ValueType::kInt, types));
  // Optional settings leave no attribute when they were not given, so the absence itself says that
  // no tolerance was applied.
  if (s.velocity_tolerance) g.push_back(numbers("velocity_tolerance", ValueType::kDouble, {*s.velocity_tolerance}));
  g.push_back(text("sampling_area_method", s.area_m2 ? "fixed" : "camera_windows"));
  if (s.area_m2) g.push_back(numbers("sampling_area", ValueType::kDouble, {*s.area_m2}));
  g.push_back(text("velocity_method", s.velocity == dsd::VelocityMethod::kLaw ? "law" : "measured"));
  g.push_back(numbers("interval_seconds", ValueType::kInt, {static_cast<double>(s.interval)}));
  // A time series needs a variable with the timeseries_id role, and that variable is made further
  // down only when there is a station. The two conditions have to stay the same.
  if (s.station) g.push_back(text("featureType", "timeSeries"));
  // The coverage is the recording span, not the time axis: a day recorded from 10:00 to 12:00 has
  // steps from 00:00 to 24:00 but a coverage of two hours.
  g.push_back(text("time_coverage_start", iso_time_ms(span_begin)));
  g.push_back(text("time_coverage_end", iso_time_ms(span_end)));
  g.push_back(text("time_coverage_duration", iso_duration_ms(span_end - span_begin)));
  g.push_back(text("time_coverage_resolution", "PT" + std::to_string(dt) + "S"));
  g.push_back(text("processing_warnings", day.warnings));
  // The particle file's damage, a line each, and the particles left out.
  std::string damage;
  for (const Damage& x : day.damage)
    damage += (damage.empty() ? "" : "\n") + x.kind + " at byte " + std::to_string(x.position) + ": " + x.detail;
  // Written even when it is empty, as are the counts of particles left out, so that a clean day
  // says so outright.
  g.push_back(text("damage", damage));
  for (int r = 0; r < kLeftOutReasons; ++r)
    g.push_back(numbers(std::string("particles_left_out_") + left_out_name(static_cast<LeftOut>(r)),
                        ValueType::kInt, {static_cast<double>(day.left_out[r])}));

  std::vector<Variable>& vars = p.variables;
  // Coordinates.
  Variable time = var("time", ValueType::kDouble, {"time"}, "end of the time interval", kTimeUnits, false);
  time.attributes.push_back(text("standard_name", "time"));
  time.attributes.push_back(text("calendar", "standard"));
  time.attributes.push_back(text("bounds", "time_bnds"));
  time.attributes.push_back(text("axis", "T"));
  Variable bnds =
      var("time_bnds", ValueType::kDouble, {"time", "nv"}, "start and end of the time interval", kTimeUnits, false);
  // The bounds repeat units and calendar of the time variable and must agree with them, or a
  // reader would decode the two differently.
  bnds.attributes.push_back(text("calendar", "standard"));
  time.f64.resize(steps);
  bnds.f64.resize(2 * steps);
  for (size_t j = 0; j < steps; ++j) {
    const int64_t in = first + static_cast<int64_t>(j);
    // An interval is stamped with its end. With 60 s, interval 144000 has the bounds 8640000 and
    // 8640060 and the time 8640060. A reader who wants the start takes it from time_bnds.
    time.f64[j] = static_cast<double>((in + 1) * dt);
    bnds.f64[2 * j] = static_cast<double>(in * dt), bnds.f64[2 * j + 1] = time.f64[j];
  }
  vars.push_back(std::move(time));
  vars.push_back(std::move(bnds));
  // The bins: centres (the coordinates, with CF bounds), and the edges and
  // widths as auxiliary coordinates.  Of the diameter in mm, of the
  // velocity in m s-1.
  auto add_bins = [&vars](const char* quantity, const char* units, int n, double (*center)(int),
                          double (*lower)(int), double (*upper)(int), double width) {
    // The centre variable has the same name as its dimension, which makes it the coordinate
    // variable. Edges, width and bounds lie along that dimension too. The quantity's name is built
    // into all of them, and the coordinates attributes near the end spell these names out, so a
    // change here has to be made there as well.
    const std::string q = quantity, dim = q + "_bin_center";
    const std::string names[] = {dim, q + "_bin_lower", q + "_bin_upper", q + "_bin_width"};
    const std::string long_names[] = {"centre of the " + q + " bin", "lower edge of the " + q + " bin",
                                      "upper edge of the " + q + " bin", "width of the " + q + " bin"};
    for (int k = 0; k < 4; ++k) {
      Variable v = var(names[k].c_str(), ValueType::kDouble, {dim}, long_names[k].c_str(), units, false);
      if (k == 0) v.attributes.push_back(text("bounds", q + "_bin_bounds"));
      // k runs in the order of the names array: centre, lower edge, upper edge, width. The width
      // is one number for all bins and is repeated so that it can be used like the others.
      for (int i = 0; i < n; ++i) v.f64.push_back(k == 0 ? center(i) : k == 1 ? lower(i) : k == 2 ? upper(i) : width);
      vars.push_back(std::move(v));
    }
    const std::string bounds_name = q + "_bin_bounds", bounds_long = "lower and upper edge of the " + q + " bin";
    Variable bounds = var(bounds_name.c_str(), ValueType::kDouble, {dim, "nv"}, bounds_long.c_str(), units, false);
    // Bin by bin, lower edge before upper, because nv is the last dimension and so varies fastest.
    for (int i = 0; i < n; ++i) bounds.f64.insert(bounds.f64.end(), {lower(i), upper(i)});
    vars.push_back(std::move(bounds));
  };
  add_bins("diameter", "mm", dsd::kDiameterBins, dsd::diameter_center, dsd::diameter_lower, dsd::diameter_upper,
           dsd::kDiameterWidth);
  add_bins("velocity", "m s-1", dsd::kVelocityBins, dsd::velocity_center, dsd::velocity_lower, dsd::velocity_upper,
           dsd::kVelocityWidth);
  Variable codes = var("type_code", ValueType::kShort, {"type_code"}, "type code of the particle record", nullptr, false);
  codes.attributes.push_back(text("comment", kTypeMeanings));
  for (int c = 0; c < dsd::kTypeCodes; ++c) codes.i16.push_back(static_cast<int16_t>(c));
  vars.push_back(std::move(codes));
  if (s.station) {
    // The time series' identifier: the station's id, else its name.
    Variable id;
    // Built by hand and not by var(), because a scalar string has no dimensions, units or fill
    // value. Its value goes into text, not into one of the number vectors.
    id.name = "station_id";
    id.type = ValueType::kString;
    id.attributes = {text("long_name", "station identifier"), text("cf_role", "timeseries_id")};
    id.text = s.station->id.empty() ? s.station->name : s.station->id;
    vars.push_back(std::move(id));
    Variable name;
    name.name = "station_name";
    name.type = ValueType::kString;
    name.attributes = {text("long_name", "station name"), text("standard_name", "platform_name")};
    name.text = s.station->name;
    vars.push_back(std::move(name));
    struct Place {
      const char* name;
      const char* long_name;
      const char* units;
      double value;
    };
    const Place places[] = {{"latitude", "station latitude", "degrees_north", s.station->latitude},
                            {"longitude", "station longitude", "degrees_east", s.station->longitude},
                            {"altitude", "station altitude above mean sea level", "m", s.station->altitude}};
    for (const Place& pl : places) {
      Variable v;
      v.name = pl.name;
      v.type = ValueType::kDouble;
      // The three names are at the same time their CF standard names, so pl.name serves for both.
      // A further entry whose name is no standard name could not go through this loop.
      v.attributes = {text("long_name", pl.long_name), text("standard_name", pl.name), text("units", pl.units)};
      if (std::strcmp(pl.name, "altitude") == 0) v.attributes.push_back(text("positive", "up"));
      v.f64 = {pl.value};
      vars.push_back(std::move(v));
    }
  }

  // Per interval: the parameters of every step, computed once.  Where the
  // instrument did not record, the counts are 0 and every parameter is the
  // fill value; `recorded` tells the two kinds of 0 apart.
  Variable recorded = var("recorded", ValueType::kUByte, {"time"}, "whether the instrument was recording in the interval", nullptr, false);
  // flag_values and not flag_masks, since the two states exclude each other. quality_flags below
  // uses masks because several of its bits can be set together.
  recorded.attributes.push_back(numbers("flag_values", ValueType::kUByte, {0, 1}));
  recorded.attributes.push_back(text("flag_meanings", "not_recorded recorded"));
  recorded.attributes.push_back(text("comment",
                                     "1 where the interval overlaps the recording span (time_coverage_start to "
                                     "time_coverage_end), even in part; where 0, the counts are 0 and every other "
                                     "value is the fill value"));
  // What a user filters intervals by: a mask of flags, the bins that hold
  // drops, the share of particles removed, the area the drops were counted
  // through.
  Variable flags = var("quality_flags", ValueType::kUByte, {"time"}, "quality flags of the interval", nullptr, false);
  flags.attributes.push_back(numbers("flag_masks", ValueType::kUByte,
                                     {kNotRecorded, kPartlyRecorded, kFewDrops, kLowRain, kMostRemoved, kOneBin}));
  flags.attributes.push_back(text("flag_meanings", kFlagMeanings));
  flags.attributes.push_back(text(
      "comment", "not_recorded alone where the instrument did not record; elsewhere fewer_than_10_drops counts N, "
                 "rain_rate_below_0.01_mm_h tests R, more_than_half_of_particles_removed Nremoved against Nraw, "
                 "drops_in_a_single_diameter_bin diameter_bins_with_drops"));
  Variable bins = var("diameter_bins_with_drops", ValueType::kInt, {"time"}, "number of diameter bins holding counted drops", "1");
  Variable removed_share = var("removed_fraction", ValueType::kDouble, {"time"},
                               "share of the particles inside the camera windows that the removal tests took out", "1");
  removed_share.attributes.push_back(text("comment", "Nremoved / Nraw; the fill value where Nraw is 0"));
  Variable area = var("sampling_area", ValueType::kDouble, {"time"}, "mean sampling area of the counted drops", "m2");
  area.attributes.push_back(text(
      "comment", s.area_m2 ? "the fixed area given (--area-m2)"
                           : "each drop's area is the camera windows' widths in pixel columns times the pixel widths "
                             "of its main header; the fill value where no drop was counted"));
  Variable counts = var("drop_counts", ValueType::kInt, {"time", "diameter_bin_center"}, "number of counted drops", "1");
  Variable conc = var("drop_number_concentration", ValueType::kDouble, {"time", "diameter_bin_center"},
                      "number concentration of drops per diameter interval", "m-3 mm-1");
  Variable vel = var("drop_average_velocity", ValueType::kDouble, {"time", "diameter_bin_center"},
                     "mean measured fall velocity of the counted drops", "m s-1");
  Variable raw = var("raw_drop_number", ValueType::kInt, {"time", "diameter_bin_center", "velocity_bin_center"},
                     "number of particles inside the camera windows before any removal test", "1");
  // Replaces the chunk length that var() gave it, which is meant for variables with far fewer
  // numbers per step.
  raw.chunk_steps = kRawChunkSteps;
  Variable n = var("N", ValueType::kInt, {"time"}, "number of counted drops", "1");
  Variable nraw = var("Nraw", ValueType::kInt, {"time"}, "number of particles inside the camera windows", "1");
  Variable nrem = var("Nremoved", ValueType::kInt, {"time"}, "number of particles removed by the removal tests", "1");
  Variable bytype = var("drop_counts_by_type", ValueType::kInt, {"time", "type_code"},
                        "number of counted drops per type code", "1");
  bytype.attributes.push_back(text("comment", std::string("type codes: ") + kTypeMeanings));
  // Pointers, so that the attribute is added to the variables themselves and not to copies. This
  // has to happen before they are moved into vars.
  for (Variable* v : {&counts, &raw, &n, &nraw, &nrem, &bytype}) v->attributes.push_back(text("cell_methods", "time: sum"));
  for (Variable* v : {&conc, &vel}) v->attributes.push_back(text("cell_methods", "time: mean"));
  constexpr int kNScalars = sizeof kScalars / sizeof kScalars[0];
  std::vector<Variable> scalars;
  for (const Scalar& sc : kScalars) {
    Variable v = var(sc.name, ValueType::kDouble, {"time"}, sc.long_name, sc.units);
    if (sc.standard_name) v.attributes.push_back(text("standard_name", sc.standard_name));
    if (sc.cell_method) {
      v.attributes.push_back(text("cell_methods", sc.cell_method));
      if (!sc.units) v.attributes.push_back(text("comment", kN0Units));
    } else {
      // N0 passes here: it has neither units nor a cell method, so its comment joins both
      // explanations with a semicolon. The other quantities without a cell method get the second
      // one alone.
      v.attributes.push_back(text("comment", std::string(sc.units ? "" : kN0Units + std::string("; ")) + kNoCellMethod));
    }
    if (!sc.units) v.unit_label = kN0UnitLabel;
    v.f64.resize(steps);
    scalars.push_back(std::move(v));
  }
  recorded.u8.resize(steps), flags.u8.resize(steps), bins.i32.resize(steps), removed_share.f64.resize(steps);
  area.f64.resize(steps);
  counts.i32.resize(steps * nd), conc.f64.resize(steps * nd), vel.f64.resize(steps * nd);
  n.i32.resize(steps), nraw.i32.resize(steps), nrem.i32.resize(steps), bytype.i32.resize(steps * ntypes);
  // The parameters of an interval without particles, the same for every
  // such step (most of a day's).
  const dsd::Parameters none = dsd::compute(empty_interval(), static_cast<double>(dt), s.velocity);
  // Kept outside the loop because pm below refers to it. Each step with particles overwrites it,
  // so its values must be copied out before the next step begins.
  dsd::Parameters computed;
  for (size_t j = 0; j < steps; ++j) {
    const dsd::Interval& iv = interval_at(j);
    bool whole = false;
    const bool rec = overlap(j, &whole);
    recorded.u8[j] = rec ? 1 : 0;
    // Computing is the costly part, so it is done only for recorded steps that hold particles. The
    // others refer to none, which was computed once with the same interval length and velocity
    // method.
    if (rec && iv.nraw > 0) computed = dsd::compute(iv, static_cast<double>(dt), s.velocity);
    const dsd::Parameters& pm = rec && iv.nraw > 0 ? computed : none;
    for (size_t i = 0; i < nd; ++i) {
      // Row j holds one value for each diameter bin, the bin varying fastest. Steps outside the
      // recording get the fill value, while a recorded step without drops keeps what the
      // computation gives for an empty interval.
      conc.f64[j * nd + i] = rec ? pm.concentration[i] : kNaN;
      vel.f64[j * nd + i] = rec ? pm.average_velocity[i] : kNaN;
      // Counts come from the interval whatever rec says. The zeros promised for steps not recorded
      // therefore rest on the day holding no interval outside its span.
      counts.i32[j * nd + i] = iv.counts[i];
    }
    n.i32[j] = static_cast<int32_t>(iv.n()), nraw.i32[j] = static_cast<int32_t>(iv.nraw);
    nrem.i32[j] = static_cast<int32_t>(iv.nremoved);
    for (size_t c = 0; c < ntypes; ++c) bytype.i32[j * ntypes + c] = iv.by_type[c];
    for (int k = 0; k < kNScalars; ++k) scalars[k].f64[j] = rec ? kScalars[k].get(pm) : kNaN;
    int with_drops = 0;
    for (size_t i = 0; i < nd; ++i) with_drops += iv.counts[i] > 0;
    bins.i32[j] = with_drops;
    // The test on nraw keeps 0 / 0 out and makes the missing share explicit. For 20 particles of
    // which 14 were removed the share is 0.7.
    removed_share.f64[j] = rec && iv.nraw > 0 ? static_cast<double>(iv.nremoved) / static_cast<double>(iv.nraw) : kNaN;
    area.f64[j] = rec && iv.n() > 0 ? mean_area(iv) : kNaN;
    uint8_t f = 0;
    if (!rec) {
      // Assigned and not added, so this bit stands alone: tests on an interval that was not
      // recorded would say nothing about the rain.
      f = kNotRecorded;
    } else {
      if (!whole) f |= kPartlyRecorded;
      if (iv.n() < 10) f |= kFewDrops;
      if (pm.r < 0.01) f |= kLowRain;
      // Doubling instead of dividing keeps the test in integers and needs no guard for zero: with
      // no particles 0 > 0 is false. Exactly half does not count. A whole interval with 20
      // particles, 14 removed, 6 drops in several bins and a rain rate of 0.005 gets 4 + 8 + 16 =
      // 28.
      if (2 * iv.nremoved > iv.nraw) f |= kMostRemoved;
      if (with_drops == 1) f |= kOneBin;
    }
    flags.u8[j] = f;
  }
  // Captures the day's pointer and the first interval by value, because the function is called
  // after make_product has returned and its locals are gone.
  raw.steps_zero = [d, first](size_t from, size_t count) {
    // Finds the first interval at or after the block; if that lies beyond the block, or there is
    // none, the block is all zeros. With the axis starting at 144000 and the first interval at
    // 144040, steps 0 to 31 are zero and steps 32 to 63 are not known to be. False is only a
    // maybe, as an interval may hold particles that fall into no bin.
    auto it = d->intervals.lower_bound(first + static_cast<int64_t>(from));
    return it == d->intervals.end() || it->first >= first + static_cast<int64_t>(from + count);
  };
  raw.fill_steps = [d, first](size_t from, size_t count, int32_t* out) {
    // RawCounts::fill sets its whole matrix to zero before putting counts in, so out needs no
    // clearing beforehand, even for steps without an interval. It must have room for count times
    // kRawPerStep numbers.
    for (size_t j = 0; j < count; ++j) d->raw.fill(first + static_cast<int64_t>(from + j), out + j * kRawPerStep);
  };
  // Marks where the variables along time begin. The loop that adds coordinates starts here, so the
  // bin and station variables before it do not name themselves as their own coordinates.
  const size_t along_from = vars.size();
  // The order of these lines is the order in the product. Each variable is moved, so its local
  // name must not be used afterwards; anything still to be changed has to be changed above.
  vars.push_back(std::move(recorded));
  vars.push_back(std::move(flags));
  vars.push_back(std::move(counts));
  vars.push_back(std::move(conc));
  vars.push_back(std::move(vel));
  vars.push_back(std::move(raw));
  vars.push_back(std::move(n));
  vars.push_back(std::move(nraw));
  vars.push_back(std::move(nrem));
  vars.push_back(std::move(bins));
  vars.push_back(std::move(removed_share));
  vars.push_back(std::move(area));
  vars.push_back(std::move(bytype));
  for (Variable& v : scalars) vars.push_back(std::move(v));
  // Auxiliary coordinates: the bins' edges and widths beside every
  // variable of their dimension, and the station.
  for (size_t k = along_from; k < vars.size(); ++k) {
    // Built anew for each variable: raw_drop_number names the edges and widths of both bins,
    // drop_counts those of the diameter, and N only the station, or nothing without one. The names
    // are separated by single blanks, as CF asks.
    std::string c;
    const auto has = [&](const char* dim) {
      return std::find(vars[k].dimensions.begin(), vars[k].dimensions.end(), dim) != vars[k].dimensions.end();
    };
    if (has("diameter_bin_center")) c += "diameter_bin_lower diameter_bin_upper diameter_bin_width";
    if (has("velocity_bin_center")) c += std::string(c.empty() ? "" : " ") + "velocity_bin_lower velocity_bin_upper velocity_bin_width";
    if (s.station) c += std::string(c.empty() ? "" : " ") + "latitude longitude altitude station_id station_name";
    if (!c.empty()) vars[k].attributes.push_back(text("coordinates", c));
  }

  // Per particle.
  if (s.drops) {
    // The per-particle variables are added after the coordinates loop, so they carry no
    // coordinates attribute. All have this length, and entry j of each belongs to day.drops[j].
    const size_t nn = day.drops.size();
    // The particle's number in the day: an index of the dimension, so that
    // days opened together align by it instead of refusing their unequal
    // lengths.
    Variable number = var("particle", ValueType::kInt, {"particle"}, "number of the particle in the day, in file order", "1", false);
    number.i32.resize(nn);
    for (size_t j = 0; j < nn; ++j) number.i32[j] = static_cast<int32_t>(j);
    Variable t = var("drop_time", ValueType::kDouble, {"particle"}, "time of the particle", kTimeUnits, false);
    t.attributes.push_back(text("calendar", "standard"));
    Variable dd = var("equivolumetric_sphere_diameter", ValueType::kFloat, {"particle"}, "equivolumetric sphere diameter", "mm");
    Variable dv = var("fall_speed", ValueType::kFloat, {"particle"}, "measured fall velocity", "m s-1");
    Variable dobl = var("oblateness", ValueType::kFloat, {"particle"}, "oblateness (height over width)", "1");
    Variable da = var("area", ValueType::kFloat, {"particle"}, "sampling area of the particle", "mm2");
    Variable dtype = var("particle_type", ValueType::kShort, {"particle"}, "type code of the particle record", "1");
    dtype.attributes.push_back(text("comment", kTypeMeanings));
    Variable drem = var("drop_removed", ValueType::kUByte, {"particle"}, "removal tests that took the particle out", "1");
    // The masks are the RemovalBit values themselves, so drop_removed can take Drop::removed
    // unchanged. The words of flag_meanings follow in the same order; 0 means that no test took
    // the particle out.
    drem.attributes.push_back(numbers("flag_masks", ValueType::kUByte,
                                      {kRemovedInvalid, kRemovedRange, kRemovedType, kRemovedTolerance}));
    drem.attributes.push_back(
        text("flag_meanings", "implausible_velocity_or_oblateness out_of_range type_not_selected outside_velocity_tolerance"));
    t.f64.resize(nn), dd.f32.resize(nn), dv.f32.resize(nn), dobl.f32.resize(nn), da.f32.resize(nn);
    dtype.i16.resize(nn), drem.u8.resize(nn);
    for (size_t j = 0; j < nn; ++j) {
      const Drop& x = day.drops[j];
      t.f64[j] = x.time, dd.f32[j] = x.diameter, dv.f32[j] = x.velocity, dobl.f32[j] = x.oblateness;
      // The area stays in mm² as the drop holds it, while the per-interval sampling_area is in m².
      da.f32[j] = x.area_mm2, dtype.i16[j] = static_cast<int16_t>(x.type), drem.u8[j] = x.removed;
    }
    for (Variable* v : {&number, &t, &dd, &dv, &dobl, &da, &dtype, &drem}) vars.push_back(std::move(*v));
  }
  // Every text the file holds as valid UTF-8.
  for (Attribute& a : p.globals)
    if (a.type == ValueType::kString) a.text = valid_utf8(a.text);
  // Done once at the end so that it covers text from all sources: file name, station, warnings and
  // damage. Text added to the product after it is returned does not pass through here. Only string
  // attributes are touched, as numbers leave text empty.
  for (Variable& v : p.variables) {
    if (v.type == ValueType::kString) v.text = valid_utf8(v.text);
    for (Attribute& a : v.attributes)
      if (a.type == ValueType::kString) a.text = valid_utf8(a.text);
  }
  return p;
}

}  // namespace nimbo
