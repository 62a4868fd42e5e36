#!/usr/bin/env bash
# compare-fsapfsinfo.sh APFS_LS IMAGE[@OFFSET]...: the container UUID, the
# volume count and the first volume's name and UUID that apfs-ls --info prints
# of slot 0 must be the ones fsapfsinfo prints (container at byte OFFSET,
# default 0). Slot 0 is named: a disk with a Data volume serves that by default.
set -euo pipefail
ls=$1
shift
fail=0
for arg in "$@"; do
  image=${arg%@*}
  offset=0
  [ "$image" != "$arg" ] && offset=${arg##*@}
  ours=$("$ls" "$image" --offset "$offset" --volume 0 --info)
  theirs=$(fsapfsinfo -o "$offset" "$image")
  field() { printf '%s\n' "$ours" | sed -n "s/^$1: //p"; }
  # fsapfsinfo: the first "Identifier" is the container's, the second the first volume's.
  want_container=$(printf '%s\n' "$theirs" | awk -F': ' '/Identifier/ {print $2; exit}')
  want_volume=$(printf '%s\n' "$theirs" | awk -F': ' '/Identifier/ {n++; if (n == 2) {print $2; exit}}')
  want_count=$(printf '%s\n' "$theirs" | awk -F': ' '/Number of volumes/ {print $2; exit}')
  want_name=$(printf '%s\n' "$theirs" | awk -F': ' '/^\tName/ {print $2; exit}')
  for pair in "Container UUID|$want_container" "Volumes|$want_count" "Volume name|$want_name" "Volume UUID|$want_volume"; do
    key=${pair%%|*}
    want=${pair#*|}
    got=$(field "$key")
    if [ "$got" != "$want" ]; then
      echo "$image: $key: apfs-ls '$got', fsapfsinfo '$want'"
      fail=1
    fi
  done
done
exit $fail
