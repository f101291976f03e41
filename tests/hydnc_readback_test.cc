// hydnc's file read back by other clients: ncdump (netcdf-bin) and Python
// xarray (Debian's python3-xarray and python3-netcdf4, run with
// /usr/bin/python3), every units string parsed by UDUNITS (udunits2 from
// udunits-bin).  A missing tool skips its test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using testutil::sh;

// Judges by the exit status alone and drops the output, so the command may be a lookup such as
// "command -v ncdump" or a trial run such as an import in Python.
bool have(const std::string& cmd) {
  int status;
  sh(cmd, &status);
  return status == 0;
}

// A day of format 4 with a dry minute between two rainy ones (the dry one
// has no particle: a step of zeros and fills), with station metadata and
// the per-particle variables.
class HydncReadBack : public ::testing::Test {
 protected:
  // gtest builds the member dir before it calls SetUp, so the relative names written here land in
  // the scratch directory, and each test gets its own d.nc. A failed ASSERT in SetUp keeps the
  // test body from running on a file that was never made.
  void SetUp() override {
    const testutil::RunResult mk = testutil::run_program(
        "mkday", {"--format", "4", "--rates", "4,0,6", "--minutes", "3", "--seed", "5", "d.hyd", "d.hd"});
    ASSERT_EQ(mk.status, 0) << mk.err;
    testutil::write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
    testutil::write_file("station.txt",
                         "# the test rig\nstation_name = Test Field\nlatitude = 48.15\nlongitude = 17.11\n"
                         "altitude = 134\n");
    const testutil::RunResult hy =
        testutil::run_program("hydnc", {"--station", "station.txt", "--drops", "d.hyd"});
    ASSERT_EQ(hy.status, 0) << hy.out << hy.err;
  }
  testutil::ScratchDir dir;
};

TEST_F(HydncReadBack, NcdumpShowsTheLayoutAndDecodedTimes) {
  if (!have("command -v ncdump")) GTEST_SKIP() << "ncdump (netcdf-bin) not installed";
  int status;
  const std::string h = sh("ncdump -h d.nc", &status);
  ASSERT_EQ(status, 0) << h;
  // The strings are matched one by one anywhere in the header, so their order in the file is free,
  // but ncdump's spacing and punctuation are part of each match. 1440 steps are 24 · 60 minutes,
  // though only three minutes were made.
  for (const char* s : {"time = UNLIMITED ; // (1440 currently)", "diameter_bin_center = 50 ;",
                        "velocity_bin_center = 100 ;", "type_code = 32 ;", "nv = 2 ;", "short particle_type(particle) ;",
                        "double diameter_bin_bounds(diameter_bin_center, nv) ;", "diameter_bin_center:bounds = \"diameter_bin_bounds\" ;",
                        "short type_code(type_code) ;", "ubyte recorded(time) ;", "R:cell_methods = \"time: mean\" ;",
                        "double drop_number_concentration(time, diameter_bin_center) ;",
                        "int raw_drop_number(time, diameter_bin_center, velocity_bin_center) ;",
                        "int drop_counts_by_type(time, type_code) ;", ":Conventions = \"CF-1.10, ACDD-1.3\" ;",
                        ":featureType = \"timeSeries\" ;", "station_id:cf_role = \"timeseries_id\" ;", "station_name:standard_name = \"platform_name\" ;",
                        "N0:comment = \"unit m-3 mm^(-1-mu)", "Z:units = \"dBZ\" ;", ":data_format = 4 ;",
                        "R:standard_name = \"rainfall_rate\" ;", "drop_removed:flag_masks = 1UB, 2UB, 4UB, 8UB ;"})
    EXPECT_NE(h.find(s), std::string::npos) << s;
  // The whole UTC day of 2017-07-14, each step stamped at its end.
  const std::string t = sh("ncdump -t -v time d.nc", &status);
  ASSERT_EQ(status, 0) << t;
  // Starting at "time = " ties the match to the first three values of the list.
  EXPECT_NE(t.find("time = \"2017-07-14 00:01\", \"2017-07-14 00:02\", \"2017-07-14 00:03\""), std::string::npos)
      << t;
  // The last step ends at midnight, which ncdump -t prints as a bare date. The closing " ;" proves
  // that no step follows it.
  EXPECT_NE(t.find("\"2017-07-14 23:59\", \"2017-07-15\" ;"), std::string::npos) << t;
}

