#!/usr/bin/env bash
# Many tills on one private virtual LAN (tests/support/vlan.sh): N tills (bench/fleet's
# fleet_till, the launcher's core without a window), each in a network namespace of its own,
# and the demo server in another, joined by one bridge that leads nowhere. Scenarios:
#
#   power-cut     every till starts; the demo server starts 20 s after the last of them, so
#                 that the tills' first setup finds nothing; then every till should come to the
#                 application by itself;
#   server-moves  every till is connected; then the server leaves its address and comes back at
#                 a new one at once; every till should follow it after its next check;
#   power-cut-silent, server-moves-silent
#                 the same with a server that does not answer the discovery broadcast
#                 (--no-udp), so that every till has to sweep;
#   other-subnet  the server sits in another subnet (192.168.78.20) behind the LAN's gateway
#                 (192.168.77.1), out of reach of the broadcast and the sweep; every till has
#                 it named with --server and starts while it runs.
#
# It prints, per N and scenario: broadcast frames per second on the bridge (peak over one second
# and mean), SYNs per second to addresses where no host is, and the time until the first and
# the last till have the application (again). The figures come from nftables counters of the
# benchmark's own, in the bridge namespace, sampled every second (see bench/README.md).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir="$root/build/fleet"
till_counts="25 50 100"
scenarios="power-cut server-moves power-cut-silent server-moves-silent other-subnet"
limit=180
connect_limit=90
server_delay=20
tail_seconds=10
keep_logs=0

usage() {
  cat <<EOF
Usage: bench/fleet/fleet_bench.sh [--build-dir DIR] [--tills "25 50 100"]
                                  [--scenarios "power-cut server-moves ..."] [--limit SECONDS]
                                  [--keep]

  --build-dir DIR   a build tree holding bench/fleet/fleet_till and tools/demo-server
                    (default build/fleet)
  --tills LIST      numbers of tills, one run per number and scenario (1..180 each)
  --scenarios LIST  power-cut, server-moves, power-cut-silent, server-moves-silent,
                    other-subnet (default: all)
  --limit SECONDS   how long tills are given to reach the application after the server
                    answers (power-cut) or moved (server-moves); default $limit
  --keep            keep the logs (each till's output, the counter samples) and name them

Needs root (network namespaces). Everything it starts is stopped by process id, and its
namespaces are removed, when it ends.
EOF
}

die() {
  echo "fleet_bench: $*" >&2
  keep_work=1
  exit 1
}

positive_int() {
  [[ "$2" =~ ^[1-9][0-9]{0,3}$ ]] || die "$1 needs a positive whole number, not '$2'"
}

while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || { usage >&2; exit 2; }; build_dir=$2; shift 2 ;;
    --tills) [ $# -ge 2 ] || { usage >&2; exit 2; }; till_counts=$2; shift 2 ;;
    --scenarios) [ $# -ge 2 ] || { usage >&2; exit 2; }; scenarios=$2; shift 2 ;;
    --limit) [ $# -ge 2 ] || { usage >&2; exit 2; }; positive_int "$1" "$2"; limit=$2; shift 2 ;;
    --keep) keep_logs=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "fleet_bench: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
for n in $till_counts; do
  positive_int --tills "$n"
  [ "$n" -le 180 ] || die "at most 180 tills (192.168.77.10 to .189)"
done
for scenario in $scenarios; do
  case "$scenario" in
    power-cut | server-moves | power-cut-silent | server-moves-silent | other-subnet) ;;
    *) die "unknown scenario '$scenario'" ;;
  esac
done

[ "$(id -u)" = 0 ] || die "needs root for the network namespaces; refusing to run"
build_dir=$(cd "$build_dir" 2>/dev/null && pwd) || die "no build tree $build_dir"
till="$build_dir/bench/fleet/fleet_till"
server="$build_dir/tools/demo-server/trovela-demo-server"
for binary in "$till" "$server"; do
  [ -x "$binary" ] ||
    die "$binary is missing; build it first (ninja -C $build_dir fleet_till trovela-demo-server)"
