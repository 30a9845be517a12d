#!/usr/bin/env bash
# One large file over FTP with TLS (AUTH TLS, PROT P) on a local vsftpd that
# requires it, with xfr beside lftp and curl, in passive and active mode:
# get into /dev/null, get into a file, put into a server file.
#
#   bash bench/client_tls.sh [--mib N] [--repeat R] [--modes pasv,active]
#                            [--peer-timeout SECONDS] [--xfr PATH]
#
# Each figure is the median wall time of R runs (default 3) of the whole
# process (start-up, TLS handshake, login and QUIT included: a few ms
# against seconds of transfer). The clients of one figure run in turns
# (xfr, lftp, curl, xfr, ...); ratios are xfr's MB/s over the peer's, with
# their lowest and highest run by run. Every copy is compared with the
# source after its run, outside the timed part. A run that takes longer than
# --peer-timeout (default 120 s) is killed and reported as a hang (curl 7.88
# does not start TLS on an active data connection and waits); a run that
# fails is reported as such, and that client is not run again in that row.
# Run as root: vsftpd serves the test user xfrtest of .ci/install-ftp-servers.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
# shellcheck source=bench/servers.sh
. "$here/servers.sh"
mib=1024
repeat=3
modes=pasv,active
peer_timeout=120
xfr=$(default_xfr)
while [ $# -gt 0 ]; do
  case $1 in
    --mib) mib=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --modes) modes=$2; shift 2 ;;
    --peer-timeout) peer_timeout=$2; shift 2 ;;
    --xfr) xfr=$2; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "client_tls: unknown argument $1" >&2; exit 2 ;;
  esac
done
xfr=$(realpath "$xfr" 2>/dev/null || echo "$xfr")
[ -x "$xfr" ] || { echo "client_tls: no client at $xfr (build it, or give --xfr)" >&2; exit 2; }
if ! { [ -x "$vsftpd" ] && [ "$(id -u)" = 0 ] && id xfrtest >/dev/null 2>&1; }; then
  echo "client_tls: needs root, vsftpd and the user xfrtest (.ci/install-ftp-servers.sh)" >&2
  exit 2
