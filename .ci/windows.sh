#!/usr/bin/env bash
# The Windows build: XFR32.DLL and its tests, cross-compiled for 32-bit
# Windows with MinGW-w64 and run under Wine against an FTP server on the
# Linux side of 127.0.0.1 (passive and active mode), and against the
# scripted and real servers of the fixture host, a Linux program built here
# (tests/win32/fixture_host). Exits non-zero on any failure. Run as root on
# Debian; .ci/run calls it (after the real FTP servers are installed).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
build=${XFR_WIN32_BUILD:-build-win32}

# ---- packages: the cross compiler, Wine with its 32-bit part, GoogleTest's
# sources (built with the cross compiler) and pyftpdlib.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
packages=(cmake make g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386 googletest
          python3-pyftpdlib)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -q >/dev/null
  apt-get install -y -q "${missing[@]}" >/dev/null
fi

# ---- build
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake -DXFR_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
# The fixture host runs on Linux: the one of the Linux build when
# XFR_FIXTURE_HOST names it (.ci/run does), else a native build of its own.
fixture_host=${XFR_FIXTURE_HOST:-}
if [ -z "$fixture_host" ] || [ ! -x "$fixture_host" ]; then
  cmake -S tests/win32/fixture_host -B "$build-fixture-host" >/dev/null
  cmake --build "$build-fixture-host" -j "$(nproc)"
  fixture_host=$build-fixture-host/xfr_fixture_host
fi

dll=$build/XFR32/XFR32.DLL
for f in "$dll" "$build/XFR32/XFR32.lib" "$build/XFR32/xfr32.h" "$build/XFR32/xfr32_call.h"; do
  [ -f "$f" ] || { echo "windows: $f was not built" >&2; exit 1; }
done
# System DLLs only: the GCC and C++ run-times are linked in.
imports=$(i686-w64-mingw32-objdump -p "$dll" | sed -n 's/^\s*DLL Name: //p')
echo "windows: XFR32.DLL imports: $(echo $imports)"
for name in $imports; do
  case "${name,,}" in
    kernel32.dll|user32.dll|ws2_32.dll|wsock32.dll|msvcrt.dll|advapi32.dll) ;;
    *) echo "windows: XFR32.DLL depends on $name, which is no system DLL" >&2; exit 1 ;;
  esac
done

# ---- Wine in a prefix of its own, without a display (MessageBoxA returns at
# once) and without the Mono and Gecko installers.
work=$(mktemp -d)
server_pid=
host_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; fi
  WINEPREFIX=$work/wine wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wineboot --init >/dev/null 2>&1

# ---- the FTP server on the Linux side
mkdir -p "$work/ftp-root"
/usr/bin/python3 tests/win32/ftp_server.py "$work/ftp-root" xfrwin xfrwin-pass "$work/ftp-port" \
  >"$work/ftp-server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/ftp-port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/ftp-port" ]; then
  echo "windows: the FTP server did not start:" >&2
  cat "$work/ftp-server.log" >&2
  exit 1
fi
export XFR_WIN32_FTP_PORT XFR_WIN32_FTP_USER=xfrwin XFR_WIN32_FTP_PASSWORD=xfrwin-pass XFR_WIN32_REQUIRE_SERVER=1
XFR_WIN32_FTP_PORT=$(cat "$work/ftp-port")

# ---- the fixture host: scripted servers and real FTP servers for the
# library's suites, one fixture per connection, so the programs run side by side.
"$fixture_host" "$work/host-port" >"$work/fixture-host.log" 2>&1 &
host_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/host-port" ] && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/host-port" ]; then
  echo "windows: the fixture host did not start:" >&2
  cat "$work/fixture-host.log" >&2
  exit 1
fi
export XFR_FIXTURE_HOST_PORT
XFR_FIXTURE_HOST_PORT=$(cat "$work/host-port")

# ---- the tests, each program under Wine (ctest knows the emulator). They
# spend most of their time waiting on sockets, so more run at once than there
# are cores; the longest go first.
ctest --test-dir "$build" --output-on-failure -j 6 --timeout 300 || {
  echo "windows: fixture host log:" >&2
  tail -n 50 "$work/fixture-host.log" >&2
  exit 1
}

# The entry point's DisableThreadLibraryCalls, seen in Wine's trace of the
# calls between modules: made at load with the DLL's own handle.
bin=$build/tests/win32/bin
WINEDEBUG=+relay,+loaddll wine "$bin/win32_dll_test.exe" --gtest_filter=Dll.FunctionsAreStdcall \
  >"$work/relay.out" 2>"$work/relay.log" || { cat "$work/relay.out" >&2; exit 1; }
base=$(sed -n 's/.*Loaded L".*XFR32\.DLL" at \([0-9A-Fa-f]*\): native.*/\1/p' "$work/relay.log" | head -n 1)
if [ -z "$base" ] || ! grep -qi "Call KERNEL32.DisableThreadLibraryCalls(${base})" "$work/relay.log"; then
  echo "windows: XFR32.DLL (at ${base:-?}) did not call DisableThreadLibraryCalls at load" >&2
  exit 1
fi
echo "windows: XFR32.DLL called DisableThreadLibraryCalls(${base,,}) at load"
echo "windows: all Windows tests passed"
