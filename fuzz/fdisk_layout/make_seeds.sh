#!/usr/bin/env bash
# Writes seed disks for fdisk_layout into the folder given (first byte: 0 = 512-byte sectors, 1 = 4096).
set -euo pipefail
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
seed() {  # name, flag byte, image
  { printf "\\x$2"; cat "$3"; } > "$out/$1"
}
truncate -s 64K "$tmp/mbr"
printf 'label: dos\nstart=4, size=8, type=83\nstart=16, size=100, type=5\nstart=18, size=8, type=83\nstart=30, size=8, type=7\nstart=42, size=8, type=af\n' \
  | sfdisk -q --no-reread "$tmp/mbr" >/dev/null 2>&1 || true
seed mbr 00 "$tmp/mbr"
# A logical partition added in front of the others is linked last.
truncate -s 64K "$tmp/unordered"
printf 'label: dos\nstart=16, size=100, type=5\nstart=50, size=8, type=83\nstart=80, size=8, type=7\n' \
  | sfdisk -q --no-reread "$tmp/unordered" >/dev/null 2>&1 || true
echo 'start=20, size=8, type=83' | sfdisk -q --no-reread --append "$tmp/unordered" >/dev/null 2>&1 || true
seed unordered 00 "$tmp/unordered"
truncate -s 64K "$tmp/gpt"
sgdisk -o -n1:34:+8 -t1:ef00 -n2:0:+8 -t2:0700 -c2:data -n3:0:+8 -t3:af0a "$tmp/gpt" >/dev/null 2>&1 || true
seed gpt 00 "$tmp/gpt"
cp "$tmp/gpt" "$tmp/hybrid"
sgdisk -h 1:2 "$tmp/hybrid" >/dev/null 2>&1 || true
seed hybrid 00 "$tmp/hybrid"
truncate -s 2M "$tmp/apm"
parted -s "$tmp/apm" mklabel mac mkpart p1 hfs+ 64s 1000s >/dev/null 2>&1 || true
truncate -s 40K "$tmp/apm"
seed apm 00 "$tmp/apm"
truncate -s 512K "$tmp/g4k"
if L=$(losetup -f --show -b 4096 "$tmp/g4k" 2>/dev/null); then
  sgdisk -o -n1:6:+8 "$L" >/dev/null 2>&1 || true
  losetup -d "$L"
  seed gpt4k 01 "$tmp/g4k"
fi
ls "$out"
