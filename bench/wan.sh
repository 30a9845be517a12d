#!/usr/bin/env bash
# The xfr client beside lftp, curl and Python's ftplib over a link with real
# latency: two network namespaces of this script's own, joined through
# vde_switch and wirefilter, vsftpd in one, the clients in the other.
#
#   bash bench/wan.sh [--rtt 50,10] [--loss PERCENT] [--rounds R] [--groups LIST]
#                     [--files N] [--kb SIZE] [--parallel P] [--tree-files N] [--tree-dirs N]
#                     [--big MiB] [--serial N] [--timeout S] [--xfr PATH]
#
# Groups (--groups, comma-separated; default all, in this order):
#   files    N (200) files of SIZE (10) KiB on P (8) connections, down and up:
#            xfr -P P mget / mput, ftplib on P threads, curl -Z, lftp mirror -P P / mput -P P
#   loss     the same with PERCENT (1) % of the packets lost each way (nftables,
#            at the ingress of the receiving end, as on the wire)
#   tree     mirror -P P of N (500) files in 20 directories, down and up, xfr beside lftp
#   serial   one connection, N (50) small files one after the other, down and up, each peer
#   big      one file of MiB (256) up: xfr put beside lftp put and curl -T
#   faults   one packet lost on purpose (the data connection's SYN, a reply, a
#            data segment, a FIN, ...) in one small xfr get or put, its time
#            beside a clean run's
# The -P rows and the mirror rows are run with and without xfr --pipeline.
#
# Each figure is the median wall time of R (3) runs of the whole client
# process (start-up, login and QUIT included), the clients of one row in turns
# (xfr, peer, peer, xfr, ...); ratio = xfr's time / the peer's, below 1 xfr is
# faster. Every run is bounded by --timeout (300 s) and its bytes are compared
# with the sources afterwards, outside the timed part. Run as root (namespaces,
# and vsftpd logs in the test user xfrtest of .ci/install-ftp-servers.sh).
#
# The link: namespace C (the clients, 198.18.0.1) and namespace S (vsftpd,
# 198.18.0.2, from the benchmarking range) each have a veth into namespace W,
# where C's end is on a bridge with tap A and S's on a bridge with tap B;
# vde_switch (a hub) holds A, and wirefilter joins the switch to B with a delay
# of RTT/2, which it puts on both directions. Nothing else is on the link, and
# no namespace has a route out. The neighbours are static; the round trip is
# measured as TCP connects, 20 before each delay's runs and one every 0.5 s
# during each group's runs (under the load of the machine and of the link).
# Everything the script makes (namespaces, switch, wirefilter, vsftpd, files)
# goes on exit, also on Ctrl-C or SIGTERM.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
# shellcheck source=bench/servers.sh
. "$here/servers.sh"

rtts=50,10
loss=1
rounds=3
groups=files,loss,tree,serial,big,faults
files=200
kb=10
parallel=8
tree_files=500
tree_dirs=20
big_mib=256
serial=50
limit=300
xfr=$(default_xfr)
while [ $# -gt 0 ]; do
  case $1 in
    --rtt) rtts=$2; shift 2 ;;
    --loss) loss=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --groups) groups=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --kb) kb=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --tree-files) tree_files=$2; shift 2 ;;
    --tree-dirs) tree_dirs=$2; shift 2 ;;
    --big) big_mib=$2; shift 2 ;;
    --serial) serial=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    --xfr) xfr=$2; shift 2 ;;
    -h|--help) sed -n '2,40p' "$0"; exit 0 ;;
    *) echo "wan: unknown argument $1" >&2; exit 2 ;;
  esac
done
xfr=$(realpath "$xfr" 2>/dev/null || echo "$xfr")  # the runs change directory
[ -x "$xfr" ] || { echo "wan: no client at $xfr (build it, or give --xfr)" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "wan: run as root (network namespaces, vsftpd)" >&2; exit 2; }
if [ ! -x "$vsftpd" ] || ! id xfrtest >/dev/null 2>&1; then bash "$source_dir/.ci/install-ftp-servers.sh"; fi
missing=()
for tool in vde_switch:vde2 wirefilter:vde2 nft:nftables lftp:lftp curl:curl; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  mapfile -t packages < <(printf '%s\n' "${missing[@]}" | sort -u)
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=900 "${packages[@]}" >/dev/null
fi
if (( tree_files % tree_dirs != 0 )); then echo "wan: --tree-files must be a multiple of --tree-dirs" >&2; exit 2; fi

