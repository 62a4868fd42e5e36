#!/usr/bin/env python3
"""compare-truth.py APFS_LS IMAGE EXPECTED_DIR NAME

An image with snapshots against what the writer's driver read back of it in the guest
(EXPECTED_DIR/NAME.VIEW.truth: VIEW is "live" or a snapshot's name; one line per object,
"d ./PATH", "l TARGET ./PATH" or "f SIZE SHA256 ./PATH"). `apfs-ls IMAGE` must list the live
tree as read, `apfs-ls IMAGE --snapshot VIEW` each snapshot, `--snapshot xid:N` the same, and
`--snapshots` must name every snapshot, readable, in the order of their transactions. The
image's bytes must not change.
"""
import glob
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from listing_lines import path_of, sha256_file as sha  # noqa: E402

tool, image, expected, name = sys.argv[1:5]


def as_truth(listing):
    out = []
    for line in listing.splitlines():
        parts = line.split(" ", 6)
        if len(parts) < 7:
            continue
        kind, _, _, size, _, content, _ = parts
        path = path_of(line)
        if path == ".":
            continue
        if kind == "d":
            out.append("d ./" + path)
        elif kind == "l":
            out.append("l %s ./%s" % (content[2:], path))
        else:
            out.append("%s %s %s ./%s" % (kind, size, content, path))
    return sorted(out)


def run(*args):
    p = subprocess.run([tool, image, *args], capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout, p.stderr


errors = []
before = sha(image)
views = {}
for path in glob.glob(os.path.join(expected, name + ".*.truth")):
    view = os.path.basename(path)[len(name) + 1:-len(".truth")]
    with open(path, encoding="utf-8") as f:
        views[view] = sorted(line.rstrip("\n") for line in f if line.strip())
if "live" not in views or len(views) < 2:
    errors.append("no live reading and snapshot readings for %s" % name)

rc, out, err = run("--snapshots")
listed = [line.split("\t") for line in out.splitlines()]
if rc != 0:
    errors.append("--snapshots failed (%d): %s" % (rc, err.strip()))
if sorted(fields[0] for fields in listed) != sorted(v for v in views if v != "live"):
    errors.append("--snapshots names %s" % [fields[0] for fields in listed])
xids = [int(fields[1].split()[1]) for fields in listed if len(fields) > 3 and fields[1].startswith("xid ")]
if xids != sorted(xids) or len(xids) != len(listed) or any(fields[3] != "readable" for fields in listed):
    errors.append("--snapshots lines %s" % out.splitlines())

for view, want in sorted(views.items()):
    choices = [[]] if view == "live" else [["--snapshot", view]]
    for fields in listed:
        if fields[0] == view and len(fields) > 1:
            choices.append(["--snapshot", "xid:" + fields[1].split()[1]])
    for args in choices:
        rc, out, err = run(*args)
        got = as_truth(out)
        if rc != 0 or got != want:
            errors.append("%s %s: apfs-ls exit %d%s\n  missing: %s\n  extra: %s" % (
                view, " ".join(args), rc, (": " + err.strip()) if err.strip() else "",
                sorted(set(want) - set(got)), sorted(set(got) - set(want))))

if sha(image) != before:
    errors.append("the image changed")
for e in errors:
    print(e)
sys.exit(1 if errors else 0)
