// Scattering tables: their bytes for the cache read back exactly, any damage
// is refused, the key changes with every setting, and the cache recomputes
// a bad file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>

#include "nimbo/scattering/table.h"
#include "test_util.h"

namespace {

using namespace nimbo::scattering;

// A table of made-up values: the serialisation does not care for physics.
ScatteringTable synthetic() {
  ScatteringTable t;
  t.settings.frequency_ghz = 9.4;
  // Three bounds enclose two values. Setting this optional member makes the round trip cover the
  // part of the settings whose length varies.
  t.settings.axis_ratio_table = AxisRatioTable{{0.0, 1.0, 2.0}, {0.99, 0.95}, DropShape::brandes2002};
  t.wavelength_mm = wavelength_mm(9.4);
  t.m = {7.9, 2.3};
  t.kw2 = 0.928;
  t.d_max_mm = 10;
  for (int k = 0; k < kTableSize; ++k) {
    const double d = 10.0 * (k + 1) / kTableSize;
    t.diameters_mm.push_back(d);
    t.axis_ratio.push_back(1 - 0.05 * d);
    t.forward.push_back({{d, -d}, {0, 1e-9 * k}, {0, -1e-9 * k}, {2 * d, d * d}});
    PhaseMatrix z{};
    // Every element gets its own value, so a shifted read shows. Element (0,1) at k = 0 and
    // element (0,0) at k = 1 both take sin(2), but d is twice as large at k = 1.
    for (size_t i = 0; i < 4; ++i)
      for (size_t j = 0; j < 4; ++j) z[i][j] = std::sin(1.0 + k + 4.0 * i + j) * d;
    t.back.push_back(z);
  }
  return t;
}

// Compares with exact equality, since neither the byte format nor a recomputation may change a
// value. The ASSERT on the sizes guards the indexing below; it leaves only this function, and the
// calling test goes on.
void expect_same(const ScatteringTable& a, const ScatteringTable& b) {
  EXPECT_EQ(a.wavelength_mm, b.wavelength_mm);
  EXPECT_EQ(a.m, b.m);
  EXPECT_EQ(a.kw2, b.kw2);
  EXPECT_EQ(a.d_max_mm, b.d_max_mm);
  EXPECT_EQ(a.diameters_mm, b.diameters_mm);
  EXPECT_EQ(a.axis_ratio, b.axis_ratio);
  ASSERT_EQ(a.back.size(), b.back.size());
  for (size_t k = 0; k < a.back.size(); ++k) {
    EXPECT_EQ(a.back[k], b.back[k]) << k;
    EXPECT_EQ(a.forward[k].s11, b.forward[k].s11) << k;
    EXPECT_EQ(a.forward[k].s12, b.forward[k].s12) << k;
    EXPECT_EQ(a.forward[k].s21, b.forward[k].s21) << k;
    EXPECT_EQ(a.forward[k].s22, b.forward[k].s22) << k;
  }
  // The settings are compared through their key; the version text is arbitrary as long as both
  // sides use the same one.
  EXPECT_EQ(cache_key(a.settings, "v"), cache_key(b.settings, "v"));
}

TEST(ScatteringTable, BytesReadBackExactly) {
  const ScatteringTable t = synthetic();
  const auto bytes = serialize_table(t, "1.1.0");
  const ReadResult r = deserialize_table(bytes, "1.1.0");
  ASSERT_EQ(r.error, ReadError::none);
  // The table is optional and is dereferenced next, so a missing one must end the test here.
  ASSERT_TRUE(r.table);
  expect_same(*r.table, t);
  ASSERT_TRUE(r.table->settings.axis_ratio_table);
  EXPECT_EQ(r.table->settings.axis_ratio_table->values, t.settings.axis_ratio_table->values);
}

// Each case names the error that must win when several checks could fail, which fixes their order.
// Damage to the magic, format version or program version is reported as such although the checksum
// no longer matches either. A shortened buffer is truncated and a lengthened one malformed, not
// bad_checksum.
TEST(ScatteringTable, DamagedBytesAreRefused) {
  const auto good = serialize_table(synthetic(), "1.1.0");
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    ReadError error;
  } cases[] = {
      {"magic", [](auto& b) { b[0] ^= 1; }, ReadError::bad_magic},
      {"format version", [](auto& b) { b[8] ^= 1; }, ReadError::bad_format_version},
      {"program version text", [](auto& b) { b[16] ^= 1; }, ReadError::bad_program_version},
      {"a setting", [](auto& b) { b[30] ^= 0x10; }, ReadError::bad_checksum},
      {"a value", [](auto& b) { b[b.size() / 2] ^= 0x80; }, ReadError::bad_checksum},
      {"the checksum", [](auto& b) { b.back() ^= 1; }, ReadError::bad_checksum},
      {"half", [](auto& b) { b.resize(b.size() / 2); }, ReadError::truncated},
      {"last byte", [](auto& b) { b.pop_back(); }, ReadError::truncated},
      {"header only", [](auto& b) { b.resize(14); }, ReadError::truncated},
      {"nothing", [](auto& b) { b.clear(); }, ReadError::truncated},
      {"one byte more", [](auto& b) { b.push_back(0); }, ReadError::malformed},
  };
  for (const Case& c : cases) {
    auto b = good;
    c.damage(b);
    const ReadResult r = deserialize_table(b, "1.1.0");
    EXPECT_EQ(r.error, c.error) << c.what << ": " << read_error_name(r.error);
    EXPECT_FALSE(r.table) << c.what;
  }
  // One flipped bit anywhere.
  for (size_t i = 0; i < good.size(); i += 613) {
    auto b = good;
    // Which error results depends on the field hit, so any error will do. The step of 613 is 5
    // modulo 8, so successive flips pass through all eight byte positions of a double.
    b[i] ^= 0x04;
    EXPECT_NE(deserialize_table(b, "1.1.0").error, ReadError::none) << i;
  }
  EXPECT_EQ(deserialize_table(good, "1.2.0").error, ReadError::bad_program_version);
}

