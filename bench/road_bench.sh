#!/usr/bin/env bash
# Measures the whole launcher on the private virtual LAN of scripts/lan-session.sh (shared with
# scripts/demo-lan.sh): the launcher at 192.168.77.10, the demo server at 192.168.77.20, each in
# a network namespace of its own, so that the launcher's broadcast and subnet scan never reach
# the machine's real network.
#
# Prints three figures next to their targets:
#  1. the time from the exec of the launcher to the demo server's first HTTPS "GET /", found by
#     UDP discovery and by the subnet scan (server started with --no-udp), median of --runs;
#  2. the proportional set size (PSS) of the launcher and its WebKit processes while the
#     application shows, next to Debian's chromium --kiosk showing the same page of the same
#     server on the same display;
#  3. the launcher's CPU use (launcher and descendants) over --cpu-seconds while it monitors.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build/bench"
runs=3
cpu_seconds=60
startup_runs=5
timeline_svg=""
# How long the application shows before its memory is read.
settle_seconds=8
# What discovery by UDP may add to the road's fixed waits (read from the build: timeline_waits).
udp_allowance=0.4

usage() {
  cat <<EOF
Usage: bench/road_bench.sh [--build-dir DIR] [--runs N] [--cpu-seconds N] [--startup-runs N]

Runs the launcher and the demo server on a private virtual LAN (network namespaces joined by a
bridge; nothing leaves it) on a private X display, and prints:
  0. start-up: exec to the splash page loaded, the launcher against bench/bare_webview (the
     smallest GTK + WebKitGTK window), interleaved, with the steps in between (median of N)
  1. exec of the launcher to the server's first HTTPS GET /, by UDP and by scan (median of N)
  2. PSS of the launcher and its WebKit processes, $settle_seconds s after that request, next to
     chromium --kiosk showing the same page
  3. CPU use of the launcher and its descendants over the given seconds of monitoring

  --build-dir DIR   a Release build tree holding src/trovela and tools/demo-server
                    (default build/bench)
  --runs N          runs per discovery mode (default 3; 0 measures the start-up alone)
  --cpu-seconds N   length of the CPU window (default 60)
  --startup-runs N  start-up runs of each program (default 5; 0 skips them)
  --svg FILE        where the time line of the first UDP run goes
                    (default road_timeline.svg in the build tree)

Needs root (network namespaces, port 443). Everything it starts is stopped, by process id,
and the namespaces are removed when it ends.
EOF
}

# Set by a failure, which keeps the logs of the run for a look.
failed=0

die() {
  echo "road_bench: $*" >&2
  failed=1
  lan_session_keep=1
  exit 1
}

positive_int() {
  [[ "$2" =~ ^[1-9][0-9]{0,4}$ ]] || die "$1 needs a positive whole number, not '$2'"
}

whole_number() {
  [[ "$2" =~ ^[0-9]{1,5}$ ]] || die "$1 needs a whole number, not '$2'"
}

while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || { usage >&2; exit 2; }; build_dir=$2; shift 2 ;;
    --runs) [ $# -ge 2 ] || { usage >&2; exit 2; }; whole_number "$1" "$2"; runs=$2; shift 2 ;;
    --startup-runs)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      whole_number "$1" "$2"
      startup_runs=$2
      shift 2
      ;;
    --cpu-seconds)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      positive_int "$1" "$2"
      cpu_seconds=$2
      shift 2
      ;;
    --svg) [ $# -ge 2 ] || { usage >&2; exit 2; }; timeline_svg=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "road_bench: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done

[ "$(id -u)" = 0 ] || die "needs root for the network namespaces and port 443; refusing to run"
build_dir=$(cd "$build_dir" 2>/dev/null && pwd) || die "no build tree $build_dir"
[ -n "$timeline_svg" ] || timeline_svg="$build_dir/road_timeline.svg"
bare="$build_dir/bench/bare_webview"
waits="$build_dir/bench/timeline_waits"
for binary in "$build_dir/src/trovela" "$build_dir/tools/demo-server/trovela-demo-server" \
  "$bare" "$waits"; do
  [ -x "$binary" ] || die "$binary is missing; build it first" \
    "(ninja -C $build_dir trovela trovela-demo-server bare_webview timeline_waits)"
done
# The controller's fixed waits, from the code (src/app_timeline.h): wait_splash,
# wait_setup_page, wait_after_found, wait_after_launching, wait_before_bar and their sum on the
# road to the first request, wait_to_first_request.
eval "$("$waits")"
for tool in chromium Xvfb openbox xev perl ip date awk getconf; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh)"
done
cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt" 2>/dev/null || true
}
build_type=$(cache_value CMAKE_BUILD_TYPE)
discovery_timeout=$(cache_value TROVELA_DISCOVERY_TIMEOUT)
if [ "$build_type" != Release ]; then
  echo "road_bench: note: $build_dir is a '${build_type:-unknown}' build, not Release"
