"""The xarray engine "gridrec": a record file as a Dataset holding kap(frame, row, col).

    xarray.open_dataset("in1.dat", engine="gridrec", byte_order="little")

Nothing is read at open but the records' length fields, which show whether the file is plain
608-byte records in whole frames; then each access reads only the frames it needs, through
gridblend's own reader started at the first of them. Any other file (split records, a pipe, a
file gridblend refuses) is read whole at open, so a refusal is a RecordFileError there.
"""

import os
import stat

import numpy as np
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

from . import _core
from .errors import RecordFileError

ROWS, COLUMNS, RECORDS_PER_FRAME = _core.ROWS, _core.COLUMNS, _core.RECORDS_PER_FRAME
PAYLOAD_BYTES = ROWS * COLUMNS // RECORDS_PER_FRAME * 2
RECORD_BYTES = PAYLOAD_BYTES + 8
FRAME_BYTES = RECORD_BYTES * RECORDS_PER_FRAME
# Frames needed less than this far apart are read in one pass: starting the reader anew costs
# more than passing over a few frames.
JOIN_GAP = 8

_ORDERS = {"little": "<", "big": ">"}


def plain_frames(path, byte_order):
    """The frames of a regular file made of whole frames of single 600-byte records (both length
    fields 600), or None when it is anything else and must be read from its start."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    if not stat.S_ISREG(st.st_mode) or st.st_size == 0 or st.st_size % FRAME_BYTES:
        return None
    fields = np.memmap(path, dtype=_ORDERS[byte_order] + "i4", mode="r").reshape(-1, RECORD_BYTES // 4)
    try:
        if not ((fields[:, 0] == PAYLOAD_BYTES).all() and (fields[:, -1] == PAYLOAD_BYTES).all()):
            return None
    finally:
        del fields
    return st.st_size // FRAME_BYTES


def _positive(k, size):
    """A slice with a negative step as the same elements in increasing order and the flip that
    restores its order. xarray's own split of such slices misses elements, so it never sees one."""
    start, stop, step = k.indices(size)
    n = len(range(start, stop, step))
    if step > 0 or n == 0:
        return slice(start, stop, step) if n else slice(0, 0), False
    last = start + (n - 1) * step
    return slice(last, start + 1, -step), True


class RecordArray(BackendArray):
    """kap of one record file, read by frames on demand."""

    def __init__(self, path, byte_order, frames, loaded=None):
        self.path = path
        self.byte_order = byte_order
        self.shape = (frames, ROWS, COLUMNS)
        self.dtype = np.dtype(np.int16)
        self._loaded = loaded  # the whole file, when it could not be read by frames

    def __getitem__(self, key):
        key, flips = self._without_negative_steps(key)
        result = indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.OUTER,
                                                    self._raw_getitem)
        if flips:
            result = np.asarray(result)[flips]
        return result

    def _without_negative_steps(self, key):
        """The key with every negative-step slice made positive, and the numpy index that
        reverses those axes of the result (or None)."""
        items = list(key.tuple)
        flips = []
        for i, k in enumerate(items):
            if isinstance(k, slice):
                items[i], flip = _positive(k, self.shape[i])
                flips.append(slice(None, None, -1) if flip else slice(None))
        if all(f == slice(None) for f in flips):
            return key, None
        if isinstance(key, indexing.VectorizedIndexer):
            # The broadcast arrays' axes come first, then one axis per slice.
            arrays = [k for k in items if not isinstance(k, slice)]
            lead = [slice(None)] * (np.broadcast(*arrays).ndim if arrays else 0)
            return type(key)(tuple(items)), tuple(lead + flips)
        # Basic and outer keys: integers drop their axis, an array keeps its axes in place.
        index, next_flip = [], iter(flips)
        for k in items:
            if isinstance(k, slice):
                index.append(next(next_flip))
            elif isinstance(k, np.ndarray):
                index.extend([slice(None)] * k.ndim)
        return type(key)(tuple(items)), tuple(index)

    def _raw_getitem(self, key):
        """Outer indexing with increasing slices and arrays, and integers: reads the frames."""
        frame_key = key[0]
        if isinstance(frame_key, slice):
            wanted = np.arange(*frame_key.indices(self.shape[0]))
        else:
            wanted = np.atleast_1d(np.asarray(frame_key, dtype=np.int64))
        result = self._frames(wanted)
        # The rows and columns, one axis at a time (outer, not pointwise), the last first.
        for axis in (2, 1):
            k = key[axis] if axis < len(key) else slice(None)
            if isinstance(k, slice):
                result = result[(slice(None),) * axis + (k,)]
            else:
                result = np.take(result, k, axis=axis)
        if not isinstance(frame_key, (slice, np.ndarray)):
            result = result[0]
        return result

    def close(self):
        """Nothing to release: each read opens and closes the file itself."""

    def _frames(self, wanted):
        """The frames `wanted` (increasing indices), stacked."""
        if self._loaded is not None:
            return self._loaded[wanted]
        out = np.empty((len(wanted), ROWS, COLUMNS), np.int16)
        if len(wanted) == 0:
            return out
        # Runs of frames close together, each read in one pass from its first frame.
        breaks = np.flatnonzero(np.diff(wanted) > JOIN_GAP) + 1
        for run in np.split(np.arange(len(wanted)), breaks):
            first, last = int(wanted[run[0]]), int(wanted[run[-1]])
            count = last - first + 1
            block = _core.read(self.path, self.byte_order, count, first)
            if block.shape[0] != count:
                # Shorter than at open: gridblend's end of file (24) where the frames stop.
                raise RecordFileError(
                    24, f"{self.path} holds {first + block.shape[0]} frames, not the "
                    f"{self.shape[0]} it held when opened", self.path,
                    (first + block.shape[0]) * RECORDS_PER_FRAME + 1)
            out[run] = block[wanted[run] - first]
        return out


