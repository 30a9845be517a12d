#!/usr/bin/env bash
# Runs every fuzz target on its seeds (fuzz/corpus/<target>/) with the
# dictionary fuzz/ftp.dict, a few at a time:
#
#   fuzz/run.sh [SECONDS_EACH [AT_ONCE]]     default 600 s each, 2 at a time
#
# Builds the targets first (clang, -DXFR_FUZZ=ON) in $XFR_FUZZ_BUILD
# (build-fuzz). New inputs go to <build>/fuzz-runs/corpus/<target>/, the seeds
# stay as they are; a failing input lands in <build>/fuzz-runs/artifacts/ and
# its target's log in <build>/fuzz-runs/<target>.log. To keep a new input as
# a seed, minimise it (fuzz_<target> -minimize_crash=1 or -merge=1) and copy
# it into fuzz/corpus/<target>/. Exits non-zero when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
at_once=${2:-2}
build=${XFR_FUZZ_BUILD:-build-fuzz}
build_jobs=${XFR_FUZZ_BUILD_JOBS:-$(nproc)}

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DXFR_FUZZ=ON \
  -DXFR_WERROR=ON -DXFR_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$build_jobs" --target xfr_fuzz >/dev/null

runs=$build/fuzz-runs
mkdir -p "$runs/artifacts"
targets=()
for binary in "$build"/fuzz/fuzz_*; do
  [ -x "$binary" ] && targets+=("${binary##*/fuzz_}")
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets built in $build/fuzz" >&2; exit 1; }

run_target() {  # run_target NAME: one libFuzzer run, its exit code in NAME.rc
  local name=$1 seeds=fuzz/corpus/$1
  mkdir -p "$runs/corpus/$name" "$seeds"
  local rc=0
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -dict=fuzz/ftp.dict -artifact_prefix="$runs/artifacts/$name-" \
    "$runs/corpus/$name" "$seeds" >"$runs/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$runs/$name.rc"
}

echo "fuzz: ${#targets[@]} targets, ${seconds} s each, $at_once at a time"
for name in "${targets[@]}"; do
  rm -f "$runs/$name.rc"
  while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do wait -n || true; done
  run_target "$name" &
done
wait

passed=0
failed=0
printf '%-12s %12s %10s %8s  %s\n' target executions exec/s corpus result
for name in "${targets[@]}"; do
  log=$runs/$name.log
  rc=$(cat "$runs/$name.rc" 2>/dev/null || echo 1)
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  corpus=$(find "$runs/corpus/$name" "fuzz/corpus/$name" -type f | wc -l)
  if [ "$rc" = 0 ]; then
    result=ok
    passed=$((passed + 1))
  else
    result="FAILED (exit $rc)"
    failed=$((failed + 1))
  fi
  printf '%-12s %12s %10s %8s  %s\n' "$name" "${executions:--}" "${speed:--}" "$corpus" "$result"
done
for name in "${targets[@]}"; do
  if [ "$(cat "$runs/$name.rc" 2>/dev/null || echo 1)" != 0 ]; then
    echo "---- $name: $runs/$name.log (last lines)"
    tail -40 "$runs/$name.log"
    ls "$runs/artifacts/$name-"* 2>/dev/null || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
