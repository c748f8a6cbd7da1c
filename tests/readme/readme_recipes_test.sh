#!/usr/bin/env bash
# The README's recipes, run as a person runs them: each command block that README.md marks with
# "<!-- recipe: NAME -->" is taken from README.md itself, DIR replaced by the card's folder as
# card-sim prints it, and run by bash. A block meant for a second shell runs while its first
# shell's program (the simulated card) runs in the background. The recipes that need a card share
# two card starts: scripts/card-sim --net (the PTP client, the reflector, the operator tools, the layer-2 probe,
# the FPGA model's tool), scripts/card-sim --net --ntp (the NTP client) and scripts/card-sim
# --net --ipv4 (a ping of an IPv4 port, the UDPv4 PTP client, the IPv4 reflector, the IPv4 probe);
# the --ntp card also runs the IPv6 probe.
#
# The recipes name fixed places (/tmp/lan-ptp4l.cfg, the namespaces lan and ioc1, ptp4l's and
# chronyd's files below /run): the whole test runs in mount, process and IPC namespaces of its
# own, with private /tmp, /run and /etc/netns, so that it shares none of them with the machine or
# another test, and everything it started ends with it. Root only.
set -uo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the recipes need root (network namespaces)"
  exit 77
fi
if [ "${README_RECIPES_INSIDE:-}" != 1 ]; then
  mkdir -p /etc/netns
  exec env README_RECIPES_INSIDE=1 unshare --mount --propagation private --pid --fork --mount-proc --ipc "$0" "$@"
