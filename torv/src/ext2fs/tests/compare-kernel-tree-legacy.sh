#!/bin/bash
# compare-kernel-tree-legacy.sh TORV_LS LIST_TREE FIXTURE_DIR COMPARE_SCRIPT
# The ext fixtures within the legacy driver's feature level, listed through
# torv-ls with the legacy ext driver, equal list-tree's listing of the
# kernel's read-only mount (the ext driver's own comparison, run on a
# fixture list of those volumes with the driver chosen by the variable).
set -u
tool=$1 listtree=$2 fixtures=$3 compare=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for name in ext2-1k ext3 ext4-32; do
  ln -s "$fixtures/$name.img" "$work/$name.img"
  echo "$name clean 0 0 no" >> "$work/fixtures.list"
done
TORV_EXT_DRIVER=legacy bash "$compare" "$tool" "$listtree" "$work"
