# shellcheck shell=bash
# Hosts as network namespaces on one bridge, for the cluster test and the cluster benchmark.
# Each host is the namespace "$hosts_prefix-NAME" with one link, eth0, on the bridge br0 of the
# namespace "$hosts_prefix-switch"; nothing is added to the caller's own namespace, and no host
# has a route beyond the bridge. The addresses are the recipe's (192.0.2.0/24, a range kept
# for documentation), so its files work as written.
# Sourced; set hosts_prefix first (unique per run: named namespaces are global).

hosts_net=192.0.2
hosts_made=()
# HOST -> the CPUs its processes may run on (taskset's list), for a benchmark that gives each
# host cores of its own; unset, a host runs anywhere.
declare -A hosts_cpus=()

ns_of() { echo "$hosts_prefix-$1"; }

# on HOST COMMAND...: runs COMMAND on HOST (and on its CPUs).
on() {
  local host=$1
  shift
  if [ -n "${hosts_cpus[$host]:-}" ]; then
    ip netns exec "$hosts_prefix-$host" taskset -c "${hosts_cpus[$host]}" "$@"
  else
    ip netns exec "$hosts_prefix-$host" "$@"
  fi
}

# host_add NAME LAST_OCTET: a new host NAME at 192.0.2.LAST_OCTET, with its loopback up.
host_add() {
  local name=$1 octet=$2 ns
  ns=$(ns_of "$name")
  if [ ${#hosts_made[@]} -eq 0 ]; then
    ip netns add "$hosts_prefix-switch" || return 1
    hosts_made+=(switch)
    ip -n "$hosts_prefix-switch" link add br0 type bridge || return 1
    ip -n "$hosts_prefix-switch" link set br0 up || return 1
  fi
  ip netns add "$ns" || return 1
  hosts_made+=("$name")
  ip -n "$hosts_prefix-switch" link add "$name" type veth peer name eth0 netns "$ns" || return 1
  ip -n "$hosts_prefix-switch" link set "$name" master br0 up || return 1
  ip -n "$ns" link set lo up || return 1
  ip -n "$ns" addr add "$hosts_net.$octet/24" dev eth0 || return 1
  ip -n "$ns" link set eth0 up || return 1
}

# host_kill NAME SIGNAL: sends SIGNAL to every process running on host NAME.
host_kill() {
  local pids
  pids=$(ip netns pids "$(ns_of "$1")" 2>/dev/null) || return 0
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill "-$2" $pids 2>/dev/null || true
}

host_idle() { [ -z "$(ip netns pids "$(ns_of "$1")" 2>/dev/null)" ]; }

# hosts_remove: ends every process on every host (TERM, then KILL after 10 s) and removes the
# hosts and the bridge. Safe to call more than once, and on a half-made set.
hosts_remove() {
  local name i
  for name in "${hosts_made[@]}"; do host_kill "$name" TERM; done
  for i in $(seq 100); do
    local busy=no
    for name in "${hosts_made[@]}"; do host_idle "$name" || busy=yes; done
    [ $busy = no ] && break
    sleep 0.1
  done
  for name in "${hosts_made[@]}"; do host_kill "$name" KILL; done
  for name in "${hosts_made[@]}"; do
    for i in $(seq 50); do host_idle "$name" && break; sleep 0.1; done
    ip netns del "$(ns_of "$name")" 2>/dev/null || true
  done
  hosts_made=()
}

# hosts_sweep BASE: removes the hosts that an earlier run left behind when it was killed
# before it could clean up: namespaces named BASE<pid>-* whose run (<pid>) is gone.
hosts_sweep() {
  local base=$1 ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{ print $1 }'); do
    [[ $ns =~ ^$base([0-9]+)- ]] || continue
    pid=${BASH_REMATCH[1]}
    kill -0 "$pid" 2>/dev/null && continue
    # shellcheck disable=SC2046
    kill -KILL $(ip netns pids "$ns") 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
}
