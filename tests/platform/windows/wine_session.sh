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
# when the session's first program starts it: so start opens a private Xvfb before that program
# and writes its name to BUILD_DIR/wine-display for tests/shell/win32/with_wine_display.sh.
# Without Xvfb the session starts without a display and the window tests skip. No window
# manager runs on it: Windows has none, and an X one answers Wine's full-screen and minimise
# requests late, overriding the window's Win32 place and state after the shell has moved on.
# Wine's X11 driver is told to leave its windows unmanaged (Managed=N): with no manager to
# answer, it would wait about 2 s for one at every window's end.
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
  # shellcheck source=../../support/xvfb.sh
  . "$(dirname "$0")/../../support/xvfb.sh"
  if ! start_xvfb "$build/wine-xvfb.log"; then
    echo "wine_session: Xvfb did not start (see $build/wine-xvfb.log); window tests will skip" >&2
    return 0
  fi
  local xvfb=$XVFB_PID
  DISPLAY=$XVFB_DISPLAY
  export DISPLAY
  echo "$xvfb" >"$display_pids"
  echo "$DISPLAY" >"$display_file"
}

stop_display() {
  [ -f "$display_pids" ] || return 0
  # Only the processes this script started, by their ids.
  local pids
  pids=$(cat "$display_pids")
  # shellcheck disable=SC2086
  kill $pids 2>/dev/null || true
  # Not this shell's children (an earlier start made them): wait, bounded, until they are gone.
  for _ in $(seq 50); do
    # shellcheck disable=SC2086
    kill -0 $pids 2>/dev/null || break
    sleep 0.1
  done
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
    if [ -s "$display_file" ]; then
      timeout 60 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
        >>"$build/wineserver.log" 2>&1 </dev/null
    fi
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
