// What a product says about its values and itself, made in process from a
// small day read by read_day: the quality variables of each interval, the
// cell methods, the archive attributes a station gives, settings written
// as the decimals given, text kept valid UTF-8.  The expected values follow
// from the drops written here: camera windows 100..200 of 1-mm pixels
// (0.01 m²), drops of one scan line, 400 / dl m/s, a main header at
// midnight.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "day.h"
#include "drops16.h"
#include "hydnc_nc.h"
#include "product.h"
#include "test_util.h"
#include "writers.h"

namespace {

using drops16::hms;

constexpr double kPi = 3.141592653589793;

synth::Particle drop(int64_t ms, int eq_diam, int dl = 80) {
  drops16::Drop d;
  d.ms = ms;
  d.eq_diam = eq_diam;
  d.dl = dl;
  d.min_a = d.min_b = 150;
  return drops16::particle(d);
}

nimbo::ProductSettings settings() {
  nimbo::ProductSettings s;
  s.windows[0] = 100, s.windows[1] = 200, s.windows[2] = 100, s.windows[3] = 200;
  return s;
}

// 10:00  12 drops of 1.10 mm (one bin)
// 10:01  2 of 1.10 mm and 1 of 2.10 mm
// 10:02  1 of 0.30 mm
// 10:03  3 too fast (16.7 m/s, removed) and 1 of 1.10 mm
// 10:04  1 of 1.10 mm at 10:04:30, the last: the span ends at 10:04:31
void write_the_day() {
  std::vector<synth::Record> r = {drops16::nominal_header(drops16::kDay0)};
  for (int k = 0; k < 12; ++k) r.emplace_back(drop(hms(10, 0, 2 + 4 * k), 100));
  r.emplace_back(drop(hms(10, 1, 5), 100));
  r.emplace_back(drop(hms(10, 1, 10), 100));
  r.emplace_back(drop(hms(10, 1, 15), 200));
  r.emplace_back(drop(hms(10, 2, 5), 20));
  for (int k = 0; k < 3; ++k) r.emplace_back(drop(hms(10, 3, 5 + k), 100, 24));
  r.emplace_back(drop(hms(10, 3, 30), 100));
  r.emplace_back(drop(hms(10, 4, 30), 100));
  drops16::write_records(r, "d");
}

class ProductMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    write_the_day();
    std::string error;
    ASSERT_TRUE(nimbo::read_day("d.hyd", settings(), {.one_thread = true}, &day, &error)) << error;
  }
  nimbo::Product make(const nimbo::ProductSettings& s, const std::string& name = "d.hyd") {
    return nimbo::make_product(day, s, {name, "hydnc test", "made by a test", "2027-01-01T00:00:00Z"});
  }
  testutil::ScratchDir dir;
  nimbo::Day day;
};

TEST_F(ProductMetadata, QualityVariablesOfEachInterval) {
  const nimbo::Product p = make(settings());
  ASSERT_EQ(p.steps, 1440u);
  const nimbo::Variable* flags = p.variable("quality_flags");
  const nimbo::Variable* bins = p.variable("diameter_bins_with_drops");
  const nimbo::Variable* removed = p.variable("removed_fraction");
  const nimbo::Variable* area = p.variable("sampling_area");
  ASSERT_TRUE(flags && bins && removed && area);
  // 1 not recorded, 2 partly, 4 fewer than 10 drops, 8 rain rate below
  // 0.01 mm/h, 16 more than half removed, 32 one diameter bin.
  const nimbo::Attribute* masks = flags->attribute("flag_masks");
  ASSERT_TRUE(masks);
  EXPECT_EQ(masks->numbers, (std::vector<double>{1, 2, 4, 8, 16, 32}));
  EXPECT_EQ(flags->attribute("flag_meanings")->text,
            "not_recorded partly_recorded fewer_than_10_drops rain_rate_below_0.01_mm_h "
            "more_than_half_of_particles_removed drops_in_a_single_diameter_bin");
  // Rain rates of the minutes, from the drops' water over 10^4 mm² in a
  // minute: one drop of 1.1 mm gives 0.6969 mm³, 0.0042 mm/h.
  const double r1 = kPi / 6 * 1.331 / 1e4 * 60;
  EXPECT_GT(12 * r1, 0.01);
  EXPECT_LT(r1, 0.01);
  struct Step {
    size_t j;
    int flags, bins;
    double removed;  // NaN: the fill value
    bool area;       // a sampling area (else the fill value)
  };
  const double fill = std::nan("");
  const Step steps[] = {
      {599, 4 + 8, 0, fill, false},     // 09:59, recorded, no particle
      {600, 32, 1, 0, true},            // 12 drops in one bin
      {601, 4, 2, 0, true},             // 3 drops in two bins
      {602, 4 + 8 + 32, 1, 0, true},    // 1 drop of 0.3 mm
      {603, 4 + 8 + 16 + 32, 1, 0.75, true},  // 3 of 4 removed
      {604, 2 + 4 + 8 + 32, 1, 0, true},      // recorded to 10:04:31 only
      {605, 1, 0, fill, false},               // not recorded
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.j);
    EXPECT_EQ(flags->u8[s.j], s.flags);
    EXPECT_EQ(bins->i32[s.j], s.bins);
    if (std::isnan(s.removed)) {
      EXPECT_TRUE(std::isnan(removed->f64[s.j]));
    } else {
      EXPECT_DOUBLE_EQ(removed->f64[s.j], s.removed);
    }
    if (s.area) {
      EXPECT_DOUBLE_EQ(area->f64[s.j], 0.01);
    } else {
      EXPECT_TRUE(std::isnan(area->f64[s.j]));
    }
  }
  EXPECT_EQ(area->attribute("units")->text, "m2");
}