# ---- what this script makes, and its removal ----------------------------------------
tag=xfrwan$$
ns_c=$tag-c ns_s=$tag-s ns_w=$tag-w
client_ip=198.18.0.1 server_ip=198.18.0.2
work=$(mktemp -d /tmp/xfr-wan-XXXXXX)
chmod 755 "$work"  # the server user must reach its root
made_ns=()
filter_pid='' server_pid=''

# Ends every process of this script's namespaces (the switch, the filter,
# vsftpd and its sessions, a client cut short) by its id, then the namespaces
# themselves, which takes their links, taps and bridges with them.
cleanup() {
  local ns pids
  set +e
  trap - EXIT
  trap '' INT TERM  # a second signal (timeout sends one to its whole group) must not cut this short
  for ns in "${made_ns[@]}"; do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    # shellcheck disable=SC2086  # a list of process ids, one word each
    if [ -n "$pids" ]; then kill $pids 2>/dev/null; fi
  done
  if [ -n "$filter_pid" ]; then kill -- "-$filter_pid" 2>/dev/null; fi
  sleep 0.3
  for ns in "${made_ns[@]}"; do
    # Again until none is left: a server may have forked a session meanwhile.
    for _ in $(seq 20); do
      pids=$(ip netns pids "$ns" 2>/dev/null || true)
      [ -z "$pids" ] && break
      # shellcheck disable=SC2086  # a list of process ids, one word each
      kill -9 $pids 2>/dev/null
      sleep 0.1
    done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "wan: interrupted" >&2; exit 130' INT TERM

in_c() { ip netns exec "$ns_c" "$@"; }
in_s() { ip netns exec "$ns_s" "$@"; }
in_w() { ip netns exec "$ns_w" "$@"; }

make_link() {
  local ns
  for ns in "$ns_c" "$ns_s" "$ns_w"; do
    ip netns add "$ns"
    made_ns+=("$ns")
    ip -n "$ns" link set lo up
  done
  ip link add eth0 netns "$ns_c" type veth peer name vc netns "$ns_w"
  ip link add eth0 netns "$ns_s" type veth peer name vs netns "$ns_w"
  ip -n "$ns_w" tuntap add tapa mode tap
  ip -n "$ns_w" tuntap add tapb mode tap
  ip -n "$ns_w" link add brc type bridge
  ip -n "$ns_w" link add brs type bridge
  ip -n "$ns_w" link set vc master brc
  ip -n "$ns_w" link set tapa master brc
  ip -n "$ns_w" link set vs master brs
  ip -n "$ns_w" link set tapb master brs
  for dev in vc vs tapa tapb brc brs; do ip -n "$ns_w" link set "$dev" up; done
  ip -n "$ns_c" addr add "$client_ip/24" dev eth0
  ip -n "$ns_s" addr add "$server_ip/24" dev eth0
  ip -n "$ns_c" link set eth0 up
  ip -n "$ns_s" link set eth0 up
  # Static neighbours: no ARP on the delayed link.
  ip -n "$ns_c" neigh replace "$server_ip" lladdr "$(ip -n "$ns_s" -br link show eth0 | awk '{ print $3 }')" dev eth0 nud permanent
  ip -n "$ns_s" neigh replace "$client_ip" lladdr "$(ip -n "$ns_c" -br link show eth0 | awk '{ print $3 }')" dev eth0 nud permanent
  mkdir -p "$work/vde"
  in_w vde_switch --daemon --hub --tap tapa --sock "$work/vde/switch" --pidfile "$work/vde/switch.pid" \
    </dev/null >"$work/vde/switch.log" 2>&1
  for _ in $(seq 50); do [ -e "$work/vde/switch/ctl" ] && break; sleep 0.1; done
  [ -e "$work/vde/switch/ctl" ] || { echo "wan: vde_switch did not start:" >&2; cat "$work/vde/switch.log" >&2; exit 1; }
}

# set_delay RTT_MS: a new wirefilter with RTT/2 each way, once the old one
# has gone (a tap takes one process at a time). It runs in a session of its
# own, its shell the leader, whose id it writes down: the filter and its
# `sleep` end together by that process group.
set_delay() {
  local half
  half=$(awk -v r="$1" 'BEGIN { printf "%g", r / 2 }')
  if [ -n "$filter_pid" ]; then
    kill -- "-$filter_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$filter_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$filter_pid" 2>/dev/null; then echo "wan: the old wirefilter did not end" >&2; exit 1; fi
  fi
  rm -f "$work/vde/filter.pid"
  # wirefilter reads commands from its standard input: an endless empty one.
  ip netns exec "$ns_w" setsid sh -c "echo \$\$ >'$work/vde/filter.pid'; sleep infinity |
    exec wirefilter -v '$work/vde/switch:tap://tapb' -d $half" </dev/null >"$work/vde/filter.log" 2>&1 &
  for _ in $(seq 50); do [ -s "$work/vde/filter.pid" ] && break; sleep 0.1; done
  filter_pid=$(cat "$work/vde/filter.pid" 2>/dev/null || true)
  sleep 1
  if [ -z "$filter_pid" ] || ! kill -0 "$filter_pid" 2>/dev/null || ! pgrep -g "$filter_pid" -x wirefilter >/dev/null; then
    echo "wan: wirefilter did not start:" >&2
    cat "$work/vde/filter.log" >&2
    exit 1
  fi
}

# set_loss PERCENT: that share of the packets dropped each way (0: none), as
# the wire would: on their way in, at the ingress of the receiving end (S's
# for the client's packets, C's for the server's). A drop in a sender's own
# output hook is no loss on the wire: the sending socket is told, and TCP
# acts on that as on no real loss (a SYN-ACK sent again that its output
# drops ends the half-open connection, with no more tries).
set_loss() {
  local ns
  for ns in "$ns_s" "$ns_c"; do ip netns exec "$ns" nft delete table netdev xfrwan 2>/dev/null || true; done
  [ "$1" = 0 ] && return
  local per_mille
  per_mille=$(awk -v p="$1" 'BEGIN { printf "%d", p * 10 }')
  for ns in "$ns_s" "$ns_c"; do
    ip netns exec "$ns" nft -f - <<EOF
table netdev xfrwan {
  chain in {
    type filter hook ingress device eth0 priority 0; policy accept;
    numgen random mod 1000 < $per_mille counter drop
  }
}
EOF
  done
}
dropped() {
  local ns
  for ns in "$ns_s" "$ns_c"; do ip netns exec "$ns" nft list table netdev xfrwan 2>/dev/null; done |
    awk '/counter packets/ { n += $(NF - 3) } END { print n + 0 }'
}

# ---- vsftpd in S ---------------------------------------------------------------------
root=$work/root
start_vsftpd() {
  mkdir -p "$root" "$work/empty"
  printf '%s\n' listen=YES listen_ipv6=NO "listen_address=$server_ip" listen_port=21 background=NO \
    anonymous_enable=NO local_enable=YES write_enable=YES local_umask=022 "local_root=$root" \
    chroot_local_user=YES allow_writeable_chroot=YES "secure_chroot_dir=$work/empty" \
    connect_from_port_20=NO pam_service_name=xfr-ftp-test delay_failed_login=0 \
    max_per_ip=0 max_clients=0 >"$work/vsftpd.conf"
  chmod 600 "$work/vsftpd.conf"
  in_s "$vsftpd" "$work/vsftpd.conf" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    in_s timeout 1 bash -c "exec 3<>/dev/tcp/$server_ip/21" 2>/dev/null && return 0  # S itself: no filter yet
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "wan: no vsftpd on $server_ip:21 after 10 s" >&2
  exit 1
}
user=xfrtest password=xfrtest-pass
url="ftp://$user:$password@$server_ip"
export XFR_HOST=$server_ip XFR_PORT=21 XFR_USER=$user XFR_PASSWORD=$password
export HOME=$work/home  # no client reads the user's own settings
mkdir -p "$HOME"

# rtt_probe: the round trip as 20 TCP connects to vsftpd from C: "min / median / max ms".
rtt_probe() {
  in_c timeout 60 /usr/bin/python3 -c '
import socket, statistics, sys, time
times = []
for _ in range(20):
    s = socket.socket()
    s.settimeout(10)
    t = time.monotonic()
    s.connect((sys.argv[1], 21))
    times.append((time.monotonic() - t) * 1000)
    s.close()
    time.sleep(0.02)
print("%.1f / %.1f / %.1f ms" % (min(times), statistics.median(times), max(times)))
' "$server_ip"
}

# probe_start / probe_stop: the round trip under the load of a group's runs,
# a TCP connect from C every 0.5 s while they go; probe_stop prints
# "min / median / max ms (N connects)".
probe_pid=
probe_start() {
  rm -f "$work/probe.stop" "$work/probe.txt"
  in_c timeout 7200 /usr/bin/python3 -c '
import os, socket, sys, time
while not os.path.exists(sys.argv[2]):
    s = socket.socket()
    s.settimeout(10)
    t = time.monotonic()
    try:
        s.connect((sys.argv[1], 21))
        print("%.2f" % ((time.monotonic() - t) * 1000), flush=True)
    except OSError:
        print("lost", flush=True)
    s.close()
    time.sleep(0.5)
' "$server_ip" "$work/probe.stop" >"$work/probe.txt" 2>/dev/null &
  probe_pid=$!
}
probe_stop() {
  touch "$work/probe.stop"
  wait "$probe_pid" 2>/dev/null || true
  probe_pid=
  grep -v lost "$work/probe.txt" | sort -n | awk -v lost="$(grep -c lost "$work/probe.txt" || true)" '
    { a[NR] = $1 }
    END { if (NR == 0) { print "no connects"; exit }
          printf "%.1f / %.1f / %.1f ms (%d connects%s)", a[1], a[int((NR + 1) / 2)], a[NR], NR,
                 (lost > 0 ? ", " lost " timed out" : "") }'
}

# ---- the files -----------------------------------------------------------------------
# src/fNNN.bin (N files), serial/ (the first S of them), tree/dNN/gNNN.bin, big.bin;
# the server's root holds the same as hard links, and up/ for the uploads.
make_files() {
  local i d
  mkdir -p "$work/src" "$work/serial" "$work/tree"
  for i in $(seq -f '%03g' 1 "$files"); do head -c $((kb * 1024)) /dev/urandom >"$work/src/f$i.bin"; done
  for i in $(seq -f '%03g' 1 "$serial"); do
    if [ -e "$work/src/f$i.bin" ]; then ln "$work/src/f$i.bin" "$work/serial/f$i.bin"
    else head -c $((kb * 1024)) /dev/urandom >"$work/serial/f$i.bin"; fi
  done
  for d in $(seq -f '%02g' 1 "$tree_dirs"); do
    mkdir -p "$work/tree/d$d"
    for i in $(seq -f '%03g' 1 $((tree_files / tree_dirs))); do
      head -c $((kb * 1024)) /dev/urandom >"$work/tree/d$d/g$i.bin"
    done
  done
  head -c $((big_mib << 20)) /dev/urandom >"$work/big.bin"
  mkdir -p "$root"
  cp -al "$work/src" "$work/serial" "$work/tree" "$root/"
  chmod -R a+rX "$work/src" "$work/serial" "$work/tree"
  chown -R xfrtest "$root"
}

# ---- runs in turns -------------------------------------------------------------------
now() { date +%s.%N; }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
declare -A run_times
# in_turns SPEC...: each SPEC is "LABEL;CHECK;RESET;COMMAND ARGS", run R
# rounds in turns; RESET before and CHECK after each run, neither timed. A
# run that fails, overruns --timeout or leaves wrong bytes counts as "FAIL"
# for its label (the others go on).
in_turns() {
  local run spec label check reset command start end status
  for run in $(seq "$rounds"); do
    for spec in "$@"; do
      IFS=';' read -r label check reset command <<<"$spec"
      [ "$run" = 1 ] && run_times[$label]=
      $reset
      start=$(now)
      status=0
      # In the background and waited for, so that a signal ends the script at
      # once (its cleanup ends the client in C), not after the run.
      # shellcheck disable=SC2086  # the command and its arguments
      timeout -k 5 "$limit" ip netns exec "$ns_c" bash -c "$(declare -f $command); $command" \
        >"$work/run.out" 2>&1 &
      wait $! || status=$?
      end=$(now)
      if [ "$status" != 0 ]; then
        echo "wan: $label: exit $status after $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }') s$([ "$status" = 124 ] && echo " (over $limit s)")" >&2
        tail -n 5 "$work/run.out" >&2
        run_times[$label]+="FAIL "
        continue
      fi
      if ! $check; then
        echo "wan: $label: the files differ" >&2
        run_times[$label]+="FAIL "
        continue
      fi
      run_times[$label]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') "
    done
  done
  for spec in "$@"; do
    label=${spec%%;*}
    printf '  %-46s %8s s  (runs: %s)\n' "$label" "$(middle "$label")" "${run_times[$label]% }" >&2
  done
}
# middle LABEL: the median of its runs, or FAIL when any failed.
# shellcheck disable=SC2086  # a list of times, one word each
middle() {
  case " ${run_times[$1]}" in *" FAIL"*) echo FAIL; return ;; esac
  printf '%s\n' ${run_times[$1]} | median
}
# shellcheck disable=SC2086
spread() {
  case " ${run_times[$1]} ${run_times[$2]}" in *" FAIL"*) echo "-"; return ;; esac
  paste -d' ' <(printf '%s\n' ${run_times[$1]}) <(printf '%s\n' ${run_times[$2]}) |
    awk 'NR == 1 || $1 / $2 < lo { lo = $1 / $2 } NR == 1 || $1 / $2 > hi { hi = $1 / $2 }
         END { printf "%.2f to %.2f", lo, hi }'
}