done
for tool in ip nft bridge awk setsid date; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh)"
done
cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt" 2>/dev/null || true
}

vlan="$root/tests/support/vlan.sh"
sink_ip=192.168.77.254
server_ip=192.168.77.200
moved_ip=192.168.77.220
gateway_ip=192.168.77.1
remote_ip=192.168.78.20
work=$(mktemp -d /tmp/trovela-fleet.XXXXXX)
keep_work=$keep_logs
trap 'echo "fleet_bench: failed at line $LINENO" >&2; keep_work=1' ERR

# The tills run as root (namespaces need it), in a home and temporary directory of their own.
# As root, update-ca-certificates would rebuild this machine's CA bundle: a stand-in that
# succeeds takes its place, since this benchmark measures the network, not the trust store.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/update-ca-certificates"
chmod 755 "$work/bin/update-ca-certificates"

# What this script started in the current run: process ids (each leads a process group of its
# own, through setsid) and the LAN's name.
pids=()
server_pid=""
sampler_pid=""
lan=""

stop_group() {
  local pid=$1 _
  [ -n "$pid" ] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || true
  for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

stop_run() {
  local pid
  if [ -n "$sampler_pid" ]; then touch "$run_dir/stop"; stop_group "$sampler_pid"; fi
  sampler_pid=""
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do stop_group "$pid"; done
  pids=()
  stop_group "$server_pid"
  server_pid=""
  if [ -n "$lan" ]; then "$vlan" down "$lan" || true; fi
  lan=""
}

cleanup() {
  trap - EXIT INT TERM
  stop_run
  if [ "$keep_work" = 1 ]; then echo "fleet_bench: logs kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'keep_work=1; exit 130' INT TERM

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
later_than() { awk -v a="$1" -v b="$(now)" 'BEGIN { exit !(b > a) }'; }
plus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }'; }

till_ip() { echo "192.168.77.$((9 + $1))"; }

# Runs "$@" with {} replaced by each till number 1..$n, eight at a time; false when one failed.
each_till() {
  local n=$1 i job failed=0
  shift
  local -a jobs=()
  for i in $(seq "$n"); do
    "${@//\{\}/$i}" &
    jobs+=($!)
    if [ "${#jobs[@]}" -ge 8 ]; then
      wait "${jobs[0]}" || failed=1
      jobs=("${jobs[@]:1}")
    fi
  done
  for job in "${jobs[@]}"; do wait "$job" || failed=1; done
  [ "$failed" = 0 ]
}

# The counters on the bridge, counted once per frame as it enters the bridge (prerouting):
# every broadcast frame, those of ARP and those of the discovery request, and the copies of the
# tills' SYNs (see till_rules) split by whether a host has the address they go to.
bridge_rules() {
  local sink_mac=$1
  shift
  local present
  present=$(printf '%s, ' "$@")
  cat <<EOF
table bridge fleet {
  set present { type ipv4_addr; elements = { ${present%, } } }
  counter broadcast {}
  counter broadcast_arp {}
  counter broadcast_discovery {}
  counter syn_absent {}
  counter syn_present {}
  chain prerouting {
    type filter hook prerouting priority 0;
    ether daddr ff:ff:ff:ff:ff:ff counter name broadcast
    ether daddr ff:ff:ff:ff:ff:ff ether type arp counter name broadcast_arp
    ether daddr ff:ff:ff:ff:ff:ff udp dport 37020 counter name broadcast_discovery
    ether daddr $sink_mac ip daddr != @present tcp flags & (syn | ack) == syn counter name syn_absent
    ether daddr $sink_mac ip daddr @present tcp flags & (syn | ack) == syn counter name syn_present
  }
}
EOF
}

# A SYN to an address where no host is never reaches the wire: it waits for an ARP answer that
# never comes. So each till sends a copy of every SYN it makes (retransmissions included) to a
# sink host outside the scanned range (.254), whose MAC address the till knows (no ARP) and the
# bridge knows (no flooding); the bridge counts the copies by their destination address. The
# copies are unicast frames to the sink alone and change no broadcast figure.
till_rules() {
  cat <<EOF
table ip fleet {
  chain output {
    type filter hook output priority 0;
    oifname "eth0" tcp flags & (syn | ack) == syn dup to $sink_ip device "eth0"
  }
}
EOF
}

setup_till_namespace() {
  local i=$1 ns
  ns=$("$vlan" ns "$lan" "$(till_ip "$i")")
  ip -n "$ns" neigh replace "$sink_ip" lladdr "$sink_mac" dev eth0 nud permanent
  ip netns exec "$ns" nft -f "$run_dir/till.nft"
}

# Samples the bridge's counters about once a second until the stop file appears (bounded by a
# count as well): "T <time>" then "<counter> <packets>" lines.
start_sampler() {
  local count=$1
  # shellcheck disable=SC2016  # expanded by the inner shell
  setsid ip netns exec "$lan-lan" bash -c '
    for _ in $(seq "$1"); do
      [ -e "$2" ] && break
      echo "T $(date +%s.%N)"
      nft list counters | awk "\$1 == \"counter\" { name = \$2 } \$1 == \"packets\" { print name, \$2 }"
      sleep 1
    done' sampler "$count" "$run_dir/stop" >"$run_dir/samples" 2>"$run_dir/sampler.err" &
  sampler_pid=$!
}

start_till() {
  local i=$1 seconds=$2 dir="$run_dir/t$1"
  mkdir -p "$dir/home/.local/share" "$dir/home/.cache" "$dir/home/.config" "$dir/tmp"
  if [ -n "$named_server" ]; then
    # What "trovela --server" leaves: the server's file in the till's private data directory.
    mkdir -m 700 -p "$dir/home/.local/share/trovela"
    (umask 077 && echo "$named_server" >"$dir/home/.local/share/trovela/server")
  fi
  setsid "$vlan" exec "$lan" "$(till_ip "$i")" env "PATH=$work/bin:$PATH" "HOME=$dir/home" \
    "TMPDIR=$dir/tmp" "XDG_DATA_HOME=$dir/home/.local/share" "XDG_CACHE_HOME=$dir/home/.cache" \
    "XDG_CONFIG_HOME=$dir/home/.config" "$till" "$seconds" >"$dir/out" 2>&1 &
  pids+=($!)
}

# Starts the demo server at address $1 and waits for it to be ready; sets server_ready to the
# time it said so.
start_server() {
  local ip=$1 _
  local -a quiet=()
  [ "$server_udp" = 1 ] || quiet=(--no-udp)
  : >>"$run_dir/server.out"
  setsid "$vlan" exec "$lan" "$ip" "$server" --address "$ip" --data-dir "$work/server-data" \
    --quiet-page "${quiet[@]}" --log "$run_dir/server.log" >>"$run_dir/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do
    if [ "$(awk '/demo-server: ready/ { c++ } END { print c + 0 }' "$run_dir/server.out")" \
      -gt "$server_starts" ]; then
      server_ready=$(now)
      server_starts=$((server_starts + 1))
      return 0
    fi
    sleep 0.05
  done
  cat "$run_dir/server.out" >&2
  die "the demo server did not start at $ip"
}

# How many tills' output holds the text $1.
tills_with() {
  local count
  count=$(grep -l -F -- "$1" "$run_dir"/t*/out 2>/dev/null | wc -l) || true
  echo "$count"
}

# How many tills have loaded https://$1 since their start.
tills_at() { tills_with "application https://$1"; }

# Waits until $1 tills are at address $2, or until time $3; sets all_at to the time they were
# (empty when they never were).
wait_for_tills() {
  local want=$1 ip=$2 until=$3
  all_at=""
  while ! later_than "$until"; do
    if [ "$(tills_at "$ip")" -ge "$want" ]; then
      all_at=$(now)
      return 0
    fi
    sleep 0.5
  done
  return 0
}

# Seconds from time $1 to each till's first load of https://$2 after it, one a line ("never"
# for a till that did not get there).
times_to_application() {
  local from=$1 ip=$2 out
  for out in "$run_dir"/t*/out; do
    awk -v from="$from" -v url="https://$ip" '
      $1 == "[Fleet]" && $3 == "application" && $4 == url && $2 >= from {
        printf "%.1f\n", $2 - from; found = 1; exit }
      END { if (!found) print "never" }' "$out"
  done
}

# "k/N first median last" of the times on standard input ("-" without times).
time_summary() {
  sort -g | awk -v n="$1" '
    $1 == "never" { next }
    { v[++k] = $1 }
    END {
      if (k == 0) { printf "0/%d - - -", n; exit }
      median = (k % 2) ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
      printf "%d/%d %.1f %.1f %.1f", k, n, v[1], median, v[k] }'
}

# The traffic between samples of file $1 whose interval lies within times $2..$3, as
# "<seconds sampled> <broadcast peak/s> <mean/s> <ARP %> <discovery peak/s> <SYN to absent
# addresses peak/s> <mean/s> <SYN to hosts mean/s>".
traffic_summary() {
  awk -v a="$2" -v b="$3" '
    $1 == "T" { t = $2; next }
    { value[t, $1] = $2; if (!(t in seen)) { seen[t] = 1; times[++n] = t } }
    END {
      split("broadcast broadcast_arp broadcast_discovery syn_absent syn_present", names, " ")
      for (i = 2; i <= n; ++i) {
        t0 = times[i - 1]; t1 = times[i]
        if (t0 < a - 0.5 || t1 > b + 1.5) continue
        dt = t1 - t0
        span += dt
        for (j in names) {
          d = value[t1, names[j]] - value[t0, names[j]]
          sum[names[j]] += d
          if (d / dt > peak[names[j]]) peak[names[j]] = d / dt
        }
      }
      if (span == 0) { print "0 - - - - - - -"; exit }
      printf "%.0f %d %d %d %d %d %d %d\n", span, peak["broadcast"], sum["broadcast"] / span,
        sum["broadcast"] ? 100 * sum["broadcast_arp"] / sum["broadcast"] : 0,
        peak["broadcast_discovery"], peak["syn_absent"], sum["syn_absent"] / span,
        sum["syn_present"] / span
    }' "$1"
}

# One scenario $2 with $1 tills.
run_scenario() {
  local n=$1 scenario=$2 i last_started move_at until ref ref_ip window_end
  local run_started power_on kind=${2%-silent}
  run_started=$(now)
  run_dir="$work/$scenario-$n"
  mkdir -p "$run_dir"
  server_starts=0
  server_udp=1
  [ "$kind" = "$scenario" ] || server_udp=0
  named_server=""
  local first_ip=$server_ip
  if [ "$kind" = other-subnet ]; then
    first_ip=$remote_ip
    named_server="$remote_ip:8443"
  fi
  # Short and unique: the scenario's initials, the till count.
  local initials
  initials=$(echo "$scenario" | awk -F- '{ for (i = 1; i <= NF; ++i) printf "%s", substr($i, 1, 1) }')
  lan="fl$$$initials$n"

  local -a till_ips=()
  for i in $(seq "$n"); do till_ips+=("$(till_ip "$i")"); done
  "$vlan" up "$lan" "$sink_ip"
  "$vlan" join "$lan" "$server_ip" "${till_ips[@]}"
  if [ "$kind" = other-subnet ]; then
    # The server's LAN host stays, silent: the LAN looks the same as in the other scenarios.
    "$vlan" routed "$lan" "$gateway_ip" "$remote_ip"
  fi
  local lan_ns="$lan-lan"
  sink_mac=$(ip -n "$("$vlan" ns "$lan" "$sink_ip")" -br link show eth0 | awk '{ print $3 }')
  bridge -n "$lan_ns" fdb replace "$sink_mac" dev v254 master static
  bridge_rules "$sink_mac" "$server_ip" "$gateway_ip" "$remote_ip" "${till_ips[@]}" \
    >"$run_dir/bridge.nft"
  ip netns exec "$lan_ns" nft -f "$run_dir/bridge.nft"
  till_rules >"$run_dir/till.nft"
  each_till "$n" setup_till_namespace {} || die "could not set up the tills' namespaces"
  echo "fleet_bench: $scenario, $n tills: LAN $lan up in $(since "$run_started") s"

  local till_seconds=$((connect_limit + limit + server_delay + tail_seconds + 60))
  start_sampler $((till_seconds + 30))

  if [ "$kind" != power-cut ]; then
    start_server "$first_ip"
  fi
  power_on=$(now)
  for i in $(seq "$n"); do start_till "$i" "$till_seconds"; done
  last_started=$(now)
  echo "fleet_bench:   $n tills started in $(since "$power_on") s"

  local road=""
  if [ "$kind" = power-cut ]; then
    until=$(plus "$last_started" "$server_delay")
    while ! later_than "$until"; do sleep 0.2; done
    start_server "$server_ip"
    ref=$server_ready
    ref_ip=$server_ip
    echo "fleet_bench:   server answers $(since "$power_on") s after power-on;" \
      "tills with a setup error by then: $(tills_with 'setup error')"
  elif [ "$kind" = other-subnet ]; then
    # The road itself: from power-on to the application of the server behind the gateway.
    ref=$power_on
    ref_ip=$remote_ip
  else
    wait_for_tills "$n" "$server_ip" "$(plus "$last_started" "$connect_limit")"
    [ -n "$all_at" ] || echo "fleet_bench:   only $(tills_at "$server_ip") of $n tills connected" \
      "within $connect_limit s; moving the server anyway"
    echo "fleet_bench:   $(tills_at "$server_ip") tills connected" \
      "$(since "$power_on") s after power-on"
    road=$(times_to_application "$power_on" "$server_ip" | time_summary "$n")
    # Every till's monitor has made its first check, and the LAN is quiet.
    sleep 5
    move_at=$(now)
    stop_group "$server_pid"
    server_pid=""
    ip netns delete "$("$vlan" ns "$lan" "$server_ip")"
    ip netns exec "$lan_ns" nft "delete element bridge fleet present { $server_ip };" \
      "add element bridge fleet present { $moved_ip }"
    "$vlan" join "$lan" "$moved_ip"
    start_server "$moved_ip"
    echo "fleet_bench:   server moved from $server_ip to $moved_ip in $(since "$move_at") s"
    ref=$move_at
    ref_ip=$moved_ip
  fi

  wait_for_tills "$n" "$ref_ip" "$(plus "$ref" "$limit")"
  window_end=${all_at:-$(now)}
  if [ -n "$all_at" ]; then
    # The LAN after the last till got there: what the tills still send.
    sleep "$tail_seconds"
  fi
  local times traffic_main traffic_before=""
  times=$(times_to_application "$ref" "$ref_ip" | time_summary "$n")
  [ "$kind" != other-subnet ] || road=$times
  sleep 1.2  # one more sample past the window's end
  if [ "$kind" = power-cut ]; then
    traffic_before=$(traffic_summary "$run_dir/samples" "$power_on" "$ref")
  elif [ "$kind" = server-moves ]; then
    traffic_before=$(traffic_summary "$run_dir/samples" "$(plus "$move_at" -20)" "$move_at")
  fi
  traffic_main=$(traffic_summary "$run_dir/samples" "$ref" "$window_end")
  local tail_traffic=""
  if [ -n "$all_at" ]; then
    tail_traffic=$(traffic_summary "$run_dir/samples" "$all_at" "$(plus "$all_at" "$tail_seconds")")
  fi
  local lost setup_errors
  lost=$(tills_with "[IPMonitor] ❌ Lost")
  setup_errors=$(tills_with "setup error")
  stop_run
  local took
  took=$(since "$run_started")

  local before_name=power-on
  [ "$kind" != server-moves ] || before_name=before-move
  local main_name=until-all
  [ "$kind" != other-subnet ] || main_name=road
  echo "$scenario $n $took $times $setup_errors $lost" >>"$work/times"
  [ -z "$road" ] || echo "$scenario $n $road" >>"$work/roads"
  [ -z "$traffic_before" ] || echo "$scenario $n $before_name $traffic_before" >>"$work/traffic"
  echo "$scenario $n $main_name $traffic_main" >>"$work/traffic"
  [ -z "$tail_traffic" ] || echo "$scenario $n tail $tail_traffic" >>"$work/traffic"
  echo "fleet_bench:   done in $took s: $times"
}

# The build's settings that shape the figures (those of the network and the monitor).
settings=$(sed -n 's/^TROVELA_\([A-Z_]*\(INTERVAL\|TIMEOUT\|CONCURRENCY\|JITTER[A-Z_]*\|RETRY[A-Z_]*\)\):[A-Z]*=/\1=/p' \
  "$build_dir/CMakeCache.txt" 2>/dev/null | sort | tr '\n' ' ')
echo "fleet_bench: build $build_dir ($(cache_value CMAKE_BUILD_TYPE)); ${settings}" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
for n in $till_counts; do
  for scenario in $scenarios; do
    run_scenario "$n" "$scenario"
  done
done

echo
echo "fleet_bench: results (load average now $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores)"
echo "  server at $server_ip, moving to $moved_ip; tills from $(till_ip 1) up; power-cut: the" \
  "server starts $server_delay s after the last till; limit $limit s"
echo
echo "  Time to the application, in s from the server's start (power-cut), the move"
echo "  (server-moves) or power-on (other-subnet), over the tills that got there: the first"
echo "  till, the median, the last; run time of the whole scenario in s."
awk 'BEGIN { printf "  %-19s %4s %8s %10s %7s %7s %7s %12s %5s\n", "scenario", "N", "run s",
               "connected", "first", "median", "last", "setup error", "lost" }
     { printf "  %-19s %4s %8s %10s %7s %7s %7s %12s %5s\n", $1, $2, $3, $4, $5, $6, $7, $8, $9 }' \
  "$work/times"
