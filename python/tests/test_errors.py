"""Bad input as Python exceptions and warnings, never an end of the interpreter."""

import os
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import time
import warnings

import pytest

import nimbo
from conftest import mkday
from dayfiles import Drop, Main, Raw, write_day, write_settings

DAY = 1499990400 + 36000  # 2017-07-14 10:00 UTC
WINDOWS = (50, 450, 50, 450)


def drop(second):
    return Drop(second * 32000.0, [(0, 3)] * 3, [(0, 3)] * 3)


def bad_length():
    """A record whose leading word -3 is no record's: the readers stop."""
    return Raw(struct.pack("<hH", -3, 4) + bytes(8))


def test_exception_kinds():
    assert issubclass(nimbo.DayError, ValueError)
    assert issubclass(nimbo.DayWarning, UserWarning)


@pytest.mark.parametrize("call", [
    lambda p: nimbo.read_particles(p, windows=WINDOWS),
    lambda p: nimbo.product(p, windows=WINDOWS),
], ids=["read_particles", "product"])
def test_missing_files(here, call):
    with pytest.raises(FileNotFoundError) as e:
        call("absent.hyd")
    assert e.value.filename == "absent.hyd"
    hyd = mkday("d", 2, "--minutes", 1)
    os.remove("d.hd")
    with pytest.raises(FileNotFoundError) as e:
        call(hyd)
    assert e.value.filename == "d.hd"


@pytest.mark.parametrize("call", [
    lambda p: nimbo.read_particles(p, windows=WINDOWS),
    lambda p: nimbo.product(p, windows=WINDOWS),
], ids=["read_particles", "product"])
def test_fifo_is_a_day_error_and_does_not_block(here, call):
    mkday("d", 2, "--minutes", 1)
    os.mkfifo("f.hyd")
    shutil.copy("d.hd", "f.hd")
    with pytest.raises(nimbo.DayError, match="not a regular file") as e:
        call("f.hyd")
    assert e.value.path == "f.hyd" and e.value.kind is None and e.value.damage == []


@pytest.mark.parametrize("call", [
    lambda p: nimbo.read_particles(p, windows=WINDOWS),
    lambda p: nimbo.product(p, windows=WINDOWS),
], ids=["read_particles", "product"])
def test_header_file_without_main_header(here, call):
    write_day(2, [Main(DAY), drop(36000.5)], "d.hyd", "d.hd")
    with open("d.hd", "r+b") as f:
        f.truncate(5770)  # the minute index and the length word alone
    with pytest.raises(nimbo.DayError, match="decides no data format"):
        call("d.hyd")


def test_nothing_read_is_a_day_error_with_the_damage(here):
    write_day(2, [Main(DAY), bad_length(), drop(36002)], "d.hyd", "d.hd")
    with pytest.raises(nimbo.DayError) as e:
        nimbo.read_particles("d.hyd", windows=WINDOWS)
    # The programs' message, and the damage as hydinfo names it: the bad
    # record right behind the 64-byte main header.
    assert "len <0" in str(e.value)
    assert (e.value.kind, e.value.position) == ("chain_break", 64)
    assert [d["kind"] for d in e.value.damage] == ["chain_break"]


def test_day_cut_by_a_fatal_condition_warns_and_gives_its_particles(here):
    write_day(2, [Main(DAY), drop(36000.5), drop(36001), bad_length(), drop(36002)], "d.hyd", "d.hd")
    with pytest.warns(nimbo.DayWarning, match="fatal condition") as w:
        t = nimbo.read_particles("d.hyd", windows=WINDOWS)
    assert len(t["time"]) == 2
    assert str(t["time"][1]) == "2017-07-14T10:00:01.000"
    (warning,) = w
    # Two particle records of 30 bytes behind the main header.
    assert (warning.message.kind, warning.message.position) == ("chain_break", 64 + 2 * 30)
    # A warning turned into an error raises it, with the attributes.
    with warnings.catch_warnings():
        warnings.simplefilter("error", nimbo.DayWarning)
        with pytest.raises(nimbo.DayWarning):
            nimbo.read_particles("d.hyd", windows=WINDOWS)


