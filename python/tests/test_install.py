"""The module as `cmake --install` puts it into a prefix, used from a clean
interpreter that knows nothing of the build."""

import os
import pathlib
import subprocess
import sys
import sysconfig
import textwrap

import nimbo


def build_dir():
    d = os.environ.get("NIMBO_BUILD_DIR")
    return pathlib.Path(d) if d else pathlib.Path(nimbo.__file__).resolve().parent.parent


def test_installed_module_imports_and_reads_from_a_clean_interpreter(tmp_path):
    prefix = tmp_path / "prefix"
    cmake = os.environ.get("NIMBO_CMAKE", "cmake")
    subprocess.run([cmake, "--install", str(build_dir()), "--prefix", str(prefix)], check=True,
                   capture_output=True)
    platlib = pathlib.Path(sysconfig.get_path("platlib", vars={"base": str(prefix), "platbase": str(prefix)}))
    modules = list(platlib.glob("nimbo*.so"))
    assert len(modules) == 1
    assert (platlib / "nimbo.pyi").is_file()
    work = tmp_path / "work"
    work.mkdir()
    subprocess.run([str(prefix / "bin" / "mkday"), "--minutes", "1", "d.hyd", "d.hd"], cwd=work, check=True,
                   capture_output=True)
    code = textwrap.dedent(f"""
        import sys
        import nimbo
        assert nimbo.__file__ == {str(modules[0])!r}, nimbo.__file__
        assert not any("build" in p and "python" in p for p in sys.path[1:]), sys.path
        t = nimbo.read_particles("d.hyd", windows=(50, 450, 50, 450))
        print(nimbo.__version__, len(t["time"]), t["inside"].sum() > 0)
        """)
    # Nothing of the test's environment: the prefix's platlib alone.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": str(platlib)}
    out = subprocess.run([sys.executable, "-c", code], cwd=work, env=env, check=True, capture_output=True, text=True)
    version, particles, inside = out.stdout.split()
    assert version == nimbo.__version__
    assert int(particles) > 100 and inside == "True"


def test_version_is_the_programs_version():
    out = subprocess.run([str(pathlib.Path(os.environ.get("NIMBO_BIN_DIR", build_dir() / "bin")) / "hydnc"),
                          "--version"], check=True, capture_output=True, text=True)
    assert out.stdout.split()[-1] == nimbo.__version__
    assert [int(x) for x in nimbo.__version__.split(".")] >= [1, 1, 0]
