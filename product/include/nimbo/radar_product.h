// Polarimetric radar variables of every interval's drop size distribution,
// added to a day's product: what radars at the chosen frequencies would
// have seen of the day's drops.
//
//   nimbo::RadarSettings r = ...;                     // bands and settings
//   auto tables = nimbo::radar_tables(r, cache_dir, version, threads);
//   nimbo::add_radar_variables(&product, r, tables);  // after make_product
//
// The tables (scattering/table.h) are computed once per band and setting,
// before any day is read, and kept in a cache directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "product.h"
#include "nimbo/scattering/table.h"

namespace nimbo {

struct RadarBand {
  std::string name;  // "S", "C", ... or "" for a frequency given in GHz
  double frequency_ghz = 0;
};

struct RadarSettings {
  std::vector<RadarBand> bands;  // none: no radar variables
  scattering::DropShape shape = scattering::DropShape::thurai2007;
  double canting_std_deg = 7;
  double water_temperature_c = 10;
  scattering::WaterModel permittivity = scattering::WaterModel::turner2016;
  bool kw2_given = false;
  double kw2 = 0.93;
  double elevation_deg = 0;
  // The day's own shapes (measured_axis_ratios) in place of the model
  // where they are known; the model is then the fallback.
  std::optional<scattering::AxisRatioTable> measured;
};

// Bins need this many counted drops for their mean axis ratio to stand
// for the bin.
constexpr int64_t kMeasuredShapeDrops = 20;

// A day's measured shapes: the mean axis ratio (the instrument's
// oblateness, height over width) of the counted drops of each diameter
// bin that holds at least kMeasuredShapeDrops of them; the fallback model
// elsewhere.  sums and counts: one per diameter bin.
scattering::AxisRatioTable measured_axis_ratios(const std::vector<double>& sums, const std::vector<int64_t>& counts,
                                                scattering::DropShape fallback);

// "S,C,X" or "S,35.5,94": band names (S 2.7, C 5.4, X 9.4, Ku 13.6, K 24.2,
// Ka 35.5, W 94.05 GHz) or frequencies in GHz.  False with *error.
bool parse_radar_bands(const std::string& list, std::vector<RadarBand>* bands, std::string* error);

// The table settings of one band.
scattering::TableSettings table_settings(const RadarSettings& r, const RadarBand& band);

// The tables of every band, from the cache directory (empty: none) or
// computed with `threads` threads, every one joined before it returns.
// Throws what the scattering library throws for settings out of range.
// *notes gets a line for each table that could not be kept in the cache.
std::vector<scattering::ScatteringTable> radar_tables(const RadarSettings& r, const std::string& cache_dir,
                                                      const std::string& version, int threads,
                                                      std::string* notes);

// Adds the frequency dimension and the radar variables of every interval
// to p (made by make_product), from its drop_number_concentration.
void add_radar_variables(Product* p, const RadarSettings& r, const std::vector<scattering::ScatteringTable>& tables);

}  // namespace nimbo
