#!/usr/bin/env bash
# scripts/ensure-packages against a package list of its own and stand-ins for dpkg-query,
# apt-get and id, so that both the root and the non-root paths run without touching the system.
#   ensure_packages_test.sh SOURCE_DIR SCRATCH_DIR
# The scratch folder is removed when every check passes.
set -uo pipefail
source_dir=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/tree/scripts" "$scratch/bin" "$scratch/state"
cp "$source_dir/scripts/ensure-packages" "$scratch/tree/scripts/"
script=$scratch/tree/scripts/ensure-packages
state=$scratch/state

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Stand-ins: dpkg-query knows the packages named in state/installed; apt-get logs its calls and
# installs its arguments unless state/apt-broken exists; id -u prints state/uid.
cat >"$scratch/bin/dpkg-query" <<EOF
#!/bin/sh
for pkg; do :; done
if grep -qx -- "\$pkg" "$state/installed"; then printf 'ii '; exit 0; fi
echo "dpkg-query: no packages found matching \$pkg" >&2
exit 1
EOF
cat >"$scratch/bin/apt-get" <<EOF
#!/bin/sh
echo "DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-} \$*" >>"$state/apt.log"
if [ "\$1" = install ] && [ ! -e "$state/apt-broken" ]; then
  for a in "\$@"; do case \$a in install|-*) ;; *) echo "\$a" >>"$state/installed" ;; esac; done
fi
exit 0
EOF
cat >"$scratch/bin/id" <<EOF
#!/bin/sh
cat "$state/uid"
EOF
chmod +x "$scratch/bin/"*

cat >"$scratch/tree/packages.txt" <<'EOF'
# a comment line
alpha      one two   # a trailing comment

beta       two
gamma-1.0+x  three two
EOF

# run NAME [ARGS...]: runs the script with the stand-ins first on PATH; sets status, out, err.
run() {
  env -i PATH="$scratch/bin:/usr/bin:/bin" GRIDBLEND_SKIP_PACKAGE_CHECK="${skip:-}" \
    timeout 30 "$script" "$@" >"$state/out" 2>"$state/err"
  status=$?
  out=$(cat "$state/out")
  err=$(cat "$state/err")
}
expect() {  # expect WHAT WANTED ACTUAL
  [[ $3 == "$2" ]] || fail "$1: wanted [$2], got [$3] (stderr: $err)"
}
expect_in() {  # expect_in WHAT NEEDLE HAYSTACK
  [[ $3 == *"$2"* ]] || fail "$1: [$2] not in [$3]"
}
reset_state() {  # reset_state UID INSTALLED...
  rm -f "$state/apt.log" "$state/apt-broken"
  echo "$1" >"$state/uid"
  shift
  printf '%s\n' "$@" >"$state/installed"
}

# Listing: each group's packages in the file's order, comments and blank lines skipped.
for c in "one|alpha" "two|alpha beta gamma-1.0+x" "three|gamma-1.0+x" "one three|alpha gamma-1.0+x"; do
  read -r -a groups <<<"${c%%|*}"
  run --list "${groups[@]}"
  expect "--list ${c%%|*} status" 0 "$status"
  expect "--list ${c%%|*}" "${c#*|}" "$(echo $out)"
done

# Nothing missing: no apt-get, status 0, silent.
reset_state 0 alpha beta gamma-1.0+x
run --caller demo two
expect "all installed: status" 0 "$status"
expect "all installed: stderr" "" "$err"
[[ ! -e $state/apt.log ]] || fail "all installed: apt-get ran: $(cat "$state/apt.log")"

# Missing, not root: the apt-get line to run, status 1, nothing installed.
reset_state 1000 beta
run --caller demo two
expect "not root: status" 1 "$status"
expect_in "not root: message" "demo: these Debian packages are missing: alpha gamma-1.0+x" "$err"
expect_in "not root: command" "apt-get update && apt-get install -y alpha gamma-1.0+x" "$err"
[[ ! -e $state/apt.log ]] || fail "not root: apt-get ran: $(cat "$state/apt.log")"

# The check can be skipped for a machine that provides the tools another way.
skip=1 run --caller demo two
expect "skipped: status" 0 "$status"

# Missing, root: apt-get update, then one quiet non-interactive install of exactly what lacks.
reset_state 0 beta
run --caller run-tests two
expect "root: status" 0 "$status"
expect "root: apt-get calls" \
  "DEBIAN_FRONTEND=noninteractive update -qq
DEBIAN_FRONTEND=noninteractive install -y -qq alpha gamma-1.0+x" "$(cat "$state/apt.log" 2>/dev/null)"

# Root, but apt-get leaves a package out: status 1, named.
reset_state 0 beta
touch "$state/apt-broken"
run --caller run-tests one
expect "root, install fails: status" 1 "$status"
expect_in "root, install fails: message" "run-tests: apt-get did not install: alpha" "$err"

# Errors in the request or in the list: status 2 and the reason, before any package is checked.
reset_state 1000
run four
expect "unknown group: status" 2 "$status"
expect_in "unknown group: message" "no package group 'four'" "$err"
run
expect "no group: status" 2 "$status"
cp "$scratch/tree/packages.txt" "$state/packages.good"
for c in "delta|packages.txt:6: want a package name and its groups" \
         "Epsilon one|packages.txt:6: want a package name and its groups" \
         "beta one|packages.txt:6: beta is listed twice"; do
  { cat "$state/packages.good"; echo "${c%%|*}"; } >"$scratch/tree/packages.txt"
  run one
  expect "list line '${c%%|*}': status" 2 "$status"
  expect_in "list line '${c%%|*}': message" "${c#*|}" "$err"
done

# The project's own list is well formed and every script's group is in it.
for group in build test bench python; do
  "$source_dir/scripts/ensure-packages" --list "$group" >/dev/null ||
    fail "the project's packages.txt: group $group"
done

if ((failures > 0)); then
  echo "$failures failures; scratch data kept in $scratch" >&2
  exit 1
fi
rm -rf "$scratch"
echo "ensure-packages: all checks passed"
