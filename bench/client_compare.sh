#!/usr/bin/env bash
# The xfr client beside lftp and curl on one FTP server on 127.0.0.1:
#
#   1. N small files (default 200 of 50 KB) up and down: xfr mput/mget and
#      xfr mirror, lftp mirror and curl, on one connection and on P (8);
#   2. a script of 20 commands in one login: xfr -e, lftp -e, and the same
#      20 commands as 20 runs of xfr; beside it a login alone (NOOP, QUIT),
#      the fixed cost of each run.
#
#   bash bench/client_compare.sh [--server vsftpd|pyftpdlib] [--files N] [--kb SIZE]
#                                [--parallel P] [--repeat R] [--no-curl] [--xfr PATH]
#
# Each figure is the median wall time of R runs (default 5) of the whole
# process, start-up, login and QUIT included. The clients of one figure run
# in turns (xfr, xfr, lftp, curl, xfr, ...), and the ratios of xfr to lftp
# and to curl are given with their lowest and highest value run by run. The files that arrived
# are compared with the sources after every run, outside the timed part. vsftpd
# (the default when it is installed and this runs as root) serves the test
# user xfrtest of .ci/install-ftp-servers.sh; pyftpdlib needs nothing but
# python3-pyftpdlib. lftp is installed with apt-get when it is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
# shellcheck source=bench/servers.sh
. "$here/servers.sh"

server=
files=200
kb=50
parallel=8
repeat=5
curl_too=1
xfr=$(default_xfr)
while [ $# -gt 0 ]; do
  case $1 in
    --server) server=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --kb) kb=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --no-curl) curl_too=; shift ;;
    --xfr) xfr=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "client_compare: unknown argument $1" >&2; exit 2 ;;
  esac
done
xfr=$(realpath "$xfr" 2>/dev/null || echo "$xfr")  # the runs change directory
[ -x "$xfr" ] || { echo "client_compare: no client at $xfr (build it, or give --xfr)" >&2; exit 2; }
if [ -z "$server" ]; then
  if [ -x "$vsftpd" ] && [ "$(id -u)" = 0 ] && id xfrtest >/dev/null 2>&1; then server=vsftpd; else server=pyftpdlib; fi
fi
if ! command -v lftp >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=900 lftp >/dev/null
fi
command -v curl >/dev/null || { echo "client_compare: curl is missing" >&2; exit 2; }

