#!/usr/bin/env bash
# Runs a Windows test under Wine on the display that wine_session.sh started for the build:
#   with_wine_display.sh [--if-any] BUILD_DIR COMMAND...
# A window test exits 77 (its skip code) with a line saying why when that display is not there.
# With --if-any (every other Windows test) the command runs on that display when there is one
# and without a display otherwise: every Wine process of a session must see the display the
# session's desktop took, or a process started without one disturbs the windows of the others.
set -u
if_any=0
if [ "${1:-}" = "--if-any" ]; then
  if_any=1
  shift
fi
build=${1:?build directory}
shift
display_file="$build/wine-display"
if ! [ -s "$display_file" ]; then
  [ $if_any = 1 ] && exec "$@"
  echo "with_wine_display: no X display for Wine (tests/platform/windows/wine_session.sh start" \
       "could not start Xvfb, or was not run): window test skipped"
  exit 77
fi
display=$(tr -d '\n' <"$display_file")
# The server's process, not its socket file: X clients also reach Xvfb through its abstract
# socket, and a socket file can be swept from /tmp by someone else.
server=$(cut -d' ' -f1 "$build/wine-display.pids" 2>/dev/null)
if [ -z "$server" ] || ! kill -0 "$server" 2>/dev/null; then
  [ $if_any = 1 ] && exec "$@"
  echo "with_wine_display: the X display $display of the Wine session is gone: window test skipped"
  exit 77
fi
export DISPLAY="$display"
exec "$@"
