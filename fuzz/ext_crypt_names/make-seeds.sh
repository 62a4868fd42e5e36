#!/bin/bash
# Small ext volumes (cut to their used start) whose folder /enc carries the
# encrypt flag, linear and hashed, as seeds for fuzz_ext_crypt_names.
set -eu
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/enc/sub" "$work/src/plain"
for i in $(seq 1 8); do echo "$i" > "$work/src/enc/name-$i-$(head -c 12 /dev/zero | tr '\0' q)"; done
echo x > "$work/src/enc/ab"
echo y > "$work/src/enc/sub/inner-name"
echo z > "$work/src/plain/p"
ln -s name-1 "$work/src/enc/link"
# Flags the folder (and its children) encrypted, keeping their other flags.
encrypt() {
  local img=$1 path flags
  for path in /enc /enc/sub /enc/link /enc/name-1-qqqqqqqqqqqq; do
    flags=$(debugfs -R "stat $path" "$img" 2> /dev/null | sed -n 's/.*Flags: \(0x[0-9a-f]*\).*/\1/p')
    debugfs -w -R "set_inode_field $path flags $(printf '0x%x' $((flags | 0x800)))" "$img" > /dev/null 2>&1
  done
}
mk() { mke2fs -q -F -d "$work/src" "$@" > /dev/null 2>&1; }
mk -t ext4 -b 1024 -N 64 -O encrypt,^64bit,^has_journal,^resize_inode "$work/linear.img" 512K
encrypt "$work/linear.img"
head -c 131072 "$work/linear.img" > "$out/linear.img"
# Enough names for a hashed index (e2fsck -D builds it).
for i in $(seq 1 60); do echo "$i" > "$work/src/enc/hashed-name-$i"; done
mk -t ext4 -b 1024 -N 128 -O encrypt,^64bit,^has_journal,^resize_inode,metadata_csum "$work/hashed.img" 512K
e2fsck -fyD "$work/hashed.img" > /dev/null 2>&1 || true
encrypt "$work/hashed.img"
head -c 196608 "$work/hashed.img" > "$out/hashed.img"
