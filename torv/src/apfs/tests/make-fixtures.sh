#!/usr/bin/env bash
# Builds the empty APFS containers the driver tests read: make-fixtures.sh OUTDIR
# (128 MiB sparse files made by mkapfs, with fixed UUIDs).
set -euo pipefail
out=$1
mkdir -p "$out"
mkapfs=$(command -v mkapfs || echo /usr/sbin/mkapfs)
make() {  # name, size, mkapfs options...
  local name=$1 size=$2
  shift 2
  rm -f "$out/$name.tmp"
  truncate -s "$size" "$out/$name.tmp"
  "$mkapfs" -U 11111111-2222-3333-4444-555555555555 -u 66666666-7777-8888-9999-aaaaaaaaaaaa "$@" "$out/$name.tmp" >/dev/null
  mv "$out/$name.tmp" "$out/$name.img"
}
make mkapfs-ci 128M -L TestVol
make mkapfs-cs 128M -s -L CaseSensitive
make mkapfs-cs-nz 128M -s -z -L "Plain Names"
