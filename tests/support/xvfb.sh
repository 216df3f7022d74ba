#!/usr/bin/env bash
# Sourced: start_xvfb LOG starts a private Xvfb (1280x800, no TCP) on a display number of its own
# and sets XVFB_PID and XVFB_DISPLAY (":N"); returns 1 when it did not start.
#
# Xvfb's own choice of a free number (-displayfd) is not safe across network namespaces: it
# takes a number whose abstract socket is free in its own namespace, and in doing so replaces
# the socket file /tmp/.X11-unix/XN of a server of another namespace that holds N, whose
# sandboxed clients (WebKit's web processes reach the server through that file) then cannot
# connect. So the number is chosen here, from the lock files every X server leaves in /tmp,
# under one lock for all test displays, and held until the new server has written its own.
start_xvfb() {
  local log=$1 lock=/tmp/.trovela-x-displays.lock n chosen=""
  [ -e "$lock" ] || : >"$lock" 2>/dev/null || true
  exec {lock_fd}<"$lock" || return 1
  flock -w 60 "$lock_fd" || { exec {lock_fd}<&-; return 1; }
  for n in $(seq 20 299); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
      chosen=$n
      break
    fi
  done
  if [ -z "$chosen" ]; then
    exec {lock_fd}<&-
    echo "xvfb: no free display number in 20..299" >>"$log"
    return 1
  fi
  # Without the lock's descriptor: a server that inherited it would hold the lock for as long
  # as it runs, and every other test display would wait for it.
  # -noreset: by default the server resets when its last client leaves, and drops a client that
  # connects meanwhile (the readiness check below is such a last client, and so is every test
  # program that ends while the next one starts).
  Xvfb ":$chosen" -screen 0 1280x800x24 -nolisten tcp -noreset >>"$log" 2>&1 </dev/null {lock_fd}<&- &
  XVFB_PID=$!
  local ready=0
  for _ in $(seq 200); do
    # The socket file appears when the server binds it, a moment before it listens: ready is
    # when a client gets an answer.
    if [ -e "/tmp/.X11-unix/X$chosen" ] && [ -e "/tmp/.X$chosen-lock" ] &&
      xprop -display ":$chosen" -root _NET_SUPPORTED >/dev/null 2>&1; then
      ready=1
      break
    fi
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.05
  done
  exec {lock_fd}<&-
  if [ $ready = 0 ]; then
    kill "$XVFB_PID" 2>/dev/null
    return 1
  fi
  XVFB_DISPLAY=":$chosen"
}
