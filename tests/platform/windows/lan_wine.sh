#!/usr/bin/env bash
# Runs a Windows test program inside the client namespace (192.168.77.10) of a private virtual
# LAN, with a wineserver of its own started in that namespace (Wine's sockets live in the
# server), while the server host (192.168.77.20) answers discovery and serves the CA:
#   tests/platform/windows/lan_wine.sh BUILD_DIR PROGRAM.exe [ARG...]
# The Wine prefix is a linked copy of BUILD_DIR/wine-prefix (made by wine_session.sh start),
# removed again at the end, like the namespaces. Needs root: exits 77 (skipped) otherwise.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
program=${2:?program}
shift 2
if [ "$(id -u)" != 0 ]; then
  echo "lan_wine.sh: needs root (network namespaces); skipped" >&2
  exit 77
fi
here=$(cd "$(dirname "$0")" && pwd)
vlan="$here/../../support/vlan.sh"
name="twl$$"
client=192.168.77.10
server=192.168.77.20
prefix="$build/wine-prefix-lan-$$"
work=$(mktemp -d)
server_pid=""

export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  if [ -d "$prefix" ] && [ -n "${client_ns:-}" ]; then
    ip netns exec "$client_ns" env WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
    timeout 30 ip netns exec "$client_ns" env WINEPREFIX="$prefix" wineserver -w \
      >/dev/null 2>&1 || true
  fi
  "$vlan" down "$name" >/dev/null 2>&1 || true
  rm -rf "$prefix" "$work"
}
trap cleanup EXIT

[ -f "$build/wine-prefix/system.reg" ] ||
  { echo "lan_wine.sh: no Wine prefix in $build (run wine_session.sh start first)" >&2; exit 1; }
# Hard links for the bulk of the prefix; the registry, which Wine rewrites, as real copies.
cp -al "$build/wine-prefix" "$prefix"
for hive in "$prefix"/*.reg; do
  cp --remove-destination "$build/wine-prefix/$(basename "$hive")" "$hive"
done

"$vlan" up "$name" "$client" "$server" >/dev/null
client_ns=$("$vlan" ns "$name" "$client")
server_ns=$("$vlan" ns "$name" "$server")

ip netns exec "$server_ns" python3 "$here/lan_server.py" "$work/ready" \
  >"$work/server.log" 2>&1 </dev/null &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/ready" ] && break
  sleep 0.1
done
[ -s "$work/ready" ] || { echo "lan_wine.sh: the server host did not start" >&2; cat "$work/server.log" >&2; exit 1; }

in_client() { ip netns exec "$client_ns" env WINEPREFIX="$prefix" TROVELA_LAN_CLIENT="$client" "$@"; }
# As wine_session.sh does: a persistent server and a first program, their output in files.
in_client wineserver -p >>"$work/wine.log" 2>&1
timeout 120 ip netns exec "$client_ns" env WINEPREFIX="$prefix" wine cmd /c exit 0 \
  >>"$work/wine.log" 2>&1 </dev/null
status=0
timeout 280 ip netns exec "$client_ns" env WINEPREFIX="$prefix" TROVELA_LAN_CLIENT="$client" \
  wine "$program" "$@" </dev/null || status=$?
exit "$status"
