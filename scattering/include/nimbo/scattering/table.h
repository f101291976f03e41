// Scattering tables: the orientation-averaged forward amplitude matrix and
// backscatter phase matrix of raindrops on a fixed grid of diameters, for one
// setting of frequency, water, drop shape, canting and elevation; their
// serialisation for a cache, and the cache itself.
#pragma once

#include <complex>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbo/scattering/drop_shape.h"
#include "nimbo/scattering/tmatrix.h"
#include "nimbo/scattering/water.h"

namespace nimbo::scattering {

// The table's diameters: D_k = d_max * k / kTableSize, k = 1..kTableSize.
inline constexpr int kTableSize = 1024;

// Largest diameter of a table, mm: 10, and 9.5 at wavelengths below 3.5 mm
// (W band), where the T-matrix of the largest flat drops is out of reach;
// drops above it are left out of the integrals.
double table_d_max_mm(double wavelength_mm);

enum class KwMode {
  from_index,  // |K_w|^2 from the refractive index of the table
  fixed,       // the value kw2_fixed
};

struct TableSettings {
  double frequency_ghz = 5.6;
  double temperature_c = 10;
  WaterModel water_model = WaterModel::turner2016;
  // A given refractive index replaces the water model.
  std::optional<std::complex<double>> refractive_index;
  KwMode kw_mode = KwMode::from_index;
  double kw2_fixed = 0.93;
  DropShape shape = DropShape::thurai2007;
  // A per-diameter table replaces the shape model where it has a value.
  std::optional<AxisRatioTable> axis_ratio_table;
  double canting_sigma_deg = 7;
  double elevation_deg = 0;
  // Convergence tolerance of the T-matrix.
  double tolerance = 1e-7;

  // Throws std::invalid_argument for a setting out of range.
  void validate() const;
};

struct ScatteringTable {
  TableSettings settings;
  double wavelength_mm = 0;
  std::complex<double> m;
  double kw2 = 0;
  double d_max_mm = 0;
  std::vector<double> diameters_mm;  // kTableSize values
  std::vector<double> axis_ratio;    // vertical over horizontal, per diameter
  std::vector<Amplitude> forward;    // averaged S, mm
  std::vector<PhaseMatrix> back;     // averaged Z, mm^2
};

// Computes a table with `threads` threads (at least 1); every thread has
// joined when it returns or throws.
ScatteringTable compute_table(const TableSettings& settings, int threads = 1);

// The same with the axis ratio (vertical over horizontal) of each diameter
// in mm given by a function, which replaces the shape settings.  The
// function is no setting: such a table is not for the cache.
// It is called from the calling thread only.
ScatteringTable compute_table(const TableSettings& settings, const std::function<double(double)>& axis_ratio_of_d,
                              int threads = 1);

// ---- serialisation -------------------------------------------------------------

// Bytes: magic, format version, the program version string, every setting,
// the values, and an FNV-1a 64 checksum of all that precedes it.
std::vector<std::uint8_t> serialize_table(const ScatteringTable& t, std::string_view program_version);

enum class ReadError {
  none,
  truncated,             // shorter than its lengths say
  bad_magic,             // not a table
  bad_format_version,    // another layout
  bad_program_version,   // written by another version of the program
  bad_checksum,          // damaged
  malformed,             // lengths or values out of range
};
const char* read_error_name(ReadError e);

struct ReadResult {
  std::optional<ScatteringTable> table;
  ReadError error = ReadError::none;
};

// Never trusts the bytes: any damage gives an error and no table.
ReadResult deserialize_table(std::span<const std::uint8_t> bytes, std::string_view program_version);

// A file-name-safe key of every setting and the version string.
std::string cache_key(const TableSettings& settings, std::string_view program_version);

struct CacheResult {
  ScatteringTable table;
  bool from_cache = false;
  ReadError cache_error = ReadError::none;  // why a present file was not used
  std::string write_error;                  // empty when the file was written or not needed
};

// Reads dir/<key>.bin when it holds this table; otherwise computes it and
// writes it atomically (temporary name, fsync, rename).  A file that cannot
// be written is reported in write_error, not thrown.
CacheResult load_or_compute(const std::filesystem::path& dir, const TableSettings& settings,
                            std::string_view program_version, int threads = 1);

}  // namespace nimbo::scattering
