#!/bin/bash
# make-seeds.sh OUTDIR: small ext volumes without metadata checksums (so that
# mutations reach the objects) holding an extent tree of depth 1, holes, a
# block-mapped file, inline data, a hashed folder and attributes in the inode
# and in a block; each cut after its last non-zero byte.
set -euo pipefail
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/src
mkdir -p "$src/dir" "$src/many"
printf 'hello\n' > "$src/small"
head -c 20000 /dev/urandom > "$src/dir/data"
truncate -s 70000 "$src/holes"
printf 'middle' | dd of="$src/holes" bs=1 seek=30000 conv=notrunc status=none
python3 -c "
import sys
for i in range(200): open(sys.argv[1] + '/many/a-longer-file-name-number-%03d' % i, 'w').close()
" "$src"
head -c 700 /dev/urandom > "$work/value"
seed() {  # name mke2fs-options
  mke2fs -q -F -b 1024 -N 256 -O ^metadata_csum,^has_journal $2 -d "$src" "$out/$1.img" 1M > /dev/null
  e2fsck -fyD "$out/$1.img" > /dev/null 2>&1 || true
  debugfs -w "$out/$1.img" -f - > /dev/null 2>&1 <<CMDS
ea_set /small user.note short
ea_set -f $work/value /dir user.big
CMDS
  python3 -c 'import sys; p = sys.argv[1]; d = open(p, "rb").read().rstrip(b"\0"); open(p, "wb").write(d)' "$out/$1.img"
}
seed ext4-objects "-t ext4"
seed ext4-inline "-t ext4 -O inline_data"
seed ext2-objects "-t ext2"
# The same volumes mounted read-write (bit 0 of the first byte).
for image in "$out"/ext4-objects.img "$out"/ext4-inline.img "$out"/ext2-objects.img; do
  python3 -c 'import sys; d = bytearray(open(sys.argv[1], "rb").read()); d[0] |= 1; open(sys.argv[2], "wb").write(d)' \
    "$image" "${image%.img}-rw.img"
done
