"""product: the same Dataset as xarray.open_dataset of hydnc's file."""

import os
import pickle
import struct
import warnings

import numpy as np
import pytest
import xarray as xr

import nimbo
from conftest import mkday, run
from dayfiles import Drop, Main, Raw, write_day, write_settings

STATION_TEXT = """# a station
station_name = Lindenberg
station_id = LIN
latitude = 52.21
longitude = 14.12
altitude = 98
institution = Deutscher Wetterdienst
"""
STATION = {"station_name": "Lindenberg", "station_id": "LIN", "latitude": 52.21, "longitude": 14.12,
           "altitude": 98, "institution": "Deutscher Wetterdienst"}

# hydnc's options and the same as keyword arguments.
OPTION_SETS = {
    "defaults": ([], {}),
    "law_interval_types": (["--interval", "300", "--types", "1", "--velocity", "law"],
                           {"interval": 300, "types": [1], "velocity": "law"}),
    "fixed_area_limits": (["--area-m2", "0.01", "--velocity-tolerance", "0.4", "--flim", "8", "--oliml", "0.5",
                           "--olimu", "2"],
                          {"area_m2": 0.01, "velocity_tolerance": 0.4, "flim": 8, "oliml": 0.5, "olimu": 2}),
    "drops_windows_station_file": (["--drops", "--windows", "100,400,120,380", "--station", "st.txt"],
                                   {"drops": True, "windows": (100, 400, 120, 380), "station": "st.txt"}),
    "param_station_keys": (["--param", "param", "--interval", "10", "--station", "st.txt"],
                           {"param": "param", "interval": 10, "station": STATION}),
}


# The radar variables: scattering tables kept in a cache (hydnc makes them,
# the module reads them), and the day's own drop shapes.
RADAR_SETS = {
    "radar_bands": (["--radar", "S,X,35.5", "--canting-std", "10", "--water-temperature", "20", "--elevation", "5",
                     "--scattering-cache", "cache"],
                    {"radar": ["S", "X", 35.5], "canting_std": 10, "water_temperature": 20, "elevation": 5,
                     "scattering_cache": "cache"}),
    "radar_measured_shapes": (["--radar", "C", "--axis-ratio", "measured", "--permittivity", "liebe1991", "--kw2",
                               "0.92"],
                              {"radar": "C", "axis_ratio": "measured", "permittivity": "liebe1991", "kw2": 0.92}),
}


def without_run_details(ds):
    ds = ds.copy()
    for a in ("history", "date_created"):
        ds.attrs.pop(a)
    return ds


def hydnc_dataset(hyd, options, check=True):
    os.makedirs("out", exist_ok=True)
    run("hydnc", "--force", "-o", "out", *options, hyd, check=check)
    with xr.open_dataset(f"out/{hyd[:-4]}.nc") as f:
        return f.load()


def settings_files():
    write_settings("DROPLIST.SET", 50, 450, 50, 450)
    with open("st.txt", "w") as f:
        f.write(STATION_TEXT)
    with open("param", "w") as f:
        f.write("0 56 87 9.5 0.4 2.5\n")


@pytest.mark.parametrize("fmt", [1, 2, 3, 4])
@pytest.mark.parametrize("options", OPTION_SETS, ids=list(OPTION_SETS))
def test_identical_to_hydnc_file(here, fmt, options):
    settings_files()
    hyd = mkday("day", fmt, "--minutes", 3, "--rates", "12,0,30", "--start-minute", 1200, "--invalid", 0.2)
    cli, kwargs = OPTION_SETS[options]
    want = hydnc_dataset(hyd, cli)
    got = nimbo.product(hyd, **kwargs)
    assert got.sizes["time"] > 0
    xr.testing.assert_identical(without_run_details(got), without_run_details(want))
    assert got.attrs["history"].endswith("nimbo.product('day.hyd'" + "".join(
        f", {k}={v!r}" for k, v in kwargs.items()) + ")")


@pytest.mark.parametrize("fmt", [2, 4])
@pytest.mark.parametrize("options", RADAR_SETS, ids=list(RADAR_SETS))
def test_radar_variables_identical_to_hydnc_file(here, fmt, options):
    settings_files()
    hyd = mkday("day", fmt, "--minutes", 3, "--rates", "12,0,30")
    cli, kwargs = RADAR_SETS[options]
    want = hydnc_dataset(hyd, cli)
    got = nimbo.product(hyd, **kwargs)
    assert "frequency" in got.dims and got["DBZH"].notnull().any()
    xr.testing.assert_identical(without_run_details(got), without_run_details(want))


