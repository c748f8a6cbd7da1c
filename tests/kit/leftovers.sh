# What a test or a simulated card made, recorded so that it can be taken down whatever way its
# maker ended (a failed assertion, a time-out, kill -9). Sourced by tests/kit/run-test,
# scripts/card-sim and scripts/test (bash).
#
# The registry ($CARD_TEST_REGISTRY, default /tmp/card-test-registry-UID: one per user, 0700, so
# that nobody else can name what a sweep kills or removes) holds one folder per owner,
# named "PID-START" after the owning process and its start time (so a reused process id is never
# taken for the owner). The owner's folder holds, one a line:
#   what   what the owner is (a test program, a simulated card)
#   run    the test command run it belongs to (CARD_TEST_RUN), if any
#   netns  network namespaces it made (written before each is made: tests/kit/bin/ip)
#   roots  card roots it used: processes whose CARD_ROOT lies below one, and the SysV shared
#          memory and POSIX message queues derived from one, are its own
#   dirs   folders it made (a card root /tmp/cardXXXXXX, run-test's output file) and files outside
#          its roots (/etc/netns/NAME); nothing else is ever removed
# Every process an owner starts carries CARD_TEST_OWNER=PID-START in its environment.
#
# lo_sweep takes down what an owner left; it only ever touches what that owner recorded (a
# namespace or root that a live owner also records is left alone) and processes that carry its
# mark or run below its roots, so runs of other people on the same machine are never disturbed.

lo_registry() { echo "${CARD_TEST_REGISTRY:-/tmp/card-test-registry-$(id -u)}"; }

# lo_registry_ours: whether the registry is a folder of this user's that nobody else can write.
lo_registry_ours() {
  local reg
  reg=$(lo_registry)
  [ -d "$reg" ] && [ ! -L "$reg" ] && [ -O "$reg" ] && [ -z "$(find "$reg" -maxdepth 0 -perm /022 2> /dev/null)" ]
}

