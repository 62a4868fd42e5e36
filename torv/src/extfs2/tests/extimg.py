# Small helpers over an ext image file for the fixture scripts: superblock
# fields, the superblock checksum, and a file's blocks through its extents.
import struct

def crc32c(crc, data):
    table = crc32c.table
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc
crc32c.table = []
for n in range(256):
    c = n
    for _ in range(8):
        c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
    crc32c.table.append(c)

class Image:
    def __init__(self, path):
        self.path = path
        self.f = open(path, "r+b")
        self.sb = bytearray(self.read(1024, 1024))
        self.bs = 1024 << self.u32(0x18)
        self.incompat = self.u32(0x60)
        self.ro_compat = self.u32(0x64)

    def read(self, offset, n):
        self.f.seek(offset)
        return self.f.read(n)

    def write(self, offset, data):
        self.f.seek(offset)
        self.f.write(data)

    def u32(self, off):
        return struct.unpack_from("<I", self.sb, off)[0]

    def blocks_count(self):
        high = self.u32(0x150) if self.incompat & 0x80 else 0
        return (high << 32) | self.u32(0x4)

    def save_superblock(self):
        if self.ro_compat & 0x400:
            struct.pack_into("<I", self.sb, 0x3FC, crc32c(0xFFFFFFFF, self.sb[:0x3FC]))
        self.write(1024, bytes(self.sb))

    def inode(self, number):
        isz = struct.unpack_from("<H", self.sb, 0x58)[0]
        ipg = self.u32(0x28)
        dsz = struct.unpack_from("<H", self.sb, 0xFE)[0] if self.incompat & 0x80 else 32
        dsz = dsz if dsz > 32 else 32
        group, index = divmod(number - 1, ipg)
        desc = self.read((self.u32(0x14) + 1) * self.bs + group * dsz, dsz)
        table = struct.unpack_from("<I", desc, 8)[0]
        if dsz >= 64:
            table |= struct.unpack_from("<I", desc, 0x28)[0] << 32
        return self.read(table * self.bs + index * isz, isz)

    def file_blocks(self, number):
        """Physical block of every file block: a one-level extent tree, or a
        block map with direct and single-indirect blocks."""
        raw = self.inode(number)
        if not struct.unpack_from("<I", raw, 0x20)[0] & 0x80000:
            ptrs = struct.unpack_from("<15I", raw, 0x28)
            blocks = {i: b for i, b in enumerate(ptrs[:12]) if b}
            if ptrs[12]:
                per = self.bs // 4
                ind = struct.unpack_from("<%dI" % per, self.read(ptrs[12] * self.bs, self.bs))
                blocks.update({12 + i: b for i, b in enumerate(ind) if b})
            return blocks
        magic, entries, _, depth = struct.unpack_from("<HHHH", raw, 0x28)
        assert magic == 0xF30A and depth == 0, "not a flat extent list"
        blocks = {}
        for i in range(entries):
            first, length, hi, lo = struct.unpack_from("<IHHI", raw, 0x28 + 12 + 12 * i)
            for k in range(length):
                blocks[first + k] = ((hi << 32) | lo) + k
        return blocks
