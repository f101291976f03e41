// The raw numbers compressed beside the writing and put into the closed
// file as chunks: the netCDF library, reading the file back through the
// dataset's own filters, must give every number that went in.  The steps
// make a chunk of numbers, a chunk of zeros (compressed once for all of
// them) and a last chunk cut short; with and without threads.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dsd.h"
#include "raw_chunks.h"
#include "test_util.h"

namespace {

using hydnc::RawChunks;

constexpr size_t kD = dsd::kDiameterBins, kV = dsd::kVelocityBins;

// A variable like the product's: time unlimited, chunks of RawChunks::kSteps
// steps, shuffle and deflate at level 1; the time axis written, the raw
// numbers not.
void define_file(const std::string& path, size_t steps) {
  int id, t, d, v, vt, vr;
  ASSERT_EQ(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &id), NC_NOERR);
  ASSERT_EQ(nc_def_dim(id, "time", NC_UNLIMITED, &t), NC_NOERR);
  ASSERT_EQ(nc_def_dim(id, "diameter_bin_center", kD, &d), NC_NOERR);
  ASSERT_EQ(nc_def_dim(id, "velocity_bin_center", kV, &v), NC_NOERR);
  const int dims[3] = {t, d, v};
  ASSERT_EQ(nc_def_var(id, "time", NC_DOUBLE, 1, &t, &vt), NC_NOERR);
  ASSERT_EQ(nc_def_var(id, "raw_drop_number", NC_INT, 3, dims, &vr), NC_NOERR);
  const size_t chunk[3] = {RawChunks::kSteps, kD, kV};
  ASSERT_EQ(nc_def_var_chunking(id, vr, NC_CHUNKED, chunk), NC_NOERR);
  ASSERT_EQ(nc_def_var_deflate(id, vr, 1, 1, 1), NC_NOERR);
  ASSERT_EQ(nc_enddef(id), NC_NOERR);
  std::vector<double> time(steps);
  for (size_t i = 0; i < steps; ++i) time[i] = 60.0 * static_cast<double>(i + 1);
  const size_t start = 0, count = steps;
  ASSERT_EQ(nc_put_vara_double(id, vt, &start, &count, time.data()), NC_NOERR);
  ASSERT_EQ(nc_close(id), NC_NOERR);
}

// Number (step, diameter bin, velocity bin): every byte of it differs
// between neighbours, so a byte put in the wrong place shows; steps 32 to
// 63 (the second chunk) are all zeros.
int32_t number(size_t s, size_t i, size_t k) {
  if (s >= RawChunks::kSteps && s < 2 * RawChunks::kSteps) return 0;
  if ((s + 3 * i + 7 * k) % 5 != 0) return 0;
  return static_cast<int32_t>(s + 256 * i + 65536 * k + (k % 2 ? 0x1000000 : 0));
}

TEST(RawChunks, TheFileGivesBackEveryNumber) {
  testutil::ScratchDir dir;
  const size_t steps = 2 * RawChunks::kSteps + 7;  // the last chunk cut short
  for (int threads : {0, 3}) {
    SCOPED_TRACE(threads);
    define_file("raw.nc", steps);
    {
      RawChunks raw(threads);
      std::vector<int32_t> step(RawChunks::kPerStep);
      for (size_t s = 0; s < steps; ++s) {
        for (size_t i = 0; i < kD; ++i)
          for (size_t k = 0; k < kV; ++k) step[i * kV + k] = number(s, i, k);
        raw.add(step.data());
      }
      EXPECT_EQ(raw.steps(), steps);
      std::string error;
      ASSERT_TRUE(raw.write_into("raw.nc", "raw_drop_number", &error)) << error;
    }
    int id, v, t;
    ASSERT_EQ(nc_open("raw.nc", NC_NOWRITE, &id), NC_NOERR);
    ASSERT_EQ(nc_inq_dimid(id, "time", &t), NC_NOERR);
    size_t len = 0;
    ASSERT_EQ(nc_inq_dimlen(id, t, &len), NC_NOERR);
    EXPECT_EQ(len, steps);
    ASSERT_EQ(nc_inq_varid(id, "raw_drop_number", &v), NC_NOERR);
    std::vector<int> back(steps * kD * kV, -1);
    ASSERT_EQ(nc_get_var_int(id, v, back.data()), NC_NOERR);
    nc_close(id);
    size_t wrong = 0;
    for (size_t s = 0; s < steps; ++s)
      for (size_t i = 0; i < kD; ++i)
        for (size_t k = 0; k < kV; ++k) wrong += back[(s * kD + i) * kV + k] != number(s, i, k);
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(RawChunks, AFileWithoutTheVariableOrNoFileIsAnError) {
  testutil::ScratchDir dir;
  std::vector<int32_t> step(RawChunks::kPerStep, 1);
  int id;
  ASSERT_EQ(nc_create("other.nc", NC_CLOBBER | NC_NETCDF4, &id), NC_NOERR);
  ASSERT_EQ(nc_close(id), NC_NOERR);
  struct Case {
    const char* path;
    const char* says;
  };
  for (const Case& c : {Case{"other.nc", "no such variable"}, Case{"missing.nc", "cannot open"}}) {
    SCOPED_TRACE(c.path);
    RawChunks raw(0);
    raw.add(step.data());
    std::string error;
    EXPECT_FALSE(raw.write_into(c.path, "raw_drop_number", &error));
    EXPECT_EQ(error.rfind("the raw numbers: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  EXPECT_NE(access("missing.nc", F_OK), 0);
}

}  // namespace
