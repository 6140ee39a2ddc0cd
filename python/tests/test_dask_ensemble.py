"""The ensemble recipe on a LocalCluster of two worker processes: outputs byte for byte as
gridblend writes them, and a bad input that fails its own task alone, leaving no output."""

import errno
import os
import pathlib
import shutil
import sys
import tempfile

import pytest

from conftest import SCRATCH_BASE, run_gridblend, run_gridrec

distributed = pytest.importorskip("distributed")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
import dask_ensemble  # noqa: E402

CLUSTER_TIMEOUT = 60  # seconds to start, to wait for the blends, to close

# Plain, inexact, negative, beyond the 16-bit and 32-bit ranges, subnormal, NaN and infinite
# sums, a comma, a slash (gridblend's null value keeps the 0 read before), and signed zeros.
WEIGHT_TEXTS = [
    "0.75 0.25", "0.3333333 0.6666667", "-1.5 2", "1e38 1e38",
    "1.4E-45 0", "65537 -65536.5", "nan 1", "inf 0",
    "-inf 1", "0.5,0.5", "1 /", "-0 -0",
    "3.4028235e38 -3.4028235e38", "2 -1", "0 1", "1.0000001 -0.0000001",
]


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, timeout=CLUSTER_TIMEOUT)
    c = distributed.Client(cluster, timeout=CLUSTER_TIMEOUT)
    try:
        c.wait_for_workers(2, timeout=CLUSTER_TIMEOUT)
        pids = list(c.run(os.getpid, wait=True).values())
        yield c
    finally:
        c.close(timeout=CLUSTER_TIMEOUT)
        cluster.close(timeout=CLUSTER_TIMEOUT)
    for pid in pids:  # no worker outlives the tests
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            continue
        pytest.fail(f"worker process {pid} still runs after the cluster closed")


@pytest.fixture(scope="module")
def members():
    """Four inputs as gridrec makes them, from four seeds."""
    os.makedirs(SCRATCH_BASE, exist_ok=True)
    d = pathlib.Path(tempfile.mkdtemp(prefix="ensemble-inputs.", dir=SCRATCH_BASE))
    files = []
    for seed in range(1, 5):
        f = d / f"m{seed}.dat"
        status, _, err = run_gridrec("make", f, "--seed", seed)
        assert status == 0, err
        files.append(f)
    yield files
    shutil.rmtree(d)


def ensemble_jobs(members, out_dir):
    # The twelve ordered pairs of distinct members; the first four pairs get a second weight
    # text, so that some tasks write two outputs from one reading of their pair.
    pairs = [(a, b) for a in members for b in members if a != b]
    pairs += pairs[:4]
    return [(text, str(a), str(b), str(out_dir / f"out{i:02d}.dat"))
            for i, (text, (a, b)) in enumerate(zip(WEIGHT_TEXTS, pairs))]


def test_every_output_is_gridblends(client, members, scratch):
    jobs = ensemble_jobs(members, scratch)
    assert len(jobs) == 16 and len(dask_ensemble.group_jobs(jobs)) == 12
    expected = {}
    for text, in1, in2, out in jobs:
        status, err = run_gridblend(in1, in2, scratch / "cli.dat", text)
        assert status == 0, (text, err)
        expected[out] = (scratch / "cli.dat").read_bytes()
    (scratch / "cli.dat").unlink()

    assert dask_ensemble.blend_ensemble(client, jobs, CLUSTER_TIMEOUT) == []
    for text, _, _, out in jobs:
        assert pathlib.Path(out).read_bytes() == expected[out], text
    assert sorted(os.listdir(scratch)) == sorted(os.path.basename(j[3]) for j in jobs)


def test_a_bad_input_fails_only_its_own_task(client, members, scratch):
    # A missing input (29) and one cut inside a record (24), among pairs that blend.
    cut = scratch / "cut.dat"
    cut.write_bytes(members[1].read_bytes()[:5_000_000 + 123])
    missing = scratch / "missing.dat"
    cases = [(missing, 29), (cut, 24)]
    outs = scratch / "outs"
    outs.mkdir()
    jobs = [("0.75 0.25", str(members[0]), str(members[1]), str(outs / "good1.dat")),
            ("0.75 0.25", str(missing), str(members[1]), str(outs / "missing1.dat")),
            ("0.5 0.5", str(missing), str(members[1]), str(outs / "missing2.dat")),
            ("0.75 0.25", str(members[0]), str(cut), str(outs / "cut.dat")),
            ("-1.5 2", str(members[2]), str(members[3]), str(outs / "good2.dat")),
            # An output that cannot be made: the pair's earlier output stays, complete.
            ("2 -1", str(members[3]), str(members[0]), str(outs / "early.dat")),
            ("2 -1", str(members[3]), str(members[0]), str(outs / "no-such-dir" / "x.dat"))]
    for bad, status in cases:  # gridblend itself ends so on these inputs
        got, err = run_gridblend(members[0], bad, scratch / "cli.dat", "0.75 0.25")
        assert got == status, err
    (scratch / "cli.dat").unlink(missing_ok=True)  # the program's own output is its business

    failures = dask_ensemble.blend_ensemble(client, jobs, CLUSTER_TIMEOUT)
    got = {pair: (sorted(os.path.basename(o) for o in outputs), e) for pair, outputs, e in failures}
    assert set(got) == {(str(missing), str(members[1])), (str(members[0]), str(cut)),
                        (str(members[3]), str(members[0]))}
    names, e = got[(str(missing), str(members[1]))]
    assert names == ["missing1.dat", "missing2.dat"]
    assert isinstance(e, dask_ensemble.gridblend.RecordFileError) and e.errno == 29
    assert e.file == str(missing)
    names, e = got[(str(members[0]), str(cut))]
    assert names == ["cut.dat"]
    assert isinstance(e, dask_ensemble.gridblend.RecordFileError) and e.errno == 24
    names, e = got[(str(members[3]), str(members[0]))]
    assert isinstance(e, dask_ensemble.gridblend.OutputError) and e.errno == errno.ENOENT
    # Only the outputs that were blended, and no temporary file left behind.
    assert sorted(os.listdir(outs)) == ["early.dat", "good1.dat", "good2.dat"]
    for text, in1, in2, out in (jobs[0], jobs[4], jobs[5]):
        status, err = run_gridblend(in1, in2, scratch / "cli.dat", text)
        assert status == 0, err
        assert pathlib.Path(out).read_bytes() == (scratch / "cli.dat").read_bytes()

    # The command line on the same list, with this cluster: the first failure's number.
    joblist = scratch / "jobs.txt"
    joblist.write_text("# pairs that blend and pairs that fail\n\n" +
                       "".join("\t".join(j) + "\n" for j in jobs[3:5] + jobs[:3]))
    shutil.rmtree(outs)
    outs.mkdir()
    assert dask_ensemble.main([str(joblist), "--scheduler", client.scheduler.address,
                               "--timeout", str(CLUSTER_TIMEOUT)]) == 24
    assert sorted(os.listdir(outs)) == ["good1.dat", "good2.dat"]


def test_job_list_errors(scratch):
    bad = scratch / "bad.txt"
    bad.write_text("0.75 0.25\ta.dat\tb.dat\tout.dat\n0.75 0.25 a.dat b.dat out.dat\n")
    with pytest.raises(ValueError, match="bad.txt:2: not four fields"):
        dask_ensemble.read_joblist(bad)
