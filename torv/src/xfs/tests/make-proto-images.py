#!/usr/bin/env python3
# make-proto-images.py OUTDIR: makes small XFS images with mkfs.xfs -p (no
# mount needed, so v4 volumes too), adds attributes with xfs_db -x, checks
# every image with xfs_repair -n and writes OUTDIR/proto.tree, the tree each
# image holds in the columns of list-tree, with "-" for link count and time.
import hashlib, os, shutil, subprocess, sys

out = os.path.abspath(sys.argv[1])
src = os.path.join(out, "src")
shutil.rmtree(out, ignore_errors=True)
os.makedirs(src)
env = dict(os.environ, TEST_DIR="x", TEST_DEV="x", QA_CHECK_FS="1")

def content(seed, n):
    data = bytearray()
    i = 0
    while len(data) < n:
        data += b"%06d-%08d|" % (seed, i)
        i += 1
    return bytes(data[:n])

# (path, kind, mode, payload): kind f (payload bytes), d, l (target), p (fifo).
entries = []
def add(path, kind, mode, payload=None):
    entries.append((path, kind, mode, payload))

add("empty", "f", 0o644, b"")
add("hello", "f", 0o600, b"hello, xfs\n")
add("five5", "f", 0o644, content(1, 333))
add("medium", "f", 0o644, content(2, 10000))
add("large", "f", 0o444, content(3, 300000))
add("attrs", "f", 0o644, b"with attributes\n")
add("attrs-remote", "f", 0o644, b"")
add("fifo", "p", 0o644)
add("link-short", "l", 0o777, "hello")
# Held in a block of its own on v4 (256-byte inodes), in the inode on v5;
# v5 link blocks come from the kernel images (mkfs -p writes them without header).
add("link-long", "l", 0o777, "/".join("part%02d" % i for i in range(40))[:200])
add("link-dir", "l", 0o777, "d60")
for count, mode in ((5, 0o755), (60, 0o750), (300, 0o700)):
    add("d%d" % count, "d", mode)
    for i in range(count):
        add("d%d/name%04d%s" % (count, i, "q" * (i % 11)), "f", 0o644, content(i, i % 50))
add("d60/abcde", "f", 0o644, b"five-byte name\n")
add("d5/inner", "d", 0o755)
add("d5/inner/deep", "f", 0o640, b"deep\n")

# The protofile, with payloads as files of src.
lines = ["/dev/null", "0 0", "d--755 0 0"]
def proto_dir(prefix, depth):
    names = sorted(e for e in entries if os.path.dirname(e[0]) == prefix)
    for path, kind, mode, payload in names:
        name = os.path.basename(path)
        pad = " " * depth
        if kind == "f":
            host = os.path.join(src, path.replace("/", "_"))
            with open(host, "wb") as f:
                f.write(payload)
            lines.append("%s%s ---%03o 0 0 %s" % (pad, name, mode, host))
        elif kind == "l":
            lines.append("%s%s l--%03o 0 0 %s" % (pad, name, mode, payload))
        elif kind == "p":
            lines.append("%s%s p--%03o 0 0" % (pad, name, mode))
        else:
            lines.append("%s%s d--%03o 0 0" % (pad, name, mode))
            proto_dir(path, depth + 1)
            lines.append(pad + "$")
proto_dir("", 1)
lines.append("$")
proto = os.path.join(out, "protofile")
with open(proto, "w") as f:
    f.write("\n".join(lines) + "\n")

# Attributes set with xfs_db: values are runs of 'v'.
xattrs = {
    "attrs": [("user.small", 10), ("trusted.small", 7), ("security.sel", 3)],
    # xfs_db sets a remote value only on an inode that has attributes already.
    "attrs-remote": [("user.local", 20), ("trusted.local", 21), ("user.remote", 5000)],
}
flag = {"user": "-u", "trusted": "-r", "security": "-s"}

images = {
    "p5": "-m crc=1,bigtime=0,inobtcount=0,finobt=1",
    "p5-inobtcount": "-m crc=1,bigtime=0,inobtcount=1,finobt=1",
    "p5-bigtime": "-m crc=1,bigtime=1,inobtcount=0",
    "p5-1k": "-b size=1024 -m crc=1,bigtime=0,inobtcount=0",
    "p5-4ks": "-s size=4096 -m crc=1,bigtime=0,inobtcount=0",
    "p4-ftype": "-m crc=0 -n ftype=1",
    "p4": "-m crc=0 -n ftype=0",
}
for name, options in images.items():
    img = os.path.join(out, name + ".img")
    with open(img, "wb") as f:
        f.truncate(24 << 20)
    subprocess.run(["mkfs.xfs", "-q", "-L", name[:12]] + options.split() + ["-p", proto, img], env=env, check=True,
                   stderr=subprocess.DEVNULL)
    commands = []
    for path, items in xattrs.items():
        commands += ["-c", "path /" + path]
        for attr, length in items:
            space, short = attr.split(".", 1)
            commands += ["-c", "attr_set %s -v %d %s" % (flag[space], length, short)]
    subprocess.run(["xfs_db", "-x"] + commands + [img], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["xfs_repair", "-n", "-o", "force_geometry", img], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)

def xattr_field(path):
    items = []
    for attr, length in sorted(xattrs.get(path, [])):
        items.append("%s:%d:%s" % (attr, length, hashlib.sha256(b"v" * length).hexdigest()[:12]))
    return "xattrs=" + ",".join(items)

tree = ["d - - - - - . xattrs="]
for path, kind, mode, payload in sorted(entries):
    if kind == "f":
        size, what = len(payload), hashlib.sha256(payload).hexdigest()
    elif kind == "l":
        size, what = len(payload), "->" + payload
    else:
        size, what = (0 if kind == "p" else "-"), "-"
    tree.append("%s 0o%o - %s - %s %s %s" % ({"p": "o"}.get(kind, kind), mode, size, what, path, xattr_field(path)))
with open(os.path.join(out, "proto.tree"), "w") as f:
    f.write("\n".join(tree) + "\n")
shutil.rmtree(src)
