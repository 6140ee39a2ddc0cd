#!/usr/bin/python3
"""The Python package against the program, as ratios taken in one run.

usage: bench/python_bench.py [--build build] [--kernel-bench PATH] [--runs 15] [--dir SCRATCH]

Makes two inputs with `gridrec make`, then reports:
  1. CPU time (user + system) per output: one gridblend run with FORT_BUFFERED=yes, against
     gridblend.blend_files writing 1 and 16 outputs from the pair (each output compared with
     the program's, byte for byte, first);
  2. gridblend.blend on numpy arrays of the 328 frames, in elements per second, with and
     without a preallocated `out`, against the blend kernel's own Google Benchmark
     (bm_elements, built by bench/run_bench.sh) when --kernel-bench names it or it is found.
Medians over --runs; the load average is printed with the figures, which mean little without
it. Nothing is asserted; the scratch folder is removed at the end.
"""

import argparse
import json
import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def cli_cpu(gridblend, env, weights):
    """CPU seconds of one gridblend run, the weights on standard input."""
    before = children_cpu()
    subprocess.run([gridblend], input=weights.encode(), env=env, check=True)
    return children_cpu() - before


def own_cpu(fn):
    """CPU seconds of this process (every thread) while fn runs."""
    before = time.process_time()
    fn()
    return time.process_time() - before


def kernel_elements_per_second(path):
    """bm_elements' items per second from the kernel benchmark, or None."""
    if not path or not os.access(path, os.X_OK):
        return None, None
    out = subprocess.run([path, "--benchmark_filter=bm_elements", "--benchmark_format=json",
                          "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            return b["items_per_second"], b.get("label", "")
    return None, None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--kernel-bench", default=None,
                   help="the blend_kernel_bench program (default: build-bench/bench/ if built)")
    p.add_argument("--runs", type=int, default=15)
    p.add_argument("--dir", default=tempfile.gettempdir())
    args = p.parse_args()
    build = pathlib.Path(args.build).resolve()
    try:
        import gridblend
    except ImportError:
        sys.path.insert(0, str(build / "python"))
        import gridblend
    import numpy as np
    print("gridblend from", pathlib.Path(gridblend.__file__).parent,
          "| kernel:", gridblend._core.kernel_path())

    d = pathlib.Path(tempfile.mkdtemp(prefix="python-bench.", dir=args.dir))
    try:
        in1, in2, cli_out = str(d / "in1.dat"), str(d / "in2.dat"), str(d / "cli.dat")
        for f, seed in ((in1, 1), (in2, 2)):
            subprocess.run([str(build / "gridrec"), "make", f, "--seed", str(seed)], check=True,
                           capture_output=True)
        text = "0.75 0.25"
        env = dict(os.environ, FORT1=in1, FORT2=in2, FORT3=cli_out, FORT_BUFFERED="yes")
        outs = [str(d / f"out{i:02d}.dat") for i in range(16)]

        # The same bytes first: a figure for a different result would mean nothing.
        cli_cpu(str(build / "gridblend"), env, text)
        gridblend.blend_files(in1, in2, [(text, outs[0])])
        if open(cli_out, "rb").read() != open(outs[0], "rb").read():
            sys.exit("blend_files and gridblend differ: no figures")

        print(load())
        cli = [cli_cpu(str(build / "gridblend"), env, text) for _ in range(args.runs)]
        one = [own_cpu(lambda: gridblend.blend_files(in1, in2, [(text, outs[0])]))
               for _ in range(args.runs)]
        many = [own_cpu(lambda: gridblend.blend_files(in1, in2, [(text, o) for o in outs])) / 16
                for _ in range(max(3, args.runs // 3))]
        c = statistics.median(cli)
        print(f"CPU per output: gridblend (FORT_BUFFERED=yes) {c * 1000:.1f} ms; "
              f"blend_files 1 output {statistics.median(one) * 1000:.1f} ms "
              f"({statistics.median(one) / c:.2f}x); 16 outputs {statistics.median(many) * 1000:.1f} ms "
              f"each ({statistics.median(many) / c:.2f}x)")

        a = gridblend.read(in1, frames=gridblend.FRAMES)
        b = gridblend.read(in2, frames=gridblend.FRAMES)
        w1, w2 = gridblend.weights(text)
        out = np.empty_like(a)
        n = a.size

        def rate(fn, repeats):
            ts = []
            for _ in range(repeats):
                t = time.perf_counter()
                fn()
                ts.append(time.perf_counter() - t)
            return n / statistics.median(ts)

        fresh = rate(lambda: gridblend.blend(a, b, w1, w2), args.runs * 2)
        reused = rate(lambda: gridblend.blend(a, b, w1, w2, out=out), args.runs * 2)
        kernel_path = args.kernel_bench or str(ROOT / "build-bench" / "bench" / "blend_kernel_bench")
        kernel, label = kernel_elements_per_second(kernel_path)
        line = (f"blend on numpy arrays ({n} elements): {fresh / 1e9:.2f} G elements/s with a new "
                f"array, {reused / 1e9:.2f} G/s into out=")
        if kernel:
            line += (f"; the kernel's bench ({label}, one frame in cache) {kernel / 1e9:.2f} G/s: "
                     f"{reused / kernel:.2f}x")
        else:
            line += "; no kernel bench found (bench/run_bench.sh builds it)"
        print(line)
        print(load())
    finally:
        shutil.rmtree(d)


if __name__ == "__main__":
    main()
