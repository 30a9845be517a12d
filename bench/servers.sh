# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154  # $work, $root and $source_dir come from the script; what it sets, the script reads
# Sourced by the client scripts of bench/: the FTP server they measure
# against, on 127.0.0.1, as the tests run it, and the client they measure.
vsftpd=/opt/xfr-ftp-servers/vsftpd/usr/sbin/vsftpd

# default_xfr: the client of the source tree's build, build/client/xfr; a
# build made before the client moved to client/ has it under examples/.
default_xfr() {
  local candidate
  for candidate in client/xfr examples/xfr examples/xfr/xfr; do
    if [ -f "$source_dir/build/$candidate" ] && [ -x "$source_dir/build/$candidate" ]; then
      echo "$source_dir/build/$candidate"
      return
    fi
  done
  echo "$source_dir/build/client/xfr"  # none built: the error names where it belongs
}

# start_server KIND [VSFTPD_SETTING...]: vsftpd (for the test user xfrtest of
# .ci/install-ftp-servers.sh; the settings are added to its configuration) or
# pyftpdlib on a free port, serving $root, with its files and log in $work.
# Returns once it listens; sets port, user, password, owner (who must own what
# it serves), server_pid and url, and exports XFR_HOST, XFR_PORT, XFR_USER and
# XFR_PASSWORD for xfr.
start_server() {
  local kind=$1
  shift
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  case $kind in
    vsftpd)
      user=xfrtest password=xfrtest-pass owner=xfrtest
      mkdir -p "$work/empty"
      printf '%s\n' listen=YES listen_ipv6=NO listen_address=127.0.0.1 "listen_port=$port" background=NO \
        anonymous_enable=NO local_enable=YES write_enable=YES local_umask=022 "local_root=$root" \
        chroot_local_user=YES allow_writeable_chroot=YES "secure_chroot_dir=$work/empty" \
        connect_from_port_20=NO pam_service_name=xfr-ftp-test delay_failed_login=0 \
        max_per_ip=0 max_clients=0 "$@" >"$work/vsftpd.conf"
      chmod 600 "$work/vsftpd.conf"
      "$vsftpd" "$work/vsftpd.conf" >"$work/server.log" 2>&1 &
      ;;
    pyftpdlib)
      user=bench password=bench-pass owner=$(id -un)
      /usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$port" -w -d "$root" -u "$user" -P "$password" \
        >"$work/server.log" 2>&1 &
      ;;
    *) echo "$(basename "$0"): --server is vsftpd or pyftpdlib" >&2; exit 2 ;;
  esac
  server_pid=$!
  wait_for_server "$port" "$server_pid" "$work/server.log"
  url="ftp://$user:$password@127.0.0.1:$port"
  export XFR_HOST=127.0.0.1 XFR_PORT=$port XFR_USER=$user XFR_PASSWORD=$password
}

# wait_for_server PORT PID LOG: waits (at most 10 s) until the server of
# process PID listens on 127.0.0.1:PORT; if it dies first, shows its LOG and
# ends the script.
wait_for_server() {
  local port=$1 pid=$2 log=$3
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
    sleep 0.1
  done
  echo "$(basename "$0"): no server on 127.0.0.1:$port after 10 s" >&2
  exit 1
}