# The commands run inside C (in_turns hands over their definitions): each is
# one client process, or the one ftplib process.
lftp_settings="set cmd:fail-exit yes; set net:max-retries 2; set net:timeout 30; set xfer:clobber on; set ftp:passive-mode on; set ftp:prefer-epsv no"
export lftp_settings url work files serial parallel xfr
export ftplib_peer=$here/ftplib_files_peer.py
export upload_list serial_list

xfr_mget() { cd "$work/out" && "$xfr" -q -C src -P "$parallel" mget '*.bin'; }
xfr_mput() { cd "$work/src" && "$xfr" -q -C up -P "$parallel" mput '*.bin'; }
xfr_mget_pipelined() { cd "$work/out" && "$xfr" -q --pipeline -C src -P "$parallel" mget '*.bin'; }
xfr_mput_pipelined() { cd "$work/src" && "$xfr" -q --pipeline -C up -P "$parallel" mput '*.bin'; }
ftplib_get() { /usr/bin/python3 -I "$ftplib_peer" "$XFR_HOST" 21 "$XFR_USER" "$XFR_PASSWORD" get "$parallel" /src "$work/out"; }
ftplib_put() { /usr/bin/python3 -I "$ftplib_peer" "$XFR_HOST" 21 "$XFR_USER" "$XFR_PASSWORD" put "$parallel" /up "$work/src"; }
curl_get() { curl -sS --disable-epsv -Z --parallel-max "$parallel" "$url/src/f[001-$(printf '%03d' "$files")].bin" -o "$work/out/f#1.bin"; }
curl_put() { cd "$work/src" && curl -sS --disable-epsv -Z --parallel-max "$parallel" -T "{$upload_list}" "$url/up/"; }
lftp_mirror_get() { lftp -e "$lftp_settings; mirror --parallel=$parallel /src $work/out; bye" "$url"; }
lftp_mput() { cd "$work/src" && lftp -e "$lftp_settings; mput -P $parallel -O /up *.bin; bye" "$url"; }

