#!/usr/bin/env bash
# Runs a command on a private X display with a small window manager (openbox), so that full
# screen, minimise and their state flags behave as on a desktop. Uses $DISPLAY if TROVELA_USE_DISPLAY=1.
set -u
if [ "${TROVELA_USE_DISPLAY:-0}" = 1 ] && [ -n "${DISPLAY:-}" ]; then exec "$@"; fi
for bin in Xvfb openbox; do
  command -v "$bin" >/dev/null || { echo "with_display: $bin is missing (run ./test to install)"; exit 1; }
done
runtime=$(mktemp -d)
. "$(dirname "$0")/xvfb.sh"
if ! start_xvfb "$runtime/xvfb.log"; then
  echo "with_display: Xvfb did not start"
  cat "$runtime/xvfb.log"
  rm -rf "$runtime"
  exit 1
fi
xvfb=$XVFB_PID
export DISPLAY=$XVFB_DISPLAY
openbox --sm-disable >"$runtime/openbox.log" 2>&1 &
wm=$!
# Openbox names its check window on the root window once it manages the screen; a window mapped
# before that would miss the window manager's handling of full screen and minimise.
wm_ready=0
for _ in $(seq 400); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then wm_ready=1; break; fi
  kill -0 $wm 2>/dev/null || break
  sleep 0.05
done
if [ $wm_ready = 0 ]; then
  echo "with_display: openbox did not take the screen"
  cat "$runtime/openbox.log"
  kill $wm $xvfb 2>/dev/null
  wait $wm $xvfb 2>/dev/null
  rm -rf "$runtime"
  exit 1
fi
# WebKit's sandbox (bubblewrap) cannot start as root; tests may turn it off, the program never does.
if [ "$(id -u)" = 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
export NO_AT_BRIDGE=1
# GLib, GTK and WebKit keep allocations for the life of the process; LeakSanitizer would report
# them as leaks of ours. Address and undefined-behaviour checks stay on.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
# UBSan's vptr check misfires inside JavaScriptCore, which is built without type information
# (tests/support/ubsan.supp), unless the caller named its own copy.
case "${UBSAN_OPTIONS:-}" in
  *suppressions=*) ;;
  *) export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$(cd "$(dirname "$0")" && pwd)/ubsan.supp" ;;
esac
"$@"
status=$?
kill $wm $xvfb 2>/dev/null
wait $wm $xvfb 2>/dev/null
rm -rf "$runtime"
exit $status
