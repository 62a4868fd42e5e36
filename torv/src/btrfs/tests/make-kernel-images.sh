#!/usr/bin/env bash
# Remakes the committed Btrfs images that only the kernel can write (run as
# root; needs loop devices and btrfs-progs): make-kernel-images.sh [OUTDIR [IMAGE...]]
# (IMAGE: kernel-mix, kernel-other, kernel-compress, kernel-dup; all of them by default)
#   kernel-mix.img.xz   compress=zlib, holes, preallocation, an extent shared
#                       after a partial overwrite, subvolumes, a snapshot, a
#                       2,000-entry folder, xattrs, links, a fifo
#   kernel-other.img.xz default subvolume other than the top level, files
#                       written with compress=lzo and compress=zstd
#   kernel-compress.img.xz  the same files in lzo/ and zstd/, each written
#                       with that method: text of several extents, an inline
#                       file, incompressible noise, an extent shared after a
#                       partial overwrite, and lzo extents whose second
#                       segment header comes 0 to 3 bytes before a sector end
#   kernel-dup.img.xz   data and metadata both DUP (two copies of every
#                       extent on the one device), 256 MiB (mkfs.btrfs's
#                       least for DUP): zlib-compressed text of several
#                       extents and incompressible noise stored plain
# Each image is a 128 MiB sparse file (unless said otherwise) with fixed UUIDs, checked with
# `btrfs check --readonly` before it is packed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/images}
shift || true
wanted=" ${*:-kernel-mix kernel-other kernel-compress kernel-dup} "
mkdir -p "$out"
work=$(mktemp -d)
mnt=$work/mnt
mkdir -p "$mnt"
loop=
cleanup() {
  cd /
  if mountpoint -q "$mnt"; then umount "$mnt" || { sleep 1; umount "$mnt"; }; fi
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start() {  # image, label, uuid digit, mount options[, size, mkfs options...]
  truncate -s "${5:-128M}" "$1"
  mkfs.btrfs -q -f -L "$2" -U 0b7a5e11-0000-4000-8000-00000000000"$3" "${@:6}" "$1"
  loop=$(losetup -f --show "$1")
  mount -o "$4" "$loop" "$mnt"
}
finish() {  # image, name
  sync
  umount "$mnt"
  losetup -d "$loop"
  loop=
  btrfs check --readonly "$1" >/dev/null
  xz -9 -T1 -c "$1" >"$out/$2.img.xz"
}
text() {  # bytes: compressible, line-numbered text
  python3 -c 'import sys; n = int(sys.argv[1]); t = "".join("line of well-compressing text number %d\n" % i for i in range(1, n // 20 + 2)); sys.stdout.write(t[:n])' "$1"
}
noise() {  # bytes seed: incompressible xorshift32 bytes (BtrfsFixture's Noise)
  python3 -c 'import sys
n, x = int(sys.argv[1]), int(sys.argv[2])
out = bytearray(n)
for i in range(n):
    x ^= (x << 13) & 0xFFFFFFFF; x ^= x >> 17; x ^= (x << 5) & 0xFFFFFFFF; out[i] = x & 0xFF
sys.stdout.buffer.write(out)' "$1" "$2"
}

# ---- kernel-mix ----
if [[ $wanted == *" kernel-mix "* ]]; then
img=$work/kernel-mix.img
start "$img" KernelMix 1 compress=zlib
cd "$mnt"
printf 'small inline file\n' >small.txt
: >empty
text 300000 >text-zlib.txt                         # several zlib extents
head -c 200000 /dev/urandom >random.bin             # incompressible: stored plain
text 262144 >patched.txt
sync
printf 'PATCHED-IN-THE-MIDDLE' | dd of=patched.txt bs=1 seek=100000 conv=notrunc status=none
truncate -s 1M sparse.bin                           # hole, data, hole to the end
printf 'data in the middle of a hole' | dd of=sparse.bin bs=1 seek=400000 conv=notrunc status=none
head -c 10000 /dev/urandom >tail-hole.bin && truncate -s 100000 tail-hole.bin
fallocate -l 65536 prealloc.bin                     # preallocated, reads as zeros
fallocate -l 131072 prealloc-part.bin
printf 'written into preallocated space' | dd of=prealloc-part.bin bs=1 seek=70000 conv=notrunc status=none
ln -s small.txt link-short
ln -s "$(printf 'a/%.0s' $(seq 1 150))target" link-long
ln text-zlib.txt hard-a && ln text-zlib.txt hard-b
mkfifo fifo
mkdir -p 'dir/sub dir/ünïcødé'
printf 'deep\n' >'dir/sub dir/ünïcødé/file'
python3 - <<'PY'
import os
os.setxattr("small.txt", "user.color", b"blue")
os.setxattr("small.txt", "user.big", b"x" * 1500)
for i in range(1, 21):
    os.setxattr("dir", "user.attr%d" % i, b"value %d" % i)
os.setxattr("link-short", "trusted.on-a-link", b"link value", follow_symlinks=False)
PY
mkdir big
for i in $(seq 1 2000); do printf '%d\n' "$i" >"big/entry-$(printf %05d "$i")-with-a-longer-name"; done
btrfs -q subvolume create sub1
text 50000 >sub1/in-subvolume.txt
btrfs -q subvolume create sub1/nested
printf 'nested file\n' >sub1/nested/file
mkdir sub1/dir && printf 'x\n' >sub1/dir/x
btrfs -q subvolume snapshot sub1 snap1
printf 'changed after the snapshot\n' >>sub1/in-subvolume.txt
cd /
finish "$img" kernel-mix
fi

# ---- kernel-other ----
if [[ $wanted == *" kernel-other "* ]]; then
img=$work/kernel-other.img
start "$img" KernelOther 2 compress=zlib
btrfs -q subvolume create "$mnt/home"
text 100000 >"$mnt/home/zlib.txt"
printf 'plain\n' >"$mnt/home/plain.txt"
printf 'top level only\n' >"$mnt/top-level.txt"
mount -o remount,compress=lzo "$mnt"
text 100000 >"$mnt/home/lzo.txt"
mount -o remount,compress=zstd "$mnt"
text 100000 >"$mnt/home/zstd.txt"
btrfs subvolume set-default "$mnt/home" >/dev/null
finish "$img" kernel-other
fi

# ---- kernel-compress ----
if [[ $wanted == *" kernel-compress "* ]]; then
img=$work/kernel-compress.img
start "$img" KernelCompress 3 compress=lzo
for method in lzo zstd; do
  mount -o remount,compress=$method "$mnt"
  d=$mnt/$method
  mkdir "$d"
  text 600000 >"$d/text.txt"                      # four full extents and a short one
  text 2000 >"$d/inline.txt"                      # compressed inline
  noise 50000 1 >"$d/noise.bin"                   # does not compress: stored plain
  text 262144 >"$d/patched.txt"
  sync
  printf 'PATCHED-IN-THE-MIDDLE' | dd of="$d/patched.txt" bs=1 seek=100000 conv=notrunc status=none
  # Files whose first sector LZO1X-1 makes 4088 to 4085 bytes long, so the
  # next segment header needs 0 to 3 bytes of padding.
  for zeros in 37 38 40 41; do
    { head -c "$zeros" /dev/zero; noise $((4096 - zeros)) "$zeros"; text $((131072 - 4096)); } >"$d/boundary-$zeros.bin"
  done
  sync
done
finish "$img" kernel-compress
fi
# ---- kernel-dup ----
if [[ $wanted == *" kernel-dup "* ]]; then
img=$work/kernel-dup.img
start "$img" KernelDup 4 compress=zlib 256M -d dup -m dup
text 300000 >"$mnt/text-zlib.txt"                 # several zlib extents
noise 50000 7 >"$mnt/noise.bin"                   # does not compress: stored plain
sync
cd /
finish "$img" kernel-dup
fi
echo "images written to $out"