if [ -s "$work/roads" ]; then
  echo
  echo "  The road of a start while the server runs: s from power-on to the application."
  awk 'BEGIN { printf "  %-19s %4s %10s %7s %7s %7s\n", "scenario", "N", "connected", "first",
                 "median", "last" }
       { printf "  %-19s %4s %10s %7s %7s %7s\n", $1, $2, $3, $4, $5, $6 }' "$work/roads"
fi
echo
echo "  Traffic on the bridge, per window: power-on (tills start until the server answers),"
echo "  before-move (up to 20 s, all connected), until-all (server answers or moves until the last"
echo "  till has the application, or the limit), road (other-subnet: power-on until the last till"
echo "  has the application), tail ($tail_seconds s after that). Frames and SYNs per second: peak"
echo "  over one sample (about 1 s) and mean over the window."
awk 'BEGIN { printf "  %-19s %4s %-11s %5s %9s %8s %5s %7s %9s %8s %7s\n", "scenario", "N",
               "window", "s", "bcast pk", "mean", "ARP%", "disc pk", "SYN-abs pk", "mean",
               "SYN-host" }
     { printf "  %-19s %4s %-11s %5s %9s %8s %5s %7s %9s %8s %7s\n", $1, $2, $3, $4, $5, $6,
               $7, $8, $9, $10, $11 }' "$work/traffic"
