#!/usr/bin/env bash
# What Wine's Schannel can do for a TLS client: builds schannel_probe.exe,
# makes a test CA and certificates, and runs the probe under Wine (a prefix
# of its own, no display) against openssl s_server on 127.0.0.1, one case per
# server. Run by hand (not by CI) to recheck with another Wine:
#
#   bash tests/win32/schannel_probe/schannel_probe.sh
#
# Each case prints the probe's KEY=VALUE lines; README's Windows section has
# what Wine 8.0 answered.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  WINEPREFIX=$work/wine wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

i686-w64-mingw32-g++ -std=c++17 -O1 -static -Wall -Wextra -o "$work/schannel_probe.exe" \
  "$here/schannel_probe.cpp" -lsecur32 -lcrypt32 -lws2_32

cd "$work"
request() {  # NAME SUBJECT ALT_NAMES [extra req options]
  local name=$1 subject=$2 names=$3; shift 3
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$name.key" \
    -subj "$subject" -addext "subjectAltName=$names" "$@" 2>/dev/null
}
request ca "/CN=probe CA" DNS:probe-ca -x509 -addext basicConstraints=critical,CA:TRUE -days 2 -out ca.pem
for pair in server:IP:127.0.0.1,DNS:localhost other:DNS:other.invalid; do
  name=${pair%%:*}
  request "$name" "/CN=$name" "${pair#*:}" -out "$name.csr"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -copy_extensions copyall -out "$name.pem" 2>/dev/null
done

export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
echo "wine: $(wine --version)"
wineboot --init >/dev/null 2>&1

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# CASE_TITLE CERTIFICATE S_SERVER_OPTIONS NAME CA PROTOCOLS
probe() {
  local title=$1 certificate=$2 options=$3 name=$4 ca=$5 protocols=$6 port
  port=$(free_port)
  # shellcheck disable=SC2086
  openssl s_server -accept "127.0.0.1:$port" -cert "$certificate.pem" -key "$certificate.key" \
    -naccept 2 -www $options >"s_server-$port.log" 2>&1 &
  server_pid=$!
  # It prints ACCEPT once it listens.
  for _ in $(seq 1 50); do
    grep -q ACCEPT "s_server-$port.log" 2>/dev/null && break
    sleep 0.1
  done
  echo "== $title"
  timeout 60 wine "$work/schannel_probe.exe" "$port" "$name" "$ca" "$protocols" | tr -d '\r' | sed 's/^/   /' || true
  grep -h "error" "s_server-$port.log" | sed 's/^/   s_server: /' || true
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

tls12_13=0x2800  # SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT
probe "TLS 1.2 server, CA file, name localhost" server -tls1_2 localhost "Z:$work/ca.pem" $tls12_13
probe "TLS 1.2 server without session tickets" server "-tls1_2 -no_ticket" localhost "Z:$work/ca.pem" $tls12_13
probe "TLS 1.3 server only" server -tls1_3 localhost "Z:$work/ca.pem" $tls12_13
probe "TLS 1.3 asked for alone" server -tls1_3 localhost "Z:$work/ca.pem" 0x2000
probe "name 127.0.0.1 (an IP subjectAltName)" server -tls1_2 127.0.0.1 "Z:$work/ca.pem" $tls12_13
probe "certificate for another host" other -tls1_2 localhost "Z:$work/ca.pem" $tls12_13
probe "no CA file (CA unknown)" server -tls1_2 localhost - $tls12_13
