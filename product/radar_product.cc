/*
 * Turns a user's list of radar bands into scattering tables and, from a product's drop size
 * distributions, into radar variables beside the product's own. The band list is parsed first, and
 * its order then fixes the order of the tables and of the frequency dimension. Each band's
 * settings give one table, computed afresh or taken through a cache. The last step averages those
 * tables over the product's diameter bins, integrates every time step that has drops, and appends
 * the variables and the global attributes that record the settings. Axis ratios measured from the
 * day's drops can stand in for a shape model, bin by bin.
 */
#include "radar_product.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <span>

#include "nimbo/scattering/radar.h"
#include "variables.h"

namespace nimbo {

namespace {

struct KnownBand {
  const char* name;
  double ghz;
};
// The radar bands as the field names them, at the frequencies of the
// open disdrometer database's radar products.
constexpr KnownBand kBands[] = {{"S", 2.7},   {"C", 5.4},  {"X", 9.4},  {"Ku", 13.6},
                                {"K", 24.2},  {"Ka", 35.5}, {"W", 94.05}};

// Wraps a single double as a one-element list, the form in which numbers() takes its values.
Attribute number_att(const char* name, double v) { return numbers(name, ValueType::kDouble, {v}); }


}  // namespace

// Splits the list at commas and takes each item as a band name first, then as a frequency. Names
// match exactly, so "ku" is refused. On failure *error is set and *bands keeps the items accepted
// before the bad one, so callers must look at the result before using it.
bool parse_radar_bands(const std::string& list, std::vector<RadarBand>* bands, std::string* error) {
  bands->clear();
  size_t start = 0;
  // Only the returns leave this loop. For "X,10" the first pass finds the comma at 1, takes "X" as
  // 9.4 GHz and sets start to 2; the second finds no comma, takes "10" and returns true. An empty
  // list or a trailing comma gives an empty item, which is refused below.
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    RadarBand b;
    for (const KnownBand& k : kBands)
      if (item == k.name) b = RadarBand{k.name, k.ghz};
    // A frequency still at 0 means that no name matched. A band given as a number keeps its name
    // empty, which the output code later tests to write the frequency instead.
    if (b.frequency_ghz == 0) {
      char* end = nullptr;
      const double f = std::strtod(item.c_str(), &end);
      // strtod stops at the first character it cannot use, so "9.4GHz" leaves *end at 'G' and is
      // refused. It reads "nan" and "inf" without complaint, hence the finiteness test; the empty
      // item needs its own test because there *end is already the terminator.
      if (item.empty() || *end != '\0' || !std::isfinite(f) || f < 0.5 || f > 300) {
        *error = "\"" + item + "\" is neither a band (S, C, X, Ku, K, Ka, W) nor a frequency of 0.5 to 300 GHz";
        return false;
      }
      b.frequency_ghz = f;
    }
    // Duplicates are found by frequency, not by spelling: "X,9.4" fails just as "X,X" does.
    for (const RadarBand& o : *bands)
      if (o.frequency_ghz == b.frequency_ghz) {
        *error = "the frequency " + decimal_text(b.frequency_ghz) + " GHz is given twice";
        return false;
      }
    bands->push_back(b);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Builds a table of mean axis ratios per diameter bin from sums and counts of the drops. A bin
// with fewer than kMeasuredShapeDrops drops gets NaN, which marks it as not measured and leaves it
// to the fallback shape. Vectors that are empty or too short are allowed: the bins they lack count
// as not measured.
scattering::AxisRatioTable measured_axis_ratios(const std::vector<double>& sums, const std::vector<int64_t>& counts,
                                                scattering::DropShape fallback) {
  scattering::AxisRatioTable t;
  t.fallback = fallback;
  for (int i = 0; i < dsd::kDiameterBins; ++i) t.edges_mm.push_back(dsd::diameter_lower(i));
  // The upper edge of the last bin closes the list, so there is one edge more than there are
  // values.
  t.edges_mm.push_back(dsd::diameter_upper(dsd::kDiameterBins - 1));
  for (size_t b = 0; b < static_cast<size_t>(dsd::kDiameterBins); ++b) {
    const bool known = b < sums.size() && b < counts.size() && counts[b] >= kMeasuredShapeDrops;
    t.values.push_back(known ? sums[b] / static_cast<double>(counts[b]) : std::nan(""));
  }
  return t;
}

scattering::TableSettings table_settings(const RadarSettings& r, const RadarBand& band) {
  scattering::TableSettings t;
  t.frequency_ghz = band.frequency_ghz;
  t.temperature_c = r.water_temperature_c;
  t.water_model = r.permittivity;
  // kw2_fixed is filled in either way; the mode decides whether the given factor or the one from
  // the refractive index applies.
  t.kw_mode = r.kw2_given ? scattering::KwMode::fixed : scattering::KwMode::from_index;
  t.kw2_fixed = r.kw2;
  t.shape = r.shape;
  t.axis_ratio_table = r.measured;
  t.canting_sigma_deg = r.canting_std_deg;
  t.elevation_deg = r.elevation_deg;
  return t;
}

// Returns one table per band in the order of r.bands, which add_radar_variables relies on when it
// pairs them by index. With an empty cache_dir nothing is read from or written to a cache.
std::vector<scattering::ScatteringTable> radar_tables(const RadarSettings& r, const std::string& cache_dir,
                                                      const std::string& version, int threads,
                                                      std::string* notes) {
  std::vector<scattering::ScatteringTable> out;
  for (const RadarBand& b : r.bands) {
    const scattering::TableSettings s = table_settings(r, b);
    s.validate();
    if (cache_dir.empty()) {
      out.push_back(scattering::compute_table(s, threads));
      continue;
    }
    scattering::CacheResult c = scattering::load_or_compute(cache_dir, s, version, threads);
    // A cache that could not be written does not stop the run: the message joins *notes on a line
    // of its own, and the table is used all the same.
    if (!c.write_error.empty()) *notes += (notes->empty() ? "" : "\n") + c.write_error;
    out.push_back(std::move(c.table));
  }
  return out;
}

// Expects tables to hold one entry per band, in the order of r.bands, since binned[f] is read for
// every frequency index. With no bands the product stays untouched, without even the frequency
// dimension.
void add_radar_variables(Product* p, const RadarSettings& r, const std::vector<scattering::ScatteringTable>& tables) {
  if (r.bands.empty()) return;
  const size_t nf = r.bands.size(), steps = p->steps;
  p->dimensions.push_back({"frequency", nf, false});

  // The variables along the frequencies hold a value for every band: no
  // fill value.
  Variable freq = var("frequency", ValueType::kDouble, {"frequency"}, "radar frequency", "GHz", false);
  freq.attributes.push_back(text("standard_name", "sensor_band_central_radiation_frequency"));
  for (const RadarBand& b : r.bands) freq.f64.push_back(b.frequency_ghz);
  // The bands' names beside their frequencies, as an auxiliary coordinate.
  Variable band = var("band_name", ValueType::kString, {"frequency"}, "radar band", nullptr, false);
  for (const RadarBand& b : r.bands) band.strings.push_back(b.name.empty() ? decimal_text(b.frequency_ghz) + " GHz" : b.name);
  Variable wavelength = var("radar_wavelength", ValueType::kDouble, {"frequency"}, "radar wavelength in air", "mm", false);
  Variable kw2 = var("Kw2", ValueType::kDouble, {"frequency"}, "dielectric factor of water |K_w|^2 of the reflectivities",
                     "1", false);
  kw2.attributes.push_back(
      text("comment", r.kw2_given ? "fixed by the user" : "from the refractive index of water"));
  Variable dmax = var("radar_diameter_max", ValueType::kDouble, {"frequency"},
                      "largest drop diameter of the radar integrals", "mm", false);
  dmax.attributes.push_back(text("comment", "drops above it are left out of the radar variables"));
  for (const scattering::ScatteringTable& t : tables) {
    wavelength.f64.push_back(t.wavelength_mm);
    kw2.f64.push_back(t.kw2);
    dmax.f64.push_back(t.d_max_mm);
  }

  // The product's diameter bins.
  std::vector<double> edges;
  // These must be the same bins as those of drop_number_concentration, because each row of it is
  // handed to radar_variables beside the tables binned here. Binning once per band keeps that work
  // out of the loop over the time steps.
  for (int i = 0; i < dsd::kDiameterBins; ++i) edges.push_back(dsd::diameter_lower(i));
  edges.push_back(dsd::diameter_upper(dsd::kDiameterBins - 1));
  std::vector<scattering::BinnedTable> binned;
  for (const scattering::ScatteringTable& t : tables) binned.push_back(scattering::bin_table(t, edges));

  // One row per output variable, tying its name and units to the member of RadarVariables that
  // holds its value. The loops below take their count from the array, so a new row is enough to
  // write another variable.
  struct Out {
    const char* name;
    const char* long_name;
    const char* units;
    double scattering::RadarVariables::*field;
  };
  const Out outs[] = {
      {"DBZH", "equivalent reflectivity factor at horizontal polarisation", "dBZ", &scattering::RadarVariables::dbzh},
      {"DBZV", "equivalent reflectivity factor at vertical polarisation", "dBZ", &scattering::RadarVariables::dbzv},
      {"ZDR", "differential reflectivity", "dB", &scattering::RadarVariables::zdr},
      {"KDP", "specific differential phase", "deg km-1", &scattering::RadarVariables::kdp},
      {"AH", "specific attenuation at horizontal polarisation", "dB km-1", &scattering::RadarVariables::ah},
      {"AV", "specific attenuation at vertical polarisation", "dB km-1", &scattering::RadarVariables::av},
      {"ADP", "specific differential attenuation", "dB km-1", &scattering::RadarVariables::adp},
      {"RHOHV", "co-polar correlation coefficient", "1", &scattering::RadarVariables::rhohv},
      {"DELTAHV", "backscatter differential phase", "deg", &scattering::RadarVariables::deltahv},
      {"LDR", "linear depolarisation ratio, horizontal transmission", "dB", &scattering::RadarVariables::ldr},
  };
  constexpr size_t kOuts = sizeof outs / sizeof outs[0];
  std::vector<Variable> vars(kOuts);
  for (size_t k = 0; k < kOuts; ++k) {
    // Single precision holds every variable far finer than a radar
    // measures it, and halves what the file and its compression carry.
    Variable& v = vars[k];
    v = var(outs[k].name, ValueType::kFloat, {"time", "frequency"}, outs[k].long_name, outs[k].units);
    // A whole day of minutes in one chunk: a few frequencies a step.
    v.chunk_steps = 1440;
    v.attributes.push_back(text("coordinates", "band_name"));
    v.attributes.push_back(text(
        "comment", "T-matrix scattering of the interval's drop size distribution, integrated over 1024 diameters"));
    // Everything starts as NaN, so steps that the loop below skips need no further handling.
    // Values lie by step, then by frequency: with 2 bands, step 3 of the second band is at 3 * 2 +
    // 1 = 7.
    v.f32.assign(steps * nf, std::nanf(""));
  }
  const Variable* conc = p->variable("drop_number_concentration");
  const Variable* n = p->variable("N");
  // Without either source variable the loop does not run, and the radar variables are still
  // written, holding NaN throughout.
  for (size_t j = 0; j < steps && conc && n; ++j) {
    if (n->i32[j] == 0) continue;  // no drops: the fill value
    // A view of step j's row, not a copy: kDiameterBins concentrations starting at j *
    // kDiameterBins.
    const std::span<const double> nd(conc->f64.data() + j * dsd::kDiameterBins, dsd::kDiameterBins);
    for (size_t f = 0; f < nf; ++f) {
      const scattering::RadarVariables rv = scattering::radar_variables(binned[f], nd);
      for (size_t k = 0; k < kOuts; ++k) {
        const double x = rv.*(outs[k].field);
        // An infinite or undefined result is stored as NaN, so that readers meet one kind of
        // missing value.
        vars[k].f32[j * nf + f] = std::isfinite(x) ? static_cast<float>(x) : std::nanf("");
      }
    }
  }
  // Appended only now, after the loop: growing p->variables earlier could move the variables that
  // conc and n point to.
  p->variables.push_back(std::move(freq));
  p->variables.push_back(std::move(band));
  p->variables.push_back(std::move(wavelength));
  p->variables.push_back(std::move(kw2));
  p->variables.push_back(std::move(dmax));
  for (Variable& v : vars) p->variables.push_back(std::move(v));
  std::vector<Attribute>& g = p->globals;
  g.push_back(text("radar_axis_ratio", r.measured ? std::string("measured, else ") + scattering::drop_shape_name(r.shape)
                                                     : std::string(scattering::drop_shape_name(r.shape))));
  // The measured ratios are written as they were used, with NaN in the bins that fell back to the
  // model, so a reader can tell which bins were measured.
  if (r.measured) {
    Variable m = var("axis_ratio_measured", ValueType::kDouble, {"diameter_bin_center"},
                     "mean axis ratio (height over width) of the day's counted drops", "1");
    m.attributes.push_back(text("comment", "bins with fewer than " + std::to_string(kMeasuredShapeDrops) +
                                                   " counted drops take the model of radar_axis_ratio"));
    m.f64 = r.measured->values;
    p->variables.push_back(std::move(m));
  }
  g.push_back(number_att("radar_canting_std", r.canting_std_deg));
  g.push_back(number_att("radar_water_temperature", r.water_temperature_c));
  g.push_back(text("radar_permittivity", scattering::water_model_name(r.permittivity)));
  g.push_back(number_att("radar_elevation", r.elevation_deg));
  std::string names;
  // Bands are joined by single spaces; one given as a number appears without its unit here, unlike
  // in band_name.
  for (const RadarBand& b : r.bands) names += (names.empty() ? "" : " ") + (b.name.empty() ? decimal_text(b.frequency_ghz) : b.name);
  g.push_back(text("radar_bands", names));
}

}  // namespace nimbo
