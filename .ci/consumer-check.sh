#!/usr/bin/env bash
# Installs a built tree into a temporary prefix, then builds and runs a small
# program out of the tree against that copy: once through the CMake package
# (find_package(XFR32)), once through pkg-config (xfr32.pc). Also runs the
# installed client.
#
#   bash .ci/consumer-check.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: consumer-check.sh BUILD_DIR}
source_dir=$PWD
expected="XFR32 3.2.0 build 5"

if ! command -v pkg-config >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q pkgconf >/dev/null 2>&1 ||
    { apt-get update -q >/dev/null && apt-get install -y -q pkgconf >/dev/null; }
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

check() {  # check WHAT OUTPUT
  if [ "$2" != "$expected" ]; then
    echo "consumer-check: $1 printed '$2', expected '$expected'" >&2
    exit 1
  fi
  echo "consumer-check: $1: $2"
}

cmake -S "$source_dir/tests/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
check "find_package(XFR32)" "$("$work/cmake-build/consumer")"

libdir=$(dirname "$(find "$prefix" -name xfr32.pc -print -quit)")/..
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc "$source_dir/tests/consumer/consumer.c" $(pkg-config --cflags --libs xfr32) \
  -Wl,-rpath,"$(pkg-config --variable=libdir xfr32)" -o "$work/pc-consumer"
check "pkg-config xfr32" "$("$work/pc-consumer")"

client=$("$prefix/bin/xfr" --version)
if [ "$client" != "xfr on $expected" ]; then
  echo "consumer-check: the installed xfr printed '$client'" >&2
  exit 1
fi
echo "consumer-check: installed xfr: $client"

# The manual page and the docs come with it; the page renders.
page=$(find "$prefix" -path '*/man1/xfr.1' -print -quit)
[ -n "$page" ] || { echo "consumer-check: no man1/xfr.1 under the prefix" >&2; exit 1; }
for doc in client.md functions.md; do
  [ -n "$(find "$prefix" -path "*/doc/XFR32/$doc" -print -quit)" ] ||
    { echo "consumer-check: no doc/XFR32/$doc under the prefix" >&2; exit 1; }
done
if command -v man >/dev/null; then
  MANWIDTH=80 man -l "$page" 2>&1 | grep -q 'EXIT STATUS' ||
    { echo "consumer-check: man -l $page does not render" >&2; exit 1; }
fi
echo "consumer-check: installed ${page#"$prefix"/} and doc/XFR32"
echo "consumer-check: 4 passed, 0 failed"
