// The arrays chunked along time, compressed beside the writing and put
// into the file as chunks: the netCDF library, reading the file back
// through the datasets' own filters, must give every number that went in.
// The raw numbers' steps make a chunk of numbers, a chunk of zeros
// (compressed once for all of them) and a last chunk cut short; two other
// arrays (a series of doubles, a table of ints) come a block at a time,
// their last block cut short too.  Both ways of putting the chunks in --
// into the file while the netCDF library writes it, and after it has
// closed it -- with and without threads.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsd.h"
#include "time_chunks.h"
#include "test_util.h"

namespace {

using hydnc::TimeChunks;

constexpr size_t kD = dsd::kDiameterBins, kV = dsd::kVelocityBins;

constexpr size_t kBlock = 5;  // the other arrays' chunk length
constexpr size_t kTable = 3;  // the table's numbers per step

// Variables like the product's: time unlimited; the raw numbers in chunks
// of TimeChunks::kSteps steps, the series and the table in chunks of kBlock;
// shuffle and deflate at level 1.  Returns the open file's id (enddef
// done); the raw numbers, the series and the table are not written.
int define_file(const std::string& path) {
  int id = -1, t, d, v, k, vt, vr, vs, vb;
  EXPECT_EQ(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &id), NC_NOERR);
  EXPECT_EQ(nc_def_dim(id, "time", NC_UNLIMITED, &t), NC_NOERR);
  EXPECT_EQ(nc_def_dim(id, "diameter_bin_center", kD, &d), NC_NOERR);
  EXPECT_EQ(nc_def_dim(id, "velocity_bin_center", kV, &v), NC_NOERR);
  EXPECT_EQ(nc_def_dim(id, "k", kTable, &k), NC_NOERR);
  const int dims[3] = {t, d, v}, table_dims[2] = {t, k};
  EXPECT_EQ(nc_def_var(id, "time", NC_DOUBLE, 1, &t, &vt), NC_NOERR);
  EXPECT_EQ(nc_def_var(id, "raw_drop_number", NC_INT, 3, dims, &vr), NC_NOERR);
  EXPECT_EQ(nc_def_var(id, "series", NC_DOUBLE, 1, &t, &vs), NC_NOERR);
  EXPECT_EQ(nc_def_var(id, "table", NC_INT, 2, table_dims, &vb), NC_NOERR);
  const size_t chunk[3] = {TimeChunks::kSteps, kD, kV}, series_chunk[1] = {kBlock}, table_chunk[2] = {kBlock, kTable};
  EXPECT_EQ(nc_def_var_chunking(id, vr, NC_CHUNKED, chunk), NC_NOERR);
  EXPECT_EQ(nc_def_var_chunking(id, vs, NC_CHUNKED, series_chunk), NC_NOERR);
  EXPECT_EQ(nc_def_var_chunking(id, vb, NC_CHUNKED, table_chunk), NC_NOERR);
  for (int var : {vr, vs, vb}) EXPECT_EQ(nc_def_var_deflate(id, var, 1, 1, 1), NC_NOERR);
  EXPECT_EQ(nc_enddef(id), NC_NOERR);
  return id;
}

void put_time(int id, size_t steps) {
  int vt;
  ASSERT_EQ(nc_inq_varid(id, "time", &vt), NC_NOERR);
  std::vector<double> time(steps);
  for (size_t i = 0; i < steps; ++i) time[i] = 60.0 * static_cast<double>(i + 1);
  const size_t start = 0, count = steps;
  ASSERT_EQ(nc_put_vara_double(id, vt, &start, &count, time.data()), NC_NOERR);
}

// The other arrays' numbers of step s: every byte differs between
// neighbours.
double series_at(size_t s) { return 1000.5 * static_cast<double>(s) + 0.25; }
int32_t table_at(size_t s, size_t j) { return static_cast<int32_t>((s * kTable + j + 1) * 65537); }

// Number (step, diameter bin, velocity bin): every byte of it differs
// between neighbours, so a byte put in the wrong place shows; steps 32 to
// 63 (the second chunk) are all zeros.
int32_t number(size_t s, size_t i, size_t k) {
  if (s >= TimeChunks::kSteps && s < 2 * TimeChunks::kSteps) return 0;
  if ((s + 3 * i + 7 * k) % 5 != 0) return 0;
  return static_cast<int32_t>(s + 256 * i + 65536 * k + (k % 2 ? 0x1000000 : 0));
}