def test_clean_day_gives_no_warning(here):
    hyd = mkday("d", 4, "--minutes", 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        nimbo.read_particles(hyd, windows=WINDOWS)
        nimbo.product(hyd, windows=WINDOWS)


def test_missing_settings_file(here):
    hyd = mkday("d", 2, "--minutes", 1)
    with pytest.raises(FileNotFoundError, match="DROPLIST.SET"):
        nimbo.read_particles(hyd)
    with pytest.raises(FileNotFoundError):
        nimbo.product(hyd, windows="none.set")
    with open("DROPLIST.SET", "w") as f:
        f.write("USE_LO_A only\n")
    with pytest.raises(ValueError, match="DROPLIST.SET"):
        nimbo.product(hyd)


@pytest.mark.parametrize("call, kind", [
    (lambda p: nimbo.read_particles(42), TypeError),
    (lambda p: nimbo.read_particles(p, windows=(1, 2, 3)), TypeError),
    (lambda p: nimbo.read_particles(p, windows=(1, 2, 3, 4.5)), TypeError),
    (lambda p: nimbo.read_particles(p, windows=(100, 100, 0, 10)), ValueError),
    (lambda p: nimbo.read_particles(p, windows=(0, 10, 0, 40000)), ValueError),
    (lambda p: nimbo.read_particles(p, windows=WINDOWS, colour=1), TypeError),
    (lambda p: nimbo.product(p, windows=WINDOWS, interval=7), ValueError),
    (lambda p: nimbo.product(p, windows=WINDOWS, interval="60"), TypeError),
    (lambda p: nimbo.product(p, windows=WINDOWS, interval=True), TypeError),
    (lambda p: nimbo.product(p, windows=WINDOWS, velocity="fast"), ValueError),
    (lambda p: nimbo.product(p, windows=WINDOWS, types=[1, 40]), ValueError),
    (lambda p: nimbo.product(p, windows=WINDOWS, types=[]), ValueError),
    (lambda p: nimbo.product(p, windows=WINDOWS, types="1,2"), TypeError),
    (lambda p: nimbo.product(p, windows=WINDOWS, flim=0), ValueError),
    (lambda p: nimbo.product(p, windows=WINDOWS, oliml=2, olimu=1), ValueError),
    (lambda p: nimbo.product(p, windows=WINDOWS, flim=float("nan")), ValueError),
    (lambda p: nimbo.product(p, windows=WINDOWS, area_m2=-1), ValueError),
    (lambda p: nimbo.product(p, windows=WINDOWS, velocity_tolerance=-0.1), ValueError),
    (lambda p: nimbo.product(p, windows=WINDOWS, station={"station_name": "x", "latitude": 1}), ValueError),
    (lambda p: nimbo.product(p, windows=WINDOWS, station={"station_name": "x", "latitude": 91, "longitude": 0,
                                                          "altitude": 0}), ValueError),
    (lambda p: nimbo.product(p, windows=WINDOWS, station={"name": "x"}), ValueError),
    (lambda p: nimbo.product(p, windows=WINDOWS, station=3), TypeError),
    (lambda p: nimbo.product(p, windows=WINDOWS, colour=1), TypeError),
    (lambda p: nimbo.product(p, windows=WINDOWS, radar="S,Z"), ValueError),
    (lambda p: nimbo.product(p, windows=WINDOWS, radar=5.4), TypeError),
    (lambda p: nimbo.product(p, windows=WINDOWS, radar="C", axis_ratio="round"), ValueError),
    (lambda p: nimbo.product(p, windows=WINDOWS, radar="C", canting_std=100), ValueError),
    (lambda p: nimbo.product(p, windows=WINDOWS, radar="C", permittivity=3), TypeError),
    (lambda p: nimbo.product(p, windows=WINDOWS, radar="C", kw2=0), ValueError),
])
def test_bad_arguments(here, call, kind):
    hyd = mkday("d", 2, "--minutes", 1)
    with pytest.raises(kind):
        call(hyd)


def test_ctrl_c_ends_a_read_inside_it(here):
    """A SIGINT while the library reads ends the reading from within with
    KeyboardInterrupt (the profiler sees read_particles raise it, not
    return), soon, and the interpreter goes on."""
    hyd = mkday("big", 2, "--particles", 1000000)
    write_settings("DROPLIST.SET", *WINDOWS)
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import sys, time
        import nimbo
        events = []
        def profile(frame, event, arg):
            if event in ("c_return", "c_exception") and arg is nimbo.read_particles:
                events.append(event)
        # One read first: the first call imports numpy, and a signal
        # inside an import is no read's to end.
        nimbo.read_particles({hyd!r})
        print("ready", flush=True)
        for attempt in range(8):
            sys.setprofile(profile)
            try:
                while True:
                    nimbo.read_particles({hyd!r})
            except KeyboardInterrupt:
                sys.setprofile(None)
                where = "inside" if events and events[-1] == "c_exception" else "outside"
                print(where, time.monotonic(), len(nimbo.read_particles({hyd!r})["time"]), flush=True)
        """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={**os.environ, "PYTHONPATH": os.path.dirname(nimbo.__file__)})
    try:
        assert child.stdout.readline() == "ready\n"
        # A signal between two reads (while the last one's arrays are
        # freed) is Python's own: the reads take most of the time, and a
        # few tries find one inside.
        seen = []
        while "inside" not in seen and len(seen) < 8:
            time.sleep(0.2)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            where, at, particles = child.stdout.readline().split()
            seen.append(where)
            assert float(at) - sent < 1.0
            assert int(particles) > 900000
    finally:
        child.kill()
        # What the child said, shown with a failure.
        print(child.communicate()[1])
    assert "inside" in seen


def test_calls_leave_the_process_as_they_found_it(here):
    """No thread, signal handler or signal mask left behind by a read (its
    read-ahead and page helpers end with it), even one that failed."""
    hyd = mkday("d", 2, "--minutes", 4, "--rates", "60,60,60,60")
    write_day(2, [Main(DAY), bad_length(), drop(36002)], "bad.hyd", "bad.hd")

    def state():
        return (sorted(os.listdir("/proc/self/task")).__len__(), signal.getsignal(signal.SIGINT),
                signal.getsignal(signal.SIGTERM), signal.pthread_sigmask(signal.SIG_BLOCK, []))

    import xarray  # noqa: F401 -- whose import starts threads of its libraries
    before = state()
    nimbo.read_particles(hyd, windows=WINDOWS)
    nimbo.product(hyd, windows=WINDOWS)
    nimbo.inspect(hyd)
    with pytest.raises(nimbo.DayError):
        nimbo.read_particles("bad.hyd", windows=WINDOWS)
    assert state() == before
