#!/bin/bash
# make-fixtures.sh OUTDIR
# Makes the ext test volumes with e2fsprogs (mke2fs -d, debugfs) and writes
# OUTDIR/fixtures.list, one line per image:
#   NAME KIND STATUS OUTFLAGS READONLY
# KIND: clean (tree compared), journal (replay compared with e2fsck;
# journal-unowned: e2fsck -fn is not expected clean afterwards),
# refused, readonly, readonly-journal (read-only for what its journal holds
# or is: a read-only device serves it without a word). STATUS and OUTFLAGS
# are what a read-write mount through the probe answers; READONLY whether
# that mount ends read-only.
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export E2FSPROGS_FAKE_TIME=1700000000 MKE2FS_DETERMINISTIC=1 SOURCE_DATE_EPOCH=1700000000
list=$out/fixtures.list.tmp
# N bytes of a repeated word (yes ends by SIGPIPE, which pipefail would report).
repeat() { yes "$1" | head -c "$2" || true; }
: > "$list"

# The tree copied into every volume: files of several sizes, links, a large
# directory (several blocks, hashed with dir_index), names with spaces.
src=$work/src
mkdir -p "$src/docs/deep/er" "$src/many" "$src/empty dir"
printf 'hello\n' > "$src/hello.txt"
: > "$src/empty"
# mke2fs -d leaves a block of zeros out as a hole: the last byte is never zero,
# so the file always has its two blocks.
{ head -c 4096 /dev/urandom; printf 'x'; } > "$src/docs/page-plus-one.bin"
head -c 300000 /dev/urandom > "$src/docs/deep/er/large.bin"
printf 'tiny\n' > "$src/docs/deep/small"
for i in $(seq 1 300); do printf '%s\n' "$i" > "$src/many/entry-with-a-longer-name-$i"; done
ln -s hello.txt "$src/short-link"
ln -s "docs/deep/er/$(printf 'x%.0s' $(seq 1 70))" "$src/long-link"
ln "$src/hello.txt" "$src/hard link"
mkfifo "$src/fifo"
# A file with holes at its start, middle and end.
truncate -s 1M "$src/sparse"
repeat sparse 5000 | dd of="$src/sparse" bs=1 seek=300000 conv=notrunc status=none
find "$src" -exec touch -h -d @1700000000.123456789 {} +

