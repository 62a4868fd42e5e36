#!/bin/bash
# make-seeds.sh OUTDIR: small ext volumes (3 MiB, 1 KiB blocks, a 1 MiB journal)
# whose journals need replaying, in the checksum forms the driver reads; each
# cut after its last non-zero byte (the fuzz target reads the rest as zeros).
set -euo pipefail
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 2048 /dev/urandom > "$work/two"
{ printf '\xc0\x3b\x39\x98'; head -c 1020 /dev/zero; } > "$work/magic"
seed() {  # name mke2fs-options jo-options
  mke2fs -q -F -b 1024 -J size=1 -N 64 $2 "$out/$1.img" 3M > /dev/null
  debugfs -w "$out/$1.img" -f - > /dev/null 2>&1 <<CMDS
jo $3
jw -b 1900,1902 $work/two
jw -r 1900 /dev/null
jw -b 1901 $work/magic
jw -b 1903 -c $work/magic
jc
CMDS
  python3 -c 'import sys; p = sys.argv[1]; d = open(p, "rb").read().rstrip(b"\0"); open(p, "wb").write(d)' "$out/$1.img"
}
seed ext4-journal "-t ext4" "-c"
seed ext4-journal-v2 "-t ext4" "-c -v 2"
seed ext4-32-journal "-t ext4 -O ^64bit,^metadata_csum" ""
seed ext3-journal "-t ext3" ""
# Three transactions, each its own: damage in the second must keep the third out.
mke2fs -q -F -b 1024 -J size=1 -N 64 -t ext4 "$out/ext4-three.img" 3M > /dev/null
for t in 0 1 2; do
  head -c 1024 /dev/urandom > "$work/t$t"
  printf 'jo -c\njw -b %d %s\njc\n' $((1900 + t)) "$work/t$t" | debugfs -w "$out/ext4-three.img" -f - > /dev/null 2>&1
done
python3 -c 'import sys; p = sys.argv[1]; d = open(p, "rb").read().rstrip(b"\0"); open(p, "wb").write(d)' "$out/ext4-three.img"
