"""read_particles: every column against values derived from the records."""

import math

import numpy as np
import pandas as pd
import pytest

import nimbo
from conftest import mkday
from dayfiles import Drop, Main, Quarter, Record, read_records, write_day, write_settings

F32 = np.float32
PI_SINGLE = 3.1415925  # the single-precision pi of the older formats' volume
DAY_2017 = 1499990400  # 2017-07-14 00:00 UTC
DAY_1995 = 803174400  # 1995-06-15 00:00 UTC: a header time before 1996 makes format 1
WINDOWS = (150, 250, 150, 250)


def day_start(fmt):
    return DAY_1995 if fmt == 1 else DAY_2017


def expect(fmt, r, windows):
    """The columns of one particle record r (dayfiles.Record), derived from
    what the record and its main header hold.

    Pixel widths are the record's x scales (1/1000 mm in format 1, 1/10000
    mm otherwise); the width of an image is its widest scan line (last minus
    first column) times the pixel width.  The fall velocity is the light
    planes' spacing crossed in |diff_lins| / 2 scan lines.  Formats 2 to 4
    store the diameter (1/100 mm) and the line height (1/10000 mm); format 1
    derives the line height from the velocity's time, and the diameter from
    the volume: every scan line an elliptic disc of the two cameras' widths,
    summed over the lines both cameras saw, scaled to the mean line count
    and corrected for the optical unit's depth of field.  Every stored
    scale is a float, and so is each quantity made from them.
    """
    m = r.main
    rate, spacing = m["line_frequ"], F32(m["delta_h"])
    div = 1000 if fmt == 1 else 10000
    xa, xb = F32(r.x_scale_a / div), F32(r.x_scale_b / div)
    maxw_a = max(b - a for a, b in r.runs_a)
    maxw_b = max(b - a for a, b in r.runs_b)
    width_a, width_b = F32(float(xa) * maxw_a), F32(float(xb) * maxw_b)
    velocity = F32(100.0) if r.diff_lins == 0 else F32(float(spacing) * rate / (abs(r.diff_lins) * 0.5 * 1000))
    if fmt == 1:
        y = F32(100.0) if r.diff_lins == 0 else F32(float(spacing) / (abs(r.diff_lins) * 0.5))
        n = min(r.lines_a, r.lines_b)
        volume = sum((ra[1] - ra[0]) * float(xa) * (rb[1] - rb[0]) * float(xb) * PI_SINGLE / 4 * float(y)
                     for ra, rb in zip(r.runs_a[:n], r.runs_b[:n])) * (r.lines_a + r.lines_b) / (2 * n)
        d1 = (6 * volume / PI_SINGLE) ** (1 / 3)
        k = 1 / (1 - 0.25 * math.exp(-1.25 * d1))  # optical unit 0
        diameter = F32(k ** (1 / 3) * d1)
        height_a, height_b = F32(r.lines_a * float(y) * k), F32(r.lines_b * float(y) * k)
    else:
        y = F32(r.y_scal / 10000)
        diameter = F32(r.eq_diam / 100)
        height_a, height_b = F32(r.lines_a * float(y)), F32(r.lines_b * float(y))
    obl_a = F32(float(height_a) / float(width_a))
    obl_b = F32(float(height_b) / float(width_b))
    # The clock: whole hours, minutes, seconds and milliseconds of the line
    # count at the header file's line rate, on the applying header's day.
    lin = r.tim
    clock = (int(lin / (rate * 3600)) * 3600 + int(lin / (rate * 60)) % 60 * 60 + int(lin / rate) % 60) * 1000 + \
        int(lin / (rate / 1000)) % 1000
    day = m["main_time"] // 86400 * 86400
    lo_a, hi_a, lo_b, hi_b = windows
    max_a = r.min_a + max(b for _, b in r.runs_a)
    max_b = r.min_b + max(b for _, b in r.runs_b)
    inside = 2 * lo_a <= r.min_a + max_a <= 2 * hi_a and 2 * lo_b <= r.min_b + max_b <= 2 * hi_b
    return {
        "time": np.datetime64(day * 1000 + clock, "ms"),
        "diameter": diameter,
        "velocity": velocity,
        "oblateness": F32(math.sqrt(float(obl_a) * float(obl_b))),
        "width_a": width_a,
        "width_b": width_b,
        "height_a": height_a,
        "height_b": height_b,
        "pixel_width_a": xa,
        "pixel_width_b": xb,
        "area": F32((hi_a - lo_a) * float(xa) * ((hi_b - lo_b) * float(xb)) * 1e-6),
        "type": np.uint16(r.type),
        "inside": inside,
        "main_time": np.datetime64(m["main_time"], "s"),
        "position": np.int64(r.position),
    }


