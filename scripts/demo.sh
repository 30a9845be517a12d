#!/usr/bin/env bash
# The library's main job on a fresh Debian machine: install what it needs,
# build and install the library and its xfr client, start an FTP server on
# 127.0.0.1, and run the client through a session that uploads a file, lists
# the server directory, downloads the file again and checks it, with the
# progress line showing, and a short script in one session.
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
# XFR_DEMO_PORT picks the port; else any free one.
port=${XFR_DEMO_PORT:-$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')}
case $port in
  ''|*[!0-9]*) echo "demo: XFR_DEMO_PORT must be a port number, not '$port'" >&2; exit 2 ;;
esac
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$port" -w -d "$work/server" \
  -u demo -P demo-pass >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "demo: the FTP server did not start on 127.0.0.1:$port:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "demo: FTP server on 127.0.0.1:$port, user demo"

# The client reads the server and the password from the environment.
export XFR_HOST=127.0.0.1 XFR_PORT=$port XFR_USER=demo XFR_PASSWORD=demo-pass
run() {
  local shown=""
  for word in "$@"; do
    case $word in *" "*) shown="$shown '$word'" ;; *) shown="$shown $word" ;; esac
  done
  echo
  echo "\$ xfr$shown"
  (cd "$work/client" && "$xfr" "$@")
}

head -c 8388608 /dev/urandom >"$work/client/sample.bin"
# Loopback is fast: the rate limit keeps the progress line in view.
run --progress --limit-rate 4M put sample.bin
run ls
run size sample.bin
run --progress --limit-rate 4M get sample.bin sample.back
# Several commands in one session, then the renamed file read back through
# standard output.
run -e "mkdir demo; cd demo; put sample.bin; mv sample.bin renamed.bin; ls"
echo
echo "\$ xfr get demo/renamed.bin - | cmp - sample.bin"
(cd "$work/client" && "$xfr" get demo/renamed.bin - | cmp - sample.bin)
cmp "$work/client/sample.bin" "$work/server/sample.bin"
cmp "$work/client/sample.bin" "$work/client/sample.back"
cmp "$work/client/sample.bin" "$work/server/demo/renamed.bin"
echo
echo "demo: sample.bin went up and came back byte for byte ($(stat -c %s "$work/client/sample.back") bytes)"