xfr_tree_get() { cd "$work/out" && "$xfr" -q -P "$parallel" mirror tree tree; }
xfr_tree_put() { cd "$work" && "$xfr" -q -P "$parallel" mirror -R tree up/tree; }
xfr_tree_get_pipelined() { cd "$work/out" && "$xfr" -q --pipeline -P "$parallel" mirror tree tree; }
xfr_tree_put_pipelined() { cd "$work" && "$xfr" -q --pipeline -P "$parallel" mirror -R tree up/tree; }
lftp_tree_get() { lftp -e "$lftp_settings; mirror --parallel=$parallel /tree $work/out/tree; bye" "$url"; }
lftp_tree_put() { lftp -e "$lftp_settings; mirror -R --parallel=$parallel $work/tree /up/tree; bye" "$url"; }

xfr_big_put() { cd "$work" && "$xfr" -q put big.bin up/big.bin; }
lftp_big_put() { cd "$work" && lftp -e "$lftp_settings; put big.bin -o /up/big.bin; bye" "$url"; }
curl_big_put() { cd "$work" && curl -sS --disable-epsv -T big.bin "$url/up/big.bin"; }

xfr_serial_get() { cd "$work/out" && "$xfr" -q -C serial mget '*.bin'; }
xfr_serial_put() { cd "$work/serial" && "$xfr" -q -C up mput '*.bin'; }
ftplib_serial_get() { /usr/bin/python3 -I "$ftplib_peer" "$XFR_HOST" 21 "$XFR_USER" "$XFR_PASSWORD" get 1 /serial "$work/out"; }
ftplib_serial_put() { /usr/bin/python3 -I "$ftplib_peer" "$XFR_HOST" 21 "$XFR_USER" "$XFR_PASSWORD" put 1 /up "$work/serial"; }
curl_serial_get() { curl -sS --disable-epsv "$url/serial/f[001-$(printf '%03d' "$serial")].bin" -o "$work/out/f#1.bin"; }
curl_serial_put() { cd "$work/serial" && curl -sS --disable-epsv -T "{$serial_list}" "$url/up/"; }
lftp_serial_get() { lftp -e "$lftp_settings; mget -O $work/out /serial/*.bin; bye" "$url"; }
lftp_serial_put() { cd "$work/serial" && lftp -e "$lftp_settings; mput -O /up *.bin; bye" "$url"; }

