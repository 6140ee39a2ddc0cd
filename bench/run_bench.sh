#!/usr/bin/env bash
# Whole-run and kernel benchmarks of gridblend.
#
#   bench/run_bench.sh [BUILD_DIR]        (default BUILD_DIR: build-bench in the source tree)
#
# Builds gridblend, gridrec, the reference program and the kernel benchmark (Release,
# -DGRIDBLEND_BENCH=ON), writes two full-size sample inputs with gridrec make (its smooth
# pattern, seeds 1 and 2), and then reports
#   1. hyperfine: median wall time of gridblend and of bench/reference.cpp on the same inputs,
#      and their ratio (gridblend / reference), after checking both outputs are identical; the
#      same with buffered output against the reference writing the same batches; a big-endian
#      run against a native one; a run whose three data units are pipes against one on files;
#   2. peak resident memory of one complete run of each (/usr/bin/time -v);
#   3. the Google Benchmark of the blend kernel (elements per second).
# Environment: RUNS (runs per command, default 60), ROUNDS (default 6), WEIGHTS (default
# "0.7, 0.3"), TMPDIR (where inputs and outputs go; a tmpfs such as /dev/shm keeps disk
# write-back out of the wall times), CMAKE_OPTIONS (more options for the configure step,
# split at spaces, e.g. CMAKE_OPTIONS=-DGRIDBLEND_HARDEN=OFF with a build folder of its own),
# BASELINE (a build folder that holds a gridblend already built, e.g. with other options: its
# whole run is timed against this build's too, right after the comparison with the reference).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-bench}")  # absolute: the runs take place in a scratch folder
runs=${RUNS:-60}
rounds=${ROUNDS:-6}
weights=${WEIGHTS:-0.7, 0.3}
read -r -a cmake_options <<<"${CMAKE_OPTIONS:-}"
baseline=
if [[ -n ${BASELINE:-} ]]; then
  baseline=$(realpath -m "$BASELINE")
  [[ -x $baseline/gridblend ]] || { echo "run_bench.sh: no gridblend in $BASELINE" >&2; exit 2; }
fi

# The bench group of packages.txt, installed when missing (as root).
"$root/scripts/ensure-packages" --caller bench/run_bench.sh bench

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGRIDBLEND_BENCH=ON \
  ${cmake_options[@]+"${cmake_options[@]}"} >/dev/null
cmake --build "$build" -j2 --target gridblend gridrec gridblend_reference blend_kernel_bench \
  >/dev/null