work=$(mktemp -d /tmp/xfr-client-compare-XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"  # the server user must reach its root
root=$work/root
mkdir -p "$root" "$work/home" "$work/src" "$work/out"
# Neither client reads the user's own settings.
export HOME=$work/home
start_server "$server"
lftp_settings="set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 20; set xfer:clobber on; set ftp:passive-mode on"

# The sources: f001.bin ... (curl's URL ranges want the fixed width).
names=()
for i in $(seq -f '%03g' 1 "$files"); do
  head -c $((kb * 1024)) /dev/urandom >"$work/src/f$i.bin"
  names+=("f$i.bin")
done
mkdir -p "$root/src"
cp "$work/src/"*.bin "$root/src/"
chown -R "$owner" "$root"
list=$(IFS=,; echo "${names[*]}")

now() { date +%s.%N; }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# in_turns SPEC...: each SPEC is "LABEL;CHECK;RESET;COMMAND ARGS". The runs go
# in turns (a, b, c, a, b, c, ...) so that a change in the machine's load
# touches all alike; RESET runs before and CHECK after each run, neither
# timed. Every run's time is kept in run_times[LABEL], in turn order.
declare -A run_times
labels=()
in_turns() {
  local run spec label check reset command start end
  for run in $(seq "$repeat"); do
    for spec in "$@"; do
      IFS=';' read -r label check reset command <<<"$spec"
      $reset
      start=$(now)
      # shellcheck disable=SC2086  # the command and its arguments
      if ! $command >"$work/run.out" 2>&1; then
        echo "client_compare: $label failed:" >&2
        tail -n 20 "$work/run.out" >&2
        exit 1
      fi
      end=$(now)
      $check || { echo "client_compare: $label: the files differ" >&2; exit 1; }
      [ "$run" = 1 ] && labels+=("$label")
      run_times[$label]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') "
    done
  done
  for spec in "$@"; do
    label=${spec%%;*}
    printf '%-44s %8.3f s  (runs: %s)\n' "$label" "$(middle "$label")" "${run_times[$label]% }" >&2
  done
}
# shellcheck disable=SC2086  # a list of times, one word each
middle() { printf '%s\n' ${run_times[$1]} | median; }
# spread A B: the lowest and highest of A's time over B's, run by run.
# shellcheck disable=SC2086
spread() {
  paste -d' ' <(printf '%s\n' ${run_times[$1]}) <(printf '%s\n' ${run_times[$2]}) |
    awk 'NR == 1 || $1 / $2 < lo { lo = $1 / $2 } NR == 1 || $1 / $2 > hi { hi = $1 / $2 }
         END { printf "%.2f to %.2f", lo, hi }'
}

reset_up() { rm -rf "$root/up"; mkdir -p "$root/up"; chown "$owner" "$root/up"; }
reset_down() { rm -rf "$work/out"; mkdir -p "$work/out"; }
check_up() { diff -r "$work/src" "$root/up" >/dev/null; }
check_up_tree() { diff -r "$work/src" "$root/up/src" >/dev/null; }
check_down() { diff -r "$work/src" "$work/out" >/dev/null; }
check_down_tree() { diff -r "$work/src" "$work/out/src" >/dev/null; }
nothing() { :; }

xfr_mput() { (cd "$work/src" && "$xfr" -q -C up -P "$1" mput '*.bin'); }
xfr_mget() { (cd "$work/out" && "$xfr" -q -C src -P "$1" mget '*.bin'); }
xfr_mirror_up() { (cd "$work" && "$xfr" -q -P "$1" mirror -R src up/src); }
xfr_mirror_down() { (cd "$work" && "$xfr" -q -P "$1" mirror src out/src); }
lftp_mirror_up() { lftp -e "$lftp_settings; mirror -R --parallel=$1 $work/src /up/src; bye" "$url" ; }
lftp_mirror_down() { lftp -e "$lftp_settings; mirror --parallel=$1 /src $work/out/src; bye" "$url"; }
curl_up() {
  if [ "$1" = 1 ]; then
    (cd "$work/src" && curl -sS -T "{$list}" "$url/up/")
  else
    (cd "$work/src" && curl -sS -Z --parallel-max "$1" -T "{$list}" "$url/up/")
  fi
}
curl_down() {
  local range
  range="f[001-$(printf '%03d' "$files")].bin"
  if [ "$1" = 1 ]; then
    curl -sS "$url/src/$range" -o "$work/out/f#1.bin"
  else
    curl -sS -Z --parallel-max "$1" "$url/src/$range" -o "$work/out/f#1.bin"
  fi
}

echo "client_compare: $server on 127.0.0.1:$port, $files files of $kb KB, $repeat runs each in turns" >&2
for p in 1 "$parallel"; do
  in_turns "up, $p: xfr mput;check_up;reset_up;xfr_mput $p" \
    "up, $p: xfr mirror -R;check_up_tree;reset_up;xfr_mirror_up $p" \
    "up, $p: lftp mirror -R;check_up_tree;reset_up;lftp_mirror_up $p" \
    ${curl_too:+"up, $p: curl -T;check_up;reset_up;curl_up $p"}
  in_turns "down, $p: xfr mget;check_down;reset_down;xfr_mget $p" \
    "down, $p: xfr mirror;check_down_tree;reset_down;xfr_mirror_down $p" \
    "down, $p: lftp mirror;check_down_tree;reset_down;lftp_mirror_down $p" \
    ${curl_too:+"down, $p: curl;check_down;reset_down;curl_down $p"}
done

# Twenty commands in one login, and as twenty runs.
echo "a small file" >"$work/a.txt"
xfr_script="mkdir s; cd s; put a.txt; ls; size a.txt; mtime a.txt; mv a.txt b.txt; chmod 644 b.txt;
get b.txt c.txt; hello; pwd; put a.txt; rm a.txt; mkdir t; rmdir t; ls; get b.txt d.txt; rm b.txt; cd ..; rmdir s"
lftp_script="mkdir s; cd s; put a.txt; ls; quote SIZE a.txt; quote MDTM a.txt; mv a.txt b.txt; chmod 644 b.txt;
get b.txt -o c.txt; quote NOOP; pwd; put a.txt; rm a.txt; mkdir t; rmdir t; ls; get b.txt -o d.txt; rm b.txt; cd ..; rmdir s"
check_script() { [ ! -e "$root/s" ] && cmp -s "$work/a.txt" "$work/c.txt" && cmp -s "$work/a.txt" "$work/d.txt"; }
reset_script() { rm -f "$work/c.txt" "$work/d.txt"; }
xfr_one_login() { (cd "$work" && "$xfr" -q -e "$xfr_script"); }
lftp_one_login() { (cd "$work" && lftp -e "$lftp_settings; $(echo "$lftp_script" | tr '\n' ' '); bye" "$url"); }
xfr_twenty_runs() {
  (cd "$work" && "$xfr" -q mkdir s && "$xfr" -q -C s put a.txt && "$xfr" -q -C s ls && "$xfr" -q -C s size a.txt &&
    "$xfr" -q -C s mtime a.txt && "$xfr" -q -C s mv a.txt b.txt && "$xfr" -q -C s chmod 644 b.txt &&
    "$xfr" -q -C s get b.txt c.txt && "$xfr" -q hello && "$xfr" -q -C s pwd && "$xfr" -q -C s put a.txt &&
    "$xfr" -q -C s rm a.txt && "$xfr" -q -C s mkdir t && "$xfr" -q -C s rmdir t && "$xfr" -q -C s ls &&
    "$xfr" -q -C s get b.txt d.txt && "$xfr" -q -C s rm b.txt && "$xfr" -q pwd && "$xfr" -q ls && "$xfr" -q rmdir s)
}
# The fixed cost: a login, one NOOP and QUIT.
xfr_login_only() { "$xfr" -q hello; }
lftp_login_only() { lftp -e "$lftp_settings; quote NOOP; bye" "$url" >/dev/null; }
in_turns "login: xfr hello;nothing;nothing;xfr_login_only" \
  "login: lftp quote NOOP;nothing;nothing;lftp_login_only" \
  "20 commands: xfr -e;check_script;reset_script;xfr_one_login" \
  "20 commands: lftp -e;check_script;reset_script;lftp_one_login" \
  "20 commands: 20 runs of xfr;check_script;reset_script;xfr_twenty_runs"

echo
echo "Every run's time (s), in turn order:"
echo
echo "| what ($server, $files x $kb KB) | median | runs |"
echo "|---|---:|---|"
for label in "${labels[@]}"; do
  printf '| %s | %.3f | %s |\n' "$label" "$(middle "$label")" "${run_times[$label]% }"
done
echo
echo "xfr beside lftp and curl, median of $repeat runs in turns; ratio = xfr's time / the peer's, below 1 xfr is faster:"
echo
echo "| $server | xfr s | peer s | ratio | run by run |"
echo "|---|---:|---:|---:|---|"
row() {
  local what=$1 ours=$2 theirs=$3
  printf '| %s | %.3f | %.3f | %s | %s |\n' "$what" "$(middle "$ours")" "$(middle "$theirs")" \
    "$(awk -v a="$(middle "$ours")" -v b="$(middle "$theirs")" 'BEGIN { printf "%.2f", a / b }')" \
    "$(spread "$ours" "$theirs")"
}
for p in 1 "$parallel"; do
  row "up, $p connection(s): xfr -P $p mput / lftp mirror -R" "up, $p: xfr mput" "up, $p: lftp mirror -R"
  row "up, $p connection(s): xfr -P $p mirror -R / lftp mirror -R" "up, $p: xfr mirror -R" "up, $p: lftp mirror -R"
  row "down, $p connection(s): xfr -P $p mget / lftp mirror" "down, $p: xfr mget" "down, $p: lftp mirror"
  row "down, $p connection(s): xfr -P $p mirror / lftp mirror" "down, $p: xfr mirror" "down, $p: lftp mirror"
  if [ -n "$curl_too" ]; then
    row "up, $p connection(s): xfr -P $p mput / curl -T" "up, $p: xfr mput" "up, $p: curl -T"
    row "down, $p connection(s): xfr -P $p mget / curl" "down, $p: xfr mget" "down, $p: curl"
  fi
done
row "a login alone: xfr hello / lftp quote NOOP" "login: xfr hello" "login: lftp quote NOOP"
row "20 commands in one login: xfr -e / lftp -e" "20 commands: xfr -e" "20 commands: lftp -e"