reset_up() { rm -rf "$root/up"; mkdir -p "$root/up"; chown xfrtest "$root/up"; }
reset_down() { rm -rf "$work/out"; mkdir -p "$work/out"; }
check_down() { diff -r "$work/src" "$work/out" >/dev/null; }
check_up() { diff -r "$work/src" "$root/up" >/dev/null; }
check_tree_down() { diff -r "$work/tree" "$work/out/tree" >/dev/null; }
check_tree_up() { diff -r "$work/tree" "$root/up/tree" >/dev/null; }
check_big_up() { cmp -s "$work/big.bin" "$root/up/big.bin"; }
check_serial_down() { diff -r "$work/serial" "$work/out" >/dev/null; }
check_serial_up() { diff -r "$work/serial" "$root/up" >/dev/null; }

# ---- the groups ----------------------------------------------------------------------
rows=()   # "LABEL OF THE ROW|XFR LABEL|PEER LABEL" per RTT, printed at the end
row() { rows+=("$1|$2|$3"); }
notes=()

many_files() {  # $1: the row's prefix
  local p=$1
  in_turns "$p down: xfr -P $parallel mget;check_down;reset_down;xfr_mget" \
    "$p down: xfr -P $parallel --pipeline mget;check_down;reset_down;xfr_mget_pipelined" \
    "$p down: ftplib x$parallel;check_down;reset_down;ftplib_get" \
    "$p down: curl -Z;check_down;reset_down;curl_get" \
    "$p down: lftp mirror -P $parallel;check_down;reset_down;lftp_mirror_get"
  in_turns "$p up: xfr -P $parallel mput;check_up;reset_up;xfr_mput" \
    "$p up: xfr -P $parallel --pipeline mput;check_up;reset_up;xfr_mput_pipelined" \
    "$p up: ftplib x$parallel;check_up;reset_up;ftplib_put" \
    "$p up: curl -Z -T;check_up;reset_up;curl_put" \
    "$p up: lftp mput -P $parallel;check_up;reset_up;lftp_mput"
  local dir peer pipeline
  for dir in down up; do
    for pipeline in "" " --pipeline"; do
      local ours
      ours="$p $dir: xfr -P $parallel$pipeline m$([ $dir = down ] && echo get || echo put)"
      for peer in "ftplib x$parallel" "$([ $dir = down ] && echo "curl -Z" || echo "curl -Z -T")" \
        "$([ $dir = down ] && echo "lftp mirror -P $parallel" || echo "lftp mput -P $parallel")"; do
        row "$p $dir: xfr$pipeline / $peer" "$ours" "$p $dir: $peer"
      done
    done
  done
}