TEST(ScatteringTable, KeyChangesWithEverySetting) {
  const TableSettings base;
  const std::string k0 = cache_key(base, "1.1.0");
  // The key becomes a file name in the cache, hence the narrow character set. The cast matters
  // because isalnum is undefined for negative char values.
  for (char c : k0) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') << k0;
  EXPECT_EQ(cache_key(TableSettings{}, "1.1.0"), k0);
  EXPECT_NE(cache_key(base, "1.1.1"), k0);
  // Each change must move one field away from its default, or the key would rightly stay the same.
  // The kw2_fixed entry must change the key even though kw_mode keeps its default, which is not
  // fixed.
  std::function<void(TableSettings&)> changes[] = {
      [](auto& s) { s.frequency_ghz = 5.61; },
      [](auto& s) { s.temperature_c = 11; },
      [](auto& s) { s.water_model = WaterModel::liebe1991; },
      [](auto& s) { s.refractive_index = std::complex<double>(8, 2); },
      [](auto& s) { s.kw_mode = KwMode::fixed; },
      [](auto& s) { s.kw2_fixed = 0.92; },
      [](auto& s) { s.shape = DropShape::beard1987; },
      [](auto& s) { s.axis_ratio_table = AxisRatioTable{{0, 1}, {0.9}}; },
      [](auto& s) { s.canting_sigma_deg = 0; },
      [](auto& s) { s.elevation_deg = 0.5; },
      [](auto& s) { s.tolerance = 1e-6; },
  };
  int i = 0;
  for (const auto& change : changes) {
    TableSettings s = base;
    change(s);
    EXPECT_NE(cache_key(s, "1.1.0"), k0) << i++;
  }
}

