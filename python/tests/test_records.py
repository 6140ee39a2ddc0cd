"""Reading and writing record files: the reader refuses what gridblend refuses, with its number."""

import os
import stat

import numpy as np
import pytest

import gridblend
from conftest import (FRAMES, RECORDS_PER_FRAME, records_bytes, run_gridblend, run_gridrec,
                      sweep_values)

RECORD = 608  # bytes of a whole record on disk


def _good():
    return sweep_values()


def _split(values, index):
    """The file with record `index` written as two subrecords (the first with a negative length:
    a continuation follows)."""
    data = bytearray()
    flat = values.reshape(-1, 300)
    for i, rec in enumerate(flat):
        payload = rec.astype("<i2").tobytes()
        if i == index:
            first, second = payload[:250], payload[250:]
            data += np.array([-len(first)], "<i4").tobytes() + first + np.array([-len(first)], "<i4").tobytes()
            data += np.array([len(second)], "<i4").tobytes() + second + np.array([len(second)], "<i4").tobytes()
        else:
            n = np.array([600], "<i4").tobytes()
            data += n + payload + n
    return bytes(data)


# name -> the crafted bytes of unit 1. Every file holds all the frames gridblend blends, but
# for its one defect.
def _cases():
    v = _good()
    whole = records_bytes(v)
    mid_frame = (2 * RECORDS_PER_FRAME + 10) * RECORD
    return {
        "short record": records_bytes(v, payloads={4: b"\0" * 598}),
        "cut inside a record": whole[:mid_frame + 300],
        "cut inside a length field": whole[:mid_frame + 2],
        "cut at a record boundary mid-frame": whole[:mid_frame],
        "big-endian read as little": records_bytes(v, big=True),
        "end-of-file mark": records_bytes(v, payloads={3: b"\x1a"}),
        "length past the end": whole[:RECORD] + np.array([10**9], "<i4").tobytes() + whole[RECORD + 4:],
        "empty file": b"",
        "continuation never finished": whole[:mid_frame] + np.array([-600], "<i4").tobytes()
        + whole[mid_frame + 4:mid_frame + RECORD],
        "streamed record past the end": whole[:mid_frame] + np.array([200000], "<i4").tobytes()
        + b"x" * 150000,
    }


CASES = _cases()


@pytest.mark.parametrize("name", sorted(CASES))
def test_reader_raises_gridblends_number(name, scratch):
    bad = scratch / "bad.dat"
    bad.write_bytes(CASES[name])
    good = scratch / "good.dat"
    good.write_bytes(records_bytes(_good()))
    status, err = run_gridblend(bad, good, scratch / "out.dat", "1 1")
    assert status != 0, err
    with pytest.raises(gridblend.RecordFileError) as e:
        gridblend.read(bad)
    assert e.value.errno == status, (name, err)
    assert e.value.file == str(bad)
    # The text is gridblend's report without its "forrtl: severe (N): " prefix.
    assert f"({status}): {e.value.text}" in err, err
    assert isinstance(e.value, gridblend.GridblendError)


def test_missing_file_is_gridblends_29(scratch):
    with pytest.raises(gridblend.RecordFileError) as e:
        gridblend.read(scratch / "absent.dat")
    status, _ = run_gridblend(scratch / "absent.dat", scratch / "absent.dat", scratch / "o.dat", "1 1")
    assert e.value.errno == status == 29


def test_split_records_are_joined(scratch):
    v = _good()
    f = scratch / "split.dat"
    f.write_bytes(_split(v, 7))
    assert np.array_equal(gridblend.read(f), v)
    status, err = run_gridblend(f, f, scratch / "out.dat", "1 0")
    assert status == 0, err
    assert np.array_equal(gridblend.read(scratch / "out.dat"), v)


def test_big_endian_and_other_lengths(scratch):
    v = sweep_values(3)
    f = scratch / "be.dat"
    f.write_bytes(records_bytes(v, big=True))
    assert np.array_equal(gridblend.read(f, byte_order="big"), v)
    # A file of whole frames, fewer or more than the blend takes, reads whole.
    assert gridblend.read(f, byte_order="big").shape == (3, 1425, 12)
    with pytest.raises(ValueError):
        gridblend.read(f, byte_order="middle")
    # Reads after a failure start afresh.
    with pytest.raises(gridblend.RecordFileError):
        gridblend.read(f)
    assert np.array_equal(gridblend.read(f, byte_order="big"), v)


