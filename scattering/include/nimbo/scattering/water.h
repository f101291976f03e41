// Complex permittivity and refractive index of liquid water at microwave
// frequencies, with the time dependence exp(-i omega t) (Im > 0 absorbs).
#pragma once

#include <complex>
#include <string_view>

namespace nimbo::scattering {

enum class WaterModel {
  // Turner, Kneifel & Cadeddu (2016), J. Atmos. Oceanic Technol. 33, 33-44:
  // a double Debye model fitted by optimal estimation, 0.5-500 GHz,
  // -40 to +50 degC.  The default.
  turner2016,
  // Liebe, Hufford & Manabe (1991), Int. J. Infrared Millim. Waves 12,
  // 659-675: the double Debye model, below 1 THz, 250-330 K.
  liebe1991,
};

// "turner2016" or "liebe1991", case-insensitive; throws std::invalid_argument.
WaterModel water_model_from_name(std::string_view name);
const char* water_model_name(WaterModel m);

// Relative permittivity eps' + i eps''; throws std::invalid_argument outside
// the model's range of frequency (GHz) and temperature (degC).
std::complex<double> water_permittivity(double frequency_ghz, double temperature_c,
                                        WaterModel model = WaterModel::turner2016);

// m = sqrt(eps) with Im m >= 0.
std::complex<double> water_refractive_index(double frequency_ghz, double temperature_c,
                                            WaterModel model = WaterModel::turner2016);

// The dielectric factor |K|^2 = |(m^2 - 1) / (m^2 + 2)|^2.
double dielectric_factor(std::complex<double> m);

// Wavelength in vacuum, mm, of a frequency in GHz.
inline double wavelength_mm(double frequency_ghz) { return 299.792458 / frequency_ghz; }

}  // namespace nimbo::scattering
