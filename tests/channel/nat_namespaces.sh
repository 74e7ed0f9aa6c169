#!/usr/bin/env bash
# Runs `z-elmora --p2ptest` behind a NAT made of private network namespaces:
#   inside 10.77.1.2 -- router (this script's namespace, MASQUERADE) -- outside 10.77.2.2 (STUN servers)
# Only addresses inside these namespaces are used; they vanish with the
# processes. Must run in a fresh network namespace of its own (unshare -n).
# Usage: nat_namespaces.sh PROGRAM STUN_SERVER CONFIG_DIR [random]
set -euo pipefail
program=$1 stun=$2 config=$3 mode=${4:-}
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
fail_setup() {
  echo "NAT-SETUP FEHLT: $*"
  exit 0
}
# Runs the command until it succeeds, for at most 5 s.
await() {
  for _ in $(seq 250); do
    "$@" && return 0
    sleep 0.02
  done
  return 1
}
in_own_namespace() { [ "$(readlink "/proc/$1/ns/net")" != "$(readlink /proc/self/ns/net)" ]; }
udp_listening() { [ -n "$(nsenter -t "$1" -n ss -Hlun "sport = :$2")" ]; }

ip link set lo up
unshare -n sleep 600 & inside=$!
unshare -n sleep 600 & outside=$!
pids+=("$inside" "$outside")
await in_own_namespace "$inside" && await in_own_namespace "$outside" || fail_setup unshare

ip link add r_in type veth peer name c0 netns "$inside" || fail_setup veth
ip link add r_out type veth peer name s0 netns "$outside" || fail_setup veth
ip addr add 10.77.1.1/24 dev r_in
ip addr add 10.77.2.1/24 dev r_out
ip link set r_in up
ip link set r_out up
nsenter -t "$inside" -n sh -c 'ip link set lo up && ip addr add 10.77.1.2/24 dev c0 && ip link set c0 up &&
  ip route add default via 10.77.1.1' || fail_setup inside
# No route back to 10.77.1.0/24 outside: answers only arrive through the NAT.
nsenter -t "$outside" -n sh -c 'ip link set lo up && ip addr add 10.77.2.2/24 dev s0 && ip link set s0 up' ||
  fail_setup outside
echo 1 >/proc/sys/net/ipv4/ip_forward || fail_setup ip_forward
extra=()
[ "$mode" = random ] && extra=(--random-fully)
iptables -t nat -A POSTROUTING -o r_out -j MASQUERADE "${extra[@]}" || fail_setup iptables

for port in 34781 34782 34783; do
  nsenter -t "$outside" -n "$stun" --host 10.77.2.2 --port "$port" >/dev/null &
  pids+=("$!")
done
for port in 34781 34782 34783; do
  await udp_listening "$outside" "$port" || echo "stun: port $port not listening" >&2
done

nsenter -t "$inside" -n env QX_CONFIG="$config" HOME="$config" \
  QX_STUN1=10.77.2.2:34781 QX_STUN2=10.77.2.2:34782 QX_STUN3=10.77.2.2:34783 \
  QX_P2P_PROBE=10.77.2.2:9 "$program" --p2ptest