@pytest.mark.parametrize("order", ["little", "big"])
def test_write_round_trip_and_gridrec_accepts(order, scratch):
    v = sweep_values(FRAMES)
    f = scratch / f"{order}.dat"
    gridblend.write(f, v, byte_order=order)
    assert f.read_bytes() == records_bytes(v, big=order == "big")
    assert np.array_equal(gridblend.read(f, byte_order=order), v)
    code, out, err = run_gridrec("info", f, *(["--big-endian"] if order == "big" else []))
    assert code == 0, err
    assert "18696" in out, out
    assert not [p for p in os.listdir(scratch) if p.endswith(".tmp")]


def test_write_keeps_the_mode_and_never_replaces_an_input(scratch):
    v = sweep_values(1)
    f = scratch / "out.dat"
    f.write_bytes(b"old")
    os.chmod(f, 0o640)
    gridblend.write(f, v)
    assert stat.S_IMODE(os.stat(f).st_mode) == 0o640
    assert np.array_equal(gridblend.read(f), v)
    before = f.read_bytes()
    link = scratch / "link.dat"
    os.link(f, link)
    with pytest.raises(gridblend.OutputError):
        gridblend.write(link, v[:0], inputs=[f])
    assert f.read_bytes() == before
    with pytest.raises(ValueError):
        gridblend.write(f, np.zeros((2, 3), np.int16))
    with pytest.raises(TypeError):
        gridblend.write(f, np.zeros((1, 1425, 12), np.float32))
    with pytest.raises(gridblend.OutputError) as e:
        gridblend.write(scratch / "no-such-dir" / "x.dat", v)
    assert e.value.errno == 2


def _feed_fifo(path, data, timeout=60):
    """Writes data into the FIFO once a reader has opened it, in a thread; gives up (and says so
    through the returned list) when no reader comes within the timeout."""
    import errno
    import threading
    import time
    result = []

    def run():
        deadline = time.monotonic() + timeout
        while True:
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as e:
                if e.errno != errno.ENXIO or time.monotonic() > deadline:
                    result.append("no reader")
                    return
                time.sleep(0.01)
        os.set_blocking(fd, True)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        except BrokenPipeError:
            pass  # the reader stopped early, as gridblend does at a bad record
        finally:
            os.close(fd)
        result.append("done")

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, result


@pytest.mark.parametrize("cut", [None, 300, 2])
def test_pipe_as_gridblend_reads_it(cut, scratch):
    # On a pipe the end of the data inside a record is gridblend's read error, not end of file.
    v = sweep_values(FRAMES)
    whole = records_bytes(v)
    data = whole if cut is None else whole[:(RECORDS_PER_FRAME + 3) * RECORD + cut]
    fifo = scratch / "fifo"
    os.mkfifo(fifo)
    good = scratch / "good.dat"
    good.write_bytes(whole)
    t, result = _feed_fifo(fifo, data)
    status, err = run_gridblend(fifo, good, scratch / "out.dat", "1 0")
    t.join(70)
    assert result == ["done"]
    t, result = _feed_fifo(fifo, data)
    if cut is None:
        assert status == 0, err
        assert np.array_equal(gridblend.read(fifo), v)
    else:
        assert status != 0
        with pytest.raises(gridblend.RecordFileError) as e:
            gridblend.read(fifo)
        assert e.value.errno == status, err
        assert e.value.record == RECORDS_PER_FRAME + 4
    t.join(70)
    assert result == ["done"]


def test_what_follows_the_blended_frames_is_not_read(scratch):
    # gridblend never reads past its frames: a defect there stops neither it nor blend_files.
    v = sweep_values(FRAMES + 1)
    f = scratch / "longer.dat"
    f.write_bytes(records_bytes(v)[:-RECORD - 100])
    status, err = run_gridblend(f, f, scratch / "cli.dat", "1 0")
    assert status == 0, err
    gridblend.blend_files(f, f, [("1 0", scratch / "py.dat")])
    assert (scratch / "py.dat").read_bytes() == (scratch / "cli.dat").read_bytes()
    assert np.array_equal(gridblend.read(f, frames=FRAMES), v[:FRAMES])
    with pytest.raises(gridblend.RecordFileError) as e:
        gridblend.read(f)
    assert e.value.record == (FRAMES + 1) * RECORDS_PER_FRAME - 1
    assert gridblend.read(f, frames=2).shape == (2, 1425, 12)


def _read_outcome(path, order="little"):
    """What a read gives: the frames, or the error's (errno, record)."""
    try:
        return gridblend.read(path, byte_order=order)
    except gridblend.RecordFileError as e:
        return (e.errno, e.record)


