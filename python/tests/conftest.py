"""Shared by the Python package's tests: the built programs, scratch folders removed when a test
passes, and record files crafted byte by byte (independently of the package's writer)."""

import os
import pathlib
import shutil
import subprocess
import tempfile

import numpy as np
import pytest

HERE = pathlib.Path(__file__).resolve().parent
BUILD = pathlib.Path(os.environ.get("GRIDBLEND_BUILD", HERE.parents[1] / "build"))
GRIDBLEND = os.environ.get("GRIDBLEND_BINARY", str(BUILD / "gridblend"))
GRIDREC = os.environ.get("GRIDREC_BINARY", str(BUILD / "gridrec"))
SCRATCH_BASE = os.environ.get("GRIDBLEND_TEST_TMP", tempfile.gettempdir())

FRAMES, RECORDS_PER_FRAME, VALUES_PER_RECORD = 328, 57, 300
ROWS, COLUMNS = 1425, 12
TIMEOUT = 120  # seconds for any one run of a program


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "rep_" + report.when, report)


@pytest.fixture
def scratch(request):
    """A fresh folder, removed when the test passes and kept (for a look) when it fails."""
    os.makedirs(SCRATCH_BASE, exist_ok=True)
    d = pathlib.Path(tempfile.mkdtemp(prefix=request.node.name[:40] + ".", dir=SCRATCH_BASE))
    yield d
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.passed:
        shutil.rmtree(d)


def records_bytes(values, big=False, payloads=None):
    """A record file: each record of 300 int16 values framed by its 4-byte lengths.
    `payloads` maps a record index to replacement payload bytes (to craft defects)."""
    flat = np.ascontiguousarray(values, dtype=np.int16).reshape(-1, VALUES_PER_RECORD)
    item = ">i2" if big else "<i2"
    length = ">i4" if big else "<i4"
    parts = []
    for i, rec in enumerate(flat):
        payload = rec.astype(item).tobytes()
        if payloads and i in payloads:
            payload = payloads[i]
        n = np.array([len(payload)], length).tobytes()
        parts.append(n + payload + n)
    return b"".join(parts)


def sweep_values(frames=FRAMES):
    """Every int16 value in order, over and over: the first 65,536 elements hold each once."""
    return (np.arange(frames * ROWS * COLUMNS, dtype=np.int64) % 65536 - 32768).astype(
        np.int16).reshape(frames, ROWS, COLUMNS)


def permuted_sweep(frames=FRAMES):
    """Every int16 value too, in another order (a bijection of 0..65535), so that each value of
    one input meets many values of the other."""
    i = np.arange(frames * ROWS * COLUMNS, dtype=np.int64)
    return ((i * 40503 + 12345) % 65536 - 32768).astype(np.int16).reshape(frames, ROWS, COLUMNS)


def run_gridblend(in1, in2, out, text):
    """gridblend on these units with the text on standard input: (status, standard error)."""
    env = dict(os.environ, FORT1=str(in1), FORT2=str(in2), FORT3=str(out))
    for k in ("F_UFMTENDIAN", "FOR_READ"):
        env.pop(k, None)
    r = subprocess.run([GRIDBLEND], input=(text + "\n").encode(), env=env,
                       capture_output=True, timeout=TIMEOUT)
    return r.returncode, r.stderr.decode(errors="replace")


def run_gridrec(*args):
    r = subprocess.run([GRIDREC, *map(str, args)], capture_output=True, timeout=TIMEOUT)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
