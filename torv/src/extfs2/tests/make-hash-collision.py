#!/usr/bin/env python3
"""make-hash-collision.py IMAGE DIR

Sets the collision bit on the second index entry of the first second-level
node of the two-level hashed directory DIR (a volume without metadata_csum):
the names of that leaf whose hash equals the entry's hash are then reached
only by following the collision chain from the leaf before it."""
import struct
import subprocess
import sys

image, directory = sys.argv[1], sys.argv[2]


def debugfs(request):
    return subprocess.run(["debugfs", "-R", request, image], capture_output=True, text=True, check=True).stdout


block_size = int([l for l in subprocess.run(["dumpe2fs", "-h", image], capture_output=True, text=True).stdout.splitlines()
                  if l.startswith("Block size:")][0].split()[-1])
with open(image, "r+b") as f:
    f.seek(int(debugfs("bmap %s 0" % directory)) * block_size)
    root = f.read(block_size)
    assert root[24 + 6] == 1, "the directory needs a two-level index"
    node_block = struct.unpack_from("<I", root, 32 + 4)[0]
    node_at = int(debugfs("bmap %s %d" % (directory, node_block))) * block_size
    f.seek(node_at + 8 + 8)  # header with entry 0, then entry 1's hash
    (hash_value,) = struct.unpack("<I", f.read(4))
    f.seek(node_at + 8 + 8)
    f.write(struct.pack("<I", hash_value | 1))
print("%08x" % hash_value)
