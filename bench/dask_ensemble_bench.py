#!/usr/bin/python3
"""Times the ensemble recipe (examples/dask_ensemble.py) against a shell loop of gridblend.

usage: PYTHONPATH=build/python bench/dask_ensemble_bench.py [--build build] [--workers 2]
                                                           [--rounds 3] [--dir SCRATCH]

Makes four inputs with `gridrec make --seed N` and sixteen blends over twelve ordered pairs of
them, then reports, for the same jobs:
  * the shell loop of gridblend (the weights on standard input, default settings);
  * the start-up of a LocalCluster of N worker processes (one thread each), on its own;
  * blend_ensemble on that cluster (the first round includes the workers' first imports);
  * one blend_files call (one pair, one output) in the main process and in a worker, whose
    nanny sets MALLOC_TRIM_THRESHOLD_ (so that large allocations are fresh pages each time).
Output MB/s counts the bytes written. The load average is printed with the figures: the timings
mean little without it. Nothing is asserted; the scratch folder is removed at the end.
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def time_blend_files(in1, in2, out, repeats):
    """Seconds of each blend_files call of one pair and one output, and the malloc setting."""
    import gridblend
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        gridblend.blend_files(in1, in2, [("0.75 0.25", out)])
        times.append(time.perf_counter() - t)
    os.unlink(out)
    # What malloc saw at start-up: the nanny also sets the variable in its parent, too late.
    with open("/proc/self/environ", "rb") as f:
        start = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
    return times, start.get(b"MALLOC_TRIM_THRESHOLD_", b"unset").decode()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--workers", type=int, default=2)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--dir", default=tempfile.gettempdir())
    args = p.parse_args()
    build = pathlib.Path(args.build).resolve()
    try:  # a package on PYTHONPATH first (another build of it, for a comparison)
        import gridblend
    except ImportError:
        sys.path.insert(0, str(build / "python"))
        import gridblend
    print("gridblend from", pathlib.Path(gridblend.__file__).parent)
    import dask_ensemble
    from distributed import Client, LocalCluster

    d = pathlib.Path(tempfile.mkdtemp(prefix="dask-ensemble-bench.", dir=args.dir))
    try:
        members = []
        for seed in range(1, 5):
            f = d / f"m{seed}.dat"
            subprocess.run([str(build / "gridrec"), "make", str(f), "--seed", str(seed)],
                           check=True, capture_output=True)
            members.append(str(f))
        texts = ["0.75 0.25", "0.3333333 0.6666667", "-1.5 2", "1e38 1e38"] * 4
        pairs = [(a, b) for a in members for b in members if a != b]
        pairs += pairs[:4]
        jobs = [(t, a, b, str(d / f"out{i:02d}.dat"))
                for i, (t, (a, b)) in enumerate(zip(texts, pairs))]

        def out_mb():
            return sum(os.path.getsize(j[3]) for j in jobs) / 1e6

        def clear():
            for j in jobs:
                os.unlink(j[3])

        # The shell loop: one gridblend per job, as a job script would run them.
        script = "".join(
            f"echo '{t}' | FORT1='{a}' FORT2='{b}' FORT3='{o}' '{build / 'gridblend'}' || exit 1\n"
            for t, a, b, o in jobs)
        print(load())
        for r in range(args.rounds):
            t = time.perf_counter()
            subprocess.run(["bash", "-c", script], check=True)
            s = time.perf_counter() - t
            mb = out_mb()
            print(f"shell loop, round {r + 1}: {s:.2f} s, {mb / s:.1f} MB/s out ({mb:.0f} MB)")
            clear()

        print(load())
        t = time.perf_counter()
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster, timeout=60)
        client.wait_for_workers(args.workers, timeout=60)
        print(f"cluster start-up ({args.workers} workers): {time.perf_counter() - t:.2f} s")
        try:
            for r in range(args.rounds):
                t = time.perf_counter()
                failures = dask_ensemble.blend_ensemble(client, jobs, timeout=300)
                s = time.perf_counter() - t
                assert not failures, failures
                mb = out_mb()
                print(f"blend_ensemble, round {r + 1}: {s:.2f} s, {mb / s:.1f} MB/s out")
                clear()
            print(load())
            one = str(d / "one.dat")
            here, env_here = time_blend_files(members[0], members[1], one, 10)
            there, env_there = client.submit(time_blend_files, members[0], members[1], one, 10,
                                             pure=False).result(timeout=120)
            for where, ts, env in (("main process", here, env_here), ("worker", there, env_there)):
                print(f"blend_files, 1 pair 1 output, {where} (MALLOC_TRIM_THRESHOLD_={env}): "
                      f"median {statistics.median(ts) * 1000:.0f} ms, "
                      f"min {min(ts) * 1000:.0f} ms over {len(ts)}")
        finally:
            client.close(timeout=30)
            cluster.close(timeout=30)
        print(load())
    finally:
        shutil.rmtree(d)


if __name__ == "__main__":
    main()
