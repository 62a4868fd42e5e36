#!/usr/bin/env python3
# compare-fixture-trees.py APFS_LS FIXTURE_DIR EXPECTED_DIR
# Lists every image named in FIXTURE_DIR/images.list with apfs-ls and compares the
# tree with EXPECTED_DIR/NAME.tree, the reading of the independent tools. An image
# of several volumes has EXPECTED_DIR/NAME.volSLOT.tree for each volume instead,
# each compared with apfs-ls --volume SLOT, and NAME.guest, what the writer itself
# read back from each volume: every file's sha256 must be the one it read. Not
# asserted: columns the expected tree gives as '-', contents given as md5: (a
# file that reader could not open), and the code of a read error (the engine's
# status against the reader's errno). Modification times agree to within 512 ns:
# libfsapfs passes the nanoseconds through a double. Every image must still have
# its recorded sha256 afterwards.
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from listing_lines import columns, sha256_file as sha  # noqa: E402

tool, fixtures, expected = sys.argv[1:4]
MTIME_SLACK_NS = 512


def entries(lines):
    """{path: (columns, xattrs)} of list-tree lines; columns are type .. content."""
    out = {}
    for line in lines:
        if not line or line.startswith("#"):
            continue
        parts, xattrs = columns(line)
        out[parts[-1]] = (parts[:-1], xattrs)
    return out


def column_agrees(index, got, want):
    if want == "-" and index in (1, 2, 3, 4):
        return True
    if index == 4:
        return got.isdigit() and want.isdigit() and abs(int(got) - int(want)) <= MTIME_SLACK_NS
    if index == 5:
        if want.startswith("md5:"):
            return True
        if want.startswith("read-error:"):
            return got.startswith("read-error:")
    return got == want


errors = []
count = 0


def compare(name, image, offset, args, tree_path):
    """Lists IMAGE with apfs-ls ARGS and compares it with TREE_PATH; the listing's files."""
    run = subprocess.run([tool, image, "--offset", offset] + args, capture_output=True, text=True)
    if run.returncode != 0:
        errors.append("%s: apfs-ls %s failed (%d): %s" % (name, " ".join(args), run.returncode, run.stderr.strip()))
        return {}
    with open(tree_path, encoding="utf-8") as f:
        want = entries(f.read().splitlines())
    got = entries(run.stdout.splitlines())
    for path in sorted(want.keys() - got.keys()):
        errors.append("%s: missing %s" % (name, path))
    for path in sorted(got.keys() - want.keys()):
        errors.append("%s: not expected %s" % (name, path))
    for path in sorted(want.keys() & got.keys()):
        (gc, gx), (wc, wx) = got[path], want[path]
        bad = [i for i in range(6) if not column_agrees(i, gc[i], wc[i])]
        if bad or gx != wx:
            errors.append("%s: %s\n  got:      %s xattrs=%s\n  expected: %s xattrs=%s"
                          % (name, path, " ".join(gc), gx, " ".join(wc), wx))
    return {path: columns[5] for path, (columns, _) in got.items() if columns[0] == "f"}


for line in open(os.path.join(fixtures, "images.list"), encoding="utf-8"):
    fields = line.split()
    if len(fields) != 3 or fields[0].startswith("#"):
        continue
    name, recorded, offset = fields
    # Images with snapshots are checked against the writer's own reading (compare-truth.py):
    # libfsapfs, where NAME.tree comes from, does not read this writer's snapshots.
    if os.path.exists(os.path.join(expected, name + ".live.truth")):
        continue
    count += 1
    image = os.path.join(fixtures, name + ".img")
    single = os.path.join(expected, name + ".tree")
    slot = 0
    if os.path.exists(single):
        compare(name, image, offset, [], single)
    else:
        read_back = {}
        guest_path = os.path.join(expected, name + ".guest")
        if os.path.exists(guest_path):
            for row in open(guest_path, encoding="utf-8"):
                vol, sha256, _, path = row.rstrip("\n").split(" ", 3)
                read_back.setdefault(int(vol), {})[path] = sha256
        while os.path.exists(os.path.join(expected, "%s.vol%d.tree" % (name, slot))):
            files = compare("%s volume %d" % (name, slot), image, offset, ["--volume", str(slot)],
                            os.path.join(expected, "%s.vol%d.tree" % (name, slot)))
            if read_back and files != read_back.get(slot, {}):
                errors.append("%s volume %d: the files and sha256s differ from the writer's read-back %s"
                              % (name, slot, guest_path))
            slot += 1
        if slot == 0:
            errors.append("%s: no expected tree" % name)
    if sha(image) != recorded:
        errors.append("%s: the image is not the recorded one" % name)
if count == 0:
    errors.append("no images listed")
for e in errors[:50]:
    print(e)
if len(errors) > 50:
    print("... %d more" % (len(errors) - 50))
sys.exit(1 if errors else 0)
