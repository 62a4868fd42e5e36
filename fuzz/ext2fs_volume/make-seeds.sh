#!/bin/bash
# Small ext volumes (cut to their used start) as seeds for fuzz_ext2fs_volume.
set -eu
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/d"
echo hello > "$work/src/a.txt"
head -c 5000 /dev/zero | tr '\0' x > "$work/src/d/b.bin"
ln -s a.txt "$work/src/l"
mk() { mke2fs -q -F -d "$work/src" "$@" > /dev/null 2>&1; }
mk -t ext2 -b 1024 -N 32 "$work/ext2.img" 256K
mk -t ext4 -b 1024 -N 32 -O ^64bit,^metadata_csum,^has_journal,^resize_inode "$work/ext4.img" 256K
# Descriptors in meta groups, several groups, one flagged BLOCK_UNINIT volume.
mk -t ext2 -b 1024 -N 32 -g 256 -O meta_bg,^resize_inode "$work/ext2-metabg.img" 512K
mk -t ext4 -b 1024 -N 32 -g 256 -O ^64bit,^metadata_csum,^has_journal,^flex_bg,^resize_inode,meta_bg,uninit_bg \
  "$work/ext4-metabg.img" 512K
for f in ext2 ext4 ext2-metabg ext4-metabg; do head -c 65536 "$work/$f.img" > "$out/$f.img"; done
# Groups of 256 blocks without a descriptor reserve: growing past 8 MiB needs
# more descriptor blocks than the volume has. Its first group whole.
mk -t ext2 -b 1024 -g 256 -N 128 -O ^resize_inode "$work/small-groups.img" 1M
head -c 262144 "$work/small-groups.img" > "$out/small-groups.img"
