#!/usr/bin/env bash
# The library's main job on a fresh Debian machine: install what it needs,
# build and install the library and its xfr client, start an FTP server on
# 127.0.0.1, and run the client through a session that uploads a file, lists
# the server directory, downloads the file again and checks it, with the
# progress line showing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export DEBIAN_FRONTEND=noninteractive

if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null || ! command -v make >/dev/null ||
   ! /usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null; then
  echo "demo: installing cmake, g++, make and pyftpdlib"
  apt-get update -q >/dev/null
  apt-get install -y -q cmake g++ make python3-pyftpdlib >/dev/null
fi

echo "demo: building the library and the xfr client"
build=$root/build-demo
# A build directory made for another checkout (a copied or moved tree) would
# make cmake refuse: start it afresh.
if [ -f "$build/CMakeCache.txt" ] &&
   ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
cmake -S . -B "$build" -DXFR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target xfr32 xfr minimal_get >/dev/null
cmake --install "$build" --prefix "$build/install" >/dev/null
xfr=$build/install/bin/xfr

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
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
echo "demo: FTP server on 127.0.0.1:$port, user demo"

# The client reads the server and the password from the environment.
export XFR_HOST=127.0.0.1 XFR_PORT=$port XFR_USER=demo XFR_PASSWORD=demo-pass
run() {
  echo
  echo "\$ xfr $*"
  (cd "$work/client" && "$xfr" "$@")
}

head -c 8388608 /dev/urandom >"$work/client/sample.bin"
# Loopback is fast: the rate limit keeps the progress line in view.
run --progress --limit-rate 4M put sample.bin
run ls
run size sample.bin
run --progress --limit-rate 4M get sample.bin sample.back
cmp "$work/client/sample.bin" "$work/server/sample.bin"
cmp "$work/client/sample.bin" "$work/client/sample.back"
echo
echo "demo: sample.bin went up and came back byte for byte ($(stat -c %s "$work/client/sample.back") bytes)"
