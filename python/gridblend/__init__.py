"""Record files of 16-bit grids and their blend, with gridblend's own reader and arithmetic.

read(path) gives the frames of a record file as a numpy int16 array (frames, 1425, 12);
write(path, array) writes one; weights(text) reads two weights as gridblend reads its
standard input; blend(a, b, w1, w2) blends two arrays as gridblend does, bit for bit;
blend_files(in1, in2, jobs) blends one pair of files with many weights.
"""

import numpy as _np

from . import _core
from .errors import GridblendError, OutputError, RecordFileError, WeightsError

__version__ = "@PROJECT_VERSION@"  # the project's, put in by python/CMakeLists.txt
__all__ = ["read", "write", "weights", "blend", "blend_files", "GridblendError",
           "RecordFileError", "WeightsError", "OutputError", "FRAMES", "ROWS", "COLUMNS"]

FRAMES = _core.FRAMES  # the frames gridblend blends
ROWS = _core.ROWS
COLUMNS = _core.COLUMNS


def read(path, byte_order="little", frames=None):
    """Every whole frame of a record file (or the first `frames`), as gridblend reads it; raises
    RecordFileError with gridblend's error number where gridblend would stop. Give
    frames=FRAMES to read exactly what gridblend blends."""
    return _core.read(_path(path), byte_order, frames)


def write(path, array, byte_order="little", inputs=()):
    """Writes the frames as a record file under a temporary name renamed into place; the mode of
    a file it replaces is kept, and a file among `inputs` is never replaced."""
    _core.write(_path(path), _np.asarray(array), byte_order, [_path(p) for p in inputs])


def weights(text):
    """The two weights gridblend reads from `text`, as numpy.float32."""
    if not isinstance(text, str):
        raise TypeError("weights reads a text, e.g. \"0.75 0.25\"")
    return _core.weights(text)


def _weight_pair(w1, w2):
    if isinstance(w1, str):
        if w2 is not None:
            raise TypeError("with the weights as text, give both in it and no w2")
        return weights(w1)
    return w1, w2


def blend(a, b, w1, w2=None, out=None):
    """out = a * w1 + b * w2 element by element, exactly as gridblend computes it.

    The weights are numpy.float32 values, or one text holding both (read as gridblend reads
    it). a and b are numpy int16 arrays of one shape, or dask arrays (blended block by block).
    """
    w1, w2 = _weight_pair(w1, w2)
    if _is_dask(a) or _is_dask(b):
        if out is not None:
            raise TypeError("out= is for numpy arrays; a dask blend makes its own blocks")
        _core.blend(_np.zeros(0, _np.int16), _np.zeros(0, _np.int16), w1, w2)  # checks the weights
        import dask.array as da
        a, b = da.asarray(a), da.asarray(b)
        return da.map_blocks(_core.blend, a, b, w1, w2, dtype=_np.int16)
    return _core.blend(a, b, w1, w2, out)


def blend_files(in1, in2, jobs, byte_order="little"):
    """Reads in1 and in2 once and writes one output per job, as gridblend would write it.

    Each job is (w1, w2, out) with numpy.float32 weights, or (text, out) with the weights as
    text. No output may be one of the inputs. The calling thread keeps the call's buffers
    (about 34 MB) for its next call, so that a worker blending pair after pair reuses them.
    """
    converted = []
    for job in jobs:
        job = tuple(job)
        converted.append(job[:-1] + (_path(job[-1]),))
    _core.blend_files(_path(in1), _path(in2), converted, byte_order)


def _path(p):
    import os
    return os.fsdecode(os.fspath(p))


def _is_dask(x):
    mod = type(x).__module__
    return mod.startswith("dask.")
