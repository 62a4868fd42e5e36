#!/usr/bin/env python3
# patch-superblock.py IMAGE incompat-or|journal-incompat-or|journal-start|journal-first|journal-sequence-add|journal-first-tag VALUE
# Sets incompatible feature bits in an ext superblock (its checksum kept
# valid), or changes a field of the superblock of its journal (incompatible
# features, s_start, s_first, s_sequence; its checksum, if any, is not kept), or the
# block number of the first tag of the descriptor in journal block 1.
import sys
from extimg import Image
import struct

image = Image(sys.argv[1])
if sys.argv[2] == "incompat-or":
    struct.pack_into("<I", image.sb, 0x60, image.u32(0x60) | int(sys.argv[3], 0))
    image.save_superblock()
elif sys.argv[2] in ("journal-incompat-or", "journal-start", "journal-first", "journal-sequence-add"):
    field = {"journal-incompat-or": 0x28, "journal-start": 0x1C, "journal-first": 0x14, "journal-sequence-add": 0x18}[sys.argv[2]]
    at = image.file_blocks(image.u32(0xE0))[0] * image.bs + field
    value = struct.unpack(">I", image.read(at, 4))[0]
    arg = int(sys.argv[3], 0)
    value = {"journal-incompat-or": value | arg, "journal-start": arg, "journal-first": arg,
             "journal-sequence-add": (value + arg) & 0xFFFFFFFF}[sys.argv[2]]
    image.write(at, struct.pack(">I", value))
elif sys.argv[2] == "journal-first-tag":
    at = image.file_blocks(image.u32(0xE0))[1] * image.bs + 12
    image.write(at, struct.pack(">I", int(sys.argv[3], 0)))
else:
    sys.exit("unknown patch " + sys.argv[2])