binary_of() {
  if [[ $1 == gridblend ]]; then echo "$build/gridblend"; else echo "$build/bench/gridblend_reference"; fi
}
work=$(mktemp -d "${TMPDIR:-/tmp}/gridblend-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/gridrec" make in1.dat --seed 1
"$build/gridrec" make in2.dat --seed 2
printf '%s\n' "$weights" >weights.txt
export FORT1=$work/in1.dat FORT2=$work/in2.dat

# One plain run of each: status 0, nothing on standard error or output, identical files.
for prog in gridblend reference; do
  bin=$(binary_of "$prog")
  status=0
  FORT3=$work/out.$prog "$bin" <weights.txt >stdout.$prog 2>stderr.$prog || status=$?
  if ((status != 0)) || [[ -s stderr.$prog || -s stdout.$prog ]]; then
    echo "$prog: status $status" >&2
    cat stderr.$prog stdout.$prog >&2
    exit 1
  fi
done
expected_bytes=$(stat -c %s in1.dat)  # make's default is the blend's whole file
size=$(stat -c %s out.gridblend)
if ((size != expected_bytes)) || ! cmp -s out.gridblend out.reference; then
  echo "outputs differ: gridblend wrote $size bytes (want $expected_bytes)" >&2
  exit 1
fi
echo "outputs: identical, $size bytes; weights: $weights"

# time_pair TITLE NAME1 CMD1 NAME2 CMD2: median wall times of two commands and their ratio.
# A shared machine's load drifts: alternating the order over several rounds lets a change of
# load hit both commands alike. Each round is one hyperfine call; the medians are taken over
# the runs of all rounds (bench/lib/hyperfine_stats.sh).
time_pair() {
  local title=$1 n1=$2 c1=$3 n2=$4 c2=$5 per_round r
  echo
  echo "== $title (hyperfine: $runs runs each in $rounds rounds of alternating order)"
  per_round=$(((runs + rounds - 1) / rounds))
  rm -f round*.json
  for ((r = 1; r <= rounds; r++)); do
    if ((r % 2)); then
      hyperfine --shell=bash --warmup 2 --runs "$per_round" --style none --export-json "round$r.json" \
        -n "$n1" "$c1" -n "$n2" "$c2" >/dev/null
    else
      hyperfine --shell=bash --warmup 2 --runs "$per_round" --style none --export-json "round$r.json" \
        -n "$n2" "$c2" -n "$n1" "$c1" >/dev/null
    fi
  done
  "$root/bench/lib/hyperfine_stats.sh" "$n1" "$n2" round*.json
}

gb=$(binary_of gridblend)
ref=$(binary_of reference)
time_pair "whole run" \
  gridblend "FORT3=$work/out.gridblend $gb < weights.txt" \
  reference "FORT3=$work/out.reference $ref < weights.txt"
if [[ -n $baseline ]]; then
  time_pair "whole run against the gridblend of $baseline" \
    this "FORT3=$work/out.this $gb < weights.txt" \
    baseline "FORT3=$work/out.baseline $baseline/gridblend < weights.txt"
  cmp -s out.gridblend out.baseline || { echo "the baseline's output differs" >&2; exit 1; }
fi

# Buffered output writes batches of 7 records (2671 requests); the reference does the same.
time_pair "buffered output (FORT_BUFFERED=yes)" \
  buffered "FORT_BUFFERED=yes FORT3=$work/out.buffered $gb < weights.txt" \
  batched "REF_BATCH_RECORDS=7 FORT3=$work/out.batched $ref < weights.txt"

# Big-endian inputs and output against the native run of the same program.
"$build/gridrec" swap in1.dat in1.be
"$build/gridrec" swap in2.dat in2.be
time_pair "big-endian run (F_UFMTENDIAN=big)" \
  big "F_UFMTENDIAN=big FORT1=$work/in1.be FORT2=$work/in2.be FORT3=$work/out.big $gb < weights.txt" \
  native "FORT3=$work/out.native $gb < weights.txt"
for f in out.buffered out.batched; do
  cmp -s out.gridblend "$f" || { echo "$f differs from the default output" >&2; exit 1; }
done
"$build/gridrec" diff out.native out.big --big-endian-b >/dev/null ||
  { echo "the big-endian output differs from the native one" >&2; exit 1; }

# The three data units on pipes (process substitution in, a pipeline out) against files.
time_pair "data units on pipes" \
  pipes "FORT1=<(cat $work/in1.dat) FORT2=<(cat $work/in2.dat) FORT3=/dev/stdout $gb < weights.txt | cat >$work/out.pipes" \
  files "FORT3=$work/out.files $gb < weights.txt"
cmp -s out.gridblend out.pipes || { echo "the output through pipes differs" >&2; exit 1; }

echo
echo "== peak resident memory of one complete run (/usr/bin/time -v)"
for prog in gridblend reference; do
  bin=$(binary_of "$prog")
  FORT3=$work/out.$prog /usr/bin/time -v -o rss.$prog "$bin" <weights.txt
  kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' rss.$prog)
  awk -v p="$prog" -v k="$kib" 'BEGIN { printf "%-9s %6d KiB (%.2f MiB)\n", p, k, k / 1024 }'
done

echo
echo "== blend kernel (Google Benchmark, one frame of 17100 elements per iteration)"
"$build/bench/blend_kernel_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
