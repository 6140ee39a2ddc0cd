"""The blend against gridblend itself: every int16 value, awkward weights, byte for byte."""

import os
import pathlib
import shutil
import tempfile

import numpy as np
import pytest

import gridblend
from conftest import SCRATCH_BASE, permuted_sweep, records_bytes, run_gridblend, sweep_values

# Weight texts, each as gridblend reads them: plain, inexact, negative, sums beyond the 32-bit
# range, a subnormal, and the ones that make every sum NaN or infinite.
WEIGHT_TEXTS = [
    "0.75 0.25",
    "0.3333333 0.6666667",
    "-1.5 2",
    "1e38 1e38",
    "1.4E-45 0",
    "65537 -65536.5",
    "nan 1",
    "inf 0",
]


@pytest.fixture(scope="module")
def inputs():
    os.makedirs(SCRATCH_BASE, exist_ok=True)
    d = pathlib.Path(tempfile.mkdtemp(prefix="blend-inputs.", dir=SCRATCH_BASE))
    a, b = sweep_values(), permuted_sweep()
    (d / "a.dat").write_bytes(records_bytes(a))
    (d / "b.dat").write_bytes(records_bytes(b))
    yield d, a, b
    shutil.rmtree(d)


def test_every_value_matches_gridblend(inputs, scratch):
    d, a, b = inputs
    jobs = [(text, scratch / f"py{i}.dat") for i, text in enumerate(WEIGHT_TEXTS)]
    gridblend.blend_files(d / "a.dat", d / "b.dat", jobs)
    out = np.empty_like(a)
    for i, text in enumerate(WEIGHT_TEXTS):
        status, err = run_gridblend(d / "a.dat", d / "b.dat", scratch / f"cli{i}.dat", text)
        assert status == 0, (text, err)
        cli = (scratch / f"cli{i}.dat").read_bytes()
        assert (scratch / f"py{i}.dat").read_bytes() == cli, text
        # The array path, into a reused output, and the swapped roles of the inputs.
        gridblend.blend(a, b, text, out=out)
        assert records_bytes(out) == cli, text
        assert np.array_equal(gridblend.read(scratch / f"cli{i}.dat"), out), text
        # The weights as float32 give the same as the text they were read from.
        w1, w2 = gridblend.weights(text)
        assert np.array_equal(gridblend.blend(a, b, w1, w2), out), text
        (scratch / f"cli{i}.dat").unlink()
        (scratch / f"py{i}.dat").unlink()


def test_signed_zeros_negative_nan_and_extremes_match_gridblend(inputs, scratch):
    # Weights whose sign bit or size matters: a text gridblend refuses must be refused alike.
    d, a, b = inputs
    for text in ["-0 -0", "-nan 2", "-inf 1", "3.4028235e38 -3.4028235e38"]:
        status, err = run_gridblend(d / "a.dat", d / "b.dat", scratch / "cli.dat", text)
        if status != 0:
            with pytest.raises(gridblend.WeightsError) as e:
                gridblend.weights(text)
            assert e.value.errno == status
            continue
        assert gridblend.blend(a, b, text).tobytes() == \
            gridblend.read(scratch / "cli.dat").tobytes(), text


@pytest.mark.parametrize("w", [0.5, np.float64(0.5), 1, np.float16(0.5)])
def test_weights_that_are_not_float32_are_refused(w):
    a = np.zeros((1, 1425, 12), np.int16)
    with pytest.raises(TypeError, match="numpy.float32"):
        gridblend.blend(a, a, w, np.float32(1))
    with pytest.raises(TypeError, match="numpy.float32"):
        gridblend.blend(a, a, np.float32(1), w)
    # A job's weights too, before anything is read or written.
    with pytest.raises(TypeError, match="numpy.float32"):
        gridblend.blend_files("/nonexistent-1", "/nonexistent-2", [(w, np.float32(1), "/nonexistent-3")])


def test_blend_checks_its_arrays():
    a = np.zeros((2, 3), np.int16)
    w = np.float32(1)
    with pytest.raises(TypeError):
        gridblend.blend(a.astype(np.int32), a, w, w)
    with pytest.raises(ValueError):
        gridblend.blend(a, np.zeros((3, 2), np.int16), w, w)
    with pytest.raises(ValueError):
        gridblend.blend(a, a, w, w, out=np.zeros((3, 2), np.int16))
    # A strided view is blended as its values, not its memory.
    big = np.arange(24, dtype=np.int16).reshape(4, 6)
    view = big[::2, ::2]
    assert np.array_equal(gridblend.blend(view, view, np.float32(1), np.float32(1)),
                          (view.astype(np.int32) * 2).astype(np.int16))


def test_out_is_written_in_place():
    a = np.arange(-500, 500, dtype=np.int16)
    out = np.zeros_like(a)
    r = gridblend.blend(a, a, np.float32(2), np.float32(0), out=out)
    assert r is out or np.shares_memory(r, out)
    assert np.array_equal(out, a * 2)


def test_dask_blend_equals_numpy():
    da = pytest.importorskip("dask.array")
    a, b = sweep_values(2), permuted_sweep(2)
    w1, w2 = gridblend.weights("0.3333333 0.6666667")
    lazy = gridblend.blend(da.from_array(a, chunks=(1, 700, 12)), da.from_array(b, chunks=(1, 700, 12)),
                           w1, w2)
    assert isinstance(lazy, da.Array)
    assert np.array_equal(lazy.compute(), gridblend.blend(a, b, w1, w2))
    with pytest.raises(TypeError, match="numpy.float32"):
        gridblend.blend(da.from_array(a), da.from_array(b), 0.5, 0.5)


def test_blend_files_refuses_short_inputs_and_an_input_as_output(inputs, scratch):
    d, a, b = inputs
    short = scratch / "short.dat"
    short.write_bytes(records_bytes(a[:3]))
    status, _ = run_gridblend(short, d / "b.dat", scratch / "cli.dat", "1 1")
    with pytest.raises(gridblend.RecordFileError) as e:
        gridblend.blend_files(short, d / "b.dat", [("1 1", scratch / "o.dat")])
    assert e.value.errno == status == 24
    before = (d / "a.dat").read_bytes()
    with pytest.raises(gridblend.OutputError):
        gridblend.blend_files(d / "a.dat", d / "b.dat", [("1 1", d / "a.dat")])
    assert (d / "a.dat").read_bytes() == before
    assert not list(d.glob("*.tmp"))


def test_blend_files_reads_each_pair_afresh(inputs, scratch):
    # blend_files keeps its buffers between calls: a call after another, and after one that
    # failed half-way through an input, must still blend only its own pair.
    d, a, b = inputs
    cut = scratch / "cut.dat"
    cut.write_bytes((d / "b.dat").read_bytes()[:3_000_001])
    calls = [(d / "a.dat", d / "b.dat", "0.75 0.25"), (d / "b.dat", cut, "1 1"),
             (d / "b.dat", d / "a.dat", "-1.5 2"), (d / "a.dat", d / "a.dat", "0.5 0.5")]
    for in1, in2, text in calls:
        status, err = run_gridblend(in1, in2, scratch / "cli.dat", text)
        if status != 0:
            with pytest.raises(gridblend.RecordFileError) as e:
                gridblend.blend_files(in1, in2, [(text, scratch / "py.dat")])
            assert e.value.errno == status, err
            assert not (scratch / "py.dat").exists()
            continue
        gridblend.blend_files(in1, in2, [(text, scratch / "py.dat")])
        assert (scratch / "py.dat").read_bytes() == (scratch / "cli.dat").read_bytes(), text
        (scratch / "py.dat").unlink()
