#!/usr/bin/env bash
# Shows the launcher at work on a private virtual LAN: the demo Trovela server at
# 192.168.77.20 and the launcher at 192.168.77.10, each in a network namespace of its own, so
# that the launcher's broadcast and subnet scan never reach the machine's real network.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build/dev"
shots_dir=""

usage() {
  cat <<EOF
Usage: scripts/demo-lan.sh [--build-dir DIR] [--screenshots DIR]

Sets up a private virtual LAN (192.168.77.0/24, network namespaces joined by a bridge; nothing
leaves it), starts the demo Trovela server at 192.168.77.20 and the launcher at 192.168.77.10.

  With DISPLAY set, the launcher opens full screen on your display; close it with the x of its
  control bar (move the pointer to the top edge) or press Ctrl-C here.
  Without DISPLAY, it runs on a private virtual display and a screenshot of each phase (splash,
  setup, application, control bar shown) is saved to a folder that is named at the end.

  --build-dir DIR     build tree holding src/trovela and tools/demo-server (default build/dev)
  --screenshots DIR   where the screenshots go (default: a new folder under the build tree)

Network namespaces need root. As a normal user, run it through sudo and keep your display
(./run does that for you); the launcher then runs as you, on your display:
  sudo --preserve-env=DISPLAY,XAUTHORITY scripts/demo-lan.sh
A display reached over TCP (ssh -X) is not reachable from inside a namespace; leave DISPLAY
unset there to get screenshots instead.
Everything it starts is stopped, and the namespaces are removed, when it ends.
EOF
}

while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || { usage >&2; exit 2; }; build_dir=$2; shift 2 ;;
    --screenshots) [ $# -ge 2 ] || { usage >&2; exit 2; }; shots_dir=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo-lan: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done

build_dir=$(cd "$build_dir" 2>/dev/null && pwd) || { echo "demo-lan: no build tree $build_dir" >&2; exit 1; }
use_display=0
if [ -n "${DISPLAY:-}" ]; then
  use_display=1
else
  for tool in import xdotool; do
    command -v "$tool" >/dev/null || { echo "demo-lan: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
  done
fi

# shellcheck source=scripts/lan-session.sh
source "$root/scripts/lan-session.sh"
lan_session_start demo-lan "$build_dir"

start_demo_server demo
echo "demo-lan: demo server ready (requests are recorded in its log)"

launcher_home "$work"
log="$work/launcher.log"

# Started through sudo by a normal user: the launcher runs as that user, as on a till, and what
# it writes (its throwaway home, the screenshots) belongs to that user.
as_user=()
owner=""
if [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ]; then
  owner="$SUDO_UID:${SUDO_GID:-$SUDO_UID}"
  as_user=(setpriv "--reuid=$SUDO_UID" "--regid=${SUDO_GID:-$SUDO_UID}" --init-groups)
  chown -R "$owner" "$work/home" "$work/tmp" "$work/run"
  launcher_env=("${launcher_env[0]}" -u WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS "${launcher_env[@]:1}")
fi
give_back() { if [ -n "$owner" ]; then chown "$owner" "$@"; fi; }

if [ "$use_display" = 1 ]; then
  home=$HOME
  [ -n "$owner" ] && home=$(getent passwd "$SUDO_UID" | cut -d: -f6)
  launcher_env+=("DISPLAY=$DISPLAY" "XAUTHORITY=${XAUTHORITY:-$home/.Xauthority}")
  # As root, WebKit's sandbox cannot start; the demo turns it off, the program never does.
  [ -z "$owner" ] && launcher_env+=("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1")
  start_group "$vlan" exec "$lan" "$client_ip" "${as_user[@]}" "${launcher_env[@]}" "$launcher" \
    > >(tee "$log") 2>&1
  launcher_pid=$started_pid
  echo "demo-lan: launcher started on $DISPLAY; close it from its control bar or press Ctrl-C"
  status=0
  wait "$launcher_pid" || status=$?
  echo "demo-lan: launcher ended with status $status"
  exit 0
fi

if [ -z "$shots_dir" ]; then
  shots_dir="$build_dir/demo-screenshots/$(date +%Y%m%d-%H%M%S)"
fi
if [ -n "$owner" ]; then "${as_user[@]}" mkdir -p "$shots_dir"; else mkdir -p "$shots_dir"; fi
shots_dir=$(cd "$shots_dir" && pwd)
display_file="$work/display"
# The display server and window manager run as root; with a home of their own when the launcher
# runs as the user, so that nothing of theirs lands in the user's.
display_env=("${launcher_env[@]}")
if [ -n "$owner" ]; then
  mkdir -p "$work/display-home"
  display_env=(env "HOME=$work/display-home" "XDG_CACHE_HOME=$work/display-home/.cache"
    "XDG_RUNTIME_DIR=$work/display-home")
fi
start_group "$vlan" exec "$lan" "$client_ip" "${display_env[@]}" "$root/tests/support/with_display.sh" \
  sh -c 'echo "$DISPLAY" > "$1"; shift; exec "$@"' sh "$display_file" "${as_user[@]}" \
  "${launcher_env[@]}" "$launcher" > >(tee "$log") 2>&1
launcher_pid=$started_pid

# Waits up to $2 seconds for a launcher line holding $1.
wait_line() {
  local i
  for i in $(seq $(($2 * 10))); do
    grep -qF -- "$1" "$log" 2>/dev/null && return 0
    kill -0 "$launcher_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
on_display() {
  "$vlan" exec "$lan" "$client_ip" env "DISPLAY=$(cat "$display_file")" "$@"
}
shot() {
  on_display import -window root "$shots_dir/$1.png" && give_back "$shots_dir/$1.png" &&
    echo "demo-lan: screenshot $shots_dir/$1.png"
}
phase() {
  wait_line "$2" "$3" || { echo "demo-lan: no \"$2\" from the launcher" >&2; exit 1; }
  sleep "$4"
  shot "$1"
}

phase 1-splash "[App] Window Loaded" 30 0.7
phase 2-setup "[Discovery] Sending UDP broadcast" 30 0.2
phase 3-application "[App] Control Bar Injected" 90 1
on_display xdotool mousemove 600 40 mousemove 640 3
sleep 1
shot 4-bar-shown
echo "demo-lan: screenshots are in $shots_dir"
