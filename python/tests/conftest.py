import os
import pathlib
import subprocess

import pytest

import nimbo


def _bin_dir():
    """The build's programs: from ctest, else beside the module's folder."""
    d = os.environ.get("NIMBO_BIN_DIR")
    if d:
        return pathlib.Path(d).resolve()
    return pathlib.Path(nimbo.__file__).resolve().parent.parent / "bin"


# Found before any test changes the working directory.
BIN_DIR = _bin_dir()


def bin_dir():
    return BIN_DIR


def run(program, *args, cwd=None, check=True):
    return subprocess.run([str(bin_dir() / program), *map(str, args)], cwd=cwd, check=check,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)


@pytest.fixture
def here(tmp_path, monkeypatch):
    """A fresh working directory for the test."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def mkday(name, fmt, *options):
    """A synthetic rain day of the data format written by mkday."""
    run("mkday", "--format", fmt, *options, f"{name}.hyd", f"{name}.hd")
    return f"{name}.hyd"
