#!/bin/bash
# torv-ls --info through the ext driver and through the legacy driver (chosen
# once by option and once by variable) on the fixtures both serve: every line
# agrees except the two answers that differ by design (largest file size: the
# legacy driver gives the block-mapped limit; object counts: it gives none).
# The images must come out unchanged.
set -u
torv_ls=$1 dir=$2
fail=0
for name in ext2-1k ext3 ext4-32; do
  img=$dir/$name.img
  before=$(sha256sum "$img")
  filter() { grep -v -e '^Max file size:' -e '^Objects:'; }
  a=$("$torv_ls" "$img" --fs ext --info | filter)
  b=$("$torv_ls" "$img" --fs ext --ext-driver legacy --info | filter)
  c=$(TORV_EXT_DRIVER=legacy "$torv_ls" "$img" --fs ext --info | filter)
  if [ -z "$a" ] || [ "$a" != "$b" ] || [ "$b" != "$c" ]; then
    echo "$name: the drivers answer differently"; diff <(echo "$a") <(echo "$b"); diff <(echo "$b") <(echo "$c"); fail=1
  fi
  [ "$before" = "$(sha256sum "$img")" ] || { echo "$name: image changed"; fail=1; }
done
# A volume with 64-bit descriptors and metadata checksums is the ext driver's alone.
if "$torv_ls" "$dir/ext4.img" --ext-driver legacy --info > /dev/null 2>&1; then
  echo "ext4.img: the legacy driver accepted 64bit,metadata_csum"; fail=1
fi
exit $fail