fi

# shellcheck source=scripts/lan-session.sh
source "$root/scripts/lan-session.sh"
lan_session_start road_bench "$build_dir"
# The launcher runs update-ca-certificates after copying the CA into the user's folder. As a
# normal user (the field) that tool changes nothing and ends at once; as root (here) it would
# rebuild this machine's CA bundle, which costs 1.3 s or more and touches the host. A stand-in
# that succeeds keeps the figures those of the field and the host as it was.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/update-ca-certificates"
chmod 755 "$work/bin/update-ca-certificates"
clock_ticks=$(getconf CLK_TCK)

# Process ids of what this script started beyond the LAN session's own.
display_pid=""
display_child=""
launcher_pid=""
chromium_pid=""

# The display wrapper removes its own files when the command it runs ends, so only that
# command (a sleep) is ended; the group goes only if the wrapper lingers.
stop_display() {
  [ -n "$display_pid" ] || return 0
  if [ -n "$display_child" ]; then kill -TERM "$display_child" 2>/dev/null || true; fi
  local _
  for _ in $(seq 50); do kill -0 "$display_pid" 2>/dev/null || break; sleep 0.1; done
  stop_group "$display_pid"
  display_pid=""
}

# Stopped before the LAN session's own processes; the display last.
lan_session_on_exit() {
  stop_group "${xev_pid:-}"
  stop_group "$chromium_pid"
  stop_group "$launcher_pid"
  stop_group "$server_pid"
  stop_display
  [ "$failed" = 0 ] || lan_session_keep=1
}

# Prints the time (seconds since the epoch) of the first record in the server log $1, after its
# first $2 lines, of an HTTPS "GET /" from the launcher's address; nothing when there is none.
first_get_time() {
  local stamp
  stamp=$(awk -v skip="$2" -v peer="$client_ip:" \
    'NR > skip && $2 == "https" && $3 == "GET" && $4 == "/" && index($5, peer) == 1 {
       print $1; exit }' "$1" 2>/dev/null)
  [ -n "$stamp" ] || return 1
  date -u -d "$stamp" +%s.%N
}

