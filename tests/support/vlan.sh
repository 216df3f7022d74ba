#!/usr/bin/env bash
# A private virtual LAN (192.168.77.0/24) made of network namespaces, so that broadcasts and
# subnet scans never reach the machine's own network.
#
#   vlan.sh up NAME CLIENT_IP [HOST_IP...]   bridge namespace NAME-lan, one namespace per host
#   vlan.sh join NAME HOST_IP...             adds hosts to LAN NAME, many at once (batched)
#   vlan.sh exec NAME IP CMD [ARG...]        runs CMD in the namespace of host IP
#   vlan.sh ns NAME IP                       prints the namespace name of host IP
#   vlan.sh routed NAME GATEWAY_IP REMOTE_IP a host of 192.168.78.0/24 behind a gateway
#   vlan.sh down NAME                        removes every namespace of NAME
#
# Each host IP gets the namespace NAME-h<last octet> (NAME tv, IP 192.168.77.10: tv-h10), with
# loopback up and eth0 joined to the bridge. A default route over eth0 carries the limited
# broadcast 255.255.255.255 to the other hosts; nothing leaves the bridge. NAME must be unique
# per run (callers put their process id in it). Needs root: exits 77 otherwise.
#
# routed adds a gateway host GATEWAY_IP to the LAN (a router: forwarding on) with a second link
# to the one host REMOTE_IP of a second subnet, 192.168.78.0/24 (namespace NAME-r<last octet>,
# the gateway being 192.168.78.1 there), and gives every host of the LAN at that moment a route
# to that subnet through the gateway. Broadcasts stay on their own side, as across a router.
set -euo pipefail

usage() {
  sed -n '4,10p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

die() {
  echo "vlan.sh: $*" >&2
  exit 1
}

require_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "vlan.sh: needs root (network namespaces); skipped" >&2
    exit 77
  fi
}

check_name() {
  [[ "$1" =~ ^[A-Za-z0-9_.]+$ ]] || die "bad name '$1' (letters, digits, _ and . only)"
}

# 192.168.77.X with X in 1..254; prints X.
octet_of() {
  [[ "$1" =~ ^192\.168\.77\.([0-9]{1,3})$ ]] || die "'$1' is not an address of 192.168.77.0/24"
  local octet=${BASH_REMATCH[1]}
  if ! [[ "$octet" =~ ^[1-9][0-9]*$ ]] || ((octet > 254)); then
    die "'$1': host number must be 1..254"
  fi
  echo "$octet"
}

# 192.168.78.X with X in 2..254 (the second subnet's hosts); prints X.
remote_octet_of() {
  [[ "$1" =~ ^192\.168\.78\.([0-9]{1,3})$ ]] || die "'$1' is not an address of 192.168.78.0/24"
  local octet=${BASH_REMATCH[1]}
  if ! [[ "$octet" =~ ^[1-9][0-9]*$ ]] || ((octet < 2 || octet > 254)); then
    die "'$1': host number must be 2..254"
  fi
  echo "$octet"
}

host_ns() {
  local octet
  if [[ "$2" == 192.168.78.* ]]; then
    octet=$(remote_octet_of "$2")
    echo "$1-r$octet"
    return
  fi
  octet=$(octet_of "$2")
  echo "$1-h$octet"
}

namespaces_of() {
  ip netns list | awk '{print $1}' | grep -E "^$1-(lan|[hr][0-9]+)\$" || true
}

cmd_down() {
  local name=$1 ns
  # Host namespaces first: deleting one deletes its veth pair, then the bridge goes.
  for ns in $(namespaces_of "$name" | sort -r); do
    ip netns delete "$ns" 2>/dev/null || true
  done
}

