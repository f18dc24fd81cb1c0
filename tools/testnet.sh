#!/usr/bin/env bash
# testnet.sh: the project's private test network of network namespaces joined by veth pairs
# on one bridge. Nothing here touches the machine's real interfaces, so multicast DNS and every
# other test packet stays between the test hosts.
#
#   tools/testnet.sh up TAG N           hosts TAG-1 .. TAG-N at 10.99.0.1 .. 10.99.0.N/24
#   tools/testnet.sh add TAG NAME CIDR  one more host TAG-NAME with the address CIDR (e.g. 203.0.113.5/24)
#   tools/testnet.sh link TAG HOST NAME CIDR_HOST CIDR_NAME
#                                       a second interface eth1 (CIDR_HOST) on host TAG-HOST, cabled
#                                       to a new host TAG-NAME (CIDR_NAME) alone on another subnet
#   tools/testnet.sh nomcast TAG HOST   the bridge floods no multicast to host TAG-HOST any more, as
#                                       on a network that blocks it (unicast and broadcast still pass)
#   tools/testnet.sh mcast TAG HOST     the bridge floods multicast to host TAG-HOST again
#   tools/testnet.sh exec TAG HOST CMD  run CMD in host TAG-HOST (HOST is a number or a NAME)
#   tools/testnet.sh addr TAG HOST      print the host's address
#   tools/testnet.sh down TAG           remove every namespace of TAG
#   tools/testnet.sh list               the namespaces that exist now
#
# Each host has lo up, an interface eth0 on the shared bridge and an on-link default route on
# eth0, so that route lookups (and the "primary address" probe) pick eth0; the bridge has no
# uplink, so nothing can leave. TAG must be short (at most 8 letters or digits).
set -euo pipefail

hub() { echo "${1}-hub"; }
host() { echo "${1}-${2}"; }

need_root() {
  if [ "$(id -u)" != 0 ]; then echo "testnet.sh: needs root (ip netns)" >&2; exit 2; fi
}

add_host() {  # TAG NAME CIDR
  local tag=$1 name=$2 cidr=$3 ns peer
  ns=$(host "$tag" "$name")
  peer="v${name}"
  peer=${peer:0:15}
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" link add eth0 type veth peer name "$peer" netns "$(hub "$tag")"
  ip -n "$ns" addr add "$cidr" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default dev eth0
  ip -n "$(hub "$tag")" link set "$peer" master br0
  ip -n "$(hub "$tag")" link set "$peer" up
}

cmd=${1:-}
case "$cmd" in
  up)
    need_root
    tag=$2 count=$3
    "$0" down "$tag" >/dev/null 2>&1 || true
    ip netns add "$(hub "$tag")"
    ip -n "$(hub "$tag")" link set lo up
    ip -n "$(hub "$tag")" link add br0 type bridge
    # Flood multicast to every port: snooping would hold back mDNS until a querier exists.
    ip -n "$(hub "$tag")" link set br0 type bridge mcast_snooping 0
    ip -n "$(hub "$tag")" link set br0 up
    for i in $(seq 1 "$count"); do add_host "$tag" "$i" "10.99.0.${i}/24"; done
    ;;
  add)
    need_root
    add_host "$2" "$3" "$4"
    ;;
  link)
    need_root
    ns=$(host "$2" "$3") far=$(host "$2" "$4")
    ip netns add "$far"
    ip -n "$far" link set lo up
    ip -n "$ns" link add eth1 type veth peer name eth0 netns "$far"
    ip -n "$ns" addr add "$5" dev eth1
    ip -n "$ns" link set eth1 up
    ip -n "$far" addr add "$6" dev eth0
    ip -n "$far" link set eth0 up
    ip -n "$far" route add default dev eth0
    ;;
  nomcast)
    need_root
    # The host's port on the bridge, named as add_host names it.
    port="v${3}"
    ip -n "$(hub "$2")" link set dev "${port:0:15}" type bridge_slave mcast_flood off
    ;;
  mcast)
    need_root
    port="v${3}"
    ip -n "$(hub "$2")" link set dev "${port:0:15}" type bridge_slave mcast_flood on
    ;;
  exec)
    need_root
    tag=$2 name=$3
    shift 3
    exec ip netns exec "$(host "$tag" "$name")" "$@"
    ;;
  addr)
    ip -n "$(host "$2" "$3")" -4 -o addr show dev eth0 | awk '{print $4}' | cut -d/ -f1
    ;;
  down)
    need_root
    tag=$2
    for ns in $(ip netns list | awk '{print $1}' | grep -E "^${tag}-" || true); do
      # End whatever still runs inside before the namespace goes.
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    done
    ;;
  list)
    ip netns list
    ;;
  *)
    sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
