#!/usr/bin/env python3
# compare-listing.py APFS_LS IMAGE EXPECTED [OFFSET]
# Runs apfs-ls over IMAGE (container at byte OFFSET) and compares its tree with
# the expected one: the apfs-fuse section of a reading like the macOS image's,
# or a whole NAME.tree of tools/apfs-fixtures/expected. Every column must agree
# but a directory's link count, and a symbolic link's size, which apfs-ls gives
# as the target's length (apfs-fuse reports 0). A NAME.tree comes from another
# reader with known limits (its header names them): its times went through a
# double (kept within a microsecond here), content given as "md5:" is not
# compared, and its "read-error:5" is an I/O error through FUSE where apfs-ls
# prints the engine status. The image must be unchanged afterwards.
import os, subprocess, sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from listing_lines import columns, sha256_file as sha

tool, image, expected = sys.argv[1:4]
offset = sys.argv[4] if len(sys.argv) > 4 else "0"

lines = [line.rstrip("\n") for line in open(expected, encoding="utf-8")]
sectioned = any(line.startswith("## ") for line in lines)
want = []
section = not sectioned
for line in lines:
    if line.startswith("## "):
        section = "tree as read through apfs-fuse" in line
        continue
    if section and line and not line.startswith("#"):
        want.append(line)

before = sha(image)
got = subprocess.run([tool, image, "--offset", offset], check=True, capture_output=True,
                     text=True).stdout.splitlines()
after = sha(image)
errors = []
if before != after:
    errors.append("the image changed")
if len(got) != len(want):
    errors.append("%d lines, %d expected" % (len(got), len(want)))
for g, w in zip(got, want):
    (gp, gx), (wp, wx) = columns(g), columns(w)
    if len(gp) == 7 and len(wp) == 7 and gp[0] == wp[0]:
        if gp[0] == "d":
            gp[2] = wp[2] = "-"
        if gp[0] == "l" and gp[5].startswith("->") and gp[3] == str(len(gp[5]) - 2) and wp[3] == "0":
            gp[3] = wp[3]
        if not sectioned:
            if gp[4].isdigit() and wp[4].isdigit() and abs(int(gp[4]) - int(wp[4])) < 1000:
                gp[4] = wp[4]
            if wp[5].startswith("md5:") or (wp[5] == "read-error:5" and gp[5].startswith("read-error:")):
                gp[5] = wp[5]
    if (gp, gx) != (wp, wx):
        errors.append("got:      %s\nexpected: %s" % (g, w))
for e in errors:
    print(e)
sys.exit(1 if errors else 0)