cmd_up() {
  local name=$1
  shift
  [ $# -ge 1 ] || usage
  local ip octet ns seen=" "
  for ip in "$@"; do
    octet=$(octet_of "$ip")
    [[ "$seen" == *" $octet "* ]] && die "host $ip given twice"
    seen+="$octet "
  done
  [ -z "$(namespaces_of "$name")" ] || die "a LAN named '$name' exists already"

  trap 'cmd_down "$name"' ERR
  local lan="$name-lan"
  ip netns add "$lan"
  ip -n "$lan" link set lo up
  ip -n "$lan" link add br0 type bridge
  ip -n "$lan" link set br0 up
  for ip in "$@"; do
    octet=$(octet_of "$ip")
    ns="$name-h$octet"
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip -n "$lan" link add "v$octet" type veth peer name eth0 netns "$ns"
    ip -n "$lan" link set "v$octet" master br0
    ip -n "$lan" link set "v$octet" up
    ip -n "$ns" addr add "$ip/24" broadcast 192.168.77.255 dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add default dev eth0
  done
  trap - ERR
}

# The same hosts as cmd_up would make, for many hosts at a time: one ip process makes all the
# namespaces, one wires all the veth ends to the bridge, and one per host (a few running at
# once) sets its end up. A benchmark with a hundred hosts would otherwise spend half a minute
# on seven ip processes per host.
cmd_join() {
  local name=$1
  shift
  [ $# -ge 1 ] || usage
  local lan="$name-lan" ip octet ns seen=" "
  [ -e "/run/netns/$lan" ] || die "no LAN named '$name'"
  for ip in "$@"; do
    octet=$(octet_of "$ip")
    [[ "$seen" == *" $octet "* ]] && die "host $ip given twice"
    seen+="$octet "
    [ -e "/run/netns/$name-h$octet" ] && die "host $ip is in LAN '$name' already"
  done

  local -a added=()
  # shellcheck disable=SC2317  # called through the trap
  undo_join() {
    local ns
    for ns in "${added[@]}"; do ip netns delete "$ns" 2>/dev/null || true; done
  }
  trap undo_join ERR
  for ip in "$@"; do added+=("$name-h$(octet_of "$ip")"); done
  printf 'netns add %s\n' "${added[@]}" | ip -batch -
  for ip in "$@"; do
    octet=$(octet_of "$ip")
    printf 'link add v%s type veth peer name eth0 netns %s-h%s\n' "$octet" "$name" "$octet"
    printf 'link set v%s master br0\nlink set v%s up\n' "$octet" "$octet"
  done | ip -n "$lan" -batch -
  local -a jobs=()
  local job failed=0
  for ip in "$@"; do
    octet=$(octet_of "$ip")
    printf '%s\n' "link set lo up" "addr add $ip/24 broadcast 192.168.77.255 dev eth0" \
      "link set eth0 up" "route add default dev eth0" | ip -n "$name-h$octet" -batch - &
    jobs+=($!)
    if [ "${#jobs[@]}" -ge 8 ]; then
      wait "${jobs[0]}" || failed=1
      jobs=("${jobs[@]:1}")
    fi
  done
  for job in "${jobs[@]}"; do wait "$job" || failed=1; done
  [ "$failed" = 0 ] || false
  trap - ERR
}

cmd_routed() {
  local name=$1 gateway=$2 remote=$3
  local gateway_octet remote_octet
  gateway_octet=$(octet_of "$gateway")
  remote_octet=$(remote_octet_of "$remote")
  [ -e "/run/netns/$name-lan" ] || die "no LAN named '$name'"
  [ -e "/run/netns/$name-r$remote_octet" ] && die "host $remote is in LAN '$name' already"
  local hosts
  hosts=$(namespaces_of "$name" | grep -E -- "-h[0-9]+\$" || true)
  cmd_join "$name" "$gateway"
  local gw="$name-h$gateway_octet" far="$name-r$remote_octet"
  trap 'ip netns delete "$far" 2>/dev/null || true' ERR
  ip netns exec "$gw" sysctl -qw net.ipv4.ip_forward=1
  ip netns add "$far"
  ip -n "$far" link set lo up
  ip -n "$gw" link add eth1 type veth peer name eth0 netns "$far"
  ip -n "$gw" addr add 192.168.78.1/24 dev eth1
  ip -n "$gw" link set eth1 up
  ip -n "$far" addr add "$remote/24" dev eth0
  ip -n "$far" link set eth0 up
  ip -n "$far" route add default via 192.168.78.1
  local ns
  for ns in $hosts; do
    ip -n "$ns" route add 192.168.78.0/24 via "$gateway" dev eth0
  done
  trap - ERR
}

[ $# -ge 1 ] || usage
command=$1
shift
case "$command" in
  up)
    [ $# -ge 2 ] || usage
    require_root
    check_name "$1"
    cmd_up "$@"
    ;;
  join)
    [ $# -ge 2 ] || usage
    require_root
    check_name "$1"
    cmd_join "$@"
    ;;
  routed)
    [ $# -eq 3 ] || usage
    require_root
    check_name "$1"
    cmd_routed "$@"
    ;;
  down)
    [ $# -eq 1 ] || usage
    require_root
    check_name "$1"
    cmd_down "$1"
    ;;
  exec)
    [ $# -ge 3 ] || usage
    require_root
    check_name "$1"
    ns=$(host_ns "$1" "$2")
    [ -e "/run/netns/$ns" ] || die "no host $2 in LAN '$1'"
    shift 2
    exec ip netns exec "$ns" "$@"
    ;;
  ns)
    [ $# -eq 2 ] || usage
    check_name "$1"
    host_ns "$1" "$2"
    ;;
  *)
    usage
    ;;
esac