TEST_F(ProductMetadata, CellMethodsFollowWhatEachValueIs) {
  const nimbo::Product p = make(settings());
  const std::map<std::string, std::string> rule = {
      {"P", "time: sum"},        {"N", "time: sum"},           {"Nraw", "time: sum"},
      {"Nremoved", "time: sum"}, {"drop_counts", "time: sum"}, {"raw_drop_number", "time: sum"},
      {"drop_counts_by_type", "time: sum"}, {"TKE", "time: sum"},
      {"R", "time: mean"},       {"Nt", "time: mean"},         {"LWC", "time: mean"},
      {"Z", "time: mean"},       {"M0", "time: mean"},         {"M3", "time: mean"},
      {"M6", "time: mean"},      {"drop_number_concentration", "time: mean"},
      {"drop_average_velocity", "time: mean"}, {"KEF", "time: mean"},
      {"Dmin", "time: minimum"}, {"Dmax", "time: maximum"}};
  for (const auto& [name, method] : rule) {
    const nimbo::Variable* v = p.variable(name);
    ASSERT_TRUE(v) << name;
    const nimbo::Attribute* a = v->attribute("cell_methods");
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->text, method) << name;
  }
  // Quantities of the interval's distribution: none, and a comment says so.
  for (const char* name : {"Dm", "sigma_m", "D10", "D50", "D90", "Dmode", "Nw", "mu", "Lambda", "N0", "KED"}) {
    const nimbo::Variable* v = p.variable(name);
    ASSERT_TRUE(v) << name;
    EXPECT_FALSE(v->attribute("cell_methods")) << name;
    ASSERT_TRUE(v->attribute("comment")) << name;
    EXPECT_NE(v->attribute("comment")->text.find("no cell_methods"), std::string::npos) << name;
  }
  // No variable bears a dimension's name unless it is that dimension's
  // coordinate.
  for (const nimbo::Variable& v : p.variables)
    for (const nimbo::Dimension& d : p.dimensions) {
      if (v.name == d.name) {
        EXPECT_EQ(v.dimensions, std::vector<std::string>{d.name}) << v.name;
      }
    }
}

