#!/bin/bash
#SBATCH --job-name=gridblend
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --mem=200M
#SBATCH --time=01:00:00
#SBATCH --output=blend-%A_%a.log
#
# Runs a share of the blends of a job list, one array task per share:
#
#   sbatch --array=0-N%M blend_array.sh JOBLIST
#
# JOBLIST has one blend a line, four fields separated by tabs: the weight text (as gridblend
# reads it on standard input, e.g. "0.75 0.25"), input 1, input 2, output. Blank lines and
# lines starting with # are skipped but still count as lines when the list is shared out.
#
# Task k of an array of n tasks (k counted from the array's first index) takes the k-th of n
# contiguous slices of the list; with LINES_PER_TASK=L in the environment it takes lines
# k*L+1 to (k+1)*L instead. The array must be a plain range (no :step, no list).
#
# Each blend writes to a temporary name beside its output and renames it only when gridblend
# ends with status 0, so an output is either complete or absent. A failed blend does not stop
# the task: it goes on with its other lines and ends with the status of the first failure
# (gridblend's error number, e.g. 29 for a missing input), or 2 for a line without four
# fields or an output that could not be renamed. GRIDBLEND names the program (default:
# gridblend on PATH).

set -u

joblist=${1:?usage: sbatch --array=0-N blend_array.sh JOBLIST}
gridblend=${GRIDBLEND:-gridblend}

# awk, not wc -l: a last line without its line feed counts too
total=$(awk 'END { print NR }' "$joblist") || exit 2
task=$(( ${SLURM_ARRAY_TASK_ID:-0} - ${SLURM_ARRAY_TASK_MIN:-0} ))
count=${SLURM_ARRAY_TASK_COUNT:-1}
if [[ -n ${LINES_PER_TASK:-} ]]; then
    if [[ ! $LINES_PER_TASK =~ ^[1-9][0-9]*$ ]]; then
        echo "LINES_PER_TASK must be a number of lines, not '$LINES_PER_TASK'" >&2
        exit 2
    fi
    per=$LINES_PER_TASK
else
    per=$(( (total + count - 1) / count ))
fi
first=$(( task * per + 1 ))
last=$(( first + per - 1 ))

# A cancelled or timed-out task must not leave a half-written temporary behind.
tmp=
trap '[[ -n $tmp ]] && rm -f -- "$tmp"; exit 143' TERM
trap '[[ -n $tmp ]] && rm -f -- "$tmp"; exit 130' INT

status=0
lineno=0
while IFS= read -r line || [[ -n $line ]]; do
    lineno=$(( lineno + 1 ))
    (( lineno < first )) && continue
    (( lineno > last )) && break
    [[ -z ${line//[[:space:]]/} || $line == '#'* ]] && continue
    IFS=$'\t' read -r weights in1 in2 out extra <<< "$line"
    if [[ -z ${out:-} || -n ${extra:-} ]]; then
        echo "line $lineno: want 4 tab-separated fields: weights, input 1, input 2, output" >&2
        (( status == 0 )) && status=2
        continue
    fi
    tmp="$out.tmp.${SLURM_JOB_ID:-0}.$$"
    printf '%s\n' "$weights" | FORT1=$in1 FORT2=$in2 FORT3=$tmp "$gridblend"
    rc=$?
    if (( rc == 0 )); then
        if ! mv -f -- "$tmp" "$out"; then
            rc=2
        fi
    fi
    if (( rc != 0 )); then
        rm -f -- "$tmp"
        echo "line $lineno: blend to $out failed with status $rc" >&2
        (( status == 0 )) && status=$rc
    fi
    tmp=
done < "$joblist"

exit "$status"
