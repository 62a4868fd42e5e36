#!/usr/bin/env python3
# populate.py ROOT BLOCKSIZE: fills a freshly mounted XFS volume with what
# only the kernel writes: folders of every directory form, a folder whose
# middle data blocks were freed, files fragmented into a B-tree fork, sparse
# and preallocated files, long link targets, and attributes in every fork form.
import os, sys

root, bs = sys.argv[1], int(sys.argv[2])
def p(*a): return os.path.join(root, *a)
def data(seed, n):
    # Distinct for every seed and position, yet small once compressed.
    out = bytearray()
    i = 0
    while len(out) < n:
        out += b"%08x:%08x\n" % (seed, i)
        i += 1
    return bytes(out[:n])

# Folders of 5, 50, 500 and 20,000 entries (short form, block, leaf, node).
for count in (5, 50, 500, 20000):
    d = p("d%d" % count)
    os.mkdir(d)
    for i in range(count):
        name = "entry-%05d-%s" % (i, "x" * (i % 23))
        if i % 97 == 5:
            os.mkdir(os.path.join(d, name))
        elif i % 101 == 7:
            os.symlink("target-%d" % i, os.path.join(d, name))
        else:
            with open(os.path.join(d, name), "wb") as f:
                if i % 13 == 0:
                    f.write(data(i, i % 300))

# A leaf folder whose middle data blocks were emptied and freed.
d = p("freed")
os.mkdir(d)
names = ["n%04d-%s" % (i, "y" * 40) for i in range(900)]
for n in names:
    open(os.path.join(d, n), "wb").close()
for n in names[200:700]:
    os.unlink(os.path.join(d, n))

# Two files written alternately with direct writes: each extent of one is
# followed by one of the other, so their extent lists grow into B-trees.
a = os.open(p("frag-a"), os.O_CREAT | os.O_WRONLY | os.O_DIRECT)
b = os.open(p("frag-b"), os.O_CREAT | os.O_WRONLY | os.O_DIRECT)
import mmap
buf = mmap.mmap(-1, bs)
for i in range(300):
    for fd, seed in ((a, 1), (b, 2)):
        buf.seek(0)
        buf.write(data(seed * 100000 + i, bs))
        os.pwrite(fd, buf, i * bs)
os.close(a)
os.close(b)
os.unlink(p("frag-b"))

# Sparse: data, a hole, data, and a hole up to the size.
with open(p("sparse"), "wb") as f:
    f.write(data(3, 5000))
    f.seek(300000)
    f.write(data(4, 7000))
    f.truncate(900000)
# Preallocated (unwritten) blocks inside the size, with some data.
fd = os.open(p("prealloc"), os.O_CREAT | os.O_WRONLY)
os.posix_fallocate(fd, 0, 200000)
os.pwrite(fd, data(5, 3000), 50000)
os.close(fd)

# Link targets kept in the inode and in a block of their own.
os.symlink("d5/" + "z" * 20, p("link-short"))
os.symlink("/".join(["segment%03d" % i for i in range(100)])[:1000], p("link-long"))
os.link(p("sparse"), p("sparse-hardlink"))
os.mkfifo(p("fifo"))

# Attributes: short form, leaf (many), node (more), remote values, and the
# same name in two namespaces.
def attrs(path, count, size, seed):
    for i in range(count):
        os.setxattr(path, "user.attr%04d" % i, data(seed + i, size + i % 17))
f = p("xattr-short"); open(f, "wb").close()
os.setxattr(f, "user.one", b"1")
os.setxattr(f, "trusted.one", b"trusted-1")
os.setxattr(f, "security.label", b"lab")
f = p("xattr-leaf"); open(f, "wb").close()
attrs(f, 12, 40, 10)
os.setxattr(f, "trusted.attr0000", b"trusted namesake")
f = p("xattr-node"); open(f, "wb").close()
attrs(f, 300, 60, 20)
f = p("xattr-remote"); open(f, "wb").close()
os.setxattr(f, "user.big", data(30, 3 * bs + 123))
os.setxattr(f, "user.small", b"s")
os.setxattr(f, "trusted.huge", data(31, 60000))
os.mkdir(p("xattr-dir"))
os.setxattr(p("xattr-dir"), "user.on-a-folder", b"folder value")
# Attribute blocks of two inodes interleaved: the forks fragment into a B-tree.
f1, f2 = p("xattr-tree"), p("xattr-tree-2")
open(f1, "wb").close(); open(f2, "wb").close()
for i in range(400):
    for f in (f1, f2):
        os.setxattr(f, "user.v%04d" % i, data(i, bs // 2 + 50))
os.unlink(f2)

# Whole-second times, so every reader reports the same ones.
for dirpath, dirs, files in os.walk(root, topdown=False):
    for n in dirs + files:
        os.utime(os.path.join(dirpath, n), (1600000000, 1600000000 + len(n)), follow_symlinks=False)
os.utime(root, (1600000000, 1600000000))
