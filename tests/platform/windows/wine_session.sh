#!/usr/bin/env bash
# Starts and stops the Wine that runs a Windows build's tests, so that ctest never waits on
# Wine's helper processes:
#   tests/platform/windows/wine_session.sh start BUILD_DIR   prefix (made once), wineserver -p,
#                                                            and a first program outside ctest
#   tests/platform/windows/wine_session.sh stop BUILD_DIR    wineserver -k for that prefix only,
#                                                            and the display started for it
# The prefix lives in BUILD_DIR/wine-prefix (the tests' WINEPREFIX). Only the wineserver of that
# prefix is ever stopped.
#
# The window tests need an X display, and Wine's desktop process (explorer) takes its display
# when the session's first program starts it: so start opens a private Xvfb (and openbox, when
# installed, so that minimise and keep-above behave as on a desktop) before that program, and
# writes its name to BUILD_DIR/wine-display for tests/shell/win32/with_wine_display.sh. Without
# Xvfb the session starts without a display and the window tests skip.
set -euo pipefail
action=${1:?start or stop}
build=$(cd "${2:?build directory}" && pwd)
export WINEPREFIX="$build/wine-prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko download prompt: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="

display_file="$build/wine-display"
display_pids="$build/wine-display.pids"

start_display() {
  rm -f "$display_file" "$display_pids"
  if ! command -v Xvfb >/dev/null; then
    echo "wine_session: Xvfb is missing; the Windows window tests will skip" >&2
    return 0
  fi
  local number="$build/wine-display.number"
  rm -f "$number"
  # -displayfd lets Xvfb pick a free display number itself. Same screen as the Linux window tests.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$number" \
    >>"$build/wine-xvfb.log" 2>&1 </dev/null &
  local xvfb=$!
  for _ in $(seq 100); do [ -s "$number" ] && break; sleep 0.05; done
  if ! [ -s "$number" ]; then
    echo "wine_session: Xvfb did not start (see $build/wine-xvfb.log); window tests will skip" >&2
    kill "$xvfb" 2>/dev/null || true
    return 0
  fi
  export DISPLAY=":$(tr -d '\n' <"$number")"
  rm -f "$number"
  local pids="$xvfb"
  if command -v openbox >/dev/null; then
    openbox --sm-disable >>"$build/wine-openbox.log" 2>&1 </dev/null &
    pids="$pids $!"
  fi
  echo "$pids" >"$display_pids"
  echo "$DISPLAY" >"$display_file"
}

stop_display() {
  [ -f "$display_pids" ] || return 0
  # Only the processes this script started, by their ids.
  # shellcheck disable=SC2046
  kill $(cat "$display_pids") 2>/dev/null || true
  rm -f "$display_pids" "$display_file"
}

case "$action" in
  start)
    stop_display
    unset DISPLAY
    start_display
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"
      timeout 300 wineboot -i >"$build/wineboot.log" 2>&1
      # wineboot leaves its server running for a few seconds; a second one (-p below) would
      # refuse to start beside it.
      timeout 60 wineserver -w >/dev/null 2>&1 || true
    fi
    # Persistent: stays up between test programs until stopped. Its output goes to a file, never
    # to the caller's pipes.
    wineserver -p >>"$build/wineserver.log" 2>&1
    # The first program starts Wine's services (explorer, services, winedevice) outside ctest.
    timeout 120 wine cmd /c exit 0 >>"$build/wineserver.log" 2>&1 </dev/null
    ;;
  stop)
    if [ -d "$WINEPREFIX" ]; then
      wineserver -k >/dev/null 2>&1 || true
      # -k returns before the server has gone; wait (bounded) until it has.
      timeout 30 wineserver -w >/dev/null 2>&1 || true
    fi
    stop_display
    ;;
  *)
    echo "usage: $0 start|stop BUILD_DIR" >&2
    exit 2
    ;;
esac
