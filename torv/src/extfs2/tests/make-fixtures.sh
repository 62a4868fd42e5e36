#!/bin/bash
# make-fixtures.sh OUTDIR
# Makes the ext test volumes with e2fsprogs (mke2fs -d, debugfs) and writes
# OUTDIR/fixtures.list, one line per image:
#   NAME KIND STATUS OUTFLAGS READONLY
# KIND: clean (tree compared), journal (replay compared with e2fsck;
# journal-unowned: e2fsck -fn is not expected clean afterwards),
# refused, readonly. STATUS and OUTFLAGS are what a read-write mount through
# the probe answers; READONLY whether that mount ends read-only.
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export E2FSPROGS_FAKE_TIME=1700000000 MKE2FS_DETERMINISTIC=1 SOURCE_DATE_EPOCH=1700000000
list=$out/fixtures.list.tmp
: > "$list"

# The tree copied into every volume: files of several sizes, links, a large
# directory (several blocks, hashed with dir_index), names with spaces.
src=$work/src
mkdir -p "$src/docs/deep/er" "$src/many" "$src/empty dir"
printf 'hello\n' > "$src/hello.txt"
: > "$src/empty"
head -c 4097 /dev/urandom > "$src/docs/page-plus-one.bin"
head -c 300000 /dev/urandom > "$src/docs/deep/er/large.bin"
printf 'tiny\n' > "$src/docs/deep/small"
for i in $(seq 1 300); do printf '%s\n' "$i" > "$src/many/entry-with-a-longer-name-$i"; done
ln -s hello.txt "$src/short-link"
ln -s "docs/deep/er/$(printf 'x%.0s' $(seq 1 70))" "$src/long-link"
ln "$src/hello.txt" "$src/hard link"
mkfifo "$src/fifo"
find "$src" -exec touch -h -d @1700000000.123456789 {} +

add() { echo "$*" >> "$list"; }
mk() {  # name size mke2fs-options...
  local name=$1 size=$2
  shift 2
  rm -f "$out/$name.img"
  mke2fs -q -F -d "$src" "$@" "$out/$name.img" "$size" > /dev/null
}

mk ext2-1k 8M -t ext2 -b 1024
add ext2-1k clean 0 0 no
mk ext3 16M -t ext3
add ext3 clean 0 0 no
mk ext4 16M -t ext4 -b 4096
add ext4 clean 0 0 no
mk ext4-32 16M -t ext4 -b 4096 -O ^64bit,^metadata_csum
add ext4-32 clean 0 0 no
mk ext4-32csum 16M -t ext4 -b 4096 -O ^64bit
add ext4-32csum clean 0 0 no
mk ext4-inline 16M -t ext4 -O inline_data
add ext4-inline clean 0 0 no
mk ext4-nojournal 16M -t ext4 -O ^has_journal
add ext4-nojournal clean 0 0 no
mk ext4-nodirindex 16M -t ext4 -O ^dir_index
add ext4-nodirindex clean 0 0 no
mk ext4-multigroup 48M -t ext4 -b 1024
add ext4-multigroup clean 0 0 no

mk ro-quota 16M -t ext4 -O quota
add ro-quota readonly 0 0x200000 yes
mk bad-metabg 16M -t ext4 -O meta_bg,^resize_inode
add bad-metabg refused 0xa0001006 0x100010 -
mk bad-csumseed 16M -t ext4 -O metadata_csum_seed
add bad-csumseed refused 0xa0001006 0x102000 -
mk bad-bigalloc 32M -t ext4 -O bigalloc -C 16384
add bad-bigalloc refused 0xa0001006 0x900000 -
mk bad-unknown 16M -t ext4
python3 "$here/patch-superblock.py" "$out/bad-unknown.img" incompat-or 0x40000
add bad-unknown refused 0xa0001006 0x140000 -

