// Several days of an archive opened together as a user opens them in
// xarray: xr.open_mfdataset for the per-interval variables, xr.concat
// along `particle` for the per-particle ones, with and without --drops,
// and an hourly resampling labelled as the steps are (at the interval's
// end).  A missing module skips the test.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using testutil::sh;

// Three days a day apart, each opened alone and all together.
const char kCheck[] = R"py(import sys
import numpy as np
import xarray as xr
paths = sys.argv[1:]
alone = [xr.open_dataset(p) for p in paths]
ds = xr.open_mfdataset(paths, data_vars="minimal", coords="minimal", compat="override")
print("steps", ds.sizes["time"], sum(a.sizes["time"] for a in alone))
print("monotonic", bool(ds.indexes["time"].is_monotonic_increasing))
print("N", int(ds["N"].sum()), sum(int(a["N"].sum()) for a in alone))
print("R_same", all(np.array_equal(ds["R"].sel(time=a["time"]).values, a["R"].values, equal_nan=True) for a in alone))
print("recorded", int(ds["recorded"].sum()), sum(int(a["recorded"].sum()) for a in alone))
# The rain of each hour: the steps stamped at their ends, so that the hour
# ending at 11:00 takes the steps ending 10:01 to 11:00.
hourly = ds["P"].resample(time="1h", closed="right", label="right").sum()
day0 = alone[0]
want = float(day0["P"].sel(time=slice("2017-07-14T10:01", "2017-07-14T11:00")).sum())
print("hour", abs(float(hourly.sel(time="2017-07-14T11:00")) - want) < 1e-12 * max(want, 1), want > 0)
per_particle = [v for v in alone[0].data_vars if alone[0][v].dims == ("particle",)]
print("per_particle", sorted(per_particle))
if per_particle:
    drops = xr.concat([a[per_particle] for a in alone], dim="particle")
    print("particles", drops.sizes["particle"], sum(a.sizes["particle"] for a in alone))
    print("isel", drops["fall_speed"].isel(particle=[0, 1]).shape)
)py";

// The checks run in three separate processes: mkday makes the day files, hydnc converts them, and
// a Python script opens the results and prints one labelled line per finding. The test judges only
// that printed text, so the labels and spacing in kCheck and the strings searched for here must
// change together.
TEST(ProductMultiDay, OpenMfdatasetAndConcatAlongParticleAsTheRecipeSays) {
  int status = 0;
  // The import is tried first, so that a missing module ends in a skip and not in a failed script
  // run further down.
  sh("/usr/bin/python3 -c 'import xarray, netCDF4'", &status);
  if (status != 0) GTEST_SKIP() << "python3-xarray or python3-netcdf4 not installed";
  testutil::ScratchDir dir;
  testutil::write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
  std::vector<std::string> hyd;
  // Each day has its own seed and starts 86400 s after the one before. 1500000000 falls on
  // 2017-07-14 UTC, the date that kCheck selects its hour from, so k = 0 must stay on that date.
  for (int k = 0; k < 3; ++k) {
    const std::string name = "d" + std::to_string(k);
    const testutil::RunResult mk = testutil::run_program(
        "mkday", {"--minutes", "70", "--rates", "3,0,8", "--seed", std::to_string(k + 1), "--day-time",
                  std::to_string(1500000000 + 86400 * k), name + ".hyd", name + ".hd"});
    ASSERT_EQ(mk.status, 0) << mk.err;
    hyd.push_back(name + ".hyd");
  }
  testutil::write_file("check.py", kCheck);
  // Both passes convert the same three days in the same directory, so the second meets the d0.nc
  // to d2.nc of the first; --force is passed each time.
  for (const bool drops : {false, true}) {
    SCOPED_TRACE(drops ? "--drops" : "without --drops");
    std::vector<std::string> args = {"--force"};
    if (drops) args.push_back("--drops");
    args.insert(args.end(), hyd.begin(), hyd.end());
    const testutil::RunResult hy = testutil::run_program("hydnc", args);
    ASSERT_EQ(hy.status, 0) << hy.err;
    const std::string out = sh("/usr/bin/python3 check.py d0.nc d1.nc d2.nc", &status);
    ASSERT_EQ(status, 0) << out;
    // 4320 is 3 days of 1440 one-minute steps, first as opened together, then as the sum of the
    // single files. The second True of the hour line demands rain in that hour, so that two zero
    // sums can't pass as agreement.
    for (const char* line : {"steps 4320 4320\n", "monotonic True\n", "R_same True\n", "hour True True\n"})
      EXPECT_NE(out.find(line), std::string::npos) << line << out;
    // The sums of the days, however opened.
    const size_t n = out.find("\nN "), r = out.find("\nrecorded ");
    // A missing label must end the test here, since the offsets are added to the text pointer
    // below.
    ASSERT_NE(n, std::string::npos);
    ASSERT_NE(r, std::string::npos);
    int a = 0, b = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + n, "\nN %d %d", &a, &b), 2);
    EXPECT_EQ(a, b);
    // Equal sums of zero would prove nothing.
    EXPECT_GT(a, 0);
    ASSERT_EQ(std::sscanf(out.c_str() + r, "\nrecorded %d %d", &a, &b), 2);
    EXPECT_EQ(a, b);
    // The script prints the names sorted, as a Python list, so one per-particle variable more or
    // less breaks this match.
    if (drops) {
      EXPECT_NE(out.find("per_particle ['area', 'drop_removed', 'drop_time', 'equivolumetric_sphere_diameter', "
                         "'fall_speed', 'oblateness', 'particle_type']"),
                std::string::npos)
          << out;
      const size_t p = out.find("\nparticles ");
      ASSERT_NE(p, std::string::npos) << out;
      ASSERT_EQ(std::sscanf(out.c_str() + p, "\nparticles %d %d", &a, &b), 2);
      EXPECT_EQ(a, b);
      EXPECT_GT(a, 0);
      EXPECT_NE(out.find("isel (2,)"), std::string::npos) << out;
    } else {
      // With an empty list the script skips its concat part, so there is no particles or isel line
      // to look for.
      EXPECT_NE(out.find("per_particle []"), std::string::npos) << out;
    }
  }
}

}  // namespace
