"""The xarray engine gridrec: lazy frames that equal what gridblend reads, however sliced."""

import numpy as np
import pytest

xr = pytest.importorskip("xarray")

import gridblend
from gridblend import _core, xarray_backend
from conftest import RECORDS_PER_FRAME, records_bytes, run_gridrec, sweep_values

RECORD = 608


def _make(path, seed):
    status, _, err = run_gridrec("make", path, "--seed", seed)
    assert status == 0, err
    return path


@pytest.fixture
def made(scratch):
    """A file as gridrec makes it (every frame gridblend blends) and its values."""
    path = _make(scratch / "m1.dat", 1)
    return path, gridblend.read(path)


@pytest.fixture
def reads(monkeypatch):
    """The reader's calls as (frames, first_frame)."""
    calls = []
    real = _core.read

    def counted(path, byte_order="little", frames=None, first_frame=0):
        calls.append((frames, first_frame))
        return real(path, byte_order, frames, first_frame)

    monkeypatch.setattr(_core, "read", counted)
    return calls


def test_engine_is_registered():
    assert "gridrec" in xr.backends.list_engines()
    from importlib.metadata import entry_points
    (ep,) = entry_points(group="xarray.backends").select(name="gridrec")
    assert ep.load() is xarray_backend.GridrecBackendEntrypoint


def test_open_reads_nothing_and_then_only_the_frames_asked(made, reads):
    path, values = made
    ds = xr.open_dataset(path, engine="gridrec")
    assert reads == []
    kap = ds.kap
    assert kap.dims == ("frame", "row", "col") and kap.dtype == np.int16
    assert kap.shape == values.shape
    np.testing.assert_array_equal(ds.frame, np.arange(1, values.shape[0] + 1))
    np.testing.assert_array_equal(ds.row, np.arange(1, 1426))
    np.testing.assert_array_equal(ds.col, np.arange(1, 13))
    assert kap.attrs["long_name"] == "grid value" and ds.attrs["Conventions"] == "CF-1.10"
    assert str(path) in ds.attrs["title"]
    assert reads == []

    np.testing.assert_array_equal(kap[5:8].values, values[5:8])
    assert reads == [(3, 5)]
    reads.clear()
    # Frames far apart are read apart, not with everything between them.
    np.testing.assert_array_equal(kap.isel(frame=[300, 2, 301]).values, values[[300, 2, 301]])
    assert sorted(reads) == [(1, 2), (2, 300)]
    reads.clear()
    np.testing.assert_array_equal(ds.load().kap.values, values)
    assert reads == [(values.shape[0], 0)]


# Each case: the keys applied one after the other, to the lazy variable and to numpy's array.
SELECTIONS = {
    "every third, backwards": [np.s_[::-3]],
    "backwards with bounds": [np.s_[300:10:-7]],
    "reversed, then sliced": [np.s_[::-1], np.s_[5:50:3]],
    "sliced, then reversed": [np.s_[20:200:4], np.s_[::-1]],
    "backwards twice": [np.s_[300:10:-7], np.s_[-2:3:-5]],
    "backwards to the start": [np.s_[40::-9]],
    "one frame from the end": [np.s_[-1]],
    "empty backwards": [np.s_[5:20:-1]],
    "rows and columns backwards": [np.s_[3:9, ::-7, ::-5]],
    "all axes backwards": [np.s_[::-50, 1400:3:-333, 10::-4]],
    "a frame's row": [np.s_[7, 1424, :]],
    "unsorted frames with a repeat": [np.s_[[9, 2, 9, 327]]],
    "frames, then backwards": [np.s_[[1, 5, 9, 200]], np.s_[::-2]],
}


def _apply(array, keys):
    for k in keys:
        array = array[k]
    return array


