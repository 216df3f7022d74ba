#!/usr/bin/env bash
# Runs a Windows test program under Wine inside the client namespace of a private virtual LAN
# (tests/support/vlan.sh, 192.168.77.0/24), so that its broadcasts and subnet scans, and what
# Wine tells it about adapters, belong to that LAN alone and never to the machine's network.
#
#   tests/platform/windows/wine_lan.sh [--scene S] [--demo-server PATH] BUILD_DIR EXE [ARG...]
#
# Scenes (what runs on the LAN besides the client 192.168.77.10):
#   udp     the demo server on 192.168.77.20, answering discovery (the default)
#   scan    the demo server on 192.168.77.40 with discovery off, a host on .20 that serves
#           nothing: only the subnet scan finds the server
#   empty   a host on .20 that serves nothing: neither the broadcast nor the scan finds a server
#
# Wine runs from its own prefix, BUILD_DIR/wine-prefix-lan (made once), with a wineserver
# started inside the client namespace: a wineserver is per prefix, and one started outside
# would run Wine's services (nsiproxy answering for the adapters among them) on the machine's
# network. Every Wine process of that prefix is checked to be in the client namespace before
# the program starts. The program sees the LAN in its environment: TROVELA_LAN_SCENE,
# TROVELA_LAN_CLIENT, TROVELA_LAN_SERVER (empty in the empty scene) and TROVELA_LAN_SERVER_LOG
# (the demo server's records, as a Windows path). Its exit status is the script's; it is ended
# after TROVELA_LAN_TIMEOUT seconds (default 240).
#
# The wineserver, the demo server and the LAN are removed at the end, whatever happens. Wine's
# output and the program's go to files under BUILD_DIR/wine-lan-<pid>/, never to the caller's
# pipes, so that a caller such as ctest never waits on Wine's helper processes; the program's
# output is copied to standard output when it ends. Needs root: exits 77 otherwise, and 77 as
# well when the demo server is not built.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../../.." && pwd)
vlan="$source_dir/tests/support/vlan.sh"

usage() {
  sed -n '6,13p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
die() {
  echo "wine_lan.sh: $*" >&2
  exit 1
}
skip() {
  echo "wine_lan.sh: $*; skipped" >&2
  exit 77
}

scene=udp
demo_server=${TROVELA_DEMO_SERVER:-$source_dir/build/dev/tools/demo-server/trovela-demo-server}
while [ $# -gt 0 ]; do
  case "$1" in
    --scene)
      scene=${2:?--scene needs a name}
      shift 2
      ;;
    --demo-server)
      demo_server=${2:?--demo-server needs a path}
      shift 2
      ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || usage
case "$scene" in udp | scan | empty) ;; *) die "unknown scene '$scene' (udp, scan or empty)" ;; esac
build=$(cd "$1" && pwd) || die "no build directory '$1'"
exe=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
shift 2
[ -f "$exe" ] || die "no program '$exe'"

[ "$(id -u)" = 0 ] || skip "needs root (network namespaces)"
if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
  skip "Wine is not installed"
fi
if [ "$scene" != empty ] && [ ! -x "$demo_server" ]; then
  skip "no demo server at $demo_server (build it in the dev tree, or pass --demo-server)"
fi

# Only Wine's own processes carry WINEPREFIX: that is how they are found below.
prefix="$build/wine-prefix-lan"
wine_env=(WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=")
with_wine() { env "${wine_env[@]}" "$@"; }
client=192.168.77.10
case "$scene" in
  udp) server=192.168.77.20 hosts=(192.168.77.20) ;;
  scan) server=192.168.77.40 hosts=(192.168.77.20 192.168.77.40) ;;
  empty) server="" hosts=(192.168.77.20) ;;
esac
name="twl$$"
ns=$("$vlan" ns "$name" "$client")
work="$build/wine-lan-$$"
log="$work/wine.log"

# One LAN run per prefix at a time: its wineserver lives in one namespace.
exec 9>"$build/wine-prefix-lan.lock"
flock -w 600 9 || die "another run holds $build/wine-prefix-lan.lock"

netns_inode() { stat -L -c %i "$1" 2>/dev/null || echo none; }
# The state letter of a process (R, S, Z, ...), "gone" once it has been reaped.
process_state() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo gone; return; }
  stat=${stat##*) }
  echo "${stat%% *}"
}

# The processes of this prefix (Wine's clients, services and server all carry WINEPREFIX).
prefix_processes() {
  local dir
  for dir in /proc/[0-9]*; do
    if tr '\0' '\n' 2>/dev/null <"$dir/environ" | grep -qxF "WINEPREFIX=$prefix"; then
      echo "${dir#/proc/}"
    fi
  done
}

stop_wine() {
  [ -d "$prefix" ] || return 0
  with_wine wineserver -k >>"$log" 2>&1 || true
  # -k returns before the server has gone; wait (bounded) until it has.
  with_wine timeout 30 wineserver -w >>"$log" 2>&1 || true
  local pid left
  left=$(prefix_processes)
  if [ -n "$left" ]; then
    echo "wine_lan.sh: Wine processes of $prefix still running after wineserver -k:" \
      "$left; ending them" >&2
    # shellcheck disable=SC2086  # one id a word
    for pid in $left; do kill -KILL "$pid" 2>/dev/null || true; done
  fi
}

server_pid=""
# shellcheck disable=SC2317  # called through the trap
cleanup() {
  local status=$?
  stop_wine
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    if ! timeout 10 tail --pid="$server_pid" -f /dev/null 2>/dev/null; then
      kill -KILL "$server_pid" 2>/dev/null || true
    fi
  fi
  if ! "$vlan" down "$name" >>"$log" 2>&1; then
    echo "wine_lan.sh: vlan.sh down $name failed (see $log)" >&2
  elif [ "$status" = 0 ]; then
    rm -rf "$work"  # the logs are kept when something failed
  fi
  exit "$status"
}