fi
src=${CARD_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$src" || exit 1
for private in /tmp /run /etc/netns; do
  mount -t tmpfs tmpfs "$private" || exit 1
done
mkdir -p /run/lock
# A clone below one of those folders is hidden by it now: this shell's folder still reaches it,
# and is mounted again where it was.
if [ ! -e "$src/README.md" ]; then
  mkdir -p "$src" && mount --no-canonicalize --bind "/proc/$$/cwd" "$src" && cd "$src" || exit 1
fi
work=$(mktemp -d /tmp/recipesXXXXXX)
failed=0

fail() {
  echo "FAILED: $*"
  failed=1
}
# show FILE: a log, its last lines, under its name.
show() {
  echo "--- $1 (last lines)"
  tail -n 60 "$1" 2>/dev/null
}

# recipe NAME: the command block after the mark of NAME ("" when the README has no such mark).
recipe() {
  "$src/tests/readme/recipe" "$1" "$src/README.md"
}
# script NAME: the recipe with DIR replaced by the card's folder.
script() {
  recipe "$1" | sed -E "s|\\bDIR\\b|${card_dir:-DIR}|g"
}

# The programs the recipes name beside the build's (scripts/test installs them).
for program in sudo ip ptp4l pmc chronyd; do
  command -v "$program" > /dev/null || [ -x "/usr/sbin/$program" ] || fail "the recipes need $program, which is not installed"
done
[ "$failed" = 0 ] || exit 1

# Every marked block is one this test runs, and the other way round; the cross build's block
# (build-for-card) is the one the test command's ppc stage runs.
known=(card-sim-net ptp4l-client reflector operator-tools l2-probe fpgasim card-sim-ntp chronyd-client card-sim-ipv4
  lan-ping-ipv4 ptp4l-client-ipv4 reflector-ipv4 ipv4-probe ipv6-probe card-sim-ipv4-ntp chronyd-client-ipv4)
marked=$(sed -n 's/.*<!-- recipe: \([^ ]*\) -->.*/\1/p' README.md | grep -vx build-for-card | sort)
if [ "$marked" != "$(printf '%s\n' "${known[@]}" | sort)" ]; then
  fail "the README marks the recipes [$(echo $marked)], this test runs [${known[*]}]"
fi
for name in "${known[@]}"; do
  [ -n "$(recipe "$name")" ] || fail "recipe $name has no command block"
done

# Each job in a process group of its own, as a terminal's shell runs it: its group takes Ctrl-C
# (SIGINT), which a background job of a shell without job control would ignore.
set -m
# start NAME LOG [INPUT]: runs the recipe as a background job, its output in LOG, its input from
# INPUT (default /dev/null). Its process id (its group's) in $started.
start() {
  script "$1" > "$work/$1.sh"
  bash "$work/$1.sh" < "${3:-/dev/null}" > "$2" 2>&1 &
  started=$!
  echo "$SECONDS s: $1 started"
}
# stop_group PID SIGNAL: sends SIGNAL to the recipe's group (SIGINT as Ctrl-C does) and waits
# for it, at most 90 s; then kills the group.
stop_group() {
  kill -s "$2" -- "-$1" 2>/dev/null
  for _ in $(seq 1 900); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$1" 2>/dev/null
  wait "$1" 2>/dev/null
  # What the job left in its group (its background commands) ends with it.
  pkill -KILL -g "$1" 2>/dev/null
  return 0
}
# wait_for FILE TEXT SECONDS: whether FILE holds TEXT (an extended regular expression) within
# SECONDS.
wait_for() {
  local end=$((SECONDS + $3))
  while [ "$SECONDS" -lt "$end" ]; do
    grep -Eq -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.5
  done
  grep -Eq -- "$2" "$1" 2>/dev/null
}
# wait_records NAME CARD: waits for the IP probe NAME's records of ptp4l's clock on probe channel
# 1, its Delay_Resp ("b,") and its Sync ("f,") records, each in its own time (the first of each
# comes once the session is up and the probe has run its first ticks, in either order); names
# what did not come and shows the probe's and the card's logs.
wait_records() {
  local record
  for record in 'b,[^ ]*,000102fffe030405' 'f,[^ ]*,000102fffe030405'; do
    if ! wait_for "$work/$1.log" "$record" 240; then
      fail "$1: no \"${record%%,*},\" record of the probe reached the management card"
      show "$work/$1.log"
      show_card "$2"
      return
    fi
  done
}
# run NAME: runs the recipe to its end (at most 120 s), its output in $work/NAME.log; whether
# every command of it succeeded.
run() {
  script "$1" > "$work/$1.sh"
  timeout 120 bash -e -o pipefail "$work/$1.sh" < /dev/null > "$work/$1.log" 2>&1
}
# card NAME: starts the card's recipe; true once card-sim has printed the card's folder (then in
# $card_dir) and $card its job.
card() {
  start "$1" "$work/$1.log"
  card=$started
  if ! wait_for "$work/$1.log" 'card-sim: IOC1 below ' 300; then
    fail "$1: the card did not start"
    show "$work/$1.log"
    return 1
  fi
  echo "$SECONDS s: $1 printed its folder"
  card_dir=$(sed -n 's/.*card-sim: IOC1 below //p' "$work/$1.log" | head -n 1)
}
# The card's own logs, for a failure.
show_card() {
  show "$work/$1.log"
  show "$card_dir/tmp/.sim_service.log"
  show "$card_dir/tmp/.sim_commands"
}

if card card-sim-net; then
  # paramd applies each port's IP configuration once it has started, which starts the port's
  # protocol daemon again: the card is ready once port 1's address is given.
  if ! wait_for "$card_dir/tmp/.sim_commands" 'ip -6 addr add fe80::211/64 dev eth3' 300; then
    fail "card-sim-net: paramd did not configure the packet ports"
    show_card card-sim-net
  fi

  # The PTP client: granted, it follows the card to SLAVE.
  start ptp4l-client "$work/ptp4l-client.log"
  client=$started
  if ! wait_for "$work/ptp4l-client.log" 'to SLAVE' 240; then
    fail "ptp4l-client: ptp4l did not reach SLAVE"
    show "$work/ptp4l-client.log"
    show_card card-sim-net
  fi
  stop_group "$client" TERM

  # Port 0 made the reflector: refl6 grants the client its three streams, and the client
  # reports SLAVE on the engine's reflector answers.
  start reflector "$work/reflector.log"
  client=$started
  if ! wait_for "$work/reflector.log" 'unicast DELAY_RESP granted' 240; then
    fail "reflector: ptp4l was not granted Delay_Resp"
    show "$work/reflector.log"
    show_card card-sim-net
  elif ! wait_for "$work/reflector.log" 'to SLAVE' 120; then
    fail "reflector: ptp4l did not reach SLAVE"
    show "$work/reflector.log"
    show_card card-sim-net
  fi
  [ -s "$card_dir/tmp/.sim_service_refl60" ] || fail "reflector: refl6 does not serve port 0"
  stop_group "$client" TERM

  if ! run operator-tools; then
    fail "operator-tools"
    show "$work/operator-tools.log"
  fi
  for answer in 'Param is: 0' 'R: 0x40: 0x' 'keep-alive' 'Leap sec: 37' 'HSBD status:'; do
    grep -q "$answer" "$work/operator-tools.log" || fail "operator-tools: no \"$answer\" in its output"
  done

  # The layer-2 probe: once cardlinktest reads probe channel 1 ("a"), its records arrive; a
  # space stops the reading and the end of the input the tool.
  mkfifo "$work/keys"
  exec 7<> "$work/keys"
  start l2-probe "$work/l2-probe.log" "$work/keys"
  probe=$started
  printf 'a' >&7
  if ! wait_for "$work/l2-probe.log" 'm,[0-9]+,[0-9]+,f_pps [0-9]' 240; then
    fail "l2-probe: no per-second summary of the probe reached the management card"
    show "$work/l2-probe.log"
    show_card card-sim-net
  fi
  for record in 'f,[^ ]*,000102fffe030405' 'b,[^ ]*,000102fffe030405'; do
    grep -Eq "$record" "$work/l2-probe.log" || fail "l2-probe: no \"$record\" records"
  done
  printf ' ' >&7
  exec 7>&-
  stop_group "$probe" TERM

  if ! run fpgasim; then
    fail "fpgasim"
    show "$work/fpgasim.log"
  fi
  stop_group "$card" INT
  if ! grep -q 'card-sim: stopped' "$work/card-sim-net.log"; then
    fail "card-sim-net: the card did not stop on Ctrl-C"
    show "$work/card-sim-net.log"
  fi
fi

if card card-sim-ntp; then
  grep -q 'card-sim: port 0 serves NTP on fd00:1::111 ' "$work/card-sim-ntp.log" ||
    fail "card-sim-ntp: card-sim does not say where port 0 serves NTP"
  start chronyd-client "$work/chronyd-client.log"
  client=$started
  if ! wait_for "$work/chronyd-client.log" 'Selected source fd00:1::111' 300; then
    fail "chronyd-client: chronyd took no time from the card"
    show "$work/chronyd-client.log"
    show_card card-sim-ntp
  fi
  stop_group "$client" INT

  # The IPv6 probe, read on probe channel 1 as the other probes' records are.
  mkfifo "$work/keys6"
  exec 7<> "$work/keys6"
  start ipv6-probe "$work/ipv6-probe.log" "$work/keys6"
  probe=$started
  printf 'a' >&7
  wait_records ipv6-probe card-sim-ntp
  printf ' ' >&7
  exec 7>&-
  stop_group "$probe" TERM
  stop_group "$card" INT
fi

if card card-sim-ipv4; then
  # paramd gives port 0 its address once it has started (its bring-up ends with the port up); the
  # ping recipe, tried until it is answered, then reaches the card's kernel.
  if ! wait_for "$card_dir/tmp/.sim_commands" 'ifconfig eth2 up' 300; then
    fail "card-sim-ipv4: paramd did not bring up port 0"
    show_card card-sim-ipv4
  fi
  answered=0
  for _ in $(seq 1 30); do
    run lan-ping-ipv4 && { answered=1; break; }
    sleep 2
  done
  if [ "$answered" = 0 ]; then
    fail "lan-ping-ipv4: the card's 192.168.1.11 did not answer"
    show "$work/lan-ping-ipv4.log"
    show_card card-sim-ipv4
  fi

  # The UDPv4 PTP client: granted by ucgm4, it follows the card to SLAVE.
  start ptp4l-client-ipv4 "$work/ptp4l-client-ipv4.log"
  client=$started
  if ! wait_for "$work/ptp4l-client-ipv4.log" 'to SLAVE' 240; then
    fail "ptp4l-client-ipv4: ptp4l did not reach SLAVE"
    show "$work/ptp4l-client-ipv4.log"
    show_card card-sim-ipv4
  fi
  stop_group "$client" TERM

  # Port 0 made the IPv4 reflector: refl4 grants the client its three streams, and the client
  # reports SLAVE on the engine's reflector answers.
  start reflector-ipv4 "$work/reflector-ipv4.log"
  client=$started
  if ! wait_for "$work/reflector-ipv4.log" 'unicast DELAY_RESP granted' 240; then
    fail "reflector-ipv4: ptp4l was not granted Delay_Resp"
    show "$work/reflector-ipv4.log"
    show_card card-sim-ipv4
  elif ! wait_for "$work/reflector-ipv4.log" 'to SLAVE' 120; then
    fail "reflector-ipv4: ptp4l did not reach SLAVE"
    show "$work/reflector-ipv4.log"
    show_card card-sim-ipv4
  fi
  [ -s "$card_dir/tmp/.sim_service_refl40" ] || fail "reflector-ipv4: refl4 does not serve port 0"
  stop_group "$client" TERM

  # The IPv4 probe, read on probe channel 1 as the layer-2 probe's records are.
  mkfifo "$work/keys4"
  exec 7<> "$work/keys4"
  start ipv4-probe "$work/ipv4-probe.log" "$work/keys4"
  probe=$started
  printf 'a' >&7
  wait_records ipv4-probe card-sim-ipv4
  printf ' ' >&7
  exec 7>&-
  stop_group "$probe" TERM
  stop_group "$card" INT
fi

if card card-sim-ipv4-ntp; then
  grep -q 'card-sim: port 0 serves NTP on 192.168.1.11 ' "$work/card-sim-ipv4-ntp.log" ||
    fail "card-sim-ipv4-ntp: card-sim does not say where port 0 serves NTP"
  start chronyd-client-ipv4 "$work/chronyd-client-ipv4.log"
  client=$started
  if ! wait_for "$work/chronyd-client-ipv4.log" 'Selected source 192.168.1.11' 300; then
    fail "chronyd-client-ipv4: chronyd took no time from the card"
    show "$work/chronyd-client-ipv4.log"
    show_card card-sim-ipv4-ntp
  fi
  stop_group "$client" INT
  stop_group "$card" INT
fi

[ "$failed" = 0 ] && echo "every recipe ran ($SECONDS s)"
exit "$failed"