# Prints the seconds from exec time $2 to the milestones in server log $1 before the first
# GET /: the first discovery request and the last certificate download.
milestones() {
  local line
  line=$(awk -v peer="$client_ip:" 'index($5, peer) != 1 { next }
    $2 == "udp" && udp == "" { udp = $1 }
    $2 == "http" && $4 == "/ca.crt" { cert = $1 }
    $2 == "https" && $3 == "GET" && $4 == "/" {
      print (udp == "" ? "-" : udp), (cert == "" ? "-" : cert); exit }' "$1")
  local udp=${line%% *} cert=${line##* } a b
  a=$( [ "$udp" = - ] || date -u -d "$udp" +%s.%N)
  b=$( [ "$cert" = - ] || date -u -d "$cert" +%s.%N)
  awk -v t="$2" -v a="$a" -v b="$b" 'BEGIN {
    printf "discovery request at %s s, CA download at %s s",
      (a == "" ? "-" : sprintf("%.3f", a - t)), (b == "" ? "-" : sprintf("%.3f", b - t)) }'
}

# Prints pid $1 and the ids of all its descendants, one a line.
tree_pids() {
  local stat line rest
  local -a fields
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    rest=${line##*) }
    read -r -a fields <<<"$rest"
    stat=${stat#/proc/}
    echo "${stat%/stat} ${fields[1]}"
  done | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      if (!(root in parent)) exit
      queue[0] = root; n = 1
      for (i = 0; i < n; ++i) {
        print queue[i]
        for (p in parent) if (parent[p] == queue[i]) queue[n++] = p
      }
    }'
}

# The name of process $1: its command name, with the role chromium gives its helpers
# (--type=renderer and the like).
proc_name() {
  local name role
  name=$(cat "/proc/$1/comm" 2>/dev/null || echo "?")
  # Chromium rewrites its command line as one space-separated string.
  role=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -o -- '--type=[^ ]*' | head -n 1 ||
    true)
  role=${role#--type=}
  echo "$name${role:+ $role}"
}

# Prints the summed PSS and USS (private pages) in kB of pid $1 and its descendants, and writes
# one line per process ("<MB> MB  <name> (<pid>)", by PSS), largest first, to file $2.
tree_pss() {
  local pid kb total=0 private=0
  local -a sizes
  : >"$2.tmp"
  for pid in $(tree_pids "$1"); do
    read -r -a sizes <<<"$(awk '/^Pss:/ { pss = $2 } /^Private_(Clean|Dirty):/ { own += $2 }
      END { if (pss != "") print pss, own }' "/proc/$pid/smaps_rollup" 2>/dev/null || true)"
    [ "${#sizes[@]}" = 2 ] || continue
    kb=${sizes[0]}
    total=$((total + kb))
    private=$((private + sizes[1]))
    printf '%s %s (%s)\n' "$kb" "$(proc_name "$pid")" "$pid" >>"$2.tmp"
  done
  sort -rn -k1 "$2.tmp" | while read -r kb rest; do
    awk -v kb="$kb" -v rest="$rest" 'BEGIN { printf "    %8.1f MB %s\n", kb / 1024, rest }'
    pid=${rest##*(}
    top_mappings "${pid%)}"
  done >"$2"
  rm -f "$2.tmp"
  echo "$total $private"
}

# Prints the $top_mapping_count largest mappings of pid $1 by PSS, summed per file (anonymous
# memory and the heap as one line each), indented under the process.
top_mapping_count=6
top_mappings() {
  awk -v n="$top_mapping_count" '
    /^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anonymous]" : $6); next }
    /^Pss:/ { pss[name] += $2 }
    END { for (m in pss) if (pss[m] > 0) print pss[m], m }' "/proc/$1/smaps" 2>/dev/null |
    sort -rn | head -n "$top_mapping_count" |
    awk '{ n = split($2, parts, "/"); printf "               %7.1f MB  %s\n", $1 / 1024, parts[n] }'
}

# Prints how many processes outside the tree of pid $1 map a file whose path holds $2. PSS
# splits a shared page among all its users, so such processes lower the tree's figure.
other_users() {
  local -A mine=()
  local pid count=0 maps
  for pid in $(tree_pids "$1"); do mine[$pid]=1; done
  for maps in /proc/[0-9]*/maps; do
    pid=${maps#/proc/}
    pid=${pid%/maps}
    [ -z "${mine[$pid]:-}" ] || continue
    grep -qF -- "$2" "$maps" 2>/dev/null && count=$((count + 1))
  done
  echo "$count"
}

# Prints the CPU time in clock ticks used so far by pid $1 and its descendants, those already
# reaped by them included (utime + stime + cutime + cstime), and writes "<pid> <ticks> <name>"
# per process to file $2.
tree_ticks() {
  local pid line rest ticks total=0
  local -a fields
  : >"$2"
  for pid in $(tree_pids "$1"); do
    read -r line 2>/dev/null <"/proc/$pid/stat" || continue
    rest=${line##*) }
    read -r -a fields <<<"$rest"
    ticks=$((fields[11] + fields[12] + fields[13] + fields[14]))
    total=$((total + ticks))
    echo "$pid $ticks $(proc_name "$pid")" >>"$2"
  done
  echo "$total"
}

# Measures the CPU use of pid $1 and its descendants over cpu_seconds: sets cpu_percent and
# cpu_ticks, and writes the share of each process, largest first, to file $2.
measure_cpu() {
  local before after t0 t1
  before=$(tree_ticks "$1" "$2.before")
  t0=$(date +%s.%N)
  sleep "$cpu_seconds"
  after=$(tree_ticks "$1" "$2.after")
  t1=$(date +%s.%N)
  cpu_ticks=$((after - before))
  cpu_percent=$(awk -v a="$before" -v b="$after" -v t0="$t0" -v t1="$t1" -v hz="$clock_ticks" \
    'BEGIN { printf "%.2f", 100 * (b - a) / hz / (t1 - t0) }')
  # A process started within the window counts whole.
  awk -v hz="$clock_ticks" -v secs="$(awk -v t0="$t0" -v t1="$t1" 'BEGIN { print t1 - t0 }')" '
    NR == FNR { start[$1] = $2; next }
    { pid = $1; ticks = $2 - (pid in start ? start[pid] : 0); $1 = ""; $2 = ""
      sub(/^ +/, ""); printf "%d %.2f %% %s (%s)\n", ticks, 100 * ticks / hz / secs, $0, pid }' \
    "$2.before" "$2.after" | sort -rn -k1 | awk '{ $1 = ""; print "       " $0 }' >"$2"
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "road_bench: build $build_dir (${build_type:-?});" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"

# Stamps each line read with the realtime clock (seconds since the epoch).
stamp_lines() { perl -MTime::HiRes=time -ne 'BEGIN { $| = 1 } printf "%.6f %s", time, $_'; }
# Makes a new pipe, named in stamp_pipe, whose lines go stamped to file $1. The stamper is a
# child of this script, not of the program that writes, so it counts in no figure of that program.
start_stamper() {
  stamp_pipe="$1.pipe"
  rm -f "$stamp_pipe"
  mkfifo "$stamp_pipe"
  stamp_lines >"$1" <"$stamp_pipe" &
}

# One private display for the whole run, in the launcher's namespace; the launcher and chromium
# are shown on it one after the other.
start_group "$vlan" exec "$lan" "$client_ip" "$root/tests/support/with_display.sh" \
  sh -c 'echo "$$" > "$1.pid"; echo "$DISPLAY" > "$1"; exec sleep infinity' sh "$work/display" \
  >"$work/display.out" 2>&1
display_pid=$started_pid
wait_until 20 test -s "$work/display" || { cat "$work/display.out" >&2; die "no display came up"; }
display=$(cat "$work/display")
display_child=$(cat "$work/display.pid")

# One xev on the root window of that display notes when each window is created (CreateNotify).
start_stamper "$work/xev.log"
start_group "$vlan" exec "$lan" "$client_ip" env "DISPLAY=$display" \
  xev -root -event substructure >"$stamp_pipe" 2>&1
xev_pid=$started_pid

# Each launcher run gets a home and temporary directory of its own: the CA it downloads and
# installs lands there, and nothing of an earlier run is found again.
client_env() {
  launcher_home "$1"
  env_args=("${launcher_env[@]}" "PATH=$work/bin:$PATH" "DISPLAY=$display" "NO_AT_BRIDGE=1")
}

# ---- [0] Start-up: the launcher against the smallest GTK + WebKitGTK window --------------------
# Both show the same splash page on the same display, one after the other, alternating which
# goes first. Each line a program prints is stamped on arrival; the window's creation is the
# X server's CreateNotify of the first window of at least 640 pixels wide, seen by one xev on
# the root window; the web process's start is its start time in /proc (clock ticks, so within
# 1/CLK_TCK s) counted from the start of the process that became the program.
splash_uri="file://$root/src/ui/splash.html"

# Prints the seconds from exec time $1 to the X server's creation of the first window at least
# 640 pixels wide after it; nothing when xev saw none.
window_created() {
  awk -v e="$1" '
    $2 == "CreateNotify" { t = $1; next }
    t != "" && / width [0-9]+,/ { w = $0; sub(/.* width /, "", w); sub(/,.*/, "", w)
      if (t + 0 >= e + 0 && w + 0 >= 640) { printf "%.3f", t - e; exit } t = "" }' \
    "$work/xev.log"
}

# Writes the time line of one launcher run as an SVG to $4: one bar per phase, from the run's
# exec time $1, its stamped console output $2 and the epoch time $3 of the server's first
# GET /. The fixed waits are drawn grey, the work between them blue.
draw_timeline() {
  local window
  window=$(window_created "$1")
  awk -v e="$1" -v win="$window" -v get="$3" -v splash="$wait_splash" \
    -v setup="$wait_setup_page" -v found="$wait_after_found" \
    -v launching="$wait_after_launching" -v before_bar="$wait_before_bar" '
    function at(name) { return (name in t) ? t[name] : "" }
    { line = $0; sub(/^[^ ]+ /, "", line); s = $1 - e }
    !("banner" in t) && line ~ /^=+$/ { t["banner"] = s }
    line ~ /^\[App\] Window Loaded/ && !("loaded" in t) { t["loaded"] = s }
    line ~ /^\[Discovery\] Starting/ && !("discovery" in t) { t["discovery"] = s }
    line ~ /^\[App\] Server: / && !("found" in t) { t["found"] = s }
    line ~ /^\[Cert\] Downloading/ && !("download" in t) { t["download"] = s }
    line ~ /^\[Cert\] .*Saved/ && !("saved" in t) { t["saved"] = s }
    ("saved" in t) && !("https" in t) && line ~ /^\[Cert\]/ { t["installed"] = s }
    line ~ /^\[App\] Control Bar Injected/ && !("bar" in t) { t["bar"] = s }
    END {
      t["https"] = get - e
      if (win != "") t["window"] = win + 0
      n = 0
      bar("process start", 0, at("banner"), 0)
      bar("window", at("banner"), at("window"), 0)
      bar("splash page", ("window" in t) ? t["window"] : at("banner"), at("loaded"), 0)
      bar(sprintf("waits %.1f + %.1f s, setup page", splash, setup), at("loaded"), at("discovery"), 1)
      bar("discovery", at("discovery"), at("found"), 0)
      bar(sprintf("wait %.1f s, page updates", found), at("found"), at("download"), 1)
      bar("CA download", at("download"), at("saved"), 0)
      bar("install", at("saved"), at("installed"), 0)
      if ("installed" in t) {
        bar(sprintf("wait %.1f s", launching), t["installed"], t["installed"] + launching, 1)
        bar("first HTTPS request", t["installed"] + launching, t["https"], 0)
      }
      bar(sprintf("to the bar injected (%.1f s wait)", before_bar), t["https"], at("bar"), 0)
      end = ("bar" in t) ? t["bar"] : t["https"]
      scale = 620 / end; left = 230; h = 22
      printf "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"900\" height=\"%d\" " \
        "font-family=\"sans-serif\" font-size=\"12\">\n", n * h + 64
      printf "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
      axis = 10 + n * h + 4
      for (sec = 0; sec <= end; sec += 1) {
        printf "<line x1=\"%.1f\" y1=\"8\" x2=\"%.1f\" y2=\"%d\" stroke=\"#e5e7eb\"/>\n", \
          left + sec * scale, left + sec * scale, axis
        printf "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%d s</text>\n", \
          left + sec * scale, axis + 14, sec
      }
      for (i = 1; i <= n; ++i) {
        y = 10 + (i - 1) * h
        printf "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>\n", left - 8, y + 15, label[i]
        printf "<rect x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"%s\"/>\n", \
          left + from[i] * scale, y + 3, (to[i] - from[i]) * scale + 0.5, h - 6, \
          grey[i] ? "#9ca3af" : "#2563eb"
        printf "<text x=\"%.1f\" y=\"%d\">%.2f s</text>\n", left + to[i] * scale + 4, y + 15, \
          to[i] - from[i]
      }
      printf "<text x=\"%d\" y=\"%d\">first HTTPS request %.2f s after the exec</text>\n", \
        left, axis + 34, t["https"]
      print "</svg>"
    }
    function bar(name, a, b, fixed) {
      if (a == "" || b == "" || b < a) return
      ++n; label[n] = name; from[n] = a; to[n] = b; grey[n] = fixed
    }' "$2" >"$4"
}

# The start time of pid $1 in clock ticks since boot; nothing when it has gone.
start_ticks() {
  local line rest
  local -a fields
  read -r line 2>/dev/null <"/proc/$1/stat" || return 0
  rest=${line##*) }
  read -r -a fields <<<"$rest"
  echo "${fields[19]}"
}

# Runs program $2 (launcher or bare) for start-up run $1 until its splash page has loaded, and
# appends "<program> <banner> <window> <web process> <loaded>" (seconds from its exec) to
# $work/startup.txt. False when the page never loads within 30 s.
startup_run() {
  local dir="$work/startup-$1-$2" pattern first t_fork start window webproc loaded pid ticks
  local -a command
  client_env "$dir"
  if [ "$2" = launcher ]; then
    command=("$launcher") pattern='^\[App\] Window Loaded$' first='^=+$'
  else
    command=("$bare" "$splash_uri") pattern='^loaded$' first='^start$'
  fi
  start_stamper "$dir/out"
  t_fork=$(date +%s.%N)
  start_group "$vlan" exec "$lan" "$client_ip" "${env_args[@]}" \
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 \
    sh -c 'date +%s.%N > "$1"; shift; exec "$@"' sh "$dir/exec-time" "${command[@]}" \
    >"$stamp_pipe" 2>&1
  launcher_pid=$started_pid
  ticks=$(start_ticks "$launcher_pid")
  if ! wait_until 30 grep -qE "^[0-9.]+ ${pattern#^}" "$dir/out"; then
    echo "road_bench: start-up run $1 of $2: the splash page never loaded; its last lines:" >&2
    tail -n 6 "$dir/out" >&2
    stop_launcher
    return 1
  fi
  start=$(cat "$dir/exec-time")
  webproc=""
  for pid in $(tree_pids "$launcher_pid"); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = WebKitWebProces ]; then
      webproc=$(awk -v w="$(start_ticks "$pid")" -v l="$ticks" -v hz="$clock_ticks" \
        -v f="$t_fork" -v e="$start" 'BEGIN { printf "%.3f", f + (w - l) / hz - e }')
      break
    fi
  done
  stop_launcher
  window=$(window_created "$start")
  awk -v e="$start" -v p="$pattern" -v f="$first" -v prog="$2" -v win="${window:--}" \
    -v web="${webproc:--}" '
    { line = $0; sub(/^[^ ]+ /, "", line) }
    banner == "" && line ~ f { banner = sprintf("%.3f", $1 - e) }
    line ~ p { printf "%s %s %s %s %.3f\n", prog, banner, win, web, $1 - e; exit }' \
    "$dir/out" >>"$work/startup.txt"
}

# Prints the medians of columns 2-5 of the lines of program $1 in startup.txt.
startup_medians() {
  local column
  for column in 2 3 4 5; do
    # shellcheck disable=SC2046
    median $(awk -v p="$1" -v c="$column" '$1 == p && $c != "-" { print $c }' \
      "$work/startup.txt")
  done | tr '\n' ' '
}

# Starts the demo server for run $1 with options "${@:2}", its records going to $server_log.
start_server() {
  start_demo_server "$@"
}

stop_server() {
  stop_group "$server_pid"
  server_pid=""
}

# Starts the launcher for run $1 and sets `elapsed` to the seconds from its exec to the first
# GET / (not through a command substitution: launcher_pid must stay set in this shell). False,
# with the end of its output shown, when no GET / comes within 60 s.
# The shell that becomes the launcher notes the time just before its exec (the same realtime
# clock as the server's records).
launch() {
  local dir="$work/$1" start got
  client_env "$dir"
  start_stamper "$dir/launcher.out"
  # As root, WebKit's sandbox cannot start; the benchmark turns it off, the program never does.
  start_group "$vlan" exec "$lan" "$client_ip" "${env_args[@]}" \
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 \
    sh -c 'date +%s.%N > "$1"; exec "$2"' sh "$dir/exec-time" "$launcher" \
    >"$stamp_pipe" 2>&1
  launcher_pid=$started_pid
  if ! wait_until 60 first_get_time "$server_log" 0 >/dev/null; then
    echo "road_bench: run $1: no HTTPS GET / from the launcher within 60 s; its last lines:" >&2
    tail -n 6 "$dir/launcher.out" >&2
    echo "---- demo server records ----" >&2
    tail -n 4 "$server_log" >&2
    return 1
  fi
  start=$(cat "$dir/exec-time")
  got=$(first_get_time "$server_log" 0)
  elapsed=$(awk -v a="$start" -v b="$got" 'BEGIN { printf "%.3f", b - a }')
  elapsed_detail=$(milestones "$server_log" "$start")
  run_exec=$start run_get=$got run_out="$dir/launcher.out"
}

stop_launcher() {
  stop_group "$launcher_pid"
  launcher_pid=""
}

startup_report=""
if [ "$startup_runs" -gt 0 ]; then
  echo "road_bench: [0] start-up, the launcher and bench/bare_webview interleaved" \
    "($startup_runs runs each)"
  : >"$work/startup.txt"
  for run in $(seq "$startup_runs"); do
    if [ $((run % 2)) = 1 ]; then order="bare launcher"; else order="launcher bare"; fi
    for program in $order; do
      startup_run "$run" "$program" || { failed=1; continue; }
      tail -n 1 "$work/startup.txt" | awk -v r="$run" '{ printf "  run %s %-8s banner %s s, window %s s, web process %s s, loaded %s s\n", r, $1, $2, $3, $4, $5 }'
      sleep 0.5
    done
  done
  read -r -a mine <<<"$(startup_medians launcher)"
  read -r -a floor <<<"$(startup_medians bare)"
  if [ "${#mine[@]}" = 4 ] && [ "${#floor[@]}" = 4 ]; then
    startup_ratio=$(awk -v a="${mine[3]}" -v b="${floor[3]}" 'BEGIN { printf "%.2f", a / b }')
    startup_report=$(
      echo "[0] start-up, exec to the splash page loaded (medians of $startup_runs, seconds from exec)"
      printf '    %-9s %8s %8s %12s %8s\n' "" banner window "web process" loaded
      printf '    %-9s %8s %8s %12s %8s\n' launcher "${mine[@]}"
      printf '    %-9s %8s %8s %12s %8s\n' bare "${floor[@]}"
      echo "    launcher / bare = $startup_ratio   target <= 0.85:" \
        "$(awk -v r="$startup_ratio" 'BEGIN { print (r <= 0.85 ? "met" : "MISSED") }')"
    )
  else
    startup_report="[0] start-up: too few runs loaded the splash page"
  fi
  echo "$startup_report"
fi

if [ "$runs" = 0 ]; then
  [ "$failed" = 0 ] || exit 1
  exit 0
fi

# 1, and 2 and 3 on the first UDP run that reaches the application.
udp_times=()
scan_times=()
failures=()
launcher_pss=""
launcher_cpu=""
echo "road_bench: [1] exec of the launcher to the first HTTPS GET / ($runs runs per mode)"
for mode in udp scan; do
  for run in $(seq "$runs"); do
    # A quiet shop page: the figures are the launcher's at rest, not the demo page's reports.
    if [ "$mode" = udp ]; then start_server "$mode$run" --quiet-page; else start_server "$mode$run" --quiet-page --no-udp; fi
    if ! launch "$mode$run"; then
      echo "  $mode run $run: FAILED (logs kept)"
      failed=1
      failures+=("$mode$run")
      stop_launcher
      stop_server
      continue
    fi
    seconds=$elapsed
    echo "  $mode run $run: $seconds s   ($elapsed_detail)"
    if [ "$mode" = udp ]; then udp_times+=("$seconds"); else scan_times+=("$seconds"); fi

    if [ "$mode" = udp ] && [ -z "$launcher_pss" ]; then
      sleep "$settle_seconds"
      kill -0 "$launcher_pid" 2>/dev/null || die "the launcher ended while its application showed"
      draw_timeline "$run_exec" "$run_out" "$run_get" "$timeline_svg"
      read -r launcher_pss launcher_uss <<<"$(tree_pss "$launcher_pid" "$work/launcher-pss")"
      launcher_sharers=$(other_users "$launcher_pid" libwebkit2gtk-4.1.so)
      # CPU while the launcher monitors the server, from the first sample on.
      measure_cpu "$launcher_pid" "$work/launcher-cpu"
      launcher_cpu=$cpu_percent
      launcher_ticks=$cpu_ticks
      stop_launcher

      # Chromium shows the same page of the same server on the same display.
      skip=$(wc -l <"$server_log")
      client_env "$work/chromium"
      chromium_args=(--kiosk "--user-data-dir=$work/chromium/profile" --no-first-run
        --disable-background-networking --disable-component-update --disable-sync
        --ignore-certificate-errors)
      # Chromium's sandbox refuses to start as root.
      [ "$(id -u)" != 0 ] || chromium_args+=(--no-sandbox)
      start_group "$vlan" exec "$lan" "$client_ip" "${env_args[@]}" \
        chromium "${chromium_args[@]}" "https://$server_ip/" >"$work/chromium/chromium.out" 2>&1
      chromium_pid=$started_pid
      if ! wait_until 60 first_get_time "$server_log" "$skip" >/dev/null; then
        tail -n 20 "$work/chromium/chromium.out" >&2
        die "no HTTPS GET / from chromium within 60 s"
      fi
      sleep "$settle_seconds"
      read -r chromium_pss chromium_uss <<<"$(tree_pss "$chromium_pid" "$work/chromium-pss")"
      chromium_sharers=$(other_users "$chromium_pid" /usr/lib/chromium/chromium)
      # The same window for chromium on the same page tells the page's own share.
      measure_cpu "$chromium_pid" "$work/chromium-cpu"
      chromium_cpu=$cpu_percent
      stop_group "$chromium_pid"
      chromium_pid=""
    else
      stop_launcher
    fi
    stop_server
  done
done

if [ "${#udp_times[@]}" = 0 ] || [ "${#scan_times[@]}" = 0 ] || [ -z "$launcher_pss" ]; then
  die "too few runs reached the application (failed: ${failures[*]})"
fi
udp_median=$(median "${udp_times[@]}")
scan_median=$(median "${scan_times[@]}")
udp_target=$(awk -v f="$wait_to_first_request" -v a="$udp_allowance" 'BEGIN { printf "%.1f", f + a }')
verdict() { if [ "$1" = 1 ]; then echo "met"; else echo "MISSED"; fi; }

echo
echo "road_bench: results (load average now $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores)"
[ -z "$startup_report" ] || echo "$startup_report"
printf '[1] exec to first HTTPS GET / (median of the runs that got there; the road'"'"'s fixed %s\n' \
  "$(awk -v a="$wait_splash" -v b="$wait_setup_page" -v c="$wait_after_found" \
    -v d="$wait_after_launching" -v t="$wait_to_first_request" \
    'BEGIN { printf "waits are %.1f + %.1f + %.1f + %.1f = %.1f s)", a, b, c, d, t }')"
printf '    udp   %6.3f s   runs: %s   target <= %s s: %s\n' "$udp_median" "${udp_times[*]}" \
  "$udp_target" \
  "$(verdict "$(awk -v m="$udp_median" -v t="$udp_target" 'BEGIN { print (m <= t) }')")"
printf '    scan  %6.3f s   runs: %s   (%s)\n' "$scan_median" "${scan_times[*]}" \
  "fixed waits + an unanswered discovery of ${discovery_timeout:-?} s + the scan"
echo "    time line of udp run 1: $timeline_svg"
echo "[2] PSS $settle_seconds s after the first GET /, process and descendants"
printf '    launcher  %8s MB   (private pages %s MB)\n' "$(mb "$launcher_pss")" \
  "$(mb "$launcher_uss")"
cat "$work/launcher-pss"
printf '    chromium  %8s MB   (private pages %s MB)\n' "$(mb "$chromium_pss")" \
  "$(mb "$chromium_uss")"
cat "$work/chromium-pss"
for who in launcher:"$launcher_sharers":libwebkit2gtk chromium:"$chromium_sharers":chromium; do
  IFS=: read -r name count lib <<<"$who"
  if [ "$count" != 0 ]; then
    echo "    note: $count other processes on this machine map $lib; they take a share of its" \
      "pages, so the $name's PSS reads lower than on an idle machine"
  fi
done
ratio=$(awk -v l="$launcher_pss" -v c="$chromium_pss" 'BEGIN { printf "%.2f", l / c }')
echo "    launcher / chromium = $ratio   target <= 0.45:" \
  "$(verdict "$(awk -v r="$ratio" 'BEGIN { print (r <= 0.45) }')")"
echo "[3] CPU of the launcher and descendants over $cpu_seconds s of monitoring"
echo "    launcher  $launcher_cpu % of one core ($launcher_ticks ticks at $clock_ticks Hz)" \
  "  target < 1 %: $(verdict "$(awk -v c="$launcher_cpu" 'BEGIN { print (c < 1) }')")"
cat "$work/launcher-cpu"
echo "    chromium  $chromium_cpu % of one core, the same page over the same length of time"
cat "$work/chromium-cpu"
if [ "${#failures[@]}" -gt 0 ]; then
  echo "road_bench: runs that never reached the application: ${failures[*]}; their logs are kept"
  exit 1
fi
