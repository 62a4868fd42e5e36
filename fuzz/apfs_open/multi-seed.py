#!/usr/bin/env python3
"""multi-seed.py IN OUT: the one-volume seed IN as a container of several slots.

Every container superblock of IN (block 0 and the checkpoints) gets room for four volumes and
names the one volume again in slots 2 and 3, slot 1 left empty; the volume superblock says it
is the Data volume. Checksums are left stale: the harness rewrites the containers', and
fuzzing builds do not check the volume's. An empty IN gives an empty OUT.
"""
import struct
import sys

BLOCK = 4096
NX_MAX_FS, NX_FS_OID, APFS_ROLE, ROLE_DATA = 0xB4, 0xB8, 0x3C4, 0x40

data = bytearray(open(sys.argv[1], "rb").read())
for at in range(0, len(data) - BLOCK + 1, BLOCK):
    magic = data[at + 0x20:at + 0x24]
    if magic == b"NXSB":
        first = struct.unpack_from("<Q", data, at + NX_FS_OID)[0]
        struct.pack_into("<I", data, at + NX_MAX_FS, 4)
        struct.pack_into("<QQQ", data, at + NX_FS_OID + 8, 0, first, first)
    elif magic == b"APSB":
        struct.pack_into("<H", data, at + APFS_ROLE, ROLE_DATA)
open(sys.argv[2], "wb").write(data)
