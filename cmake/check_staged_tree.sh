#!/usr/bin/env bash
# check_staged_tree.sh <build dir> <deliverables of this build> <calls program source> <C++ compiler> <emulator...>
# Installs the build into a fresh staging folder, as the card's image is put together, and checks
# the tree: it holds exactly the deliverables of this build (programs in bin; libraries in lib
# as libkorv_<name>.so.1.0.0 with the soname link .so.1 and the link .so; their public headers
# in include), each program and library is a 32-bit big-endian PowerPC ELF, and each library
# exports exactly its names. Then a program built against the staged headers and libraries alone
# runs under the emulator and gets each library's answer for a daemon that is not running.
set -euo pipefail
build=$1
manifest=$2
calls_src=$3
cxx=$4
shift 4
emulator=("$@")
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage="$work/stage"
DESTDIR="$stage" cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
root="$stage$prefix"
fail=0
problem() { echo "$*"; fail=1; }

# What the tree must hold.
expected="$work/expected"
: > "$expected"
while read -r kind name exports headers; do
  case "$kind" in
    program)
      echo "bin/$name" >> "$expected"
      ;;
    library)
      for f in "libkorv_$name.so" "libkorv_$name.so.1" "libkorv_$name.so.1.0.0"; do
        echo "lib/$f" >> "$expected"
      done
      for h in $headers; do
        echo "include/$(basename "$h")" >> "$expected"
      done
      ;;
  esac
done < "$manifest"
LC_ALL=C sort -o "$expected" "$expected"
(cd "$root" && find . -type f -o -type l) | sed 's|^\./||' | LC_ALL=C sort > "$work/staged"
# Nothing may lie outside the install prefix either.
outside=$(cd "$stage" && find . -type f -o -type l | sed 's|^\./|/|' | grep -v "^$prefix/" || true)
[ -z "$outside" ] || problem "staged outside $prefix: $outside"
if ! diff -u "$expected" "$work/staged" > "$work/diff"; then
  problem "staged tree differs from the deliverables (- missing, + not a deliverable):"
  sed -n 's/^\([-+][^-+]\)/  \1/p' "$work/diff"
fi

# Each binary is the card's: 32-bit, big-endian, PowerPC.
card_elf() {
  local header
  header=$(readelf -h "$1" 2>/dev/null) || return 1
  grep -q 'Class:[[:space:]]*ELF32$' <<< "$header" &&
    grep -q 'Data:.*big endian' <<< "$header" &&
    grep -q 'Machine:[[:space:]]*PowerPC$' <<< "$header"
}
while read -r kind name exports headers; do
  case "$kind" in
    program)
      f="$root/bin/$name"
      [ -f "$f" ] && { card_elf "$f" || problem "bin/$name is not a 32-bit big-endian PowerPC ELF"; }
      ;;
    library)
      f="$root/lib/libkorv_$name.so.1.0.0"
      [ -f "$f" ] || continue
      card_elf "$f" || problem "lib/libkorv_$name.so.1.0.0 is not a 32-bit big-endian PowerPC ELF"
      soname=$(readelf -d "$f" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
      [ "$soname" = "libkorv_$name.so.1" ] || problem "libkorv_$name: soname '$soname'"
      [ "$(readlink "$root/lib/libkorv_$name.so.1")" = "libkorv_$name.so.1.0.0" ] ||
        problem "libkorv_$name.so.1 does not lead to libkorv_$name.so.1.0.0"
      "$here/check_exports.sh" "$f" "$exports" >/dev/null || { "$here/check_exports.sh" "$f" "$exports" || true; fail=1; }
      ;;
  esac
done < "$manifest"

# A program of the card built against the staged tree alone.
libs=()
while read -r kind name exports headers; do
  [ "$kind" = library ] && libs+=("-lkorv_$name")
done < "$manifest"
if ! "$cxx" -std=c++20 -Wall -Wextra -Werror -I"$root/include" "$calls_src" -o "$work/staged_calls" \
     -L"$root/lib" -Wl,-rpath,"$root/lib" "${libs[@]}" 2> "$work/cc.log"; then
  problem "a program cannot be built against the staged tree:"
  sed 's/^/  /' "$work/cc.log"
else
  # An empty card: its /tmp exists (the calls create their reply endpoints there), no daemon's
  # socket does. The card's timers run ten times faster.
  mkdir -p "$work/root/tmp"
  if ! CARD_ROOT="$work/root" CARD_TIME_SCALE=10 "${emulator[@]}" "$work/staged_calls" > "$work/calls.log" 2>&1; then
    problem "the staged libraries do not answer as expected with no daemon running:"
    sed 's/^/  /' "$work/calls.log"
  fi
fi

[ $fail -eq 0 ] && { echo "staged tree: as expected; calls with no daemon running:"; sed "s/^/  /" "$work/calls.log"; }
exit $fail
