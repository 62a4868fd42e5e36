#!/usr/bin/env python3
# make-wrapped-log.py IMAGE
# Writes one committed transaction into the journal of an ext volume so that
# the log wraps: the descriptor sits two blocks before the end of the journal,
# its first data block in the last journal block, its second data block and
# the commit block at s_first, which is moved one block up first (so a wrap
# to journal block 1 shows). A second transaction holds only a revoke block
# without records, so the replay meets a revoke block while it has no revoke
# records. The caller sets the volume's needs_recovery flag.
import os, struct, sys
from extimg import Image

MAGIC = 0xC03B3998
image = Image(sys.argv[1])
bs = image.bs
journal = image.file_blocks(image.u32(0xE0))

def put(index, data):
    assert len(data) == bs
    image.write(journal[index] * bs, data)

jsb = bytearray(image.read(journal[0] * bs, 1024))
_, _, _, jbs, maxlen, first, sequence, start = struct.unpack_from(">IIIIIIII", jsb, 0)
incompat = struct.unpack_from(">I", jsb, 0x28)[0]
assert jbs == bs and start == 0 and incompat & ~0x1 == 0, "expects an empty journal without checksums or 64-bit tags"
first += 1
struct.pack_into(">I", jsb, 0x14, first)
put(1, os.urandom(bs))  # what a wrap to block 1 would read
uuid = bytes(jsb[0x30:0x40])
targets = [image.blocks_count() - 40, image.blocks_count() - 39]
payloads = [os.urandom(bs), os.urandom(bs)]

descriptor = bytearray(bs)
struct.pack_into(">III", descriptor, 0, MAGIC, 1, sequence)
struct.pack_into(">IHH", descriptor, 12, targets[0], 0, 0)           # a UUID follows
descriptor[20:36] = uuid
struct.pack_into(">IHH", descriptor, 36, targets[1], 0, 0x2 | 0x8)   # same UUID, last tag
commit = bytearray(bs)
struct.pack_into(">III", commit, 0, MAGIC, 2, sequence)

put(maxlen - 2, bytes(descriptor))
put(maxlen - 1, payloads[0])
put(first, payloads[1])
put(first + 1, bytes(commit))
revoke = bytearray(bs)
struct.pack_into(">IIII", revoke, 0, MAGIC, 5, sequence + 1, 16)
put(first + 2, bytes(revoke))
struct.pack_into(">III", commit, 0, MAGIC, 2, sequence + 1)
put(first + 3, bytes(commit))
struct.pack_into(">I", jsb, 0x1C, maxlen - 2)
image.write(journal[0] * bs, bytes(jsb))