def test_raw_numbers_read_in_parts_as_from_the_file(here):
    """The raw numbers are made when read, in whatever part is read."""
    settings_files()
    hyd = mkday("day", 2, "--minutes", 12, "--rates", "12,0,30,5")
    want = hydnc_dataset(hyd, [])["raw_drop_number"]
    got = nimbo.product(hyd)["raw_drop_number"]
    for key in [dict(time=slice(2, 7)), dict(time=slice(None, None, -3)), dict(time=-1), dict(time=3),
                dict(time=slice(4, 2)), dict(time=[1, 5, 2]), dict(diameter_bin_center=4),
                dict(time=slice(1, 11, 4), velocity_bin_center=slice(3, 40, 7)),
                dict(time=xr.DataArray([1, 7], dims="p"), diameter_bin_center=xr.DataArray([2, 3], dims="p"))]:
        np.testing.assert_array_equal(got.isel(**key).values, want.isel(**key).values, err_msg=str(key))
    assert int(got.sum()) == int(want.sum()) > 0
    # A Dataset pickled (for another process, say) takes its numbers along.
    again = pickle.loads(pickle.dumps(got))
    np.testing.assert_array_equal(again.values, want.values)


def test_values_are_those_of_the_day(here):
    """A check that needs no hydnc: the counts of a day of known drops."""
    t = 1499990400 + 36000
    drops = [Drop((36000 + s) * 32000.0, [(0, 9)] * 9, [(0, 9)] * 9, eq_diam=d, diff_lins=200, min_a=200, min_b=200)
             for s, d in ((0.5, 110), (1, 110), (61.5, 250), (62, 990), (63, 110))]
    write_day(2, [Main(t)] + drops, "k.hyd", "k.hd")
    ds = nimbo.product("k.hyd", windows=(50, 450, 50, 450))
    # Two minutes (each step stamped with its end): 10:00 to 10:01 with two
    # drops, 10:01 to 10:02 with three.
    first, second = ds.sel(time="2017-07-14T10:01"), ds.sel(time="2017-07-14T10:02")
    assert int(first["Nraw"]) == 2 and int(second["Nraw"]) == 3 and int(ds["Nraw"].sum()) == 5
    # Diameter bins of 0.2 mm: 1.1 mm in the sixth, 2.5 in the thirteenth,
    # 9.9 in the last.
    assert list(np.flatnonzero(first["drop_counts"].values)) == [5]
    assert list(np.flatnonzero(second["drop_counts"].values)) == [5, 12, 49]


def hydnc_failure(hyd, options):
    """hydnc's exit status for the day and the message it gives under it."""
    os.makedirs("out", exist_ok=True)
    r = run("hydnc", "--force", "-o", "out", *options, hyd, check=False)
    lines = r.stderr.splitlines()
    if f"  {hyd}:" not in lines:
        return r.returncode, None
    k = lines.index(f"  {hyd}:") + 1
    msg = []
    while k < len(lines) and lines[k].startswith("    "):
        msg.append(lines[k][4:])
        k += 1
    return r.returncode, "\n".join(msg)


def cut_day():
    t = 1499990400 + 36000
    d = lambda s: Drop(s * 32000.0, [(0, 3)] * 3, [(0, 3)] * 3)
    write_day(2, [Main(t), d(36000.5), d(36001), Raw(struct.pack("<hH", -3, 4) + bytes(8)), d(36002)],
              "cut.hyd", "cut.hd")
    return "cut.hyd"


def far_off_day():
    """A main header whose time is years off: its particles are left out."""
    t = 1499990400 + 36000
    d = lambda s: Drop(s * 32000.0, [(0, 3)] * 3, [(0, 3)] * 3)
    write_day(2, [Main(t)] + [d(36000 + s) for s in range(20)] + [Main(t + 3650 * 86400 + 20), d(36030), d(36031)],
              "far.hyd", "far.hd")
    return "far.hyd"


@pytest.mark.parametrize("make", [cut_day, far_off_day], ids=["cut", "far_off"])
def test_warns_where_hydnc_counts_the_day_failed(here, make):
    write_settings("DROPLIST.SET", 50, 450, 50, 450)
    hyd = make()
    status, message = hydnc_failure(hyd, [])
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        got = nimbo.product(hyd)
    assert status == 1
    assert [str(x.message) for x in w] == [message]
    assert all(isinstance(x.message, nimbo.DayWarning) for x in w)
    # The damage as hydinfo names it: the cut day's record of no length
    # behind two particle records of 30 bytes; the other day is whole.
    report = nimbo.inspect(hyd)["damage"]
    assert w[0].message.damage == report
    want_at = ("chain_break", 64 + 2 * 30) if make is cut_day else (None, None)
    assert (w[0].message.kind, w[0].message.position) == want_at
    xr.testing.assert_identical(without_run_details(got), without_run_details(hydnc_dataset(hyd, [], check=False)))
