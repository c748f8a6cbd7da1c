#!/usr/bin/env bash
# check_exports.sh <shared library> <expected names file>
# Lists the names the library exports (defined dynamic symbols, C++ names demangled) and compares
# them with the expected names, one a line ('#' starts a comment). Prints both differences and
# fails when there is any. Works for any ELF (readelf), the card's cross builds included.
set -euo pipefail
lib=$1
expected=$2
list_exports() {
  readelf --dyn-syms --wide "$1" |
    awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $8 != "" { print $8 }' |
    sed 's/@.*//' | c++filt | LC_ALL=C sort -u
}
have=$(list_exports "$lib")
want=$(sed 's/#.*//; s/[[:space:]]*$//; /^$/d' "$expected" | LC_ALL=C sort -u)
extra=$(LC_ALL=C comm -23 <(echo "$have") <(echo "$want"))
missing=$(LC_ALL=C comm -13 <(echo "$have") <(echo "$want"))
if [ -n "$extra" ] || [ -n "$missing" ]; then
  echo "$(basename "$lib"): exports differ from $expected"
  [ -z "$extra" ] || { echo "exported but not expected:"; echo "$extra" | sed 's/^/  /'; }
  [ -z "$missing" ] || { echo "expected but not exported:"; echo "$missing" | sed 's/^/  /'; }
  exit 1
fi
echo "$(basename "$lib"): exports as expected"
