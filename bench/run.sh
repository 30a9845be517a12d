#!/usr/bin/env bash
# Builds and runs the transfer benchmark. Arguments go to transfer_bench, e.g.
#   bash bench/run.sh --quick         # every case once over, in about ten minutes
#   bash bench/run.sh                 # everything, 1 GiB per run (long: see README)
#   bash bench/run.sh --size 256      # the same with 256 MiB
#   bash bench/run.sh --size 256 --servers vsftpd --ops put --chan 1
# Run as root: vsftpd switches to the test user xfrtest. The table goes to
# stdout and to $XFR_BENCH_OUT (default /tmp/xfr-bench-results.md); the build
# goes to $XFR_BENCH_BUILD (default build-bench in the source tree, which git
# ignores: each worktree has its own).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=${XFR_BENCH_BUILD:-$source_dir/build-bench}
out=${XFR_BENCH_OUT:-/tmp/xfr-bench-results.md}
export DEBIAN_FRONTEND=noninteractive

# The servers (and the test user) as the tests have them; curl for the peer.
if [ ! -x /opt/xfr-ftp-servers/vsftpd/usr/sbin/vsftpd ] || ! id xfrtest >/dev/null 2>&1 ||
   ! /usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null; then
  bash "$source_dir/.ci/install-ftp-servers.sh"
fi
if [ ! -x /usr/bin/curl ]; then
  apt-get install -y -q curl >/dev/null
fi

cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DXFR_BENCH=ON >/dev/null
# At most 6 jobs: the machine is often shared.
cmake --build "$build" -j"$(( $(nproc) < 6 ? $(nproc) : 6 ))" --target transfer_bench >/dev/null
df -h "${TMPDIR:-/tmp}" | tail -n 1 >&2
"$build/bench/transfer_bench" "$@" | tee "$out"