TEST_F(ProductMetadata, ArchiveAttributesOfAStation) {
  nimbo::ProductSettings s = settings();
  nimbo::Station st;
  st.name = "Test Field";
  st.id = "TF01";
  st.latitude = 48.15, st.longitude = -17.125, st.altitude = 134;
  st.institution = "An institute, its department";
  st.naming_authority = "org.example";
  st.license = "CC-BY-4.0";
  s.station = st;
  s.windows_source = "/data/station/DROPLIST.SET";
  s.flim = 10.5f, s.oliml = 0.3f, s.olimu = 3.0f;
  const nimbo::Product p = make(s);
  auto global = [&](const char* name) -> std::string {
    const nimbo::Attribute* a = p.global(name);
    return a ? a->text : std::string("(absent)");
  };
  EXPECT_EQ(global("id"), "TF01_2017-07-14");
  EXPECT_EQ(global("naming_authority"), "org.example");
  EXPECT_EQ(global("institution"), "An institute, its department");
  EXPECT_EQ(global("license"), "CC-BY-4.0");
  EXPECT_EQ(global("creator_name"), "(absent)");  // not given
  EXPECT_EQ(global("geospatial_bounds"), "POINT (48.15 -17.125)");
  EXPECT_EQ(global("geospatial_bounds_crs"), "EPSG:4326");
  EXPECT_EQ(global("geospatial_vertical_units"), "m");
  EXPECT_EQ(global("geospatial_vertical_positive"), "up");
  EXPECT_NE(global("summary").find(" at Test Field"), std::string::npos);
  EXPECT_EQ(global("camera_windows_source"), "/data/station/DROPLIST.SET");
  EXPECT_EQ(global("time_coverage_start"), "2017-07-14T00:00:00Z");
  EXPECT_EQ(global("time_coverage_end"), "2017-07-14T10:04:31Z");
  for (const char* name : {"title", "keywords", "keywords_vocabulary", "Conventions", "history", "source",
                           "processing_level", "date_created", "product_version", "standard_name_vocabulary",
                           "time_coverage_duration", "time_coverage_resolution"})
    EXPECT_NE(global(name), "(absent)") << name;
  const std::pair<const char*, double> numbers[] = {{"geospatial_lat_min", 48.15},   {"geospatial_lat_max", 48.15},
                                                    {"geospatial_lon_min", -17.125}, {"geospatial_lon_max", -17.125},
                                                    {"geospatial_vertical_min", 134}, {"geospatial_vertical_max", 134}};
  for (const auto& [name, value] : numbers) {
    const nimbo::Attribute* a = p.global(name);
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->numbers, std::vector<double>{value}) << name;
  }
  // The settings as the decimals given, not as their single-precision
  // values widened.
  EXPECT_EQ(p.global("velocity_limit")->numbers, std::vector<double>{10.5});
  EXPECT_EQ(p.global("oblateness_limits")->numbers, (std::vector<double>{0.3, 3.0}));
  // The time series by the station's id; its name beside it.
  ASSERT_TRUE(p.variable("station_id") && p.variable("station_name"));
  EXPECT_EQ(p.variable("station_id")->text, "TF01");
  EXPECT_EQ(p.variable("station_id")->attribute("cf_role")->text, "timeseries_id");
  EXPECT_EQ(p.variable("station_name")->text, "Test Field");
}

TEST_F(ProductMetadata, WithoutAStationTheIdIsTheDaysNameAndNoPlaceIsClaimed) {
  const nimbo::Product p = make(settings(), "archive/2017/d.hyd");
  ASSERT_TRUE(p.global("id"));
  EXPECT_EQ(p.global("id")->text, "d_2017-07-14");
  for (const char* name : {"geospatial_bounds", "geospatial_lat_min", "naming_authority", "featureType"})
    EXPECT_FALSE(p.global(name)) << name;
  EXPECT_FALSE(p.variable("station_id"));
}

// The arrays along time as the file gives them back: most chunks of a whole
// day hold one number only (0, or the fill value where nothing was
// recorded), and each must read back as the product holds it.
TEST_F(ProductMetadata, ArraysAlongTimeReadBackAsTheProductHoldsThem) {
  const nimbo::Product p = make(settings());
  for (int threads : {0, 3}) {
    SCOPED_TRACE(threads);
    std::string error;
    bool broken = false;
    ASSERT_TRUE(hydnc::write_netcdf(p, "p.nc", "p.nc", threads, &error, &broken)) << error;
    hydnc_test::NcIn nc("p.nc");
    ASSERT_TRUE(nc.ok());
    for (const nimbo::Variable& v : p.variables) {
      if (!v.along_time() || v.fill_steps) continue;
      SCOPED_TRACE(v.name);
      const std::vector<double> got = nc.doubles(v.name.c_str());
      std::vector<double> want;
      for (double x : v.f64) want.push_back(x);
      for (int32_t x : v.i32) want.push_back(x);
      for (uint8_t x : v.u8) want.push_back(x);
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 0; k < want.size(); ++k) {
        if (!(std::isnan(want[k]) && std::isnan(got[k]))) {
          ASSERT_EQ(got[k], want[k]) << k;
        }
      }
    }
    const std::vector<int> raw = nc.ints("raw_drop_number");
    std::vector<int32_t> want(p.steps * 5000);
    p.variable("raw_drop_number")->fill_steps(0, p.steps, want.data());
    EXPECT_EQ(raw, std::vector<int>(want.begin(), want.end()));
  }
}

TEST_F(ProductMetadata, TextIsValidUtf8) {
  // A stray byte, a sequence cut short, an overlong form, a surrogate;
  // and a well-formed "é" that stays.
  const nimbo::Product p = make(settings(), "d\xff-\xc3-\xc0\xaf-\xed\xa0\x80-\xc3\xa9.hyd");
  EXPECT_EQ(p.global("title")->text,
            "Drop size distributions of the NIMBOSCAN day d\\xFF-\\xC3-\\xC0\\xAF-\\xED\\xA0\\x80-\xc3\xa9.hyd");
}

}  // namespace
