"""The days of the NIMBOSCAN optical disdrometer: their particles as numpy
arrays, their drop size products as xarray Datasets, hydinfo's report."""

import os
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Literal, Optional, Union

import numpy
import xarray

__version__: str

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
# None: DROPLIST.SET of the working directory, else the one beside the day;
# a settings file's path; or (lo_a, hi_a, lo_b, hi_b).
_Windows = Union[None, _Path, Sequence[int]]

class DayError(ValueError):
    """A day that gives nothing: not a regular file, no data format, a fatal
    condition of the reading before the first particle."""
    path: str
    kind: Optional[str]
    position: Optional[int]
    damage: list[dict[str, Any]]

class DayWarning(UserWarning):
    """A day that gives its data but counts as failed, as hydnc counts it."""
    path: str
    kind: Optional[str]
    position: Optional[int]
    damage: list[dict[str, Any]]

def read_particles(path: _Path, *, windows: _Windows = None, inside_only: bool = False) -> dict[str, numpy.ndarray]:
    """Every particle of the day as a dict of equal-length arrays: time
    (datetime64[ms], UTC), diameter (mm), velocity (m/s), oblateness,
    width_a, width_b, height_a, height_b (mm), pixel_width_a, pixel_width_b
    (mm), area (m2), type, inside, main_time (datetime64[s]), position (the
    record's byte position)."""
    ...

def inspect(path: _Path) -> dict[str, Any]:
    """The report of `hydinfo --json` for the day, as a dict."""
    ...

def product(
    path: _Path,
    *,
    interval: int = 60,
    windows: _Windows = None,
    flim: Optional[float] = None,
    oliml: Optional[float] = None,
    olimu: Optional[float] = None,
    param: Optional[_Path] = None,
    types: Union[None, int, Iterable[int]] = None,
    velocity_tolerance: Optional[float] = None,
    area_m2: Optional[float] = None,
    velocity: Literal["measured", "law"] = "measured",
    drops: bool = False,
    station: Union[None, _Path, Mapping[str, Union[str, float]]] = None,
    radar: Union[None, str, Iterable[Union[str, float]]] = None,
    axis_ratio: Optional[str] = None,
    canting_std: Optional[float] = None,
    water_temperature: Optional[float] = None,
    permittivity: Optional[Literal["turner2016", "liebe1991"]] = None,
    kw2: Optional[float] = None,
    elevation: Optional[float] = None,
    scattering_cache: Optional[_Path] = None,
) -> xarray.Dataset:
    """The day's drop size product, the same as xarray.open_dataset of
    hydnc's file for the same options (but for history and date_created)."""
    ...