def open_records(path, byte_order="little", frames=None):
    """kap as a lazily indexed array of `path`, at most `frames` frames."""
    if byte_order not in _ORDERS:
        raise ValueError(f'byte_order must be "little" or "big", not {byte_order!r}')
    if frames is not None and (not isinstance(frames, (int, np.integer)) or frames < 0):
        raise ValueError(f"frames must be a count of frames, not {frames!r}")
    count = plain_frames(path, byte_order)
    if count is not None:
        if frames is not None:
            count = min(count, int(frames))
        return RecordArray(path, byte_order, count)
    # Split records, stray bytes, a pipe, a refused file: the reader from the start, once.
    loaded = _core.read(path, byte_order, None if frames is None else int(frames))
    return RecordArray(path, byte_order, loaded.shape[0], loaded)


class GridrecBackendEntrypoint(BackendEntrypoint):
    """Record files of 16-bit grids (gridblend's inputs and outputs) as kap(frame, row, col)."""

    open_dataset_parameters = ("filename_or_obj", "drop_variables", "byte_order", "frames")
    description = "Record files of 1425 x 12 int16 grids, read by gridblend's own reader"

    def open_dataset(self, filename_or_obj, *, drop_variables=None, byte_order="little",
                     frames=None):
        import xarray as xr

        from . import __version__

        if not isinstance(filename_or_obj, (str, os.PathLike)):
            raise TypeError("the gridrec engine reads record files by path")
        path = os.fsdecode(os.fspath(filename_or_obj))
        array = open_records(path, byte_order, frames)
        drop = {drop_variables} if isinstance(drop_variables, str) else set(drop_variables or ())

        coords = {
            "frame": ("frame", np.arange(1, array.shape[0] + 1, dtype=np.int32),
                      {"long_name": "frame number"}),
            "row": ("row", np.arange(1, ROWS + 1, dtype=np.int32), {"long_name": "grid row"}),
            "col": ("col", np.arange(1, COLUMNS + 1, dtype=np.int32), {"long_name": "grid column"}),
        }
        data_vars = {}
        if "kap" not in drop:
            kap = xr.Variable(("frame", "row", "col"), indexing.LazilyIndexedArray(array),
                              attrs={"long_name": "grid value"})
            # Every frame can be read on its own: dask chunks of any number of frames fit.
            kap.encoding = {"dtype": np.dtype(np.int16), "source": path, "byte_order": byte_order,
                            "preferred_chunks": {"frame": 1, "row": ROWS, "col": COLUMNS}}
            data_vars["kap"] = kap
        ds = xr.Dataset(data_vars, coords={k: v for k, v in coords.items() if k not in drop},
                        attrs={"Conventions": "CF-1.10",
                               "title": f"grid values of the record file {path}",
                               "source": f"gridblend {__version__}"})
        ds.set_close(array.close)  # open_mfdataset calls every dataset's closer
        return ds

    def guess_can_open(self, filename_or_obj):
        # Only a .dat file that starts as a little-endian record of 600 bytes: other .dat files
        # are left to the other engines.
        try:
            path = os.fsdecode(os.fspath(filename_or_obj))
        except TypeError:
            return False
        if not path.endswith(".dat"):
            return False
        try:
            with open(path, "rb") as f:
                head = f.read(4)
        except OSError:
            return False
        return len(head) == 4 and int.from_bytes(head, "little", signed=True) == PAYLOAD_BYTES
