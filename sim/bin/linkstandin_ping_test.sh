#!/usr/bin/env bash
# The stand-in of the card's ping in a test's namespace, towards an address nobody answers: it
# waits -W in card time, so on a clock 1000 times faster a 100 s wait ends at once, while with no
# scale a 1 s wait takes its whole second. Root only (a network namespace); skipped otherwise.
set -u
ping_standin=${1:?usage: linkstandin_ping_test.sh BUILD_BIN/ping}
if [ "$(id -u)" -ne 0 ]; then
  echo "[  SKIPPED ] linkstandin_ping_test: needs root for a network namespace"
  exit 0
fi
ns="lsping$$"
cleanup() { ip netns del "$ns" 2> /dev/null; }
trap cleanup EXIT
ip netns add "$ns" || { echo "cannot make a network namespace"; exit 1; }
ip -n "$ns" link add eth0 type veth peer name silent &&
  ip -n "$ns" addr add 10.77.0.1/24 dev eth0 &&
  ip -n "$ns" link set eth0 up && ip -n "$ns" link set silent up || { echo "cannot set up eth0"; exit 1; }

# took SCALE WAIT: milliseconds the stand-in's ping of the silent address took; fails if it answered.
took() {
  local start end
  start=$(date +%s%N)
  if ip netns exec "$ns" env CARD_TIME_SCALE="$1" "$ping_standin" -c 1 -W "$2" -I eth0 10.77.0.77 > /dev/null 2>&1; then
    echo "the silent address answered" >&2
    return 1
  fi
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
fail=0
# 100 card seconds at a scale of 1000: 0.1 s; a machine however loaded does not make it 50 s.
ms=$(took 1000 100) || exit 1
echo "scale 1000, -W 100: ${ms} ms"
[ "$ms" -lt 50000 ] || { echo "FAILED: the wait was not scaled"; fail=1; }
# A fractional scale goes through the same division.
ms=$(took 2000.0 100) || exit 1
echo "scale 2000.0, -W 100: ${ms} ms"
[ "$ms" -lt 50000 ] || { echo "FAILED: the wait was not scaled"; fail=1; }
# No scale: the card's own second.
ms=$(took 1 1) || exit 1
echo "scale 1, -W 1: ${ms} ms"
[ "$ms" -ge 900 ] || { echo "FAILED: the unscaled wait was cut short"; fail=1; }
exit $fail