mkdir -p "$work"
: >"$log"
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# A server of this prefix left by an earlier run that was killed would be in another namespace.
stop_wine
# So would that run's LAN, when the run it is named after has gone, with what that run started
# in it (its demo server, its program): every process inside one of its namespaces.
for lan in /run/netns/twl*-lan; do
  [ -e "$lan" ] || continue
  old=${lan#/run/netns/twl}
  old=${old%-lan}
  if ! [[ "$old" =~ ^[0-9]+$ ]] || [ -e "/proc/$old" ]; then continue; fi
  echo "wine_lan.sh: removing the LAN of an earlier run that ended without it (twl$old)" >&2
  stale=" "
  for host_ns in /run/netns/twl"$old"-*; do
    inode=$(netns_inode "$host_ns")
    [ "$inode" = none ] || stale+="$inode "
  done
  for dir in /proc/[0-9]*; do
    if [[ "$stale" == *" $(netns_inode "$dir/ns/net") "* ]]; then
      kill -KILL "${dir#/proc/}" 2>/dev/null || true
    fi
  done
  "$vlan" down "twl$old" >>"$log" 2>&1 || true
done

"$vlan" up "$name" "$client" "${hosts[@]}" >>"$log" 2>&1 || die "vlan.sh up failed (see $log)"
# Wine never inherits the lock: a server left running would hold it.
in_ns() { ip netns exec "$ns" env "${wine_env[@]}" "$@" 9>&-; }

server_log=""
if [ -n "$server" ]; then
  server_log="$work/demo-server.log"
  : >"$server_log"
  : >"$work/demo-server.out"  # before the server starts, which opens it in the background
  flags=()
  [ "$scene" = scan ] && flags+=(--no-udp)
  ip netns exec "$("$vlan" ns "$name" "$server")" "$demo_server" --address "$server" 9>&- \
    "${flags[@]}" --log "$server_log" >"$work/demo-server.out" 2>&1 </dev/null &
  server_pid=$!
  for _ in $(seq 200); do
    grep -q "demo-server: ready" "$work/demo-server.out" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "demo-server: ready" "$work/demo-server.out" ||
    die "the demo server did not start: $(cat "$work/demo-server.out")"
fi

started=$(date +%s)
# The prefix, made once, from inside the namespace (wineboot runs Wine's services).
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  in_ns timeout 300 wineboot -i >>"$log" 2>&1 </dev/null || die "wineboot failed (see $log)"
  # wineboot's server stays a few seconds; -p below would refuse to start beside it.
  with_wine timeout 60 wineserver -w >>"$log" 2>&1 || true
fi
# Persistent until -k; its output goes to the log, never to the caller's pipes.
in_ns wineserver -p >>"$log" 2>&1 </dev/null || die "wineserver -p failed (see $log)"
# The first programs start Wine's services, and load its network driver, in the namespace.
in_ns timeout 120 wine cmd /c exit 0 >>"$log" 2>&1 </dev/null || die "Wine did not start (see $log)"
echo "--- ipconfig /all under Wine in $ns" >>"$log"
in_ns timeout 60 wine ipconfig /all >>"$log" 2>&1 </dev/null || true
echo "wine_lan.sh: Wine up in $ns in $(($(date +%s) - started)) s" >&2

# Every process of the prefix, the wineserver and Wine's services included, is in the client
# namespace; otherwise nothing runs.
want=$(netns_inode "/run/netns/$ns")
host=$(netns_inode /proc/$$/ns/net)  # this script runs in the machine's own namespace
if [ "$want" = none ] || [ "$want" = "$host" ]; then
  die "namespace $ns is missing or is the host's"
fi
count=0
for pid in $(prefix_processes); do
  have=$(netns_inode "/proc/$pid/ns/net")
  # A process that has ended since it was listed (a program of the start-up) is no concern,
  # nor one that has ended and waits to be reaped (a zombie has no namespace left to show).
  [ "$have" = none ] && [[ "$(process_state "$pid")" =~ ^(gone|Z|X)$ ]] && continue
  [ "$have" = "$want" ] || die "Wine process $pid ($(cat "/proc/$pid/comm" 2>/dev/null)) is" \
    "outside $ns; refusing to run"
  count=$((count + 1))
done
[ "$count" -gt 0 ] || die "no Wine process of $prefix found; refusing to run"

export TROVELA_LAN_SCENE="$scene" TROVELA_LAN_CLIENT="$client" TROVELA_LAN_SERVER="$server"
export TROVELA_LAN_SERVER_LOG=""
[ -n "$server_log" ] && TROVELA_LAN_SERVER_LOG="Z:${server_log//\//\\}"

# The program checks its own namespace once more as it starts, then becomes Wine.
set +e
# shellcheck disable=SC2016  # expanded by the inner shell
ip netns exec "$ns" env "${wine_env[@]}" bash -c '
  [ "$(stat -L -c %i /proc/self/ns/net)" = "$1" ] || { echo "not in the client namespace" >&2; exit 1; }
  shift
  exec timeout --kill-after=10 "${TROVELA_LAN_TIMEOUT:-240}" wine "$@"
' wine_lan "$want" "$exe" "$@" >"$work/program.out" 2>&1 </dev/null 9>&-
status=$?
set -e
cat "$work/program.out"
echo "wine_lan.sh: $(basename "$exe") exited $status after $(($(date +%s) - started)) s" \
  "(Wine's output: $log, kept when it failed)" >&2
exit "$status"
