#!/usr/bin/env bash
# tests/kit/leftovers.sh against leftovers made up for it, in a registry of its own: what a dead
# owner recorded (a namespace with a process inside, a process carrying its mark, a process below
# its root, its root's shared memory and message queue, its root) is removed and named; what a
# live owner also records, and what nobody recorded, is left alone. Root only (namespaces,
# queues through a private mount); exits 77 (skipped) otherwise.
set -u
[ "$(id -u)" = 0 ] || { echo "[  SKIPPED ] needs root"; exit 77; }
kit=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/kit/leftovers.sh
. "$kit/leftovers.sh"
CARD_TEST_REGISTRY=$(mktemp -d /tmp/lotestXXXXXX)
export CARD_TEST_REGISTRY
tag=lo$$
root=$(mktemp -d /tmp/cardXXXXXX)
failures=0
check() {
  if eval "$2"; then
    echo "ok: $1"
  else
    echo "FAILED: $1"
    failures=$((failures + 1))
  fi
}
cleanup() {
  ip netns del "${tag}dead" 2> /dev/null
  ip netns del "${tag}shared" 2> /dev/null
  ip netns del "${tag}other" 2> /dev/null
  kill -KILL ${live_pid:-} ${in_ns:-} ${marked:-} ${below_root:-} ${unmarked:-} 2> /dev/null
  rm -rf "$CARD_TEST_REGISTRY" "$root"
}
trap cleanup EXIT

# A dead owner (process id 1 with a start time it never had) and a live one (a sleep).
dead="$CARD_TEST_REGISTRY/1-1"
mkdir -p "$dead"
echo "made-up test" > "$dead/what"
echo "run-x" > "$dead/run"
printf '%s\n' "${tag}dead" "${tag}shared" > "$dead/netns"
echo "$root" > "$dead/roots"
echo "$root" > "$dead/dirs"
sleep 300 &
live_pid=$!
live=$(lo_register "$live_pid" "made-up live test")
echo "${tag}shared" > "$live/netns"

ip netns add "${tag}dead"
ip netns add "${tag}shared"
ip netns add "${tag}other"
ip netns exec "${tag}dead" sleep 300 &
in_ns=$!
CARD_TEST_OWNER=1-1 sleep 300 &
marked=$!
CARD_ROOT=$root/card sleep 300 &
below_root=$!
sleep 300 &
unmarked=$!
ids=$(lo_root_ids "$root")
shm=$(perl -e 'my $id = shmget($ARGV[0], 108, 01000 | 0600); print defined $id ? $id : -1' "${ids#* }")
/usr/bin/python3 -S -c "import ctypes, os, sys
sys.exit(ctypes.CDLL(None).mq_open(b'/IstateExtPktQueue_${ids% *}', os.O_CREAT | os.O_RDWR, 0o600, None) < 0)"
queue=$?
check "the made-up shared memory and queue exist" '[ "$shm" != -1 ] && [ "$queue" = 0 ]'

check "another run's owners are not swept" 'lo_sweep_dead run-y && [ -d "$dead" ]'
out=$(lo_sweep_dead run-x)
rc=$?
echo "$out"
check "a dead owner's leftovers fail the sweep" '[ "$rc" = 1 ]'
check "its namespace is removed" '[ ! -e "/run/netns/${tag}dead" ]'
check "a namespace a live owner records stays" '[ -e "/run/netns/${tag}shared" ]'
check "a namespace nobody recorded stays" '[ -e "/run/netns/${tag}other" ]'
# gone PID: the process has ended (a zombie of this shell counts); waits for it at most 10 s.
gone() {
  local i
  for ((i = 0; i < 100; i++)); do
    if ! kill -0 "$1" 2> /dev/null || grep -q '^State:.*Z' "/proc/$1/status" 2> /dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}
for p in in_ns marked below_root; do
  check "process $p is killed" "gone \$$p"
done
check "an unmarked process runs on" 'kill -0 "$unmarked"'
check "the live owner runs on" 'kill -0 "$live_pid"'
check "the root's shared memory is removed" '! ipcs -m | awk -v id="$shm" '\''$2 == id { found = 1 } END { exit !found }'\'''
check "the root's queue is named" '[[ "$out" == *"message queue /IstateExtPktQueue_${ids% *}"* ]]'
check "the root is removed" '[ ! -e "$root" ]'
check "the dead owner's record is removed" '[ ! -e "$dead" ]'
check "the live owner's record stays" '[ -d "$live" ]'
kill "$unmarked" 2> /dev/null
exit $((failures > 0))
