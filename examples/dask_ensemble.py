#!/usr/bin/python3
"""Blends an ensemble on dask.distributed: one task per pair of inputs, spread over workers.

usage: dask_ensemble.py [--workers N] [--scheduler ADDRESS] [--timeout SECONDS] JOBLIST

JOBLIST has one blend a line, four fields separated by tabs, as for the Slurm recipe:

    WEIGHTS<TAB>INPUT1<TAB>INPUT2<TAB>OUTPUT

WEIGHTS is the text gridblend reads on standard input ("0.75 0.25"). Blank lines and lines
starting with # are skipped; relative paths are taken from the current directory.

The lines are grouped by their pair of inputs: each task reads its pair once and writes every
output of that pair with gridblend.blend_files, which writes each output under a temporary name
and renames it into place, so an output is either complete or absent. A failing task (a missing
input, one cut short, an output that cannot be written) fails alone: the others go on, and its
exception is the package's GridblendError with gridblend's error number in .errno (29 a missing
input, 24 an input that ends early, ...). The program ends with the first failure's number, as
the Slurm recipe's tasks do.

Without --scheduler it starts a LocalCluster of N worker processes with one thread each.

From Python, with a client of your own:

    from dask_ensemble import blend_ensemble
    failures = blend_ensemble(client, [("0.75 0.25", "a.dat", "b.dat", "mix.dat"), ...])

The package must be importable in the workers: install it, or put the build tree's
build/python on PYTHONPATH (the workers of a LocalCluster inherit the environment and
sys.path; this script adds ../build/python itself when the package is not installed).
"""

import argparse
import os
import pathlib
import sys


def _find_package():
    try:
        import gridblend  # noqa: F401
    except ImportError:
        build = pathlib.Path(__file__).resolve().parents[1] / "build" / "python"
        if (build / "gridblend").is_dir():
            sys.path.insert(0, str(build))


_find_package()
import gridblend  # noqa: E402


def read_joblist(path):
    """The blends of a job list: [(weight text, input 1, input 2, output), ...]."""
    jobs = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 4:
                raise ValueError(f"{path}:{number}: not four fields separated by tabs")
            jobs.append(tuple(fields))
    return jobs


def group_jobs(jobs):
    """{(input 1, input 2): [(weight text, output), ...]} in the order of the list. The inputs
    are made absolute, since a worker's directory need not be ours."""
    groups = {}
    for text, in1, in2, out in jobs:
        key = (os.path.abspath(in1), os.path.abspath(in2))
        groups.setdefault(key, []).append((text, os.path.abspath(out)))
    return groups


def blend_pair(in1, in2, outputs):
    """A worker's task: one pair read once, each (weight text, output) written. Returns the
    outputs; raises the package's GridblendError (with .errno) on the first failure."""
    gridblend.blend_files(in1, in2, outputs)
    return [out for _, out in outputs]


def blend_ensemble(client, jobs, timeout=None):
    """Runs the jobs [(weight text, input 1, input 2, output), ...] on the client's workers, a
    task per pair of inputs, and waits for all of them (at most `timeout` seconds, then
    raises TimeoutError). Returns the failures as a list of
    ((input 1, input 2), [outputs], exception), empty when every blend was written. A pair
    whose input failed wrote none of its outputs; one whose output failed wrote those before."""
    from distributed import wait

    groups = group_jobs(jobs)
    keys = list(groups)
    # pure=False: the same pair listed twice is two tasks, not one result reused.
    futures = client.map(blend_pair, [k[0] for k in keys], [k[1] for k in keys],
                         [groups[k] for k in keys], pure=False, retries=0)
    wait(futures, timeout=timeout)
    failures = []
    for key, fut in zip(keys, futures):
        if fut.status == "error":
            failures.append((key, [out for _, out in groups[key]], fut.exception()))
    return failures


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("joblist")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                        help="worker processes of the local cluster (default: the cores)")
    parser.add_argument("--scheduler", help="address of a running scheduler to use instead")
    parser.add_argument("--timeout", type=float, help="seconds to wait for the blends")
    args = parser.parse_args(argv)
    jobs = read_joblist(args.joblist)

    from distributed import Client, LocalCluster

    cluster = None
    if args.scheduler:
        client = Client(args.scheduler, timeout=60)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster, timeout=60)
    try:
        failures = blend_ensemble(client, jobs, args.timeout)
    finally:
        client.close(timeout=30)
        if cluster is not None:
            cluster.close(timeout=30)
    for (in1, in2), outs, exc in failures:
        print(f"{in1} {in2}: {exc}", file=sys.stderr)
    print(f"{len(failures)} of {len(set(group_jobs(jobs)))} pairs failed" if failures else
          f"{len(jobs)} blends written")
    if not failures:
        return 0
    e = failures[0][2]
    return e.errno if isinstance(e, gridblend.GridblendError) and 0 < e.errno < 256 else 2


if __name__ == "__main__":
    sys.exit(main())
