// The refractive index of water against published values, the two models
// against each other, and the drop-shape models.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

#include "nimbo/scattering/drop_shape.h"
#include "nimbo/scattering/water.h"

namespace {

using namespace nimbo::scattering;
using C = std::complex<double>;

// pytmatrix's published refractive indices of water in the radar bands
// (wavelengths 111, 53.5, 33.3, 22.0 and 8.43 mm) at 0, 10 and 20 degC.
struct Published {
  double t, wavelength;
  C m;
};
const Published kPublished[] = {
    {0, 111.0, {9.075, 1.253}},  {0, 53.5, {8.328, 2.217}},  {0, 33.3, {7.351, 2.785}},
    {0, 22.0, {6.265, 2.993}},   {0, 8.43, {4.040, 2.388}},  {10, 111.0, {9.019, 0.887}},
    {10, 53.5, {8.601, 1.687}},  {10, 33.3, {7.942, 2.332}}, {10, 22.0, {7.042, 2.777}},
    {10, 8.43, {4.638, 2.672}},  {20, 111.0, {8.876, 0.653}}, {20, 53.5, {8.633, 1.289}},
    {20, 33.3, {8.208, 1.886}},  {20, 22.0, {7.537, 2.424}}, {20, 8.43, {5.206, 2.801}},
};

TEST(ScatteringWater, LiebeMatchesPublishedIndices) {
  for (const Published& p : kPublished) {
    SCOPED_TRACE(testing::Message() << p.t << " degC, " << p.wavelength << " mm");
    const C m = water_refractive_index(299.792458 / p.wavelength, p.t, WaterModel::liebe1991);
    EXPECT_LT(std::abs(m - p.m) / std::abs(p.m), 6e-3);
  }
}

TEST(ScatteringWater, TurnerMatchesPublishedIndicesAtCentimetreWavelengths) {
  for (const Published& p : kPublished) {
    if (p.wavelength < 30) continue;
    SCOPED_TRACE(testing::Message() << p.t << " degC, " << p.wavelength << " mm");
    const C m = water_refractive_index(299.792458 / p.wavelength, p.t, WaterModel::turner2016);
    EXPECT_LT(std::abs(m - p.m) / std::abs(p.m), 6e-3);
  }
}

// At low frequency both models tend to the static permittivity of
// Malmberg & Maryott (1956): 87.740 - 0.40008 T + 9.398e-4 T^2 - 1.410e-6 T^3.
TEST(ScatteringWater, StaticLimitIsMalmbergMaryott) {
  for (double t : {0.0, 20.0, 25.0}) {
    const double es = 87.740 - 0.40008 * t + 9.398e-4 * t * t - 1.410e-6 * t * t * t;
    EXPECT_NEAR(water_permittivity(0.5, t, WaterModel::turner2016).real(), es, 3e-3 * es) << t;
    EXPECT_NEAR(water_permittivity(1e-3, t, WaterModel::liebe1991).real(), es, 3e-3 * es) << t;
  }
}

TEST(ScatteringWater, ModelsAgreeWhereBothHold) {
  for (double t : {0.0, 10.0, 20.0})
    for (double f : {3.0, 5.6, 10.0, 35.0, 94.0}) {
      SCOPED_TRACE(testing::Message() << t << " degC, " << f << " GHz");
      const C a = water_permittivity(f, t, WaterModel::turner2016), b = water_permittivity(f, t, WaterModel::liebe1991);
      EXPECT_LT(std::abs(a - b) / std::abs(b), f <= 10 ? 0.01 : 0.06);
      EXPECT_GT(a.imag(), 0);
      EXPECT_NEAR(dielectric_factor(std::sqrt(a)), dielectric_factor(std::sqrt(b)), 0.01);
    }
}

// |K_w|^2 = 0.93 is the customary value of water at centimetre wavelengths;
// a sphere of permittivity 1 has none.
TEST(ScatteringWater, DielectricFactor) {
  for (double f : {2.8, 5.6}) EXPECT_NEAR(dielectric_factor(water_refractive_index(f, 10)), 0.93, 0.003) << f;
  EXPECT_EQ(dielectric_factor({1, 0}), 0);
}

TEST(ScatteringWater, NamesAndRanges) {
  EXPECT_EQ(water_model_from_name("Turner2016"), WaterModel::turner2016);
  EXPECT_EQ(water_model_from_name("LIEBE1991"), WaterModel::liebe1991);
  EXPECT_THROW(water_model_from_name("ray1972"), std::invalid_argument);
  EXPECT_THROW(water_permittivity(0.1, 10, WaterModel::turner2016), std::invalid_argument);
  EXPECT_THROW(water_permittivity(10, 80, WaterModel::liebe1991), std::invalid_argument);
  EXPECT_THROW(water_permittivity(std::numeric_limits<double>::quiet_NaN(), 10), std::invalid_argument);
  EXPECT_NEAR(wavelength_mm(2.99792458), 100, 1e-12);
}

// Values of the published formulas evaluated by hand at a few diameters,
// and the clipping to 1 of those that exceed it for small drops.
TEST(ScatteringDropShape, ModelsAtChosenDiameters) {
  struct Case {
    const char* name;
    double d, ratio;
  } cases[] = {
      {"thurai2007", 0.5, 1.0},        {"thurai2007", 1.0, 0.9861},     {"thurai2007", 3.0, 0.858955},
      {"brandes2002", 2.0, 0.937977},  {"brandes2002", 5.0, 0.716725},   {"andsager1999", 2.0, 0.942},
      {"andsager1999", 6.0, 0.640113},  {"beard1987", 2.0, 0.927593},    {"beard1987", 0.2, 1.0},
      {"pruppacher1970", 4.0, 0.782},  {"pruppacher1970", 0.3, 1.0},    {"Thurai2007", 9.0, 0.469051},
  };
  for (const Case& c : cases) EXPECT_NEAR(axis_ratio(drop_shape_from_name(c.name), c.d), c.ratio, 2e-5) << c.name << " " << c.d;
  EXPECT_THROW(drop_shape_from_name("thurai2005x"), std::invalid_argument);
  EXPECT_THROW(axis_ratio(DropShape::thurai2007, 0), std::invalid_argument);
}

TEST(ScatteringDropShape, TableOfMeasuredRatios) {
  AxisRatioTable t;
  t.edges_mm = {1.0, 2.0, 3.0, 4.0};
  t.values = {0.95, std::numeric_limits<double>::quiet_NaN(), 0.8};
  t.fallback = DropShape::pruppacher1970;
  t.validate();
  EXPECT_EQ(t(1.5), 0.95);
  EXPECT_EQ(t(2.0), 0.95);                                    // upper edge belongs to the bin
  EXPECT_DOUBLE_EQ(t(2.5), 1.03 - 0.062 * 2.5);               // no value: the model
  EXPECT_EQ(t(4.0), 0.8);
  EXPECT_DOUBLE_EQ(t(1.0), 1.03 - 0.062 * 1.0);               // lower edge outside: the model
  EXPECT_DOUBLE_EQ(t(0.3), 1.0);                              // clipped to 1
  EXPECT_DOUBLE_EQ(t(5.0), 1.03 - 0.062 * 5.0);
  t.values.pop_back();
  EXPECT_THROW(t.validate(), std::invalid_argument);
}

}  // namespace
