// The CSV beside a product, read by what users read it with: Python's csv
// module and pandas (python3-pandas), each column compared with the
// netCDF file's variable of that name (xarray, python3-netcdf4).  A missing
// module skips the test.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "test_util.h"

namespace {

using testutil::sh;

// The comparison: every row as long as the header, one column per
// variable of time alone, each value the netCDF one (an empty field where
// it holds the fill value) exactly as the csv module and pandas' exact
// parser read it, and to 12 digits as pandas reads it by default;
// the time column the steps' ends.
const char kCheck[] = R"py(import csv, math
import numpy as np
import pandas as pd
import xarray as xr
ds = xr.open_dataset("d.nc", decode_times=False)
with open("d.csv", newline="") as f:
    rows = list(csv.reader(f))
header, body = rows[0], rows[1:]
print("ragged", sum(len(r) != len(header) for r in body))
print("rows", len(body), ds.sizes["time"])
names = [h.split(" [")[0] for h in header]
print("first", header[0])
series = sorted(n for n, v in ds.variables.items() if v.dims == ("time",) and n != "time")
print("missing", sorted(set(series) - set(names[1:])), "extra", sorted(set(names[1:]) - set(series)))
df = pd.read_csv("d.csv")
exact = pd.read_csv("d.csv", float_precision="round_trip")
print("pandas_columns", list(df.columns) == header)
t = pd.to_datetime(df[header[0]], utc=True)
print("time", bool((t.astype("int64") // 10**9 == ds["time"].values.astype("int64")).all()))
bad = []
for k, (h, n) in enumerate(zip(header[1:], names[1:]), start=1):
    want = ds[n].values.astype(float)
    got_csv = np.array([float(r[k]) if r[k] != "" else math.nan for r in body])
    for got in (got_csv, exact[h].to_numpy(dtype=float)):
        same = (got == want) | (np.isnan(got) & np.isnan(want))
        if not same.all():
            bad.append(n)
    # pandas' default parser may miss the last digits of a 17-digit number.
    if not np.allclose(df[h].to_numpy(dtype=float), want, rtol=1e-12, atol=0, equal_nan=True):
        bad.append(n + " (pandas)")
print("bad", sorted(set(bad)))
)py";

TEST(ProductCsv, CsvAndPandasReadEveryColumnAsTheNetcdfFileHoldsIt) {
  int status = 0;
  sh("/usr/bin/python3 -c 'import pandas, xarray, netCDF4'", &status);
  if (status != 0) GTEST_SKIP() << "python3-pandas, python3-xarray or python3-netcdf4 not installed";
  testutil::ScratchDir dir;
  // Rain, a dry minute and rain again, so that the columns hold numbers,
  // zeros and fills.
  const testutil::RunResult mk =
      testutil::run_program("mkday", {"--rates", "6,0,12", "--minutes", "3", "--seed", "7", "d.hyd", "d.hd"});
  ASSERT_EQ(mk.status, 0) << mk.err;
  testutil::write_file("DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
  const testutil::RunResult hy = testutil::run_program("hydnc", {"--csv", "d.hyd"});
  ASSERT_EQ(hy.status, 0) << hy.err;
  testutil::write_file("check.py", kCheck);
  const std::string out = sh("/usr/bin/python3 check.py", &status);
  ASSERT_EQ(status, 0) << out;
  for (const char* line :
       {"ragged 0\n", "rows 1440 1440\n", "first time [UTC, end of interval]\n", "missing [] extra []\n",
        "pandas_columns True\n", "time True\n", "bad []\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  // A field holding a comma is quoted; lines end with a line feed alone.
  const std::string csv = testutil::read_file("d.csv");
  EXPECT_EQ(csv.rfind("\"time [UTC, end of interval]\",recorded,quality_flags,", 0), 0u);
  EXPECT_EQ(csv.find('\r'), std::string::npos);
}

}  // namespace