# Journals that need replaying, written with debugfs' journal commands: a
# transaction of two blocks, one that revokes the first of them, one whose
# first block starts with the journal's magic (escaped in the log), and one
# left without its commit block.
payloads() {
  head -c $((2 * $1)) /dev/urandom > "$work/A.bin"
  { printf '\xc0\x3b\x39\x98escaped'; head -c $(($1 - 11)) /dev/zero; head -c "$1" /dev/urandom; } > "$work/M.bin"
  head -c "$1" /dev/urandom > "$work/B.bin"
}
journal() {  # name base "jo options"
  local name=$1 base=$2 open=$3
  cp "$out/$base.img" "$out/$name.img"
  local bs blocks t
  bs=$(dumpe2fs -h "$out/$name.img" 2>/dev/null | awk -F: '/^Block size/ {print $2+0}')
  blocks=$(dumpe2fs -h "$out/$name.img" 2>/dev/null | awk -F: '/^Block count/ {print $2+0}')
  t=$((blocks - 64))
  payloads "$bs"
  debugfs -w "$out/$name.img" -f - > /dev/null 2>&1 <<CMDS
jo $open
jw -b $t,$((t + 2)) $work/A.bin
jw -r $t /dev/null
jw -b $((t + 1)),$((t + 3)) $work/M.bin
jw -b $((t + 4)) -c $work/B.bin
jc
CMDS
  debugfs -R logdump "$out/$name.img" 2>/dev/null | grep -q 'type 5 (revoke' || { echo "no journal written in $name" >&2; exit 1; }
  add "$name" journal 0 0 no
}
# Checksum forms v2 and v3 need metadata_csum (on other volumes debugfs writes v1 checksums).
journal j-ext4-v3 ext4 "-c"
journal j-ext4-v2 ext4 "-c -v 2"
journal j-ext4-plain ext4 ""
journal j-ext3-plain ext3 ""
journal j-32-v3 ext4-32csum "-c"
journal j-32-v2 ext4-32csum "-c -v 2"

# RECOVER set on an empty log: cleared without a replay.
cp "$out/ext4.img" "$out/j-empty-log.img"
debugfs -w -R "feature needs_recovery" "$out/j-empty-log.img" > /dev/null 2>&1
add j-empty-log journal 0 0 no

# A log that wraps from the last journal block to s_first (2 here), made by our generator.
mk j-wrapped 32M -t ext4 -b 4096 -O ^64bit,^metadata_csum -J size=8
python3 "$here/make-wrapped-log.py" "$out/j-wrapped.img"
debugfs -w -R "feature needs_recovery" "$out/j-wrapped.img" > /dev/null 2>&1
add j-wrapped journal 0 0 no

# Logs that are empty though RECOVER is set and s_start is not 0: no magic at
# s_start, or a first block of another sequence than the superblock's.
cp "$out/ext4-32.img" "$out/j-no-magic.img"
python3 "$here/patch-superblock.py" "$out/j-no-magic.img" journal-start 1
debugfs -w -R "feature needs_recovery" "$out/j-no-magic.img" > /dev/null 2>&1
add j-no-magic journal 0 0 no
cp "$out/j-ext4-plain.img" "$out/j-other-sequence.img"
python3 "$here/patch-superblock.py" "$out/j-other-sequence.img" journal-sequence-add 5
add j-other-sequence journal 0 0 no

# A log whose first tag names a block past the end of the volume: the replay
# fails, RECOVER stays set and the volume is served read-only, unchanged.
cp "$out/j-ext4-plain.img" "$out/j-bad-tag.img"
python3 "$here/patch-superblock.py" "$out/j-bad-tag.img" journal-first-tag 0xFFFFFF00
add j-bad-tag readonly 0 0x20000000 yes

# A replay that marks blocks in use in a group whose descriptors (before the
# replay) say it is wholly free: allocation afterwards must avoid them.
cp "$out/ext4-multigroup.img" "$out/j-bitmap.img"
python3 "$here/make-bitmap-transaction.py" "$out/j-bitmap.img" "$work" > "$work/jw"
debugfs -w "$out/j-bitmap.img" -f "$work/jw" > /dev/null 2>&1
add j-bitmap journal-unowned 0 0 no

# A journal with fast commits (an incompatible journal feature this driver
# does not read) that needs recovery: the volume mounts read-only.
mk j-fastcommit 16M -t ext4 -O fast_commit
python3 "$here/patch-superblock.py" "$out/j-fastcommit.img" journal-incompat-or 0x20
debugfs -w -R "feature needs_recovery" "$out/j-fastcommit.img" > /dev/null 2>&1
add j-fastcommit readonly 0 0x20000000 yes

mv "$list" "$out/fixtures.list"