@pytest.mark.parametrize("chunks", [None, {"frame": 16}], ids=["lazy", "dask"])
def test_selections_equal_numpys(made, chunks):
    path, values = made
    ds = xr.open_dataset(path, engine="gridrec", chunks=chunks)
    for name, keys in SELECTIONS.items():
        got = _apply(ds.kap, keys)
        want = _apply(values, keys)
        assert got.shape == want.shape, name
        np.testing.assert_array_equal(got.values, want, err_msg=name)
    # The frame coordinate follows the frames.
    np.testing.assert_array_equal(ds.kap[300:10:-7].frame, np.arange(301, 10, -7))


def test_dask_chunks_along_frames(made):
    path, values = made
    kap = xr.open_dataset(path, engine="gridrec", chunks={"frame": 16}).kap
    assert kap.chunks == (tuple([16] * 20 + [8]), (1425,), (12,))
    assert kap.encoding["preferred_chunks"]["frame"] == 1
    np.testing.assert_array_equal(kap.sum("frame").values, values.sum(axis=0, dtype=np.int64))
    np.testing.assert_array_equal(kap.load().values, values)


def test_open_mfdataset_over_members(scratch):
    paths = [_make(scratch / f"m{i}.dat", seed) for i, seed in enumerate((3, 4, 5))]
    want = np.stack([gridblend.read(p) for p in paths])
    assert not (want[0] == want[1]).all()
    with xr.open_mfdataset(paths, engine="gridrec", combine="nested", concat_dim="member") as ds:
        assert ds.kap.dims == ("member", "frame", "row", "col")
        np.testing.assert_array_equal(ds.kap.values, want)
        np.testing.assert_array_equal(ds.kap[::-1, 300:10:-7, ::-9].values,
                                      want[::-1, 300:10:-7, ::-9])


def test_options_byte_order_and_frames(scratch, reads):
    values = sweep_values(frames=12)
    big = scratch / "big.dat"
    gridblend.write(big, values, byte_order="big")
    ds = xr.open_dataset(big, engine="gridrec", byte_order="big", frames=5)
    assert ds.kap.shape == (5, 1425, 12)
    np.testing.assert_array_equal(ds.kap[::-2].values, values[:5][::-2])
    assert reads == [(5, 0)]
    with pytest.raises(ValueError):
        xr.open_dataset(big, engine="gridrec", byte_order="middle")


def _split(values, index):
    """Record `index` as two subrecords: the file is no longer 608-byte records."""
    whole = records_bytes(values)
    at = index * RECORD
    payload = whole[at + 4:at + 604]
    first = np.array([-250], "<i4").tobytes()
    second = np.array([350], "<i4").tobytes()
    return (whole[:at] + first + payload[:250] + first + second + payload[250:] + second
            + whole[at + RECORD:])


def test_split_records_are_read_whole_at_open(scratch, reads):
    values = sweep_values()
    path = scratch / "split.dat"
    path.write_bytes(_split(values, 2 * RECORDS_PER_FRAME + 5))
    ds = xr.open_dataset(path, engine="gridrec")
    assert reads == [(None, 0)]
    for name, keys in SELECTIONS.items():
        np.testing.assert_array_equal(_apply(ds.kap, keys).values, _apply(values, keys),
                                      err_msg=name)
    assert reads == [(None, 0)]


def _refused():
    v = sweep_values(frames=4)
    whole = records_bytes(v)
    mid = (2 * RECORDS_PER_FRAME + 10) * RECORD
    return {
        "empty": b"",
        "cut mid-frame": whole[:mid],
        "cut inside a record": whole[:mid + 300],
        "short record": records_bytes(v, payloads={4: b"\0" * 598}),
        "big-endian read as little": records_bytes(v, big=True),
        "missing": None,
    }


@pytest.mark.parametrize("name,data", sorted(_refused().items()))
def test_refused_files_raise_gridblends_number_at_open(name, data, scratch):
    path = scratch / "bad.dat"
    if data is not None:
        path.write_bytes(data)
    with pytest.raises(gridblend.RecordFileError) as want:
        gridblend.read(path)
    with pytest.raises(gridblend.RecordFileError) as got:
        xr.open_dataset(path, engine="gridrec")
    assert got.value.errno == want.value.errno
    assert got.value.record == want.value.record


