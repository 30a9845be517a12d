# shellcheck shell=bash
# Sourced by the client scripts of bench/.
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
