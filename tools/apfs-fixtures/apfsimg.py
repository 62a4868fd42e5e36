"""Minimal APFS container access for the fixture patcher and generator (developer tooling).

Reads and rewrites metadata blocks of a raw container file in place: object headers, Fletcher-64
checksums, the latest checkpoint's superblock, object maps and B-tree nodes. Only what the
fixture tools need; every offset is checked against the block before use. Run as a program, it
prints the inode, attribute and file-extent records of an image (`apfsimg.py IMAGE [FIRST_ID]`).
"""
import struct

OBJ_HEADER = 32
NX_MAGIC = b"NXSB"
APSB_MAGIC = b"APSB"
BTNODE_ROOT, BTNODE_LEAF, BTNODE_FIXED_KV = 1, 2, 4
BTREE_INFO_SIZE = 40
OBJ_TYPE_MASK = 0x0000FFFF
OBJ_TYPE_BTREE_NODE = 3
OBJ_TYPE_NX_SUPERBLOCK = 1
OBJ_TYPE_CHECKPOINT_MAP = 0xC
J_TYPE_INODE, J_TYPE_XATTR, J_TYPE_FILE_EXTENT, J_TYPE_DIR_REC = 3, 4, 8, 9
OBJ_ID_MASK = 0x0FFFFFFFFFFFFFFF
INODE_INTERNAL_FLAGS = 48
INODE_BSD_FLAGS = 68
INODE_HAS_RSRC_FORK = 0x4000
INODE_NO_RSRC_FORK = 0x8000
UF_COMPRESSED = 0x20


class ApfsError(Exception):
    pass


