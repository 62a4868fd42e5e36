#!/usr/bin/env bash
# make-kernel-images.sh: remakes the committed XFS images that only the
# kernel can write (run as root; needs loop devices and the kernel's xfs),
# with the tree list-tree reads from each through a read-only kernel mount.
#   images/k4k.img.xz    v5, 4 KiB blocks, without bigtime and inobtcount
# Each image is checked with xfs_repair -n before it is kept.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
listtree=${LIST_TREE:-$here/../../../../../shared/tools/list-tree}
work=$(mktemp -d)
mnt=$work/mnt
mkdir -p "$mnt"
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT
export TEST_DIR=x TEST_DEV=x QA_CHECK_FS=1

make() {
  local name=$1 size=$2 block=$3
  local img=$work/$name.img
  rm -f "$img"
  truncate -s "$size" "$img"
  mkfs.xfs -q -b size="$block" -m crc=1,bigtime=0,inobtcount=0 -L "$name" "$img"
  mount -o loop "$img" "$mnt"
  python3 "$here/populate.py" "$mnt" "$block"
  umount "$mnt"
  xfs_repair -n "$img" > /dev/null
  mount -o loop,ro "$img" "$mnt"
  python3 "$listtree" "$mnt" | xz -9 -T1 > "$here/images/$name.tree.xz"
  umount "$mnt"
  xz -9e -T1 -c "$img" > "$here/images/$name.img.xz"
}

make k4k 48M 4096
