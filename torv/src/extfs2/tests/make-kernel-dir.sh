#!/bin/bash
# Makes OUT/kernel-bigdir.img: an ext4 volume with 1024-byte blocks whose
# folder /big holds 70,000 names written by the kernel, so its hashed index
# has two levels and the kernel's own block order (index blocks among the
# leaves). Needs root for the loop mount; without it OUT/kernel-bigdir.skip
# says why and the tests that use the volume skip.
set -euo pipefail
out=$1
mkdir -p "$out"
img=$out/kernel-bigdir.img
rm -f "$img" "$out/kernel-bigdir.skip"
skip() {
  echo "$1" > "$out/kernel-bigdir.skip"
  rm -f "$img"
  exit 0
}
[ "$(id -u)" = 0 ] || skip "making the kernel-written folder needs root (loop mount)"
mnt=$(mktemp -d)
cleanup() {
  mountpoint -q "$mnt" && umount "$mnt"
  rmdir "$mnt"
}
trap cleanup EXIT
mke2fs -q -F -t ext4 -b 1024 -N 80000 -E hash_seed=4d1bb4b6-57fd-4cd1-9e3f-6ec2b1b7f0a1 \
  -U 6c0f6e0c-36a5-4d89-a5f5-2d0c2f8a1e10 "$img" 64M > /dev/null
mount -o loop "$img" "$mnt" 2> /dev/null || skip "the kernel refused to mount a loop device"
mkdir "$mnt/big" "$mnt/small"
python3 - "$mnt" <<'EOF'
import os, sys
root = sys.argv[1]
for i in range(70000):
    os.close(os.open('%s/big/entry-%05d' % (root, i), os.O_CREAT | os.O_WRONLY, 0o644))
for i in range(20):
    os.close(os.open('%s/small/s%02d' % (root, i), os.O_CREAT | os.O_WRONLY, 0o644))
EOF
umount "$mnt"
debugfs -R "htree /big" "$img" 2> /dev/null | grep -q "Indirect levels: 1" ||
  { echo "the kernel's /big has no two-level index" >&2; exit 1; }
