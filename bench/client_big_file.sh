#!/usr/bin/env bash
# One big file (default 5 GB) down and up with xfr on a local vsftpd (or
# pyftpdlib), beside lftp and curl; each direction once more killed with
# SIGKILL in the middle and resumed with -c; every copy compared byte for
# byte with the source.
#
#   bash bench/client_big_file.sh [--bytes N] [--server vsftpd|pyftpdlib] [--xfr PATH] [--no-peers]
#
# The source is sparse: zeros with 1 MiB of random bytes at its start, its
# end, every 512 MiB and around 2^31 and 2^32, so that an offset that is
# off shows in the comparison. Disk: the copies are real files, about twice
# the size at a time; df is printed first, and everything is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
# shellcheck source=bench/servers.sh
. "$here/servers.sh"
bytes=5000000000
server=
xfr=$(default_xfr)
peers=1
while [ $# -gt 0 ]; do
  case $1 in
    --bytes) bytes=$2; shift 2 ;;
    --server) server=$2; shift 2 ;;
    --xfr) xfr=$2; shift 2 ;;
    --no-peers) peers=0; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "client_big_file: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$xfr" ] || { echo "client_big_file: no client at $xfr" >&2; exit 2; }
if [ -z "$server" ]; then
  if [ -x "$vsftpd" ] && [ "$(id -u)" = 0 ] && id xfrtest >/dev/null 2>&1; then server=vsftpd; else server=pyftpdlib; fi
fi
if [ "$peers" = 1 ] && ! command -v lftp >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q lftp >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/xfr-big-XXXXXX")
chmod 755 "$work"
server_pid=
client_pid=
cleanup() {
  if [ -n "$client_pid" ]; then kill -9 "$client_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
df -h "$work" >&2
root=$work/root
mkdir -p "$root" "$work/home" "$work/local"
export HOME=$work/home
start_server "$server"

# The sparse source on the server.
source=$root/big.bin
truncate -s "$bytes" "$source"
patch() {  # 1 MiB of random bytes at offset $1, if it fits
  if [ "$1" -ge 0 ] && [ $(($1 + 1048576)) -le "$bytes" ]; then
    head -c 1048576 /dev/urandom | dd of="$source" bs=1M seek="$1" oflag=seek_bytes conv=notrunc status=none
  fi
}
for offset in 0 $((bytes - 1048576)) $((2147483648 - 524288)) $((4294967296 - 524288)); do patch "$offset"; done
for ((offset = 536870912; offset < bytes; offset += 536870912)); do patch "$offset"; done
chown "$owner" "$root" "$source"

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
rate() { awk -v s="$1" -v n="$2" 'BEGIN { printf "%.0f", n / s / 1e6 }'; }
rows=()
timed() {  # LABEL BYTES COMMAND...: runs it, then the row with the time and MB/s of BYTES
  local label=$1 moved=$2 start end
  shift 2
  start=$(now)
  "$@" >&2
  end=$(now)
  local took
  took=$(seconds "$start" "$end")
  rows+=("| $label | $moved | $took | $(rate "$took" "$moved") |")
  echo "$label: $took s" >&2
}
same() { cmp "$1" "$2" >&2 && echo "  byte for byte: $1 = $2" >&2; }
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
# Starts COMMAND in the background and kills it with SIGKILL once FILE has
# grown past half the size; prints the size it had then.
kill_in_the_middle() {
  local file=$1
  shift
  "$@" >"$work/killed.out" 2>&1 &
  client_pid=$!
  while [ "$(size_of "$file")" -lt $((bytes / 2)) ]; do
    kill -0 "$client_pid" 2>/dev/null || { echo "client_big_file: ended before the middle" >&2; cat "$work/killed.out" >&2; exit 1; }
    sleep 0.05
  done
  kill -9 "$client_pid"
  wait "$client_pid" 2>/dev/null || true
  client_pid=
  sleep 1  # the server ends its side of a killed upload
  killed_at=$(size_of "$file")
  echo "  killed at $killed_at bytes" >&2
}

echo "client_big_file: $server on 127.0.0.1:$port, $bytes bytes" >&2
echo "\$ xfr size big.bin: $("$xfr" size big.bin)" >&2
cd "$work/local"

# Down.
"$xfr" --progress get big.bin down.bin >"$work/progress.out"
tr '\r' '\n' <"$work/progress.out" | grep -E ' (49|50|51)% ' | head -n 1 >&2 || true
tr '\r' '\n' <"$work/progress.out" | grep ' in ' | tail -n 1 >&2
same "$source" down.bin
rm -f down.bin
timed "xfr get" "$bytes" "$xfr" -q get big.bin down.bin
same "$source" down.bin
rm -f down.bin
kill_in_the_middle down.bin "$xfr" -q get big.bin down.bin
timed "xfr get -c after kill -9" $((bytes - killed_at)) "$xfr" get -c big.bin down.bin
same "$source" down.bin
if [ "$peers" = 1 ]; then
  rm -f down.bin
  timed "lftp get" "$bytes" lftp -e "set xfer:clobber on; get big.bin -o down.bin; bye" "$url"
  same "$source" down.bin
  rm -f down.bin
  timed "curl" "$bytes" curl -sS -o down.bin "$url/big.bin"
  same "$source" down.bin
fi

# Up, from the copy that came down.
timed "xfr put" "$bytes" "$xfr" -q put down.bin up.bin
same down.bin "$root/up.bin"
rm -f "$root/up.bin"
kill_in_the_middle "$root/up.bin" "$xfr" -q put down.bin up.bin
timed "xfr put -c after kill -9" $((bytes - killed_at)) "$xfr" put -c down.bin up.bin
same down.bin "$root/up.bin"
if [ "$peers" = 1 ]; then
  rm -f "$root/up.bin"
  timed "lftp put" "$bytes" lftp -e "put down.bin -o up.bin; bye" "$url"
  same down.bin "$root/up.bin"
  rm -f "$root/up.bin"
  timed "curl -T" "$bytes" curl -sS -T down.bin "$url/up.bin"
  same down.bin "$root/up.bin"
fi

echo
echo "| $bytes bytes ($server) | bytes moved | seconds | MB/s |"
echo "|---|---:|---:|---:|"
printf '%s\n' "${rows[@]}"
