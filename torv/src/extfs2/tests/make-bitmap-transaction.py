#!/usr/bin/env python3
# make-bitmap-transaction.py IMAGE WORKDIR
# Prints debugfs commands that journal one transaction marking the first 100
# blocks of the first wholly free, uninitialised group in use: its block
# bitmap, its descriptor (counts, flags, checksums) and the superblock. The
# image itself is left as it is; the blocks are written to WORKDIR/bitmap-tx.bin.
# Expects a metadata_csum volume whose superblock fills its own block (1 KiB blocks).
import os, struct, sys
from extimg import Image, crc32c

image = Image(sys.argv[1])
bs = image.bs
assert bs == 1024 and image.ro_compat & 0x400
bpg = image.u32(0x20)
dsz = struct.unpack_from("<H", image.sb, 0xFE)[0] if image.incompat & 0x80 else 32
dsz = dsz if dsz > 32 else 32
seed = crc32c(0xFFFFFFFF, bytes(image.sb[0x68:0x78]))
gdt_block = image.u32(0x14) + 1
groups = (image.blocks_count() - image.u32(0x14) + bpg - 1) // bpg
gdt = bytearray(image.read(gdt_block * bs, bs))
for g in range(groups):
    desc = gdt[g * dsz:(g + 1) * dsz]
    free = struct.unpack_from("<H", desc, 0x0C)[0] | ((struct.unpack_from("<H", desc, 0x2C)[0] << 16) if dsz >= 64 else 0)
    flags = struct.unpack_from("<H", desc, 0x12)[0]
    if flags & 0x2 and free == bpg and (g + 1) * dsz <= bs:
        break
else:
    sys.exit("no wholly free uninitialised group")
used = 100
bitmap = bytearray(bs)
for b in range(used):
    bitmap[b // 8] |= 1 << (b % 8)
bitmap_block = struct.unpack_from("<I", desc, 0)[0]
if dsz >= 64:
    bitmap_block |= struct.unpack_from("<I", desc, 0x20)[0] << 32
free -= used
struct.pack_into("<H", desc, 0x0C, free & 0xFFFF)
struct.pack_into("<H", desc, 0x12, flags & ~0x2)
crc = crc32c(seed, bytes(bitmap[:bpg // 8]))
struct.pack_into("<H", desc, 0x18, crc & 0xFFFF)
if dsz >= 64:
    struct.pack_into("<H", desc, 0x2C, free >> 16)
    struct.pack_into("<H", desc, 0x38, crc >> 16)
struct.pack_into("<H", desc, 0x1E, 0)
csum = crc32c(crc32c(seed, struct.pack("<I", g)), bytes(desc[:0x1E]) + b"\0\0" + bytes(desc[0x20:]))
struct.pack_into("<H", desc, 0x1E, csum & 0xFFFF)
gdt[g * dsz:(g + 1) * dsz] = desc
sb = image.sb
low = image.u32(0x0C) - used
struct.pack_into("<I", sb, 0x0C, low)
struct.pack_into("<I", sb, 0x3FC, crc32c(0xFFFFFFFF, bytes(sb[:0x3FC])))
path = os.path.join(sys.argv[2], "bitmap-tx.bin")
with open(path, "wb") as f:
    f.write(bytes(sb) + bytes(gdt) + bytes(bitmap))
print("jo -c")
print("jw -b 1,%d,%d %s" % (gdt_block, bitmap_block, path))
print("jc")
