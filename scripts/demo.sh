#!/usr/bin/env bash
# The library's main job on a fresh Debian machine: install what it needs,
# build, start an FTP server on 127.0.0.1 and move a file up and back down.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null || \
   ! /usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null; then
  apt-get update -q >/dev/null
  apt-get install -y -q cmake g++ make python3-pyftpdlib >/dev/null
fi
cmake -S . -B build-demo -DXFR_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target sample_transfer >/dev/null

work=$(mktemp -d)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/server" "$work/client"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$port" -w -d "$work/server" \
  -u demo -P demo-pass >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

head -c 3000000 /dev/urandom >"$work/client/sample.bin"
(cd "$work/client" && "$OLDPWD/build-demo/examples/sample_transfer" 127.0.0.1 "$port" demo demo-pass sample.bin)
cmp "$work/client/sample.bin" "$work/client/sample.bin.back"
cmp "$work/client/sample.bin" "$work/server/sample.bin"
echo "demo: the file went up and came back byte for byte"
