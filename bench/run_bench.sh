#!/usr/bin/env bash
# Whole-run and kernel benchmarks of gridblend.
#
#   bench/run_bench.sh [BUILD_DIR]        (default BUILD_DIR: build-bench in the source tree)
#
# Builds gridblend, make_sample, the reference program and the kernel benchmark (Release,
# -DGRIDBLEND_BENCH=ON), writes two sample inputs of 328 x 57 records, and then reports
#   1. hyperfine: median wall time of gridblend and of bench/reference.cpp on the same inputs,
#      and their ratio (gridblend / reference), after checking both outputs are identical;
#   2. peak resident memory of one complete run of each (/usr/bin/time -v);
#   3. the Google Benchmark of the blend kernel (elements per second).
# Environment: RUNS (hyperfine runs per command, default 30), WEIGHTS (default "0.7, 0.3").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
runs=${RUNS:-30}
weights=${WEIGHTS:-0.7, 0.3}

# Tools this script needs, installed from the distribution when missing (needs root).
install_missing() {
  local missing=()
  command -v hyperfine >/dev/null || missing+=(hyperfine)
  [[ -x /usr/bin/time ]] || missing+=(time)
  dpkg -s libbenchmark-dev >/dev/null 2>&1 || missing+=(libbenchmark-dev)
  ((${#missing[@]} == 0)) && return
  echo "installing: ${missing[*]}"
  apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
}
install_missing

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGRIDBLEND_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target gridblend make_sample gridblend_reference blend_kernel_bench \
  >/dev/null

gridblend=$build/gridblend
reference=$build/bench/gridblend_reference
work=$(mktemp -d "${TMPDIR:-/tmp}/gridblend-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/tools/make_sample" in1.dat --seed 1
"$build/tools/make_sample" in2.dat --seed 2
printf '%s\n' "$weights" >weights.txt
export FORT1=$work/in1.dat FORT2=$work/in2.dat

# One plain run of each: status 0, nothing on standard error or output, identical files.
for prog in gridblend reference; do
  bin=$gridblend
  [[ $prog == reference ]] && bin=$reference
  status=0
  FORT3=$work/out.$prog "$bin" <weights.txt >stdout.$prog 2>stderr.$prog || status=$?
  if ((status != 0)) || [[ -s stderr.$prog || -s stdout.$prog ]]; then
    echo "$prog: status $status" >&2
    cat stderr.$prog stdout.$prog >&2
    exit 1
  fi
done
expected_bytes=$((328 * 57 * 608))
size=$(stat -c %s out.gridblend)
if ((size != expected_bytes)) || ! cmp -s out.gridblend out.reference; then
  echo "outputs differ: gridblend wrote $size bytes (want $expected_bytes)" >&2
  exit 1
fi
echo "outputs: identical, $size bytes; weights: $weights"

echo
echo "== whole run (hyperfine, $runs runs each)"
hyperfine --warmup 3 --runs "$runs" --export-csv times.csv \
  -n gridblend "FORT3=$work/out.gridblend $gridblend < weights.txt" \
  -n reference "FORT3=$work/out.reference $reference < weights.txt"
# CSV columns: command,mean,stddev,median,user,system,min,max (seconds)
awk -F, '$1 == "gridblend" { g = $4 } $1 == "reference" { r = $4 }
  END { printf "median gridblend %.2f ms, reference %.2f ms, ratio %.3f\n", g * 1000, r * 1000, g / r }' \
  times.csv

echo
echo "== peak resident memory of one complete run (/usr/bin/time -v)"
for prog in gridblend reference; do
  bin=$gridblend
  [[ $prog == reference ]] && bin=$reference
  FORT3=$work/out.$prog /usr/bin/time -v -o rss.$prog "$bin" <weights.txt
  kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' rss.$prog)
  awk -v p="$prog" -v k="$kib" 'BEGIN { printf "%-9s %6d KiB (%.2f MiB)\n", p, k, k / 1024 }'
done

echo
echo "== blend kernel (Google Benchmark, one frame of 17100 elements per iteration)"
"$build/bench/blend_kernel_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