group_files() {
  echo "wan: $files x $kb KiB on $parallel connections; round trip $(rtt_probe)" >&2
  many_files "$files x $kb KiB, $parallel conn.,"
}

group_loss() {
  set_loss "$loss"
  echo "wan: $files x $kb KiB on $parallel connections, $loss % loss each way; round trip $(rtt_probe)" >&2
  local before
  before=$(dropped)
  many_files "$files x $kb KiB, $parallel conn., $loss % loss,"
  notes+=("$loss % loss: $(($(dropped) - before)) packets dropped by nftables over the group's runs")
  set_loss 0
}

group_tree() {
  echo "wan: mirror of $tree_files files in $tree_dirs directories; round trip $(rtt_probe)" >&2
  local p="mirror $tree_files files / $tree_dirs dirs, -P $parallel,"
  in_turns "$p down: xfr mirror;check_tree_down;reset_down;xfr_tree_get" \
    "$p down: xfr --pipeline mirror;check_tree_down;reset_down;xfr_tree_get_pipelined" \
    "$p down: lftp mirror;check_tree_down;reset_down;lftp_tree_get" \
    "$p up: xfr mirror -R;check_tree_up;reset_up;xfr_tree_put" \
    "$p up: xfr --pipeline mirror -R;check_tree_up;reset_up;xfr_tree_put_pipelined" \
    "$p up: lftp mirror -R;check_tree_up;reset_up;lftp_tree_put"
  row "$p down: xfr / lftp" "$p down: xfr mirror" "$p down: lftp mirror"
  row "$p down: xfr --pipeline / lftp" "$p down: xfr --pipeline mirror" "$p down: lftp mirror"
  row "$p up: xfr / lftp" "$p up: xfr mirror -R" "$p up: lftp mirror -R"
  row "$p up: xfr --pipeline / lftp" "$p up: xfr --pipeline mirror -R" "$p up: lftp mirror -R"
}

