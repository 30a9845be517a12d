#!/usr/bin/env bash
# The chaos run: 32 channels on one thread, AUTO_CALL off, against a server
# that misbehaves at random (bench/chaos_server.py), plain or FTP over TLS.
#
#   bash bench/chaos.sh [--seconds N] [--tls | --both] [--seed S]
#                       [--channels N] [--wait-ms MS] [--fault-rate R]
#                       [--unsized-share F] [--out DIR] [--no-log] [--build DIR]
#
# Builds chaos_driver in a Release build of its own (build-chaos in the
# source tree, or --build), makes a throwaway CA and server certificate for
# 127.0.0.1, starts the server on 127.0.0.1, runs the driver for N seconds
# (default 180), stops everything on exit, and prints the table: mode,
# seconds, operations, false successes, undetectable lies, misread replies,
# hangs, the longest and the 99th percentile xfrDriver step, descriptors
# and RSS. The full report of each
# run (operations by kind and result, every false success with the server's
# record of it, the longest steps with their states, the scenario counts)
# goes to OUT/<mode>/report.md (default OUT /tmp/xfr-chaos), beside the
# driver's and the server's records and the library's logs of the operations
# it names. Not run by the tests or CI; see bench/README.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
seconds=180
modes=plain
seed=1
channels=32
wait_ms=2500
fault_rate=0.25
unsized_share=0.25
out=/tmp/xfr-chaos
build=$source_dir/build-chaos
driver_log=
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --tls) modes=tls; shift ;;
    --both) modes="plain tls"; shift ;;
    --seed) seed=$2; shift 2 ;;
    --channels) channels=$2; shift 2 ;;
    --wait-ms) wait_ms=$2; shift 2 ;;
    --fault-rate) fault_rate=$2; shift 2 ;;
    --unsized-share) unsized_share=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --no-log) driver_log=--no-log; shift ;;
    --build) build=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "chaos: unknown argument $1" >&2; exit 2 ;;
  esac
done

# A new build directory is configured in full; one that exists keeps its
# settings and is only asked for the benchmarks, which are off by default.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DXFR_WERROR=ON -DXFR_BUILD_TESTS=OFF \
    -DXFR_BENCH=ON >/dev/null
else
  cmake -S "$source_dir" -B "$build" -DXFR_BENCH=ON >/dev/null
fi
# At most 6 jobs: the machine is often shared.
cmake --build "$build" -j"$(( $(nproc) < 6 ? $(nproc) : 6 ))" --target chaos_driver >/dev/null
driver=$build/bench/chaos_driver

work=$(mktemp -d "${TMPDIR:-/tmp}/xfr-chaos-XXXXXX")
server_pid=
driver_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
cleanup() {
  if [ -n "$driver_pid" ]; then kill "$driver_pid" 2>/dev/null || true; wait "$driver_pid" 2>/dev/null || true; fi
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A CA of the run's own and a certificate for 127.0.0.1 signed by it.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
  -subj "/CN=chaos test CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.csr" \
  -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -out "$work/server.pem" -days 2 -extfile "$work/server.ext" 2>/dev/null

outs=()
for mode in $modes; do
  run=$work/$mode
  dest=$out/$mode
  rm -rf "$dest"
  mkdir -p "$run" "$dest"
  tls_server=() tls_driver=()
  if [ "$mode" = tls ]; then
    tls_server=(--tls --cert "$work/server.pem" --key "$work/server.key")
    tls_driver=(--tls --ca "$work/ca.pem")
  fi
  python3 "$here/chaos_server.py" --root "$run/root" --expect "$run/expect" --port-file "$run/port" \
    --log "$dest/server.jsonl" --seed "$seed" --fault-rate "$fault_rate" --client-wait-ms "$wait_ms" \
    --unsized-share "$unsized_share" \
    --quiet-file "$run/quiet" "${tls_server[@]}" 2>"$dest/server.err" &
  server_pid=$!
  for _ in $(seq 100); do
    [ -s "$run/port" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$run/port" ] || { echo "chaos: the server did not start:" >&2; cat "$dest/server.err" >&2; exit 1; }
  echo "chaos: $mode, $seconds s, $channels channels, seed $seed, server on port $(cat "$run/port")" >&2
  # The driver bounds every operation itself; the outer limit is for a step
  # that never returns (its watchdog ends it) and anything else unforeseen.
  status=0
  timeout -k 10 $((seconds + 300)) "$driver" --port "$(cat "$run/port")" --root "$run/root" \
    --expect "$run/expect" --work "$run" --out "$dest" --seconds "$seconds" --channels "$channels" \
    --wait-ms "$wait_ms" --seed "$seed" --quiet-file "$run/quiet" "${tls_driver[@]}" $driver_log \
    2> >(tee "$dest/driver.err" >&2) &
  driver_pid=$!
  wait "$driver_pid" || status=$?
  driver_pid=
  stop_server
  if [ "$status" != 0 ] || [ ! -s "$dest/summary.json" ]; then
    echo "chaos: $mode: the driver ended with status $status (124: killed by the time limit, 3: a step" \
      "that never returned); see $dest/driver.err" >&2
    exit 1
  fi
  python3 "$here/chaos_report.py" "$dest" >"$dest/report.md"
  outs+=("$dest")
  echo "chaos: $mode: report in $dest/report.md" >&2
done
python3 "$here/chaos_report.py" --table "${outs[@]}"
