// hydnc's radar options: the variables on a frequency dimension, the
// scattering tables kept in the cache directory and read back, a damaged
// or foreign cache file made anew, and bad settings refused before any
// day is read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "hydnc_nc.h"
#include "test_util.h"

namespace {

using testutil::read_file;
using testutil::run_program;
using testutil::write_file;

std::vector<std::string> cache_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

TEST(HydncRadar, VariablesFromTablesKeptInTheCache) {
  testutil::ScratchDir dir;
  write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
  ASSERT_EQ(run_program("mkday", {"--minutes", "5", "--rate", "20", "d.hyd", "d.hd"}).status, 0);
  const std::vector<std::string> radar = {"--force", "--radar", "S", "--scattering-cache", "cache", "d.hyd"};
  auto first = run_program("hydnc", radar);
  ASSERT_EQ(first.status, 0) << first.err;
  std::vector<std::string> files = cache_files("cache");
  ASSERT_EQ(files.size(), 1u);
  const std::string table = read_file(files[0]);

  hydnc_test::NcIn nc("d.nc");
  ASSERT_TRUE(nc.ok());
  EXPECT_EQ(nc.dim("frequency"), 1u);
  EXPECT_EQ(nc.text("DBZH", "coordinates"), "band_name");
  const std::vector<double> dbzh = nc.doubles("DBZH"), zdr = nc.doubles("ZDR"), z = nc.doubles("Z"),
                            n = nc.doubles("N");
  ASSERT_EQ(dbzh.size(), z.size());
  size_t rain = 0;
  for (size_t j = 0; j < dbzh.size(); ++j) {
    if (n[j] == 0) {
      EXPECT_TRUE(std::isnan(dbzh[j])) << j;
      continue;
    }
    ++rain;
    // At S band rain scatters nearly as Rayleigh's law says: within a dB
    // of the product's own Z; oblate drops give ZDR > 0.
    EXPECT_NEAR(dbzh[j], z[j], 1.0) << j;
    EXPECT_GT(zdr[j], 0.0) << j;
  }
  EXPECT_GT(rain, 0u);

  // A later run reads the table: the file stays as it was.
  struct stat before;
  ASSERT_EQ(stat(files[0].c_str(), &before), 0);
  ASSERT_EQ(run_program("hydnc", radar).status, 0);
  struct stat after;
  ASSERT_EQ(stat(files[0].c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A damaged table is never trusted: made anew, the same bytes again.
  std::string damaged = table;
  damaged[damaged.size() / 2] ^= 0x40;
  write_file(files[0], damaged);
  const std::vector<double> kept = dbzh;
  ASSERT_EQ(run_program("hydnc", radar).status, 0);
  EXPECT_EQ(read_file(files[0]), table);
  hydnc_test::NcIn again("d.nc");
  EXPECT_EQ(again.doubles("DBZH").size(), kept.size());
}

TEST(HydncRadar, WithoutRadarNoFrequencyAndBadSettingsRefused) {
  testutil::ScratchDir dir;
  write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
  ASSERT_EQ(run_program("mkday", {"--minutes", "2", "d.hyd", "d.hd"}).status, 0);
  ASSERT_EQ(run_program("hydnc", {"d.hyd"}).status, 0);
  hydnc_test::NcIn nc("d.nc");
  EXPECT_EQ(nc.dim("frequency"), 0u);
  EXPECT_FALSE(nc.has("DBZH"));
  const std::vector<std::vector<std::string>> bad = {
      {"--radar", "Q"},          {"--radar", "S,S"},        {"--axis-ratio", "round"},
      {"--canting-std", "-1"},   {"--elevation", "91"},     {"--kw2", "0"},
      {"--permittivity", "x"},   {"--water-temperature", "nan"}};
  for (std::vector<std::string> args : bad) {
    args.push_back("d.hyd");
    const auto r = run_program("hydnc", args);
    EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
    EXPECT_NE(r.err.find(args[0]), std::string::npos) << r.err;
  }
}

// The day's own shapes: each bin's mean oblateness of the counted drops,
// worked out here from the per-particle variables of the same run.
TEST(HydncRadar, MeasuredShapesAreTheDaysOwnMeanOblateness) {
  testutil::ScratchDir dir;
  write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
  ASSERT_EQ(run_program("mkday", {"--minutes", "3", "--rate", "10", "d.hyd", "d.hd"}).status, 0);
  auto r = run_program("hydnc", {"--radar", "S", "--axis-ratio", "measured", "--drops", "d.hyd"});
  ASSERT_EQ(r.status, 0) << r.err;
  hydnc_test::NcIn nc("d.nc");
  const std::vector<double> d = nc.doubles("equivolumetric_sphere_diameter"), obl = nc.doubles("oblateness"),
                            removed = nc.doubles("drop_removed"), measured = nc.doubles("axis_ratio_measured");
  ASSERT_EQ(measured.size(), 50u);
  std::vector<double> sum(50, 0);
  std::vector<int> count(50, 0);
  for (size_t k = 0; k < d.size(); ++k) {
    if (removed[k] != 0 || !(d[k] > 0 && d[k] < 10) || !std::isfinite(obl[k])) continue;
    const int b = static_cast<int>(d[k] * 5.0);
    sum[b] += obl[k];
    ++count[b];
  }
  int known = 0;
  for (int b = 0; b < 50; ++b) {
    if (count[b] >= 20) {
      ++known;
      EXPECT_NEAR(measured[b], sum[b] / count[b], 1e-6) << "bin " << b;
    } else {
      EXPECT_TRUE(std::isnan(measured[b])) << "bin " << b << " with " << count[b] << " drops";
    }
  }
  EXPECT_GT(known, 3);
  EXPECT_NE(nc.text(nullptr, "radar_axis_ratio").find("measured"), std::string::npos);
}

}  // namespace