# The faults group: one packet lost on purpose, on the wire (the receiving
# end's ingress, as set_loss drops), in one `xfr get` or `put` of a small
# file; the run's time beside a clean run's tells what the loss cost. Each
# case: "WHAT%get or put%rule at S's ingress%rule at C's ingress", a rule
# being the match of the packets of which `numgen inc` picks the Nth (0: the
# first that matches, 1: the second). Payloads are matched by their first
# bytes: "RETR" 0x52455452, "227" 0x323237, "150" 0x313530, "226" 0x323236.
fault_cases=(
  "the data connection's SYN%get%tcp dport != 21 tcp flags & (syn|ack) == syn numgen inc mod 1000000 == 0%"
  "the data handshake's last ACK, then the SYN-ACK sent again%get%tcp dport != 21 tcp flags & (syn|ack|fin|rst|psh) == ack numgen inc mod 1000000 == 0%tcp sport != 21 tcp flags & (syn|ack) == syn|ack numgen inc mod 1000000 == 1"
  "the PASV reply%get%%tcp sport 21 @ih,0,24 0x323237 numgen inc mod 1000000 == 0"
  "RETR%get%tcp dport 21 @ih,0,32 0x52455452 numgen inc mod 1000000 == 0%"
  "the 150 of RETR%get%%tcp sport 21 @ih,0,24 0x313530 numgen inc mod 1000000 == 0"
  "the first data segment down%get%%tcp sport != 21 ip length > 100 numgen inc mod 1000000 == 0"
  "the last data segment down, with the server's FIN%get%%tcp sport != 21 tcp flags & fin == fin numgen inc mod 1000000 == 0"
  "the 226 of RETR%get%%tcp sport 21 @ih,0,24 0x323236 numgen inc mod 1000000 == 0"
  "the first data segment up%put%tcp dport != 21 ip length > 100 numgen inc mod 1000000 == 0%"
  "the client's FIN of the data up%put%tcp dport != 21 tcp flags & fin == fin numgen inc mod 1000000 == 0%"
  "the 226 of STOR%put%%tcp sport 21 @ih,0,24 0x323236 numgen inc mod 1000000 == 0"
)
fault_rule() {  # NAMESPACE RULE: the rule alone in table netdev xfrfault (none when empty)
  ip netns exec "$1" nft delete table netdev xfrfault 2>/dev/null || true
  [ -n "$2" ] || return 0
  ip netns exec "$1" nft -f - <<EOF
table netdev xfrfault {
  chain in {
    type filter hook ingress device eth0 priority 0; policy accept;
    $2 counter drop
  }
}
EOF
}
fault_drops() { ip netns exec "$1" nft list table netdev xfrfault 2>/dev/null | awk '/counter packets/ { n += $(NF - 3) } END { print n + 0 }'; }
xfr_fault_get() { cd "$work/out" && "$xfr" -q get src/f001.bin; }
xfr_fault_put() { cd "$work/src" && "$xfr" -q put f001.bin up/f001.bin; }
check_fault_get() { cmp -s "$work/src/f001.bin" "$work/out/f001.bin"; }
check_fault_put() { cmp -s "$work/src/f001.bin" "$root/up/f001.bin"; }
fault_lines=()
group_faults() {
  echo "wan: one packet lost on purpose in one small get or put; round trip $(rtt_probe)" >&2
  local spec what op on_s on_c clean
  in_turns "faults: clean get;check_fault_get;reset_down;xfr_fault_get" "faults: clean put;check_fault_put;reset_up;xfr_fault_put"
  for spec in "${fault_cases[@]}"; do
    IFS='%' read -r what op on_s on_c <<<"$spec"
    fault_rule "$ns_s" "$on_s"
    fault_rule "$ns_c" "$on_c"
    local saved=$rounds
    rounds=1
    in_turns "faults: $what;check_fault_$op;reset_$([ "$op" = get ] && echo down || echo up);xfr_fault_$op"
    rounds=$saved
    local dropped_here=$(( $(fault_drops "$ns_s") + $(fault_drops "$ns_c") ))
    fault_rule "$ns_s" ""
    fault_rule "$ns_c" ""
    clean=$(middle "faults: clean $op")
    local took
    took=$(middle "faults: $what")
    fault_lines+=("| $what | xfr $op | $dropped_here | $took | $clean | $(awk -v a="$took" -v b="$clean" 'BEGIN { if (a == "FAIL" || b == "FAIL") print "-"; else printf "%.2f", a - b }') |")
  done
}

group_big() {
  echo "wan: one $big_mib MiB upload; round trip $(rtt_probe)" >&2
  local p="one $big_mib MiB file, up:"
  in_turns "$p xfr put;check_big_up;reset_up;xfr_big_put" \
    "$p lftp put;check_big_up;reset_up;lftp_big_put" \
    "$p curl -T;check_big_up;reset_up;curl_big_put"
  row "$p xfr / lftp" "$p xfr put" "$p lftp put"
  row "$p xfr / curl" "$p xfr put" "$p curl -T"
}

