#!/usr/bin/env bash
# Runs a command in a private headless Wayland session: Weston with its headless backend and the
# pixman renderer, one 1280x720 output, a runtime directory and socket of its own, and
# GDK_BACKEND=wayland with no X display, so that GTK talks Wayland only. With
# TROVELA_WAYLAND_SCREENSHOTS=1 Weston starts with --debug, which weston-screenshooter needs
# (it saves wayland-screenshot-*.png in its working directory).
set -u
command -v weston >/dev/null || { echo "with_wayland: weston is missing (run ./test to install)"; exit 1; }
runtime=$(mktemp -d)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
socket="wayland-trovela-$$"
debug=()
if [ "${TROVELA_WAYLAND_SCREENSHOTS:-0}" = 1 ]; then debug=(--debug); fi
weston --backend=headless-backend.so --use-pixman --width=1280 --height=720 \
  --socket="$socket" --idle-time=0 "${debug[@]}" >"$runtime/weston.log" 2>&1 &
weston=$!
for _ in $(seq 200); do
  [ -S "$runtime/$socket" ] && break
  kill -0 $weston 2>/dev/null || break
  sleep 0.05
done
if ! [ -S "$runtime/$socket" ]; then
  echo "with_wayland: Weston did not start"
  cat "$runtime/weston.log"
  kill $weston 2>/dev/null
  wait $weston 2>/dev/null
  rm -rf "$runtime"
  exit 1
fi
# The shell's panel and the output settle before the first client maps.
sleep 0.3
export WAYLAND_DISPLAY="$socket" GDK_BACKEND=wayland
unset DISPLAY
# WebKit's sandbox (bubblewrap) cannot start as root; tests may turn it off, the program never does.
if [ "$(id -u)" = 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
export NO_AT_BRIDGE=1
# As in with_display.sh: GLib, GTK and WebKit keep allocations for the life of the process.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
# UBSan's vptr check misfires inside JavaScriptCore, which is built without type information
# (tests/support/ubsan.supp), unless the caller named its own copy.
case "${UBSAN_OPTIONS:-}" in
  *suppressions=*) ;;
  *) export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$(cd "$(dirname "$0")" && pwd)/ubsan.supp" ;;
esac
"$@"
status=$?
kill $weston 2>/dev/null
wait $weston 2>/dev/null
rm -rf "$runtime"
exit $status