# Columns whose values format 1 derives through pow and exp: within a
# float's rounding of the derivation above.
DERIVED_IN_FORMAT_1 = {"diameter", "oblateness", "height_a", "height_b"}

DTYPES = {"time": "datetime64[ms]", "diameter": "float32", "velocity": "float32", "oblateness": "float32",
          "width_a": "float32", "width_b": "float32", "height_a": "float32", "height_b": "float32",
          "pixel_width_a": "float32", "pixel_width_b": "float32", "area": "float32", "type": "uint16",
          "inside": "bool", "main_time": "datetime64[s]", "position": "int64"}


def check_table(fmt, table, records, windows):
    assert set(table) == set(DTYPES)
    for name, dtype in DTYPES.items():
        assert table[name].dtype == np.dtype(dtype), name
        assert table[name].shape == (len(records),), name
    for i, r in enumerate(records):
        want = expect(fmt, r, windows)
        for name, v in want.items():
            got = table[name][i]
            if isinstance(v, np.floating) and np.isnan(v):
                assert np.isnan(got), (name, i, got)
            elif fmt == 1 and name in DERIVED_IN_FORMAT_1:
                assert got == pytest.approx(v, rel=2e-6), (name, i)
            else:
                assert got == v, (name, i, got, v)


def fixture_day(fmt):
    """Two main headers, a quarter marker and three particles: one inside
    the windows, one outside camera A's, one under the second header."""
    t0 = day_start(fmt) + 36000  # 10:00:00 UTC
    rate = 32000.0
    m1, m2 = Main(t0, rate, delta_h=(12.5, 12.5, 12.5)), Main(t0 + 10, rate, delta_h=(10.0, 10.0, 10.0))
    scale = 100 if fmt == 1 else 1000  # 0.1 mm
    a = Drop(36000.5 * rate, [(0, 4), (1, 7), (2, 5)], [(0, 3)] * 4 + [(0, 2)], type=2, eq_diam=100,
             diff_lins=100, y_scal=2000, x_scale_a=scale, x_scale_b=scale * 6 // 5, min_a=200, min_b=210)
    b = Drop(36001.25 * rate + 0.75 * (fmt == 4), [(0, 9)] * 9, [(1, 8)] * 9, type=3, eq_diam=237, diff_lins=-37,
             y_scal=1111, x_scale_a=scale, x_scale_b=scale, min_a=600, min_b=160)
    c = Drop(36012.999 * rate, [(0, 2), (0, 3)], [(1, 3)] * 3, type=1, eq_diam=51, diff_lins=0, min_a=150, min_b=248)
    return [m1, a, Quarter(), b, m2, c], {id(a): m1, id(b): m1, id(c): m2}


def as_record(fmt, d, position, main):
    # A whole line count in formats 1 to 3, a double in format 4.
    return Record(position, d.type, d.tim if fmt == 4 else int(d.tim), d.eq_diam,
                  len(d.runs_a), len(d.runs_b), d.diff_lins, d.min_a, d.min_b, d.y_scal, d.x_scale_a, d.x_scale_b,
                  d.runs_a, d.runs_b, {"main_time": main.main_time, "line_frequ": main.line_frequ,
                                       "delta_h": main.delta_h[0], "oeu_nr": main.oeu_nr})


@pytest.mark.parametrize("fmt", [1, 2, 3, 4])
def test_every_column_of_written_particles(here, fmt):
    recs, mains = fixture_day(fmt)
    positions = write_day(fmt, recs, "d.hyd", "d.hd")
    drops = [as_record(fmt, r, p, mains[id(r)]) for r, p in zip(recs, positions) if isinstance(r, Drop)]
    table = nimbo.read_particles("d.hyd", windows=WINDOWS)
    check_table(fmt, table, drops, WINDOWS)
    # A few of the values as plain numbers, so that a slip common to the
    # derivation and the library shows.
    assert list(table["inside"]) == [True, False, True]
    assert str(table["time"][0]) == f"{'1995-06-15' if fmt == 1 else '2017-07-14'}T10:00:00.500"
    assert str(table["main_time"][2]) == f"{'1995-06-15' if fmt == 1 else '2017-07-14'}T10:00:10"
    assert list(table["type"]) == [2, 3, 1]
    assert table["velocity"][2] == 100  # no time between the two light planes
    # The records lie behind the main header (64, 72 or 74 bytes); the
    # second behind the first (24, 26 or 30 bytes of pixel header, 16
    # values of 3 bits: 6 bytes) and a quarter marker.
    main, pix = {1: 64, 2: 64, 3: 72, 4: 74}[fmt], {1: 24, 2: 26, 3: 26, 4: 30}[fmt]
    assert list(table["position"][:2]) == [main, main + pix + 6 + 24]
    assert table["width_a"][0] == F32(float(F32(0.1)) * 6)
    if fmt != 1:
        assert table["diameter"][0] == F32(1.0) and table["velocity"][0] == F32(8.0)
        assert table["height_b"][0] == F32(5 * float(F32(0.2)))


@pytest.mark.parametrize("fmt", [1, 2, 3, 4])
def test_rain_days_match_a_reading_of_their_records(here, fmt):
    # Over 512 kB: the stream reads it ahead on worker threads.
    hyd = mkday("r", fmt, "--minutes", 4, "--rates", "40,10,80,20", "--seed", 7)
    records = read_records(fmt, hyd)
    assert len(records) > 10000
    write_settings("DROPLIST.SET", *WINDOWS)
    check_table(fmt, nimbo.read_particles(hyd), records, WINDOWS)


def test_inside_only_keeps_the_rows_inside(here):
    hyd = mkday("r", 2, "--minutes", 2, "--rates", "30,5")
    every = nimbo.read_particles(hyd, windows=WINDOWS)
    inside = nimbo.read_particles(hyd, windows=WINDOWS, inside_only=True)
    keep = every["inside"]
    assert 0 < keep.sum() < len(keep)
    for name, col in every.items():
        np.testing.assert_array_equal(inside[name], col[keep], err_msg=name)


def test_windows_from_the_settings_files_and_as_numbers(here):
    """None: DROPLIST.SET of the working directory, else the one beside the
    day; a path; four numbers.  The windows show in inside and area."""
    (here / "day").mkdir()
    hyd = mkday("day/r", 2, "--minutes", 1, "--rates", "30")
    write_settings("day/DROPLIST.SET", 0, 400, 0, 400)
    beside = nimbo.read_particles(hyd)
    write_settings("DROPLIST.SET", 150, 250, 150, 250)
    cwd = nimbo.read_particles(hyd)
    write_settings("other.set", 0, 400, 0, 400)
    named = nimbo.read_particles(hyd, windows="other.set")
    given = nimbo.read_particles(hyd, windows=[150, 250, 150, 250])
    np.testing.assert_array_equal(cwd["inside"], given["inside"])
    np.testing.assert_array_equal(beside["inside"], named["inside"])
    assert cwd["inside"].sum() < beside["inside"].sum()
    xa, xb = float(cwd["pixel_width_a"][0]), float(cwd["pixel_width_b"][0])
    assert cwd["area"][0] == F32(100 * xa * (100 * xb) * 1e-6)
    assert beside["area"][0] == F32(400 * xa * (400 * xb) * 1e-6)


def test_table_is_a_data_frame_and_arrays_own_their_memory(here):
    hyd = mkday("r", 3, "--minutes", 1, "--rates", "20")
    t = nimbo.read_particles(hyd, windows=WINDOWS)
    frame = pd.DataFrame(t)
    assert list(frame.columns) == list(DTYPES)
    assert len(frame) == len(read_records(3, hyd))
    d = t["diameter"]
    del t, frame
    # The array keeps its memory when everything else is gone, and may be
    # written to like any other.
    d[0] = 42
    assert d[0] == 42 and d.flags.writeable and d.flags.c_contiguous


def test_day_without_particles_gives_empty_columns(here):
    write_day(2, [Main(DAY_2017 + 36000)], "e.hyd", "e.hd")
    t = nimbo.read_particles("e.hyd", windows=WINDOWS)
    assert set(t) == set(DTYPES)
    assert all(len(c) == 0 and c.dtype == np.dtype(DTYPES[n]) for n, c in t.items())
