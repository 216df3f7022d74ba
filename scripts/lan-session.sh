# shellcheck shell=bash
# The private virtual LAN that scripts/demo-lan.sh and bench/road_bench.sh run the launcher and
# the demo server on: the launcher at 192.168.77.10, the server at 192.168.77.20, each in a
# network namespace of its own (tests/support/vlan.sh), so that the launcher's broadcast and
# subnet scan never reach the machine's real network. Sourced, not run.
#
#   source "$root/scripts/lan-session.sh"
#   lan_session_start demo "$build_dir"   # LAN up, $work made, clean-up on exit
#   start_demo_server run1 --quiet-page   # $server_pid, $server_log
#   launcher_home "$work/run1"            # $launcher_env: a home of the launcher's own
#   stop_group "$server_pid"
#
# Everything started through start_group is stopped on exit, by process id (each leads a
# process group of its own, so what it started in turn goes too); the LAN is removed then. A
# script may define lan_session_on_exit to stop more first, and set lan_session_keep=1 to keep
# $work for a look.

lan_session_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
vlan="$lan_session_root/tests/support/vlan.sh"
client_ip=192.168.77.10
server_ip=192.168.77.20
lan=""
work=""
server_pid=""
server_log=""
lan_session_keep=0
lan_session_pids=()

# Ends the process group led by $1, which this script started: TERM, then KILL after 5 s. Once
# ended it is no longer this script's to stop (its id may be reused).
stop_group() {
  local pid=$1 _ kept=()
  [ -n "$pid" ] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for _ in "${lan_session_pids[@]}"; do [ "$_" = "$pid" ] || kept+=("$_"); done
  lan_session_pids=("${kept[@]}")
}

# Runs "$@" in the background in a process group of its own, stopped on exit; its pid in
# started_pid (not through a command substitution: the job must stay this shell's).
start_group() {
  setsid "$@" &
  started_pid=$!
  lan_session_pids+=("$started_pid")
}

# Polls the command "$@" every 50 ms for up to $1 seconds; false when it never held.
wait_until() {
  local seconds=$1 _
  shift
  for _ in $(seq $((seconds * 20))); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

lan_session_cleanup() {
  trap - EXIT INT TERM
  if declare -F lan_session_on_exit >/dev/null; then lan_session_on_exit || true; fi
  local pid
  for pid in "${lan_session_pids[@]}"; do stop_group "$pid"; done
  [ -z "$lan" ] || "$vlan" down "$lan" || true
  if [ -n "$work" ]; then
    if [ "$lan_session_keep" = 1 ]; then
      echo "$lan_session_name: logs of the run kept in $work" >&2
    else
      rm -rf "$work"
    fi
  fi
}

# Needs root; names the LAN $1 followed by this shell's pid, makes the work directory $work and
# brings the LAN up. $2: the build tree, whose launcher and demo server are checked.
lan_session_start() {
  lan_session_name=$1
  if [ "$(id -u)" != 0 ]; then
    echo "$lan_session_name: needs root for the network namespaces (and the server's port 443)" >&2
    exit 1
  fi
  launcher="$2/src/trovela"
  server="$2/tools/demo-server/trovela-demo-server"
  local binary
  for binary in "$launcher" "$server"; do
    if [ ! -x "$binary" ]; then
      echo "$lan_session_name: $binary is missing; build it first" >&2
      exit 1
    fi
  done
  lan="${1:0:4}$$"
  work=$(mktemp -d "/tmp/trovela-$1.XXXXXX")
  chmod 755 "$work"
  trap lan_session_cleanup EXIT
  trap 'exit 130' INT TERM
  "$vlan" up "$lan" "$client_ip" "$server_ip"
  echo "$lan_session_name: LAN $lan up: launcher $client_ip, server $server_ip"
}

# Starts the demo server with the tag $1 and options "${@:2}"; its records go to $server_log.
# Waits until it is ready (20 s at most).
start_demo_server() {
  local tag=$1
  shift
  server_log="$work/server-$tag.log"
  start_group "$vlan" exec "$lan" "$server_ip" "$server" --address "$server_ip" \
    --data-dir "$work/server-data" --log "$server_log" "$@" >"$work/server-$tag.out" 2>&1
  server_pid=$started_pid
  if ! wait_until 20 grep -q "demo-server: ready" "$work/server-$tag.out"; then
    cat "$work/server-$tag.out" >&2
    echo "$lan_session_name: the demo server did not start" >&2
    lan_session_keep=1
    exit 1
  fi
}

# A home, temporary and runtime directory of the launcher's own under $1: the CA it downloads
# and installs lands there, not in the real user's trust store, and nothing of an earlier run
# is found again. Sets launcher_env (an env command line) to them.
launcher_home() {
  local dir=$1
  mkdir -p "$dir/home/.local/share" "$dir/home/.cache" "$dir/home/.config" "$dir/tmp" "$dir/run"
  chmod 700 "$dir/run"
  launcher_env=(env "HOME=$dir/home" "TMPDIR=$dir/tmp" "XDG_DATA_HOME=$dir/home/.local/share"
    "XDG_CACHE_HOME=$dir/home/.cache" "XDG_CONFIG_HOME=$dir/home/.config"
    "XDG_RUNTIME_DIR=$dir/run")
}