add() { echo "$*" >> "$list"; }
# A UUID made from a text: each volume gets its own UUID and directory hash
# seed, the same in every build, so hashed folders are laid out alike everywhere.
uuid_of() { printf '%s' "$1" | md5sum | sed -E 's/^(.{8})(.{4})(.{4})(.{4})(.{12}).*/\1-\2-\3-\4-\5/'; }
fixed() { echo "-U $(uuid_of "$1") -E hash_seed=$(uuid_of "$1-hash")"; }
mk() {  # name size mke2fs-options...
  local name=$1 size=$2
  shift 2
  rm -f "$out/$name.img"
  # shellcheck disable=SC2046
  mke2fs -q -F -d "$src" $(fixed "$name") "$@" "$out/$name.img" "$size" > /dev/null
  attributes "$out/$name.img"
}
# Extended attributes: small values (in the inode where it has room) and a
# value too large for any inode body (in an attribute block).
repeat attribute 600 > "$work/ea-large"
attributes() {
  debugfs -w "$1" -f - > /dev/null 2>&1 <<CMDS
ea_set /hello.txt user.comment "a short note"
ea_set /hello.txt trusted.level 7
ea_set -f $work/ea-large /docs user.large
ea_set /docs security.label unconfined
CMDS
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

# Extent trees of depth 1 and 2 (files written into free space fragmented into
# single blocks), a preallocated (unwritten) range inside a file's size, and
# a folder with a two-level hashed index built by e2fsck -D.
frag=$work/frag
mkdir -p "$frag/frag" "$frag/huge"
python3 -c "
import sys
for i in range(1, 1401): open(sys.argv[1] + '/frag/f%d' % i, 'w').write(('%d\\n' % i * 1024)[:1024])
for i in range(3500): open(sys.argv[1] + '/huge/name-of-a-file-in-a-large-hashed-directory-%05d' % i, 'w').close()
" "$frag"
# shellcheck disable=SC2046
mke2fs -q -F -d "$frag" $(fixed ext4-fragmented) -t ext4 -b 1024 -O ^metadata_csum -N 6000 "$out/ext4-fragmented.img" 16M > /dev/null
e2fsck -fyD "$out/ext4-fragmented.img" > /dev/null 2>&1 || true
free=$(dumpe2fs -h "$out/ext4-fragmented.img" 2>/dev/null | awk -F: '/^Free blocks/ {print $2+0}')
repeat filler $(((free - 40) * 1024)) > "$work/filler"
head -c 100000 /dev/urandom > "$work/deep1"
head -c 450000 /dev/urandom > "$work/deep2"
repeat pre 5000 > "$work/pre"
{
  echo "write $work/filler filler"
  for i in $(seq 1 2 1400); do echo "rm /frag/f$i"; done
  echo "write $work/deep1 deep1"
  echo "write $work/deep2 deep2"
  echo "write $work/pre pre"
  echo "fallocate /pre 0 40"
  echo "sif /pre size 41984"
} | debugfs -w "$out/ext4-fragmented.img" -f - > /dev/null 2>&1
debugfs -R "ex /deep2" "$out/ext4-fragmented.img" 2>/dev/null | grep -q '^ 2/ 2' || { echo "no depth-2 extent tree" >&2; exit 1; }
debugfs -R "ex /pre" "$out/ext4-fragmented.img" 2>/dev/null | grep -q 'Uninit' || { echo "no unwritten extent" >&2; exit 1; }
add ext4-fragmented clean 0 0 no
# The same volume with the collision bit set in its two-level index: not
# listed (the kernel's listing of such a folder is not the point), used by
# the lookup tests.
cp "$out/ext4-fragmented.img" "$out/hash-collision.img"
python3 "$here/make-hash-collision.py" "$out/hash-collision.img" /huge > "$out/hash-collision.hash"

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
add j-bad-tag readonly-journal 0 0x20200000 yes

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
add j-fastcommit readonly-journal 0 0x20200000 yes

# Clean volumes whose journal cannot carry a change: a journal inode that
# fails its checksum, a log said to start at block 0, version-1 checksums
# (which the writer does not keep). Written around the journal, a change would
# be undone or lost by the next replay: they are served read-only, unchanged.
cp "$out/ext4.img" "$out/j-inode-csum.img"
where=$(debugfs -R "imap <8>" "$out/j-inode-csum.img" 2>/dev/null)
block=$(sed -nE 's/.*located at block ([0-9]+).*/\1/p' <<< "$where")
offset=$(sed -nE 's/.*offset (0x[0-9a-f]+).*/\1/p' <<< "$where")
printf '\x5a\x5a' | dd of="$out/j-inode-csum.img" bs=1 seek=$((block * 4096 + offset + 0x7C)) conv=notrunc status=none
add j-inode-csum readonly-journal 0 0x20200000 yes
cp "$out/ext4-32.img" "$out/j-first-zero.img"
python3 "$here/patch-superblock.py" "$out/j-first-zero.img" journal-first 0
add j-first-zero readonly-journal 0 0x20200000 yes
cp "$out/ext4-32.img" "$out/j-v1-checksums.img"
printf 'jo -c\njc\n' | debugfs -w "$out/j-v1-checksums.img" -f - > /dev/null 2>&1
dumpe2fs -h "$out/j-v1-checksums.img" 2>/dev/null | grep -q 'Journal features:.*journal_checksum' || { echo "no v1 checksums" >&2; exit 1; }
add j-v1-checksums readonly-journal 0 0x200000 yes

mv "$list" "$out/fixtures.list"