fi
command -v lftp >/dev/null ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=900 lftp >/dev/null
command -v curl >/dev/null || { echo "client_tls: curl is missing" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/xfr-client-tls-XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
root=$work/root
mkdir -p "$root" "$work/home" "$work/empty"
export HOME=$work/home
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
start_server vsftpd ssl_enable=YES "rsa_cert_file=$work/cert.pem" "rsa_private_key_file=$work/key.pem" \
  force_local_logins_ssl=YES force_local_data_ssl=YES require_ssl_reuse=YES ssl_ciphers=HIGH ssl_request_cert=NO

head -c $((mib << 20)) /dev/urandom >"$work/src.bin"
ln "$work/src.bin" "$root/src.bin"
chown -R xfrtest "$root"
bytes=$((mib << 20))

# One line: a newline in -e ends lftp's commands before it has opened the URL ("Not connected").
lftp_tls="set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 20; set xfer:clobber on;"
lftp_tls+=" set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:ca-file $work/cert.pem"
passive_flag() { [ "$1" = pasv ] && echo on || echo off; }
xfr_mode() { [ "$1" = pasv ] && echo --passive || echo --active; }
curl_mode() { [ "$1" = pasv ] && echo --disable-epsv || echo "--ftp-port 127.0.0.1 --disable-eprt"; }
# Every client runs under timeout: a hung one is killed (status 124).
bounded() { timeout -k 5 "$peer_timeout" "$@"; }
# shellcheck disable=SC2046  # the mode flags are words
xfr_get() { bounded "$xfr" -q --tls --cacert "$work/cert.pem" $(xfr_mode "$1") get src.bin "$2"; }
# shellcheck disable=SC2046
xfr_put() { bounded "$xfr" -q --tls --cacert "$work/cert.pem" $(xfr_mode "$1") put "$work/src.bin" up.bin; }
lftp_get() { bounded lftp -e "$lftp_tls; set ftp:passive-mode $(passive_flag "$1"); get src.bin -o $2; bye" "$url"; }
lftp_put() { bounded lftp -e "$lftp_tls; set ftp:passive-mode $(passive_flag "$1"); put $work/src.bin -o up.bin; bye" "$url"; }
# shellcheck disable=SC2046
curl_get() { bounded curl -sS --ssl-reqd --cacert "$work/cert.pem" $(curl_mode "$1") -o "$2" "$url/src.bin"; }
# shellcheck disable=SC2046
curl_put() { bounded curl -sS --ssl-reqd --cacert "$work/cert.pem" $(curl_mode "$1") -T "$work/src.bin" "$url/up.bin"; }

now() { date +%s.%N; }
declare -A run_mbps
rows=()
# in_turns ROW CHECK CLIENT... (each client "name:command args"): the runs in turns.
in_turns() {
  local row=$1 check=$2 spec name command start end status
  shift 2
  rows+=("$row")
  for _ in $(seq "$repeat"); do
    for spec in "$@"; do
      name=${spec%%:*} command=${spec#*:}
      rm -f "$work/down.bin" "$root/up.bin"
      case ${run_mbps[$row/$name]:-} in hang|fail) continue ;; esac
      start=$(now)
      status=0
      # shellcheck disable=SC2086
      $command >"$work/run.out" 2>&1 || status=$?
      end=$(now)
      if [ "$status" = 124 ] || [ "$status" = 137 ]; then
        run_mbps[$row/$name]=hang
        echo "client_tls: $row: $name did not finish in $peer_timeout s" >&2
        continue
      elif [ "$status" != 0 ]; then
        echo "client_tls: $row: $name failed ($status):" >&2
        tail -n 5 "$work/run.out" >&2
        run_mbps[$row/$name]=fail
        continue
      fi
      $check || { echo "client_tls: $row: $name: the copy differs" >&2; exit 1; }
      run_mbps[$row/$name]+="$(awk -v a="$start" -v b="$end" -v n="$bytes" 'BEGIN { printf "%.0f", n / 1e6 / (b - a) }') "
    done
  done
  for spec in "$@"; do
    name=${spec%%:*}
    printf '%-22s %-5s %s\n' "$row" "$name" "${run_mbps[$row/$name]:-}" >&2
  done
}
check_down() { cmp -s "$work/src.bin" "$work/down.bin"; }
check_up() { cmp -s "$work/src.bin" "$root/up.bin"; }
nothing() { :; }
median() { tr ' ' '\n' | grep . | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
cell() {
  local v=${run_mbps[$1]:-}
  case $v in hang|fail) echo "$v" ;; *) echo "$v" | median ;; esac
}
# measured A B: both hold figures (neither a hang, a failure nor empty).
measured() {
  local a=${run_mbps[$1]:-} b=${run_mbps[$2]:-}
  case "$a$b" in *hang*|*fail*) return 1 ;; esac
  [ -n "${a// }" ] && [ -n "${b// }" ]
}
ratio() {
  measured "$1" "$2" || { echo "-"; return; }
  awk -v a="$(cell "$1")" -v b="$(cell "$2")" 'BEGIN { printf "%.2f", a / b }'
}
# spread A B: the lowest and highest of A's MB/s over B's, run by run.
spread() {
  measured "$1" "$2" || { echo "-"; return; }
  paste -d' ' <(echo "${run_mbps[$1]}" | tr ' ' '\n' | grep .) <(echo "${run_mbps[$2]}" | tr ' ' '\n' | grep .) |
    awk 'NR == 1 || $1 / $2 < lo { lo = $1 / $2 } NR == 1 || $1 / $2 > hi { hi = $1 / $2 }
         END { printf "%.2f to %.2f", lo, hi }'
}

echo "client_tls: vsftpd with TLS on 127.0.0.1:$port, $mib MiB, $repeat runs each in turns" >&2
for mode in ${modes//,/ }; do
  in_turns "get null $mode" nothing "xfr:xfr_get $mode /dev/null" "lftp:lftp_get $mode /dev/null" \
    "curl:curl_get $mode /dev/null"
  in_turns "get file $mode" check_down "xfr:xfr_get $mode $work/down.bin" "lftp:lftp_get $mode $work/down.bin" \
    "curl:curl_get $mode $work/down.bin"
  in_turns "put file $mode" check_up "xfr:xfr_put $mode" "lftp:lftp_put $mode" "curl:curl_put $mode"
done

echo
echo "MB/s: median of $repeat runs in turns; ratio = xfr's MB/s / the peer's, above 1 xfr is faster:"
echo
echo "| $mib MiB, TLS, vsftpd | xfr MB/s | lftp MB/s | curl MB/s | xfr/lftp | run by run | xfr/curl | run by run |"
echo "|---|---:|---:|---:|---:|---|---:|---|"
for row in "${rows[@]}"; do
  printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$row" "$(cell "$row/xfr")" "$(cell "$row/lftp")" \
    "$(cell "$row/curl")" "$(ratio "$row/xfr" "$row/lftp")" "$(spread "$row/xfr" "$row/lftp")" \
    "$(ratio "$row/xfr" "$row/curl")" "$(spread "$row/xfr" "$row/curl")"
done
