#!/usr/bin/env bash
# Benchmarks of gridrec commands against a plain tool doing the same work (cp, cmp).
#
#   bench/gridrec_bench.sh [BUILD_DIR]     (default BUILD_DIR: build in the source tree)
#
# Each pair is a function below; add new pairs as functions and call them at the end.
# Environment: RUNS (runs per command, default 30), TMPDIR (where the files go; a tmpfs such
# as /dev/shm keeps disk write-back out of the wall times).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-30}
gridrec=$build/gridrec
# The bench group of packages.txt (hyperfine, jq), installed when missing (as root).
"$root/scripts/ensure-packages" --caller bench/gridrec_bench.sh bench
[[ -x $gridrec ]] || { echo "gridrec_bench: build gridrec first ($gridrec)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/gridrec-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$gridrec" make "$work/full.dat" --seed 1   # 328 frames, 11 MB

# ratio NAME1 NAME2 EXPORT.json: each command's median wall time, and NAME1's over NAME2's.
ratio=$root/bench/lib/hyperfine_stats.sh

# --- export to netCDF: an uncompressed export of a full file against cp (target: ratio <= 2) ---
bench_export() {
  hyperfine -N -w 3 -r "$runs" --export-json "$work/export.json" \
    -n cp "cp $work/full.dat $work/copy.dat" \
    -n export "$gridrec export $work/full.dat $work/full.nc"
  "$ratio" "export" "cp" "$work/export.json"
}

# --- diff of two identical full files against cmp (target: ratio <= 1.0) ---------------------
bench_diff() {
  cp "$work/full.dat" "$work/same.dat"
  "$gridrec" diff "$work/full.dat" "$work/same.dat" >/dev/null  # status 0: they are identical
  hyperfine -N -w 5 -r "$runs" --export-json "$work/diff.json" \
    -n cmp "cmp $work/full.dat $work/same.dat" \
    -n diff "$gridrec diff $work/full.dat $work/same.dat"
  "$ratio" "diff" "cmp" "$work/diff.json"
}

# --- make of a full file (328 frames, smooth) against cp of one (target: make under 50 ms) ----
bench_make() {
  hyperfine -N -w 3 -r "$runs" --export-json "$work/make.json" \
    -n cp "cp $work/full.dat $work/copy.dat" \
    -n make "$gridrec make $work/made.dat --seed 1"
  "$ratio" "make" "cp" "$work/make.json"
}

# --- export with CF times and a template's metadata against a plain export -------------------
# (the template is read in the helper process before the frames: its cost is the ratio - 1)
bench_export_metadata() {
  "$gridrec" export "$work/full.dat" "$work/template.nc" --name tas --var-attr units=K \
    --attr institution=bench
  hyperfine -N -w 3 -r "$runs" --export-json "$work/export_meta.json" \
    -n export "$gridrec export $work/full.dat $work/plain.nc" \
    -n "export --time-units --like" \
    "$gridrec export $work/full.dat $work/like.nc --time-units 'days since 2000-01-01' --like $work/template.nc"
  "$ratio" "export --time-units --like" "export" "$work/export_meta.json"
}

# --- stats with its plot against stats alone, and one frame's picture -------------------------
bench_pictures() {
  hyperfine -N -w 3 -r "$runs" --export-json "$work/stats_png.json" \
    -n stats "$gridrec stats $work/full.dat" \
    -n "stats --png" "$gridrec stats $work/full.dat --png $work/stats.png"
  "$ratio" "stats --png" "stats" "$work/stats_png.json"
  hyperfine -N -w 3 -r "$runs" --export-json "$work/png.json" \
    -n "png --cell 8x1" "$gridrec png $work/full.dat --frame 1 $work/f1-8x1.png --cell 8x1" \
    -n "png (2x2 cells)" "$gridrec png $work/full.dat --frame 1 $work/f1.png"
  "$ratio" "png (2x2 cells)" "png --cell 8x1" "$work/png.json"
}

bench_export
bench_diff
bench_make
bench_export_metadata
bench_pictures