# lo_start_time PID: the process's start time (clock ticks after boot); fails when it has ended.
lo_start_time() {
  local line rest
  read -r line 2> /dev/null < "/proc/$1/stat" || return 1
  rest=${line##*) }
  # shellcheck disable=SC2086
  set -- $rest
  echo "${20}"
}

# lo_owner_alive PID-START: whether that process still runs.
lo_owner_alive() {
  local pid=${1%%-*} start=${1#*-} now
  now=$(lo_start_time "$pid") || return 1
  [ "$now" = "$start" ]
}

# lo_register PID WHAT: makes the owner folder of process PID and prints its path.
lo_register() {
  local reg start dir
  reg=$(lo_registry)
  [ -e "$reg" ] || mkdir -m 0700 -p "$reg" 2> /dev/null
  lo_registry_ours || return 1
  start=$(lo_start_time "$1") || return 1
  dir="$reg/$1-$start"
  mkdir -p "$dir" || return 1
  printf '%s\n' "$2" > "$dir/what"
  printf '%s\n' "${CARD_TEST_RUN:-}" > "$dir/run"
  : >> "$dir/netns"
  : >> "$dir/roots"
  : >> "$dir/dirs"
  echo "$dir"
}

# lo_record DIR KIND VALUE: adds VALUE to the owner's list KIND (netns, roots, dirs).
lo_record() { printf '%s\n' "$3" >> "$1/$2"; }

# lo_claimed_by_live KIND VALUE OWNER-DIR: whether an owner other than OWNER-DIR that still runs
# records VALUE.
lo_claimed_by_live() {
  local file dir
  while read -r file; do
    dir=${file%/*}
    [ "$dir" != "$3" ] || continue
    lo_owner_alive "${dir##*/}" && return 0
  done < <(grep -lxF -- "$2" "$(lo_registry)"/*-*/"$1" 2> /dev/null)
  return 1
}

# lo_root_ids ROOT: "TAG KEY" of a card root, the suffix of its POSIX message queues' names and
# the key of its redundancy status block (the platform's path helper derives both from the
# root's FNV-1a hash).
lo_root_ids() {
  local h=2166136261 i c
  local LC_ALL=C
  for ((i = 0; i < ${#1}; i++)); do
    printf -v c '%d' "'${1:i:1}"
    h=$(((h ^ (c & 0xFF)) * 16777619 & 0xFFFFFFFF))
  done
  printf '%08x %d\n' "$h" $(((12345 + 1 + (h % 0x3FFFFF) * 16) & 0x7FFFFFFF))
}

# lo_remove_queues TAG...: removes the POSIX message queues whose names end in "_TAG" and names
# each. Where the machine has no /dev/mqueue mounted, the queues are looked at through a mount of
# their own in a private mount namespace (root only), which changes nothing of the machine's.
lo_remove_queues() {
  [ $# -gt 0 ] || return 0
  local list='for t in "$@"; do for q in "$d"/*_"$t"; do [ -e "$q" ] && rm -f "$q" && echo "  message queue /${q##*/}"; done; done'
  if mountpoint -q /dev/mqueue 2> /dev/null; then
    d=/dev/mqueue bash -c "d=/dev/mqueue; $list" _ "$@"
  elif [ "$(id -u)" = 0 ]; then
    unshare -m bash -c "d=\$(mktemp -d) && mount -t mqueue none \"\$d\" && { $list; }; umount \"\$d\"; rmdir \"\$d\"" _ "$@" 2> /dev/null
  fi
  return 0
}

# lo_procs_of OWNER ROOT...: the processes that carry the owner's mark or run below one of the
# roots.
lo_procs_of() {
  local owner=$1 root pattern=""
  shift
  for root in "$@"; do
    root=$(printf '%s' "$root" | sed 's/[][\.*^$()+?{}|]/\\&/g')
    pattern+="${pattern:+|}$root"
  done
  {
    grep -lzsxF "CARD_TEST_OWNER=$owner" /proc/[0-9]*/environ
    [ -z "$pattern" ] || grep -lzsxE "CARD_ROOT=($pattern)(/.*)?" /proc/[0-9]*/environ
  } 2> /dev/null | sed -n 's|^/proc/\([0-9]*\)/environ$|\1|p' | sort -un | grep -vx -e "$$" -e "$BASHPID" || true
}

# lo_sweep OWNER-DIR: takes down what the owner left (its processes, the processes inside its
# namespaces, its namespaces, its roots' IPC objects, its folders) and removes its record. Prints
# one line per thing it found; fails when it found any.
lo_sweep() {
  local dir=$1 owner=${1##*/} found=0 ns root pid comm ids tag key q id nattch k shm
  local -a roots=() namespaces=() pids=() candidates=() tags=()
  [ -d "$dir" ] || return 0
  while read -r ns; do
    [ -n "$ns" ] || continue
    lo_claimed_by_live netns "$ns" "$dir" || namespaces+=("$ns")
  done < <(sort -u "$dir/netns" 2> /dev/null)
  while read -r root; do
    [ -n "$root" ] || continue
    lo_claimed_by_live roots "$root" "$dir" || roots+=("$root")
  done < <(sort -u "$dir/roots" 2> /dev/null)
  # Processes: those with the owner's mark or below its roots, and those inside its namespaces.
  # Killed at once: whatever they would have done on a gentle stop is done here.
  mapfile -t pids < <(lo_procs_of "$owner" "${roots[@]}")
  for ns in "${namespaces[@]}"; do
    [ -e "/run/netns/$ns" ] || continue
    mapfile -t -O "${#pids[@]}" pids < <(ip netns pids "$ns" 2> /dev/null)
  done
  for pid in $(printf '%s\n' "${pids[@]}" | sort -un); do
    [ "$pid" != "$$" ] && [ "$pid" != "$BASHPID" ] || continue
    comm=$(cat "/proc/$pid/comm" 2> /dev/null) || continue
    echo "  process $pid ($comm)"
    kill -KILL "$pid" 2> /dev/null || true
    found=1
  done
  for ns in "${namespaces[@]}"; do
    if [ -e "/run/netns/$ns" ]; then
      echo "  network namespace $ns"
      ip netns del "$ns" 2> /dev/null || true
      found=1
    fi
  done
  # IPC objects of each root and of the card roots below it (a simulated management card's).
  [ ${#roots[@]} -eq 0 ] || shm=$(ipcs -m 2> /dev/null)
  for root in "${roots[@]}"; do
    candidates=("$root" "$root/imc")
    if [ -d "$root" ]; then
      while read -r k; do
        candidates+=("${k%/tmp}")
      done < <(find "$root" -mindepth 2 -maxdepth 3 -type d -name tmp 2> /dev/null)
    fi
    for k in $(printf '%s\n' "${candidates[@]}" | sort -u); do
      ids=$(lo_root_ids "$k")
      tag=${ids% *}
      key=${ids#* }
      tags+=("$tag")
      # ipcs -m: key shmid owner perms bytes nattch status
      while read -r q id _ _ _ nattch _; do
        [[ "$q" == 0x* ]] && [ $((q)) -eq "$key" ] || continue
        if [ "$nattch" = 0 ]; then
          echo "  shared memory $q (root $k)"
          ipcrm -m "$id" 2> /dev/null || true
          found=1
        fi
      done <<< "$shm"
    done
  done
  q=$(lo_remove_queues "${tags[@]}")
  if [ -n "$q" ]; then
    echo "$q"
    found=1
  fi
  while read -r k; do
    [ -n "$k" ] && [ -e "$k" ] || continue
    case $k in
      /tmp/card?????? | "${TMPDIR:-/tmp}"/run-test.?????? | /etc/netns/?*) ;;
      *) continue ;;
    esac
    case $k in */../* | */..) continue ;; esac
    lo_claimed_by_live dirs "$k" "$dir" && continue
    echo "  file $k"
    rm -rf -- "$k"
    found=1
  done < <(sort -u "$dir/dirs" 2> /dev/null)
  rm -rf -- "$dir"
  [ "$found" = 0 ]
}

# lo_sweep_dead [RUN]: sweeps every owner that no longer runs (only those of the test command
# run RUN when given); prints what each left under a line naming it. Fails when any left
# something.
lo_sweep_dead() {
  local dir out what owner status=0
  lo_registry_ours || return 0
  for dir in "$(lo_registry)"/*-*; do
    [ -d "$dir" ] && [ ! -L "$dir" ] && [ -O "$dir" ] || continue
    lo_owner_alive "${dir##*/}" && continue
    if [ $# -gt 0 ] && [ "$(cat "$dir/run" 2> /dev/null)" != "$1" ]; then
      continue
    fi
    what=$(cat "$dir/what" 2> /dev/null)
    if ! out=$(lo_sweep "$dir"); then
      owner=${dir##*/}
      echo "left by ${what:-an unnamed owner} (process ${owner%%-*}):"
      echo "$out"
      status=1
    fi
  done
  return $status
}