def fletcher64(data):
    """APFS object checksum over DATA (the block without its first 8 bytes)."""
    words = struct.unpack("<%dI" % (len(data) // 4), data)
    mod = 0xFFFFFFFF
    s1 = s2 = 0
    for w in words:
        s1 = (s1 + w) % mod
        s2 = (s2 + s1) % mod
    c1 = mod - ((s1 + s2) % mod)
    c2 = mod - ((s1 + c1) % mod)
    return (c2 << 32) | c1


def checksum_ok(block):
    return struct.unpack_from("<Q", block, 0)[0] == fletcher64(block[8:])


def seal(block):
    """Writes the checksum of a bytearray block into its first 8 bytes."""
    struct.pack_into("<Q", block, 0, fletcher64(bytes(block[8:])))
    return block


class Node:
    """One B-tree node: entries as (key bytes, value bytes, value offset in the block)."""

    def __init__(self, block, paddr):
        self.block = block
        self.paddr = paddr
        self.flags, self.level, self.nkeys = struct.unpack_from("<HHI", block, 32)
        toc_off, toc_len = struct.unpack_from("<HH", block, 40)
        size = len(block)
        start = 56
        self.key_start = start + toc_off + toc_len
        self.val_end = size - (BTREE_INFO_SIZE if self.flags & BTNODE_ROOT else 0)
        if self.key_start > size or toc_off + toc_len > size:
            raise ApfsError("node %d: table of contents out of the block" % paddr)
        self.entries = []
        fixed = self.flags & BTNODE_FIXED_KV
        entry = 4 if fixed else 8
        if self.nkeys * entry > toc_len:
            raise ApfsError("node %d: %d keys do not fit the table" % (paddr, self.nkeys))
        for i in range(self.nkeys):
            p = start + toc_off + i * entry
            if fixed:
                k, v = struct.unpack_from("<HH", block, p)
                klen, vlen = 16, (16 if self.level == 0 else 8)
            else:
                k, klen, v, vlen = struct.unpack_from("<HHHH", block, p)
            ko = self.key_start + k
            vo = self.val_end - v
            if ko + klen > size or vo < self.key_start or vo + vlen > size:
                raise ApfsError("node %d: entry %d out of the block" % (paddr, i))
            self.entries.append((bytes(block[ko:ko + klen]), bytes(block[vo:vo + vlen]), vo))

    @property
    def leaf(self):
        return bool(self.flags & BTNODE_LEAF)


class Container:
    def __init__(self, path, offset=0, writable=False):
        self.f = open(path, "r+b" if writable else "rb")
        self.offset = offset
        b0 = self.read_block(0, 4096)
        if b0[32:36] != NX_MAGIC:
            raise ApfsError("no container superblock")
        self.block_size = struct.unpack_from("<I", b0, 36)[0]
        if self.block_size not in (4096, 8192, 16384, 32768, 65536):
            raise ApfsError("block size %d" % self.block_size)
        self.block_count = struct.unpack_from("<Q", b0, 40)[0]
        self.sb_paddr, self.sb = self.latest_superblock(self.read_block(0))

    def read_block(self, paddr, size=None):
        size = size or self.block_size
        if paddr < 0 or (hasattr(self, "block_count") and paddr >= self.block_count):
            raise ApfsError("block %d out of range" % paddr)
        self.f.seek(self.offset + paddr * size)
        data = self.f.read(size)
        if len(data) != size:
            raise ApfsError("short read at block %d" % paddr)
        return bytearray(data)

    def write_block(self, paddr, block):
        self.f.seek(self.offset + paddr * self.block_size)
        self.f.write(block)

    def latest_superblock(self, b0):
        """The valid container superblock with the highest transaction in the checkpoint area."""
        desc_blocks, _, desc_base = struct.unpack_from("<IIQ", b0, 104)
        best = (0, b0)
        if desc_blocks & 0x80000000:
            return best
        for i in range(desc_blocks):
            b = self.read_block(desc_base + i)
            if b[32:36] == NX_MAGIC and checksum_ok(b) and \
                    struct.unpack_from("<I", b, 24)[0] & OBJ_TYPE_MASK == OBJ_TYPE_NX_SUPERBLOCK:
                if struct.unpack_from("<Q", b, 16)[0] > struct.unpack_from("<Q", best[1], 16)[0]:
                    best = (desc_base + i, b)
        return best

    @property
    def xid(self):
        return struct.unpack_from("<Q", self.sb, 16)[0]

    def node(self, paddr):
        b = self.read_block(paddr)
        if not checksum_ok(b):
            raise ApfsError("node %d: bad checksum" % paddr)
        return Node(b, paddr)

    def omap_lookup(self, omap_paddr, oid, xid=None):
        """Physical address of virtual object OID in the object map at OMAP_PADDR."""
        xid = self.xid if xid is None else xid
        om = self.read_block(omap_paddr)
        tree = struct.unpack_from("<Q", om, 48)[0]
        n = self.node(tree)
        for _ in range(16):
            best = None
            for k, v, _ in n.entries:
                koid, kxid = struct.unpack_from("<QQ", k)
                if (koid, kxid) <= (oid, xid):
                    best = (koid, kxid, v)
            if best is None:
                break
            if n.leaf:
                if best[0] == oid:
                    return struct.unpack_from("<Q", best[2], 8)[0]
                break
            n = self.node(struct.unpack_from("<Q", best[2])[0])
        raise ApfsError("oid %d not in the object map" % oid)

    def volumes(self):
        """[(index, superblock paddr, superblock block)] for each volume in the container."""
        omap = struct.unpack_from("<Q", self.sb, 160)[0]
        out = []
        for i in range(100):
            oid = struct.unpack_from("<Q", self.sb, 184 + 8 * i)[0]
            if oid:
                paddr = self.omap_lookup(omap, oid)
                b = self.read_block(paddr)
                if b[32:36] != APSB_MAGIC:
                    raise ApfsError("volume %d: no volume superblock" % i)
                out.append((i, paddr, b))
        return out

    def fs_leaves(self, vsb):
        """Every leaf node of a volume's file-system tree, in key order."""
        omap_oid, root_oid = struct.unpack_from("<QQ", vsb, 128)
        omap_paddr = omap_oid  # the volume object map is a physical object
        stack = [self.omap_lookup(omap_paddr, root_oid)]
        seen = set()
        while stack:
            paddr = stack.pop()
            if paddr in seen:
                raise ApfsError("node %d reached twice" % paddr)
            seen.add(paddr)
            n = self.node(paddr)
            if n.leaf:
                yield n
            else:
                kids = [self.omap_lookup(omap_paddr, struct.unpack_from("<Q", v)[0]) for _, v, _ in n.entries]
                stack.extend(reversed(kids))


def jkey(k):
    """(object id, record type) of a file-system tree key."""
    v = struct.unpack_from("<Q", k)[0]
    return v & OBJ_ID_MASK, v >> 60


def xattr_name(k):
    n = struct.unpack_from("<H", k, 8)[0]
    return bytes(k[10:10 + n]).rstrip(b"\0").decode("utf-8", "replace")


PATTERN_ABC = b"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ.\n"


def pattern(tag, off, length):
    """The bytes guest/fxtool writes for TAG at absolute offset OFF."""
    out = bytearray()
    end = off + length
    while off < end:
        block, inb = divmod(off, 4096)
        n = min(end - off, 4096 - inb)
        line = ("%.24s block %d offset %d" % (tag, block, block * 4096)).encode()[:63]
        full = line.ljust(63) + b"\n" + bytes(PATTERN_ABC[(i + block) % 64] for i in range(64, 4096))
        out += full[inb:inb + n]
        off += n
    return bytes(out)


J_TYPE_DSTREAM_ID = 6
XATTR_DATA_STREAM = 1


def dump_records(path, first_oid=0, out=None):
    """One line per inode, attribute, data-stream and file-extent record of each volume's
    file-system tree from FIRST_OID on, with the leaf node holding it: what links a file's
    extents (keyed by its private id) and an attribute's stream (keyed by its own id)."""
    import sys
    out = out or sys.stdout
    c = Container(path)
    for index, _, vsb in c.volumes():
        print("volume %d" % index, file=out)
        for n in c.fs_leaves(vsb):
            for k, v, _ in n.entries:
                oid, t = jkey(k)
                if oid < first_oid:
                    continue
                where = "node %d: %d" % (n.paddr, oid)
                if t == J_TYPE_INODE and len(v) >= 16:
                    print("%s inode private-id %d" % (where, struct.unpack_from("<Q", v, 8)[0]), file=out)
                elif t == J_TYPE_XATTR and len(v) >= 4:
                    flags, length = struct.unpack_from("<HH", v)
                    line = "%s xattr %s flags %#x" % (where, xattr_name(k), flags)
                    if flags & XATTR_DATA_STREAM and len(v) >= 28:
                        line += " stream-id %d size %d allocated %d" % struct.unpack_from("<QQQ", v, 4)
                    else:
                        line += " inline %d bytes" % length
                    print(line, file=out)
                elif t == J_TYPE_DSTREAM_ID and len(v) >= 4:
                    print("%s dstream-id refcount %d" % (where, struct.unpack_from("<I", v)[0]), file=out)
                elif t == J_TYPE_FILE_EXTENT and len(k) >= 16 and len(v) >= 16:
                    length, paddr = struct.unpack_from("<QQ", v)
                    print("%s extent offset %d length %d block %d" % (
                        where, struct.unpack_from("<Q", k, 8)[0], length & 0x00FFFFFFFFFFFFFF, paddr), file=out)


if __name__ == "__main__":
    import sys
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: apfsimg.py IMAGE [FIRST_OBJECT_ID]   (prints inode, attribute and extent records)")
    dump_records(sys.argv[1], int(sys.argv[2]) if len(sys.argv) == 3 else 0)