TEST(ScatteringTable, DiameterGrid) {
  // 94 GHz is a wavelength of about 3.19 mm and gets the shorter table; 35 GHz, about 8.57 mm,
  // already reaches the full 10 mm.
  EXPECT_EQ(table_d_max_mm(wavelength_mm(94)), 9.5);
  EXPECT_EQ(table_d_max_mm(wavelength_mm(35)), 10);
  EXPECT_EQ(table_d_max_mm(wavelength_mm(2.8)), 10);
}

// A cheap table: spherical drops for a 1 m wavelength with a weakly
// refracting index and no canting, so that every T-matrix has few terms.
TableSettings cheap() {
  TableSettings s;
  // About 999 mm, so even the largest drop, of radius 5 mm, has a size parameter of only 2 pi * 5
  // / 999, or 0.03.
  s.frequency_ghz = 0.3;
  s.refractive_index = std::complex<double>(1.2, 0.01);
  // One bin from 0 to 10 covers the whole diameter grid, whose last point is exactly 10.
  s.axis_ratio_table = AxisRatioTable{{0, 10}, {1.0}};
  s.canting_sigma_deg = 0;
  s.tolerance = 1e-4;
  return s;
}

// A file that cannot be opened reads as an empty vector, which then fails the comparison with the
// good bytes.
std::vector<std::uint8_t> read_bytes(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Leaving the function closes the stream, so the bytes are flushed before the cache reads the
// file.
void write_bytes(const std::string& p, const std::vector<std::uint8_t>& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(ScatteringCache, BadFilesAreRecomputed) {
  testutil::ScratchDir dir;
  const TableSettings s = cheap();
  const std::string file = dir.path() + "/cache/" + cache_key(s, "1.1.0") + ".bin";
  // The test does not create the cache directory; the first call has to end with the file in place
  // and no write error.
  const CacheResult first = load_or_compute(dir.path() + "/cache", s, "1.1.0", 2);
  EXPECT_FALSE(first.from_cache);
  EXPECT_EQ(first.write_error, "");
  ASSERT_TRUE(testutil::file_exists(file));
  EXPECT_EQ(first.table.diameters_mm.size(), static_cast<size_t>(kTableSize));
  EXPECT_EQ(first.table.diameters_mm.back(), 10.0);
  const CacheResult again = load_or_compute(dir.path() + "/cache", s, "1.1.0");
  EXPECT_TRUE(again.from_cache);
  expect_same(again.table, first.table);
  const auto good = read_bytes(file);
  struct Case {
    const char* what;
    std::function<std::vector<std::uint8_t>()> bytes;
    ReadError error;
  } cases[] = {
      {"damaged", [&] { auto b = good; b[b.size() / 3] ^= 0x20; return b; }, ReadError::bad_checksum},
      {"truncated", [&] { return std::vector<std::uint8_t>(good.begin(), good.begin() + 5000); }, ReadError::truncated},
      {"foreign version", [&] { return serialize_table(first.table, "0.9.0"); }, ReadError::bad_program_version},
  };
  for (const Case& c : cases) {
    // Each case replaces the file under the unchanged name. The foreign version therefore sits
    // where a 1.1.0 table is expected, and only the version stored in its bytes can give it away.
    write_bytes(file, c.bytes());
    const CacheResult r = load_or_compute(dir.path() + "/cache", s, "1.1.0", 2);
    EXPECT_FALSE(r.from_cache) << c.what;
    EXPECT_EQ(r.cache_error, c.error) << c.what;
    expect_same(r.table, first.table);
    // The file was written anew, whole.
    EXPECT_EQ(read_bytes(file), good) << c.what;
  }
  // A function of the diameter in place of the table gives the same values.
  expect_same(compute_table(s, [](double) { return 1.0; }, 2), first.table);
  // An axis ratio of zero from the function must be refused, not computed.
  EXPECT_THROW(compute_table(s, [](double) { return 0.0; }), std::invalid_argument);
}

}  // namespace
