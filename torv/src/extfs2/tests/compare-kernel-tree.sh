#!/bin/bash
# compare-kernel-tree.sh TORV_LS LIST_TREE FIXTURE_DIR
# The listing of every clean fixture through torv-ls equals list-tree's listing
# of the same volume mounted read-only by the kernel. Times may differ below
# 100 ns (the engine's time unit). Needs root and loop devices (else skipped).
# COMPARE_XATTRS=0 leaves the extended attributes out of the comparison.
set -u
tool=$1 listtree=$2 fixtures=$3
[ -f "$listtree" ] || { echo "skipped: $listtree is absent"; exit 77; }
[ "$(id -u)" = 0 ] || { echo "skipped: kernel mounts need root"; exit 77; }
work=$(mktemp -d)
cleanup() { mountpoint -q "$work/mnt" && umount "$work/mnt"; rm -rf "$work"; }
trap cleanup EXIT
mkdir "$work/mnt"
status=0
while read -r name kind _; do
  [ "$kind" = clean ] || continue
  image=$fixtures/$name.img
  before=$(sha256sum < "$image")
  "$tool" "$image" --fs ext > "$work/ours" 2> "$work/err" || { echo "$name: torv-ls failed: $(cat "$work/err")"; status=1; continue; }
  [ "$(sha256sum < "$image")" = "$before" ] || { echo "$name: the image changed"; status=1; }
  cp --sparse=always "$image" "$work/copy.img"
  if ! mount -o ro,loop,noload -t ext4 "$work/copy.img" "$work/mnt" 2> "$work/err"; then
    echo "skipped: the kernel cannot mount $name: $(cat "$work/err")"
    exit 77
  fi
  python3 "$listtree" "$work/mnt" > "$work/theirs"
  umount "$work/mnt"
  python3 - "$work/ours" "$work/theirs" "$name" <<'PY' || status=1
import os, sys
ours, theirs, name = [l.rstrip("\n") for l in open(sys.argv[1])], [l.rstrip("\n") for l in open(sys.argv[2])], sys.argv[3]
def fields(line):
    head, _, xattrs = line.rpartition(" xattrs=")
    return head.split(" ", 6), xattrs
bad = []
if len(ours) != len(theirs):
    bad.append("%d lines, the kernel's listing has %d" % (len(ours), len(theirs)))
for o, t in zip(ours, theirs):
    (op, ox), (tp, tx) = fields(o), fields(t)
    if op[:4] + op[5:] != tp[:4] + tp[5:] or (ox != tx and os.environ.get("COMPARE_XATTRS", "1") == "1"):
        bad.append("ours:   %s\n  kernel: %s" % (o, t))
    elif op[4] != "-" and abs(int(op[4]) - int(tp[4])) >= 100:
        bad.append("mtime: ours %s, kernel %s" % (o, t))
for b in bad[:10]:
    print("%s: %s" % (name, b))
sys.exit(1 if bad else 0)
PY
done < "$fixtures/fixtures.list"
exit $status