TEST_F(HydncReadBack, XarrayDecodesTimesShapesUnitsAndFills) {
  // Asks the same interpreter that runs the script below, since another python3 on the path may
  // have other modules.
  if (!have("/usr/bin/python3 -c 'import xarray, netCDF4'"))
    GTEST_SKIP() << "python3-xarray or python3-netcdf4 not installed";
  // Only noted here; the skip comes after the xarray checks, so that those still run without
  // udunits2.
  const bool udunits = have("command -v udunits2");
  // The script prints one fact a line, a key first. Units are looked for in encoding too, because
  // xarray moves them there from attrs when it decodes times.
  testutil::write_file("check.py", R"(import math, sys
import numpy as np
import xarray as xr
ds = xr.open_dataset("d.nc")
print("time0", str(ds.time.values[600])[:19])
print("bnds0", str(ds.time_bnds.values[600][0])[:19], str(ds.time_bnds.values[600][1])[:19])
print("shape_conc", ds.drop_number_concentration.shape)
print("shape_raw", ds.raw_drop_number.shape)
print("shape_type", ds.drop_counts_by_type.shape)
print("dtype_N", ds.N.dtype)
print("dry_Z_nan", bool(np.isnan(ds.Z.values[601])))
print("dry_R", float(ds.R.values[601]))
print("wet_Z_finite", bool(np.isfinite(ds.Z.values[600])))
print("unrecorded_R_nan", bool(np.isnan(ds.R.values[700])), int(ds.recorded.values[700]), int(ds.recorded.values[601]))
print("Z_fill_nan", math.isnan(ds.Z.encoding["_FillValue"]))
print("N_has_fill", "_FillValue" in ds.N.encoding and ds.N.encoding["_FillValue"] is not None)
print("station", str(ds.station_name.values), float(ds.latitude), float(ds.longitude), float(ds.altitude))
print("drops", ds.sizes["particle"], int(ds.N.sum() + ds.Nremoved.sum()))
for name in list(ds.variables):
    u = ds[name].attrs.get("units", ds[name].encoding.get("units"))
    if u is not None:
        print("units", name, "|" + u)
)");
  int status;
  const std::string out = sh("/usr/bin/python3 check.py", &status);
  ASSERT_EQ(status, 0) << out;
  std::map<std::string, std::string> kv;
  std::vector<std::pair<std::string, std::string>> units;
  std::istringstream s(out);
  std::string line;
  while (std::getline(s, line)) {
    // The key ends at the first space; a line without one is all key, with an empty rest.
    const size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "units") {
      // The bar marks where the units begin, so that spaces inside them survive: "units Z |dBZ"
      // leaves "Z |dBZ", the bar is found at 1, and the units start at 3.
      const size_t bar = rest.find(" |");
      units.emplace_back(rest.substr(0, bar), rest.substr(bar + 2));
    } else {
      kv[key] = rest;
    }
  }
  // Step 600 covers 10:00 to 10:01, the first minute made, and is stamped at its end. A key the
  // script did not print reads as an empty string here and fails its comparison.
  EXPECT_EQ(kv["time0"], "2017-07-14T10:01:00");
  EXPECT_EQ(kv["bnds0"], "2017-07-14T10:00:00 2017-07-14T10:01:00");
  EXPECT_EQ(kv["shape_conc"], "(1440, 50)");
  EXPECT_EQ(kv["shape_raw"], "(1440, 50, 100)");
  EXPECT_EQ(kv["shape_type"], "(1440, 32)");
  // Step 700 was never recorded and so holds a fill, while the dry step 601 counts as recorded.
  EXPECT_EQ(kv["unrecorded_R_nan"], "True 0 1");
  // xarray turns integers with a _FillValue into floating point, so int32 here goes together with
  // N_has_fill being False below.
  EXPECT_EQ(kv["dtype_N"], "int32");
  // Z is logarithmic, so a minute without drops has no finite value, while its rain rate is a true
  // 0.
  EXPECT_EQ(kv["dry_Z_nan"], "True");
  EXPECT_EQ(kv["dry_R"], "0.0");
  EXPECT_EQ(kv["wet_Z_finite"], "True");
  EXPECT_EQ(kv["Z_fill_nan"], "True");
  EXPECT_EQ(kv["N_has_fill"], "False");
  EXPECT_EQ(kv["station"], "Test Field 48.15 17.11 134.0");
  // Every particle inside the windows is a drop of the file.
  std::istringstream drops(kv["drops"]);
  // Unequal starting values make the test fail if the line of counts is missing.
  long ndrop = -1, nraw = -2;
  drops >> ndrop >> nraw;
  EXPECT_EQ(ndrop, nraw);

  // Every variable but the station's name and N0 has units; all parse,
  // except dBZ, which CF writes for reflectivity.
  EXPECT_GE(units.size(), 45u);
  if (!udunits) GTEST_SKIP() << "udunits2 (udunits-bin) not installed: units not parsed";
  for (const auto& [name, u] : units) {
    if (u == "dBZ") {
      EXPECT_EQ(name, "Z");
      continue;
    }
    // Quoted for the shell, which would otherwise act on the spaces, carets and parentheses that
    // units may hold.
    std::string quoted = "'" + u + "'";
    const std::string r = sh("udunits2 -H " + quoted + " -W ''", &status);
    EXPECT_EQ(status, 0) << name << ": \"" << u << "\": " << r;
  }
}

}  // namespace
