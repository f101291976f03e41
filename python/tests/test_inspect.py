"""inspect: the report hydinfo --json prints, as a dict."""

import json
import os
import struct

import pytest

import nimbo
from conftest import mkday, run
from dayfiles import Drop, Main, Raw, write_day, write_settings


def damaged(here):
    """A day whose third record has a length word no record has."""
    t = 1499990400 + 36000
    d = lambda s: Drop(s * 32000.0, [(0, 3)] * 3, [(0, 3)] * 3)
    write_day(2, [Main(t), d(36000.5), Raw(struct.pack("<hH", -3, 4) + bytes(8)), d(36002)], "bad.hyd", "bad.hd")
    return "bad.hyd"


def cut_header(here):
    """A day whose header file ends inside its main header."""
    hyd = mkday("h", 3, "--minutes", 1)
    os.truncate("h.hd", os.path.getsize("h.hd") - 20)
    return hyd


def no_header(here):
    hyd = mkday("n", 2, "--minutes", 1)
    os.remove("n.hd")
    return hyd


@pytest.mark.parametrize("make", [
    lambda here: mkday("c", 1, "--minutes", 2),
    lambda here: mkday("c", 4, "--minutes", 2, "--rates", "20,0"),
    damaged, cut_header, no_header,
], ids=["format1", "format4", "damaged", "cut_header", "no_header"])
def test_same_report_as_hydinfo_json(here, make):
    write_settings("DROPLIST.SET", 50, 450, 50, 450)
    hyd = make(here)
    printed = run("hydinfo", "--json", hyd, cwd=here, check=False)
    assert printed.returncode in (0, 1, 2)
    want = json.loads(printed.stdout)
    assert nimbo.inspect(hyd) == want
    assert nimbo.inspect(os.fspath(here / hyd))["status"] == want["status"]


def test_damage_and_status_show_in_the_dict(here):
    hyd = damaged(here)
    r = nimbo.inspect(hyd)
    assert r["status"] == 1
    assert [d["kind"] for d in r["damage"]] == ["chain_break"]
    # The raw record starts behind the main header (64 bytes) and the
    # first particle (26 + 4 bytes of runs).
    assert r["damage"][0]["position"] == 64 + 30


def test_missing_particle_file_is_file_not_found(here):
    with pytest.raises(FileNotFoundError):
        nimbo.inspect("nothing.hyd")