group_serial() {
  echo "wan: $serial files one after the other on one connection; round trip $(rtt_probe)" >&2
  local p="$serial x $kb KiB, one conn.,"
  in_turns "$p down: xfr mget;check_serial_down;reset_down;xfr_serial_get" \
    "$p down: ftplib;check_serial_down;reset_down;ftplib_serial_get" \
    "$p down: curl;check_serial_down;reset_down;curl_serial_get" \
    "$p down: lftp mget;check_serial_down;reset_down;lftp_serial_get"
  in_turns "$p up: xfr mput;check_serial_up;reset_up;xfr_serial_put" \
    "$p up: ftplib;check_serial_up;reset_up;ftplib_serial_put" \
    "$p up: curl -T;check_serial_up;reset_up;curl_serial_put" \
    "$p up: lftp mput;check_serial_up;reset_up;lftp_serial_put"
  local dir peer
  for dir in down up; do
    for peer in ftplib "$([ $dir = down ] && echo curl || echo "curl -T")" "lftp m$([ $dir = down ] && echo get || echo put)"; do
      row "$p $dir: xfr / $peer" "$p $dir: xfr m$([ $dir = down ] && echo get || echo put)" "$p $dir: $peer"
    done
  done
}

# ---- the run -------------------------------------------------------------------------
began=$(date -u '+%Y-%m-%d %H:%M UTC')
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
make_link
start_vsftpd
make_files
upload_list=$(cd "$work/src" && printf '%s\n' *.bin | paste -sd,)
serial_list=$(cd "$work/serial" && printf '%s\n' *.bin | paste -sd,)
reset_up
reset_down
echo "wan: $(nproc) CPUs, load $load_start; xfr $xfr ($("$xfr" -V 2>&1 | head -n 1))" >&2

declare -A rtt_seen
output=$work/tables.md
for rtt in ${rtts//,/ }; do
  set_delay "$rtt"
  rtt_seen[$rtt]=$(rtt_probe)
  echo "wan: round trip $rtt ms asked: ${rtt_seen[$rtt]} measured" >&2
  rows=()
  notes=()
  fault_lines=()
  for group in ${groups//,/ }; do
    case $group in
      files|loss|tree|big|serial|faults)
        probe_start
        "group_$group" "$rtt"
        notes+=("round trip under the load of the $group group's runs: $(probe_stop)")
        ;;
      *) echo "wan: unknown group $group" >&2; exit 2 ;;
    esac
  done
  {
    echo
    echo "### Round trip $rtt ms (measured ${rtt_seen[$rtt]}, 20 TCP connects before the runs)"
    echo
    for note in "${notes[@]}"; do echo "- $note"; done
    echo
    echo "| what | xfr s | peer s | ratio | run by run |"
    echo "|---|---:|---:|---:|---|"
    for line in "${rows[@]}"; do
      IFS='|' read -r what ours theirs <<<"$line"
      a=$(middle "$ours") b=$(middle "$theirs")
      if [ "$a" = FAIL ] || [ "$b" = FAIL ]; then r=-; else r=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }'); fi
      printf '| %s | %s | %s | %s | %s |\n' "$what" "$a" "$b" "$r" "$(spread "$ours" "$theirs")"
    done
    if [ ${#fault_lines[@]} -gt 0 ]; then
      echo
      echo "One packet lost on purpose (the faults group): the run's time beside the median of 3 clean runs."
      echo
      echo "| packet lost | run | dropped | s | clean s | cost s |"
      echo "|---|---|---:|---:|---:|---:|"
      printf '%s\n' "${fault_lines[@]}"
    fi
    echo
    echo "Every run (s), in the order they ran:"
    echo
    echo "| run | median | runs |"
    echo "|---|---:|---|"
    for label in "${!run_times[@]}"; do echo "$label"; done | sort | while read -r label; do
      printf '| %s | %s | %s |\n' "$label" "$(middle "$label")" "${run_times[$label]% }"
    done
  } >>"$output"
  for label in "${!run_times[@]}"; do unset "run_times[$label]"; done
done

echo
echo "## bench/wan.sh: $began"
echo
echo "- Machine: $(nproc) CPUs; load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end."
echo "- Link: vde_switch (hub) and wirefilter between two network namespaces, delay RTT/2 each way; vsftpd in one, the clients in the other."
echo "- $rounds runs per figure in turns, median of the whole process's wall time; ratio = xfr's time / the peer's: below 1 xfr is faster."
echo "- xfr: $("$xfr" -V 2>&1 | head -n 1); lftp $(lftp --version | head -n 1 | awk '{ print $4 }'); $(curl --version | head -n 1 | cut -d' ' -f1-2); Python $(/usr/bin/python3 -c 'import platform; print(platform.python_version())') ftplib."
cat "$output"