TEST(TimeChunks, TheFileGivesBackEveryNumber) {
  testutil::ScratchDir dir;
  const size_t steps = 2 * TimeChunks::kSteps + 7;  // the last chunks cut short
  for (bool attached : {true, false}) {
    for (int threads : {0, 3}) {
      SCOPED_TRACE(std::string(attached ? "attached" : "after closing") + ", threads " + std::to_string(threads));
      const int id = define_file("raw.nc");
      {
        TimeChunks raw(threads);
        const size_t series = raw.add_array("series", sizeof(double), {}, kBlock);
        const size_t table = raw.add_array("table", sizeof(int32_t), {kTable}, kBlock);
        if (attached) {
          ASSERT_TRUE(raw.attach("raw.nc", "raw_drop_number"));
        } else {
          put_time(id, steps);
          ASSERT_EQ(nc_close(id), NC_NOERR);
        }
        std::vector<int32_t> step(TimeChunks::kPerStep);
        std::vector<double> series_block(kBlock);
        std::vector<int32_t> table_block(kBlock * kTable);
        for (size_t s = 0; s < steps; ++s) {
          for (size_t i = 0; i < kD; ++i)
            for (size_t k = 0; k < kV; ++k) step[i * kV + k] = number(s, i, k);
          raw.add(step.data());
          series_block[s % kBlock] = series_at(s);
          for (size_t j = 0; j < kTable; ++j) table_block[(s % kBlock) * kTable + j] = table_at(s, j);
          if (s % kBlock == kBlock - 1 || s + 1 == steps) {
            raw.add_block(series, series_block.data());
            raw.add_block(table, table_block.data());
          }
          if (attached) raw.write_ready();
        }
        EXPECT_EQ(raw.steps(), steps);
        std::string error;
        if (attached) {
          put_time(id, steps);
          ASSERT_TRUE(raw.detach(&error)) << error;
          ASSERT_EQ(nc_close(id), NC_NOERR);
        } else {
          ASSERT_TRUE(raw.write_into("raw.nc", "raw_drop_number", &error)) << error;
        }
      }
      int id2, v, t;
      ASSERT_EQ(nc_open("raw.nc", NC_NOWRITE, &id2), NC_NOERR);
      ASSERT_EQ(nc_inq_dimid(id2, "time", &t), NC_NOERR);
      size_t len = 0;
      ASSERT_EQ(nc_inq_dimlen(id2, t, &len), NC_NOERR);
      EXPECT_EQ(len, steps);
      ASSERT_EQ(nc_inq_varid(id2, "raw_drop_number", &v), NC_NOERR);
      std::vector<int> back(steps * kD * kV, -1);
      ASSERT_EQ(nc_get_var_int(id2, v, back.data()), NC_NOERR);
      size_t wrong = 0;
      for (size_t s = 0; s < steps; ++s)
        for (size_t i = 0; i < kD; ++i)
          for (size_t k = 0; k < kV; ++k) wrong += back[(s * kD + i) * kV + k] != number(s, i, k);
      EXPECT_EQ(wrong, 0u);
      std::vector<double> series_back(steps, -1);
      std::vector<int> table_back(steps * kTable, -1);
      ASSERT_EQ(nc_inq_varid(id2, "series", &v), NC_NOERR);
      ASSERT_EQ(nc_get_var_double(id2, v, series_back.data()), NC_NOERR);
      ASSERT_EQ(nc_inq_varid(id2, "table", &v), NC_NOERR);
      ASSERT_EQ(nc_get_var_int(id2, v, table_back.data()), NC_NOERR);
      nc_close(id2);
      wrong = 0;
      for (size_t s = 0; s < steps; ++s) {
        wrong += series_back[s] != series_at(s);
        for (size_t j = 0; j < kTable; ++j) wrong += table_back[s * kTable + j] != table_at(s, j);
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

TEST(TimeChunks, AFileWithoutTheVariableOrNoFileIsAnError) {
  testutil::ScratchDir dir;
  std::vector<int32_t> step(TimeChunks::kPerStep, 1);
  int id;
  ASSERT_EQ(nc_create("other.nc", NC_CLOBBER | NC_NETCDF4, &id), NC_NOERR);
  ASSERT_EQ(nc_close(id), NC_NOERR);
  struct Case {
    const char* path;
    const char* says;
  };
  for (const Case& c : {Case{"other.nc", "no such variable"}, Case{"missing.nc", "cannot open"}}) {
    SCOPED_TRACE(c.path);
    TimeChunks raw(0);
    // Nothing to attach to: the chunks wait for write_into.
    EXPECT_FALSE(raw.attach(c.path, "raw_drop_number"));
    EXPECT_FALSE(raw.attached());
    raw.add(step.data());
    std::string error;
    EXPECT_FALSE(raw.write_into(c.path, "raw_drop_number", &error));
    EXPECT_EQ(error.rfind("the raw numbers: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  EXPECT_NE(access("missing.nc", F_OK), 0);
}

}  // namespace