def _same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and np.array_equal(a, b)
    return a == b


def test_reads_from_several_threads_equal_sequential_reads(scratch):
    from concurrent.futures import ThreadPoolExecutor
    files = {
        "little.dat": (records_bytes(sweep_values(3)), "little"),
        "big.dat": (records_bytes(sweep_values(2), big=True), "big"),
        "split.dat": (_split(sweep_values(2), 60), "little"),
        "short.dat": (records_bytes(sweep_values(2), payloads={70: b"\0" * 100}), "little"),
        "cut.dat": (records_bytes(sweep_values(2))[:-300], "little"),
    }
    for name, (data, _) in files.items():
        (scratch / name).write_bytes(data)
    jobs = [(scratch / name, order) for name, (_, order) in sorted(files.items())] * 4
    sequential = [_read_outcome(*job) for job in jobs]
    assert [type(s) for s in sequential[:5]] == [np.ndarray, tuple, np.ndarray, tuple, np.ndarray]
    with ThreadPoolExecutor(4) as pool:
        futures = [pool.submit(_read_outcome, *job) for job in jobs]
        concurrent = [f.result(timeout=60) for f in futures]
    for job, s, c in zip(jobs, sequential, concurrent):
        assert _same(s, c), job


# Run in a child of its own: a reader that waited for another thread's read while holding the
# interpreter lock would stop every thread of the process, the test's own timeouts included.
_BLOCKED_READ_SCRIPT = r"""
import errno, os, sys, time
from concurrent.futures import ThreadPoolExecutor
import numpy as np
import gridblend
fifo, good, data = sys.argv[1], sys.argv[2], open(sys.argv[3], "rb").read()
want = gridblend.read(good)
with ThreadPoolExecutor(2) as pool:
    blocked = pool.submit(gridblend.read, fifo)
    deadline = time.monotonic() + 30
    while True:  # the reader has the FIFO open once a writer can open it without waiting
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            assert e.errno == errno.ENXIO and time.monotonic() < deadline, e
            time.sleep(0.01)
    try:
        other = pool.submit(gridblend.read, good)
        assert np.array_equal(other.result(timeout=30), want)
        assert not blocked.done()
    finally:
        os.set_blocking(fd, True)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.close(fd)
    assert np.array_equal(blocked.result(timeout=30), want)
print("ok")
"""


def test_a_read_does_not_wait_for_another_threads_read(scratch):
    # A thread blocked on a FIFO whose writer has not written yet must not hold up a read of a
    # regular file in another thread.
    import subprocess
    import sys
    data = records_bytes(sweep_values(2))
    fifo = scratch / "fifo"
    os.mkfifo(fifo)
    good = scratch / "good.dat"
    good.write_bytes(data)
    r = subprocess.run([sys.executable, "-c", _BLOCKED_READ_SCRIPT, str(fifo), str(good), str(good)],
                       capture_output=True, timeout=120)
    assert (r.returncode, r.stdout) == (0, b"ok\n"), r.stderr.decode(errors="replace")


@pytest.mark.parametrize("case", ["directory", "missing", "cut inside a record", "short record"])
def test_a_failing_read_writes_nothing_and_sets_no_variable(case, scratch, capfd, monkeypatch):
    # The caller's settings steer nothing either: a reader that took them would read this
    # little-endian file as big-endian, or refuse the block size.
    monkeypatch.setenv("F_UFMTENDIAN", "big")
    monkeypatch.setenv("FORT_BLOCKSIZE", "not a size")
    for name in ("FORT1", "FORT2", "FOR_DISABLE_DIAGNOSTIC_DISPLAY", "FOR_DISABLE_STACK_TRACE"):
        monkeypatch.delenv(name, raising=False)
    v = sweep_values(2)
    path = {"directory": scratch, "missing": scratch / "absent.dat"}.get(case, scratch / "bad.dat")
    if case == "cut inside a record":
        path.write_bytes(records_bytes(v)[:RECORD * 60 + 300])
    elif case == "short record":
        path.write_bytes(records_bytes(v, payloads={60: b"\0" * 10}))
    good = scratch / "good.dat"
    good.write_bytes(records_bytes(v))
    before = dict(os.environ)
    capfd.readouterr()
    with pytest.raises(gridblend.RecordFileError) as e:
        gridblend.read(path)
    assert np.array_equal(gridblend.read(good), v)
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")
    assert dict(os.environ) == before
    assert e.value.errno == {"directory": 30, "missing": 29, "cut inside a record": 24,
                             "short record": 67}[case]
