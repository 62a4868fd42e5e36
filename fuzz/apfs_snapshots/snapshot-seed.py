#!/usr/bin/env python3
"""snapshot-seed.py IMAGE OUT: the snapshot tree's root block of the first volume of IMAGE and
its snapshots' superblock copies (at most three), one after another: the input the
fuzz_apfs_snapshots target lays over those blocks. Without IMAGE, OUT is left empty."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools/apfs-fixtures"))
import apfsimg as A  # noqa: E402

image, out = sys.argv[1], sys.argv[2]
if not os.path.exists(image):
    open(out, "wb").close()
    sys.exit(0)
c = A.Container(image)
_, _, vsb = c.volumes()[0]
root = struct.unpack_from("<Q", vsb, 0x98)[0]
node = c.node(root)
blocks = [c.read_block(root)]
for k, v, _ in node.entries:
    if struct.unpack_from("<Q", k)[0] >> 60 == 1 and len(blocks) < 4:
        blocks.append(c.read_block(struct.unpack_from("<Q", v, 8)[0]))
with open(out, "wb") as f:
    for b in blocks:
        f.write(bytes(b))
