#!/usr/bin/env bash
# Starts and stops the Wine that runs a Windows build's tests, so that ctest never waits on
# Wine's helper processes:
#   tests/platform/windows/wine_session.sh start BUILD_DIR   prefix (made once), wineserver -p,
#                                                            and a first program outside ctest
#   tests/platform/windows/wine_session.sh stop BUILD_DIR    wineserver -k for that prefix only
# The prefix lives in BUILD_DIR/wine-prefix (the tests' WINEPREFIX). Only the wineserver of that
# prefix is ever stopped.
set -euo pipefail
action=${1:?start or stop}
build=$(cd "${2:?build directory}" && pwd)
export WINEPREFIX="$build/wine-prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko download prompt: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="

case "$action" in
  start)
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
    [ -d "$WINEPREFIX" ] || exit 0
    wineserver -k >/dev/null 2>&1 || true
    # -k returns before the server has gone; wait (bounded) until it has.
    timeout 30 wineserver -w >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop BUILD_DIR" >&2
    exit 2
    ;;
esac
