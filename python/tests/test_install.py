"""The installed package: the module, its Python files and the dist-info, imported from the prefix."""

import os
import subprocess
import sys

import pytest

from conftest import BUILD, TIMEOUT

INSTALL_DIR = os.environ.get("GRIDBLEND_PY_INSTALL_DIR", "lib/python3/dist-packages")


def test_component_install_imports_with_metadata(scratch):
    prefix = scratch / "prefix"
    r = subprocess.run(["cmake", "--install", str(BUILD), "--component", "python", "--prefix",
                        str(prefix)], capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    site = prefix / INSTALL_DIR
    probe = (
        "import importlib.metadata as m, gridblend, os\n"
        "assert os.path.dirname(gridblend.__file__) == os.path.join(os.environ['SITE'], 'gridblend')\n"
        "print(m.version('gridblend'), gridblend.__version__,\n"
        "      len(m.entry_points(group='xarray.backends').select(name='gridrec')))\n"
        "print(gridblend.weights('0.75 0.25'))\n"
    )
    env = dict(os.environ, PYTHONPATH=str(site), SITE=str(site))
    # From the scratch folder: `-c` puts the working directory first on the path.
    r = subprocess.run([sys.executable, "-c", probe], env=env, cwd=scratch, capture_output=True,
                       text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    version, module_version, engines = r.stdout.splitlines()[0].split()
    assert version == module_version
    assert engines == "1"  # xarray's engine gridrec, from the installed dist-info
    assert r.stdout.splitlines()[1] == "(0.75, 0.25)"
    # Nothing of the default install (the programs) came with the component.
    assert not (prefix / "bin").exists()
