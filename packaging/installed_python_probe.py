"""Run by check_python_deb.cmake with only the unpacked package on PYTHONPATH: the package, its
module and its metadata come from there, and it blends and opens files as the build does.

usage: installed_python_probe.py SITE BUILD_DIR SOURCE_DIR IN1 IN2 CLI_OUT PY_OUT
Prints "installed package: ok" when every check passes; fails with an assertion otherwise.
"""

import importlib.metadata
import os
import sys


def inside(path, folder):
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return os.path.commonpath([path, folder]) == folder


def main():
    site, build, source, in1, in2, cli_out, py_out = sys.argv[1:]
    package_dir = os.path.join(site, "gridblend")

    # The scratch root lies in the build tree's test-tmp; the built package beside it must not
    # be reachable.
    for entry in sys.path:
        for other in (os.path.join(build, "python"), os.path.join(source, "python")):
            assert not (entry and inside(entry, other)), f"{entry} on the path: {sys.path}"

    import numpy as np

    import gridblend
    import gridblend._core
    assert os.path.dirname(gridblend.__file__) == package_dir, gridblend.__file__
    assert os.path.dirname(gridblend._core.__file__) == package_dir, gridblend._core.__file__

    dist = importlib.metadata.distribution("gridblend")
    assert inside(str(dist.locate_file("gridblend/__init__.py")), site), dist.locate_file("")
    assert dist.version == gridblend.__version__, (dist.version, gridblend.__version__)

    # The engine, through the installed dist-info's entry point, is the installed module's.
    engines = importlib.metadata.entry_points(group="xarray.backends").select(name="gridrec")
    assert len(engines) == 1, engines
    (engine,) = engines
    assert engine.value == "gridblend.xarray_backend:GridrecBackendEntrypoint", engine.value
    assert inside(str(engine.dist.locate_file("")), site), engine.dist.locate_file("")
    backend = engine.load()
    assert os.path.dirname(sys.modules[backend.__module__].__file__) == package_dir

    # A blend of one pair as the program writes it, byte for byte.
    gridblend.blend_files(in1, in2, [("0.75 0.25", py_out)])
    with open(cli_out, "rb") as f:
        cli_bytes = f.read()
    with open(py_out, "rb") as f:
        py_bytes = f.read()
    assert len(cli_bytes) == 328 * 57 * 608, len(cli_bytes)
    assert py_bytes == cli_bytes, "blend_files wrote another output than gridblend"

    # Read, blended in memory and opened through xarray: the same values again.
    a = gridblend.read(in1, frames=gridblend.FRAMES)
    b = gridblend.read(in2, frames=gridblend.FRAMES)
    blended = gridblend.blend(a, b, "0.75 0.25")
    assert np.array_equal(blended, gridblend.read(cli_out)), "blend differs from gridblend's"
    assert not np.array_equal(a, b)

    import xarray as xr
    assert isinstance(xr.backends.list_engines()["gridrec"], backend)
    with xr.open_dataset(cli_out, engine="gridrec") as ds:
        assert np.array_equal(ds["kap"].values, blended), "xarray's view differs"

    print("installed package: ok")


if __name__ == "__main__":
    main()
