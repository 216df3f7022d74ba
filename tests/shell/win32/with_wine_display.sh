#!/usr/bin/env bash
# Runs a Windows test under Wine on the display that wine_session.sh started for the build:
#   with_wine_display.sh [--if-any] BUILD_DIR COMMAND...
# A window test exits 77 (its skip code) with a line saying why when that display is not there.
# With --if-any (every other Windows test) the command runs on that display when there is one
# and without a display otherwise: every Wine process of a session must see the display the
# session's desktop took, or a process started without one disturbs the windows of the others.
#
# A test program always writes something (GoogleTest's banner first of all). Now and then, with
# several programs starting at once, Wine ends one with a failure before any of its code ran and
# nothing written: that is Wine not starting the program, not the test's verdict. Such a run is
# started once more, with Wine's error messages on, and named in BUILD_DIR/wine-restarts.log
# (./test shows that file at the end of the Windows suite); the second run's status is final.
set -u
if_any=0
if [ "${1:-}" = "--if-any" ]; then
  if_any=1
  shift
fi
build=${1:?build directory}
shift

display_file="$build/wine-display"
display=""
if [ -s "$display_file" ]; then
  display=$(tr -d '\n' <"$display_file")
  # The server's process, not its socket file: X clients also reach Xvfb through its abstract
  # socket, and a socket file can be swept from /tmp by someone else.
  server=$(cut -d' ' -f1 "$build/wine-display.pids" 2>/dev/null)
  if [ -z "$server" ] || ! kill -0 "$server" 2>/dev/null; then
    if [ $if_any = 0 ]; then
      echo "with_wine_display: the X display $display of the Wine session is gone: window test" \
           "skipped"
      exit 77
    fi
    display=""
  fi
elif [ $if_any = 0 ]; then
  echo "with_wine_display: no X display for Wine (tests/platform/windows/wine_session.sh start" \
       "could not start Xvfb, or was not run): window test skipped"
  exit 77
fi
if [ -n "$display" ]; then
  export DISPLAY="$display"
fi

output=$(mktemp "${TMPDIR:-/tmp}/trovela-wine-test.XXXXXX") || exit 1
child=""
# ctest ends a test that overruns its time by ending this script: the program goes with it.
trap '[ -n "$child" ] && kill "$child" 2>/dev/null; rm -f "$output"; exit 143' TERM INT
trap 'rm -f "$output"' EXIT

run() {  # the command's output goes to the file, then to our standard output
  "$@" >"$output" 2>&1 </dev/null &
  child=$!
  wait "$child"
  local status=$?
  child=""
  cat "$output"
  return $status
}

run "$@"
status=$?
if [ $status -ne 0 ] && ! [ -s "$output" ]; then
  line="$(date '+%F %T') $(basename "${!#}"): Wine ended it with status $status before it wrote anything"
  echo "with_wine_display: ${line#* * }; starting it once more with Wine's error messages on"
  echo "$line" >>"$build/wine-restarts.log"
  WINEDEBUG=err+all run "$@"
  status=$?
fi
exit $status