def test_file_spoilt_after_open_raises_at_load(scratch):
    values = sweep_values(frames=6)
    path = scratch / "f.dat"
    path.write_bytes(records_bytes(values))
    kap = xr.open_dataset(path, engine="gridrec").kap
    np.testing.assert_array_equal(kap[1].values, values[1])
    # Frame 4 (from 0) gets a record longer than the reader takes.
    data = bytearray(path.read_bytes())
    at = (4 * RECORDS_PER_FRAME + 3) * RECORD
    data[at:at + 4] = np.array([602], "<i4").tobytes()
    path.write_bytes(bytes(data))
    with pytest.raises(gridblend.RecordFileError) as e:
        kap[3:5].values
    with pytest.raises(gridblend.RecordFileError) as want:
        gridblend.read(path)
    assert e.value.errno == want.value.errno and e.value.record == want.value.record
    # Frames before it still read as they are.
    np.testing.assert_array_equal(kap[::-1][2:].values, values[3::-1])
    # Cut short: fewer frames than when opened is gridblend's end of file, not a shorter array,
    # whether the reading starts before the new end, at it or past it.
    path.write_bytes(records_bytes(values[:3]))
    for key in (np.s_[2:5], np.s_[3:4], np.s_[5:2:-2]):
        with pytest.raises(gridblend.RecordFileError) as e:
            kap[key].values
        assert e.value.errno == 24, key


def test_guess_can_open_claims_only_little_endian_record_files(made, scratch):
    path, _ = made
    entry = xarray_backend.GridrecBackendEntrypoint()
    other = scratch / "notes.dat"
    other.write_text("hello, world\n")
    big = scratch / "big.dat"
    gridblend.write(big, sweep_values(frames=1), byte_order="big")
    assert entry.guess_can_open(str(path))
    assert not entry.guess_can_open(str(other))
    assert not entry.guess_can_open(str(big))
    assert not entry.guess_can_open(str(scratch / "missing.dat"))
    np.testing.assert_array_equal(xr.open_dataset(path).kap[::-5].values, made[1][::-5])


def test_explicit_keys_of_every_kind_match_numpys(made):
    """The array as xarray's indexers reach it: basic, outer and vectorized keys, with
    negative-step slices among arrays, against xarray's own indexing of the numpy array."""
    from xarray.core import indexing as ix

    path, values = made
    array = xarray_backend.open_records(str(path))
    a = np.array
    keys = [
        ix.BasicIndexer((slice(None, None, -3), 700, slice(10, None, -4))),
        ix.BasicIndexer((-5, slice(1424, 0, -100), slice(None))),
        ix.OuterIndexer((a([7, 3, 3, 320]), slice(None, None, -250), a([11, 0]))),
        ix.OuterIndexer((slice(300, 10, -7), a([5, 1]), slice(None, None, -1))),
        ix.VectorizedIndexer((a([[1, 300], [9, 4]]), slice(None, None, -250), a([[0, 11], [3, 3]]))),
        ix.VectorizedIndexer((slice(40, 2, -9), a([1424, 0, 700]), a([5, 5, 11]))),
    ]
    for key in keys:
        want = ix.NumpyIndexingAdapter(values)[key]
        got = np.asarray(array[key])
        assert got.shape == want.shape, key
        np.testing.assert_array_equal(got, want, err_msg=str(key))


def test_pipe_is_read_whole_at_open(scratch, reads):
    import os
    import threading

    values = sweep_values(frames=3)
    data = records_bytes(values)
    r, w = os.pipe()

    def feed():
        with os.fdopen(w, "wb") as f:
            f.write(data)

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    try:
        ds = xr.open_dataset(f"/dev/fd/{r}", engine="gridrec")
    finally:
        writer.join(timeout=60)
        os.close(r)
    assert not writer.is_alive()
    assert reads == [(None, 0)]
    np.testing.assert_array_equal(ds.kap[::-1, 1400:3:-9].values, values[::-1, 1400:3:-9])
    assert reads == [(None, 0)]
