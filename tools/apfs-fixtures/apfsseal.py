"""Seals a volume of an existing container in place, as a Mac seals its System volume
(developer tooling for the fixture generator).

The volume's file-system tree is written again as a sealed tree: nodes without object headers
(mapped by the volume's object map with the no-header flag), index entries that carry the
child's id relative to the root's and the SHA-256 of the child node, the root's hash in an
integrity-metadata object. File extents leave the tree for a physical file-extent tree keyed by
(data-stream id, logical address), and each extent gets a data-hash record in the tree. The
volume gets the sealed incompatible flag and the System role. The blocks of the old tree and of
the old object-map tree are reused; the space manager gets any difference.

`seal_volume(img, index)` takes the generator's writable container (make-generated's Image);
`seal_with_snapshots(img, index)` seals a volume that has snapshots, each snapshot's view with a
tree, integrity object and extent tree of its own.
"""
import hashlib
import struct

import apfsimg as A

J_TYPE_FILE_INFO = 13
FILE_INFO_DATA_HASH = 1 << 56
BTNODE_HASHED, BTNODE_NOHEADER = 0x8, 0x10
BTREE_PHYSICAL, BTREE_HASHED, BTREE_NOHEADER = 0x10, 0x80, 0x100
OMAP_VAL_NOHEADER = 0x8
OBJ_PHYSICAL = 0x40000000
OBJ_TYPE_BTREE, OBJ_TYPE_BTREE_NODE, OBJ_TYPE_OMAP = 2, 3, 0xB
OBJ_TYPE_INTEGRITY_META, OBJ_TYPE_FEXT_TREE = 0x1E, 0x1F
HASH_SHA256 = 1
INTEGRITY_ROOT_HASH_OFFSET = 128
ROLE_SYSTEM = 1
INCOMPAT_SEALED = 0x20
EXTENT_LEN_MASK = 0x00FFFFFFFFFFFFFF
NODE_HEADER = 56

NX_NEXT_OID = 0x58
# Volume superblock fields.
V_XID, V_ALLOC, V_ROOT_TYPE, V_OMAP, V_ROOT = 16, 0x58, 0x74, 0x80, 0x88
V_INCOMPAT, V_ROLE, V_INTEGRITY, V_FEXT, V_FEXT_TYPE = 0x38, 0x3C4, 0x400, 0x408, 0x410
V_SNAP_META = 0x98
J_TYPE_SNAP_METADATA = 1


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


class Layout:
    """How entries fill a node of one tree: fixed-size (key, value) or variable."""

    def __init__(self, bs, fixed, key_size=0, leaf_value=0, index_value=8):
        self.bs, self.fixed = bs, fixed
        self.key_size, self.leaf_value, self.index_value = key_size, leaf_value, index_value

    def toc_len(self, leaf, count):
        if self.fixed:  # fixed-size trees preallocate the whole table
            value = self.leaf_value if leaf else self.index_value
            return (self.bs - NODE_HEADER) // (self.key_size + value + 4) * 4
        return max(8, count * 8)

    def fits(self, entries, leaf, root):
        end = self.bs - (A.BTREE_INFO_SIZE if root else 0)
        toc = self.toc_len(leaf, len(entries))
        if self.fixed and len(entries) * 4 > toc:
            return False
        # An index entry's value is still its child's number here.
        used = sum(len(k) + (len(v) if isinstance(v, bytes) else self.index_value) for k, v in entries)
        return NODE_HEADER + toc + used <= end

    def write(self, entries, level, flags, root, info=None):
        """A node block (header left zero) holding ENTRIES."""
        bs = self.bs
        b = bytearray(bs)
        leaf = level == 0
        flags |= (A.BTNODE_ROOT if root else 0) | (A.BTNODE_LEAF if leaf else 0) | \
            (A.BTNODE_FIXED_KV if self.fixed else 0)
        toc = self.toc_len(leaf, len(entries))
        key_start = NODE_HEADER + toc
        val_end = bs - (A.BTREE_INFO_SIZE if root else 0)
        koff = voff = 0
        for i, (k, v) in enumerate(entries):
            b[key_start + koff:key_start + koff + len(k)] = k
            voff += len(v)
            b[val_end - voff:val_end - voff + len(v)] = v
            if self.fixed:
                struct.pack_into("<HH", b, NODE_HEADER + 4 * i, koff, voff)
            else:
                struct.pack_into("<HHHH", b, NODE_HEADER + 8 * i, koff, len(k), voff, len(v))
            koff += len(k)
        free = val_end - voff - key_start - koff
        if free < 0:
            raise A.ApfsError("entries do not fit the node")
        struct.pack_into("<HHI", b, 32, flags, level, len(entries))
        struct.pack_into("<HHHHHHHH", b, 40, 0, toc, koff, free, 0xFFFF, 0, 0xFFFF, 0)
        if root:
            b[bs - A.BTREE_INFO_SIZE:] = info
        return b


def pack(entries, layout, leaf, most=None):
    """ENTRIES split greedily into the nodes of one level: [[entries]], or a single root. MOST,
    where given, caps the entries of a leaf (smaller nodes than a writer that fills them makes,
    so that a small tree still has several levels)."""
    most = most if leaf and most else len(entries) + 1
    if layout.fits(entries, leaf, True) and len(entries) <= most:
        return [entries], True
    nodes, cur = [], []
    for e in entries:
        if cur and (len(cur) == most or not layout.fits(cur + [e], leaf, False)):
            nodes.append(cur)
            cur = []
        cur.append(e)
    nodes.append(cur)
    return nodes, False


def shape(records, layout, leaf_records=None):
    """Levels of a tree over RECORDS, leaves first: each level a list of nodes, each node a list
    of entries; an index entry's value is the index of its child in the level below."""
    levels = []
    entries = records
    while True:
        nodes, root = pack(entries, layout, not levels, leaf_records)
        levels.append(nodes)
        if root:
            return levels
        entries = [(n[0][0], i) for i, n in enumerate(nodes)]


def info_footer(flags, bs, key_size, val_size, levels):
    records = [e for n in levels[0] for e in n]
    return struct.pack("<IIIIIIQQ", flags, bs, key_size, val_size, max((len(k) for k, _ in records), default=key_size),
                       max((len(v) for _, v in records), default=val_size), len(records), sum(len(l) for l in levels))


def write_physical_tree(img, records, subtype, blocks, xid, footer_flags, index_value_of=None):
    """A physical fixed-size tree (16-byte keys and leaf values) over RECORDS in BLOCKS (taken
    from the front of the list); returns the root's address."""
    bs = img.block_size
    layout = Layout(bs, True, 16, 16, 8)
    levels = shape(records, layout)
    info = info_footer(footer_flags, bs, 16, 16, levels)
    addr = [[blocks.pop(0) for _ in level] for level in levels]
    for depth, level in enumerate(levels):
        for i, entries in enumerate(level):
            if depth:
                entries = [(k, struct.pack("<Q", addr[depth - 1][c])) for k, c in entries]
            root = depth == len(levels) - 1
            b = layout.write(entries, depth, 0, root, info)
            struct.pack_into("<QQII", b, 8, addr[depth][i], xid,
                             OBJ_PHYSICAL | (OBJ_TYPE_BTREE if root else OBJ_TYPE_BTREE_NODE), subtype)
            img.put(addr[depth][i], b)
    return addr[-1][0]


def omap_records(img, omap_paddr):
    """(key, value, paddr of the node) of every record of an object map's tree, and the
    addresses of its nodes."""
    tree = u64(img.read_block(omap_paddr), 48)
    out, nodes, stack = [], [], [tree]
    while stack:
        paddr = stack.pop()
        nodes.append(paddr)
        n = img.node(paddr)
        if n.leaf:
            out += [(k, v) for k, v, _ in n.entries]
        else:
            stack.extend(reversed([u64(v, 0) for _, v, _ in n.entries]))
    return out, nodes


def set_blocks_used(img, blocks, used):
    """Sets or clears BLOCKS in the space manager's bitmaps, with the free counts."""
    if not blocks:
        return
    sm_paddr = img.ephemeral(u64(img.sb, 0x98))
    sm = img.read_block(sm_paddr)
    cib_paddr = u64(sm, u32(sm, 0x50))
    cib = img.read_block(cib_paddr)
    per_chunk = img.block_size * 8
    by_chunk = {}
    for blk in blocks:
        by_chunk.setdefault(blk // per_chunk, []).append(blk)
    for chunk, members in by_chunk.items():
        ci = 0x28 + 32 * chunk
        if chunk >= u32(cib, 0x24) or u64(cib, ci + 8) != chunk * per_chunk:
            raise A.ApfsError("block %d is past the first chunk-info block" % members[0])
        bm_paddr = u64(cib, ci + 24)
        bm = img.read_block(bm_paddr)
        for blk in members:
            bit = blk - chunk * per_chunk
            if bool(bm[bit // 8] >> (bit % 8) & 1) == used:
                raise A.ApfsError("block %d is already %s" % (blk, "used" if used else "free"))
            bm[bit // 8] ^= 1 << (bit % 8)
        delta = -len(members) if used else len(members)
        struct.pack_into("<I", cib, ci + 20, u32(cib, ci + 20) + delta)
        img.write_block(bm_paddr, bm)
    struct.pack_into("<Q", sm, 0x48, u64(sm, 0x48) + (-len(blocks) if used else len(blocks)))
    img.put(cib_paddr, cib)
    img.put(sm_paddr, sm)


def data_hash(img, extents, start, count):
    """SHA-256 of COUNT blocks of a data stream from logical block START (holes read as zeros)."""
    bs = img.block_size
    h = hashlib.sha256()
    for lblk in range(start, start + count):
        for logical, length, paddr in extents:
            if logical <= lblk * bs < logical + length:
                h.update(img.read_block(paddr + lblk - logical // bs) if paddr else bytes(bs))
                break
        else:
            raise A.ApfsError("logical block %d has no extent" % lblk)
    return h.digest()


def sealed_records(img, leaves):
    """(records, file extents) of a sealed tree over the leaves of a file-system tree: extents
    leave the tree for the extent tree, each gets a data-hash record; both in key order."""
    bs = img.block_size
    records, fext = [], []
    for n in leaves:
        for k, v, _ in n.entries:
            oid, kind = A.jkey(k)
            if kind == A.J_TYPE_FILE_EXTENT:
                length, paddr = u64(v, 0) & EXTENT_LEN_MASK, u64(v, 8)
                fext.append((struct.pack("<QQ", oid, u64(k, 8)), struct.pack("<QQ", length, paddr)))
            else:
                records.append(((oid, kind, len(records)), bytes(k), bytes(v)))
    fext.sort(key=lambda e: struct.unpack("<QQ", e[0]))
    streams = {}
    for k, v in fext:
        sid, logical = struct.unpack("<QQ", k)
        streams.setdefault(sid, []).append((logical, u64(v, 0), u64(v, 8)))
    for sid, extents in streams.items():
        for logical, length, _ in extents:
            first, count = logical // bs, length // bs
            while count:
                step = min(count, 0xFFFF)
                key = struct.pack("<QQ", sid | J_TYPE_FILE_INFO << 60, FILE_INFO_DATA_HASH | first * bs)
                value = struct.pack("<HB", step, 32) + data_hash(img, extents, first, step)
                records.append(((sid, J_TYPE_FILE_INFO, first), key, value))
                first, count = first + step, count - step
    return [(k, v) for _, k, v in sorted(records, key=lambda r: r[0])], fext


def tree_oids(levels, root_oid):
    """Object ids of the nodes of LEVELS: the root ROOT_OID, the others from the leaves up after
    it; and the next free id."""
    oids, next_oid = [], root_oid + 1
    for depth, level in enumerate(levels):
        root = depth == len(levels) - 1
        oids.append([root_oid] if root else list(range(next_oid, next_oid + len(level))))
        next_oid += 0 if root else len(level)
    return oids, next_oid


def write_sealed_nodes(img, cat, levels, oids, root_oid, cat_addr):
    """Writes the nodes of a sealed tree (no headers; index entries hold each child's id
    relative to the root's and its SHA-256); returns the root's hash."""
    info = info_footer(0x40 | BTREE_HASHED | BTREE_NOHEADER, img.block_size, 0, 0, levels)
    hashes = []
    for depth, level in enumerate(levels):
        row = []
        for i, entries in enumerate(level):
            if depth:
                entries = [(k, struct.pack("<Q", (oids[depth - 1][c] - root_oid) % (1 << 64)) + hashes[depth - 1][c])
                           for k, c in entries]
            b = cat.write(entries, depth, BTNODE_HASHED | BTNODE_NOHEADER, depth == len(levels) - 1, info)
            img.write_block(cat_addr[depth][i], b)
            row.append(hashlib.sha256(b).digest())
        hashes.append(row)
    return hashes[-1][0]


def write_integrity(img, paddr, oid, xid, root_hash):
    im = bytearray(img.block_size)
    struct.pack_into("<QQII", im, 8, oid, xid, OBJ_TYPE_INTEGRITY_META, 0)
    struct.pack_into("<IIII", im, 32, 1, 0, HASH_SHA256, INTEGRITY_ROOT_HASH_OFFSET)
    im[INTEGRITY_ROOT_HASH_OFFSET:INTEGRITY_ROOT_HASH_OFFSET + 32] = root_hash
    img.put(paddr, im)


def mark_sealed(v, root_oid, integrity_oid, fext_root):
    """Edits a volume superblock (or a snapshot's copy of it) to name its sealed trees."""
    struct.pack_into("<Q", v, V_INCOMPAT, u64(v, V_INCOMPAT) | INCOMPAT_SEALED)
    struct.pack_into("<Q", v, V_ROOT, root_oid)
    struct.pack_into("<H", v, V_ROLE, ROLE_SYSTEM)
    struct.pack_into("<QQI", v, V_INTEGRITY, integrity_oid, fext_root, OBJ_PHYSICAL | OBJ_TYPE_BTREE)


def seal_volume(img, index, spare=None, physical=False):
    """Seals volume INDEX (see the module's description); returns the new root's object id.
    PHYSICAL writes the tree as a physical one instead (its type says physical, its ids are block
    numbers and the object map does not name its nodes): a form apfsck rejects, for readers
    that accept both.
    SPARE, a list of free block addresses, is used instead of the old tree's blocks and the
    space manager, which are then left as they are (for fuzzing seeds, whose reader checks
    neither)."""
    bs = img.block_size
    _, vsb_paddr, vsb = img.volumes()[index]
    xid = u64(vsb, V_XID)
    omap_paddr = u64(vsb, V_OMAP)
    old_omap, old_omap_nodes = omap_records(img, omap_paddr)
    omap_footer = u32(img.node(old_omap_nodes[0]).block, bs - A.BTREE_INFO_SIZE)
    old_cat = [img.omap_lookup(omap_paddr, u64(k, 0)) for k, _ in old_omap]
    records, fext = sealed_records(img, img.fs_leaves(vsb))

    cat = Layout(bs, False, index_value=40)
    levels = shape(records, cat)
    fext_nodes = sum(len(l) for l in shape(fext, Layout(bs, True, 16, 16, 8)))
    cat_count = sum(len(l) for l in levels)
    omap_count = 1 if physical else cat_count + 1
    omap_nodes = sum(len(l) for l in shape([(bytes(16), bytes(16))] * omap_count, Layout(bs, True, 16, 16, 8)))
    needed = cat_count + fext_nodes + omap_nodes + 1
    pool = sorted(old_cat + old_omap_nodes)
    if spare is not None:
        pool = list(spare)
        if needed > len(pool):
            raise A.ApfsError("%d spare blocks for %d" % (len(pool), needed))
    elif needed > len(pool):
        pool += img.allocate(needed - len(pool))
    else:
        set_blocks_used(img, pool[needed:], False)
    freed_or_added = 0 if spare is not None else needed - len(set(old_cat + old_omap_nodes))
    blocks = pool[:needed]

    # Object ids: the integrity object, then the root, then the other nodes from the leaves up.
    # Virtual object ids come from the container's counter.
    integrity_oid = u64(img.sb, NX_NEXT_OID)
    root_oid = integrity_oid + 1
    oids, next_oid = tree_oids(levels, root_oid)
    cat_addr = [[blocks.pop(0) for _ in level] for level in levels]
    if physical:
        oids, root_oid, next_oid = cat_addr, cat_addr[-1][0], integrity_oid + 1
    root_hash = write_sealed_nodes(img, cat, levels, oids, root_oid, cat_addr)
    fext_root = write_physical_tree(img, fext, OBJ_TYPE_FEXT_TREE, blocks, xid, BTREE_PHYSICAL)
    integrity_paddr = blocks.pop(0)
    write_integrity(img, integrity_paddr, integrity_oid, xid, root_hash)

    omap = [(struct.pack("<QQ", integrity_oid, xid), struct.pack("<IIQ", 0, bs, integrity_paddr))]
    for depth, level in enumerate(levels if not physical else []):
        for i in range(len(level)):
            omap.append((struct.pack("<QQ", oids[depth][i], xid),
                         struct.pack("<IIQ", OMAP_VAL_NOHEADER, bs, cat_addr[depth][i])))
    omap.sort(key=lambda e: struct.unpack("<QQ", e[0]))
    omap_root = write_physical_tree(img, omap, OBJ_TYPE_OMAP, blocks, xid, omap_footer)
    om = img.read_block(omap_paddr)
    struct.pack_into("<Q", om, 48, omap_root)
    img.put(omap_paddr, om)
    assert not blocks

    def edit(v):
        mark_sealed(v, root_oid, integrity_oid, fext_root)
        struct.pack_into("<Q", v, V_ALLOC, u64(v, V_ALLOC) + freed_or_added)
        if physical:
            struct.pack_into("<I", v, V_ROOT_TYPE, OBJ_PHYSICAL | OBJ_TYPE_BTREE)
    img.edit_volume(index, edit)
    img.set_superblock(lambda sb: struct.pack_into("<Q", sb, NX_NEXT_OID, next_oid))
    return root_oid


def snapshot_copies(img, vsb):
    """[(transaction, superblock copy paddr)] of a volume's snapshots, oldest first (the
    snapshot tree is physical: children are block numbers)."""
    out, stack = [], [u64(vsb, V_SNAP_META)] if u64(vsb, V_SNAP_META) else []
    while stack:
        n = img.node(stack.pop())
        if not n.leaf:
            stack.extend(reversed([u64(v, 0) for _, v, _ in n.entries]))
            continue
        for k, v, _ in n.entries:
            oid, kind = A.jkey(k)
            if kind == J_TYPE_SNAP_METADATA:
                out.append((oid, u64(v, 8)))
    return sorted(out)


def view_tree(img, omap_paddr, root_oid, xid):
    """(leaves in key order, {oid: paddr} of every node) of the file-system tree of the view at
    transaction XID, read through the live object map."""
    leaves, nodes, stack = [], {}, [root_oid]
    while stack:
        oid = stack.pop()
        if oid in nodes:
            raise A.ApfsError("node %d reached twice" % oid)
        nodes[oid] = img.omap_lookup(omap_paddr, oid, xid)
        n = img.node(nodes[oid])
        if n.leaf:
            leaves.append(n)
        else:
            stack.extend(reversed([u64(v, 0) for _, v, _ in n.entries]))
    return leaves, nodes


def seal_with_snapshots(img, index, leaf_records=None):
    """Seals volume INDEX and each of its snapshots: every view (a snapshot's superblock copy, or
    the live superblock) gets its own sealed tree, integrity object and file-extent tree, mapped
    in the live object map at that view's transaction, and its superblock names them. The old
    trees' records leave the object map and their blocks are freed; the new blocks come from the
    space manager. LEAF_RECORDS caps the records of a leaf, so that small trees get index nodes."""
    bs = img.block_size
    _, vsb_paddr, vsb = img.volumes()[index]
    omap_paddr = u64(vsb, V_OMAP)
    old_omap, old_omap_nodes = omap_records(img, omap_paddr)
    omap_footer = u32(img.node(old_omap_nodes[0]).block, bs - A.BTREE_INFO_SIZE)
    views = snapshot_copies(img, vsb) + [(u64(vsb, V_XID), vsb_paddr)]
    next_oid = u64(img.sb, NX_NEXT_OID)
    cat = Layout(bs, False, index_value=40)
    old_oids, omap, added, sealed = set(), [], 0, []
    for xid, sb_paddr in views:
        leaves, nodes = view_tree(img, omap_paddr, u64(img.read_block(sb_paddr), V_ROOT), xid)
        old_oids |= set(nodes)
        records, fext = sealed_records(img, leaves)
        levels = shape(records, cat, leaf_records)
        cat_count = sum(len(l) for l in levels)
        blocks = img.allocate(cat_count + sum(len(l) for l in shape(fext, Layout(bs, True, 16, 16, 8))) + 1)
        added += len(blocks)
        integrity_oid, root_oid = next_oid, next_oid + 1
        oids, next_oid = tree_oids(levels, root_oid)
        cat_addr = [[blocks.pop(0) for _ in level] for level in levels]
        root_hash = write_sealed_nodes(img, cat, levels, oids, root_oid, cat_addr)
        fext_root = write_physical_tree(img, fext, OBJ_TYPE_FEXT_TREE, blocks, xid, BTREE_PHYSICAL)
        integrity_paddr = blocks.pop(0)
        write_integrity(img, integrity_paddr, integrity_oid, xid, root_hash)
        omap.append((struct.pack("<QQ", integrity_oid, xid), struct.pack("<IIQ", 0, bs, integrity_paddr)))
        for depth, level in enumerate(levels):
            omap += [(struct.pack("<QQ", oids[depth][i], xid), struct.pack("<IIQ", OMAP_VAL_NOHEADER, bs, paddr))
                     for i, paddr in enumerate(cat_addr[depth])]
        sealed.append((sb_paddr, root_oid, integrity_oid, fext_root))

    # Every version of the old tree's nodes leaves the object map; what else it maps stays.
    freed = set(old_omap_nodes)
    for k, v in old_omap:
        if u64(k, 0) in old_oids:
            freed.add(u64(v, 8))
        else:
            omap.append((k, v))
    omap.sort(key=lambda e: struct.unpack("<QQ", e[0]))
    blocks = img.allocate(sum(len(l) for l in shape(omap, Layout(bs, True, 16, 16, 8))))
    added += len(blocks)
    omap_root = write_physical_tree(img, omap, OBJ_TYPE_OMAP, blocks, u64(vsb, V_XID), omap_footer)
    om = img.read_block(omap_paddr)
    struct.pack_into("<Q", om, 48, omap_root)
    img.put(omap_paddr, om)
    set_blocks_used(img, sorted(freed), False)
    for sb_paddr, root_oid, integrity_oid, fext_root in sealed:
        v = img.read_block(sb_paddr)
        mark_sealed(v, root_oid, integrity_oid, fext_root)
        if sb_paddr == vsb_paddr:
            struct.pack_into("<Q", v, V_ALLOC, u64(v, V_ALLOC) + added - len(freed))
        img.put(sb_paddr, v)
    img.set_superblock(lambda sb: struct.pack_into("<Q", sb, NX_NEXT_OID, next_oid))


# Damage for the tests: each breaks one part of a sealed volume and rewrites what else must stay
# valid (object checksums), so that only the seal or the record named is wrong.

def sealed_tree(img, index, snapshot=None):
    """(root paddr, [(paddr, node)] of every node of volume INDEX's sealed tree, leaves last);
    of the snapshot of transaction SNAPSHOT where given."""
    _, _, vsb = img.volumes()[index]
    omap = u64(vsb, V_OMAP)
    xid = None
    if snapshot is not None:
        xid = snapshot
        vsb = img.read_block(dict(snapshot_copies(img, vsb))[snapshot])
    root_oid = u64(vsb, V_ROOT)
    out, stack = [], [root_oid]
    while stack:
        oid = stack.pop(0)
        paddr = img.omap_lookup(omap, oid, xid)
        n = A.Node(img.read_block(paddr), paddr)
        out.append((paddr, n))
        if not n.leaf:
            stack += [root_oid + u64(v, 0) for _, v, _ in n.entries]
    return out


def entry_id(img, index, folder, name, snapshot=None):
    """(id named, leaf paddr) of the entry NAME of folder FOLDER (an id) in volume INDEX."""
    for paddr, n in sealed_tree(img, index, snapshot):
        for k, v, _ in n.entries if n.leaf else []:
            oid, kind = A.jkey(k)
            if kind == A.J_TYPE_DIR_REC and oid == folder and k[12:] == name.encode() + b"\0":
                return u64(v, 0), paddr
    raise A.ApfsError("no entry %s in folder %d" % (name, folder))


def break_leaf_holding(img, index, folder, name, snapshot=None, inode=False):
    """Changes one byte of the leaf that holds entry NAME of root-folder folder FOLDER (or, with
    INODE, the inode record it names), in the snapshot of transaction SNAPSHOT where given, so
    that the leaf no longer matches the hash its parent holds."""
    folder_id, _ = entry_id(img, index, 2, folder, snapshot)
    file_id, paddr = entry_id(img, index, folder_id, name, snapshot)
    if inode:
        paddr = next(p for p, n in sealed_tree(img, index, snapshot) if n.leaf and
                     any(A.jkey(k) == (file_id, A.J_TYPE_INODE) for k, _, _ in n.entries))
    b = img.read_block(paddr)
    b[img.block_size // 2] ^= 0x20
    img.write_block(paddr, b)
    return paddr


def move_sealed_extent(img, index, name, where):
    """Points the first file-extent record of root-folder file NAME at block WHERE."""
    file_id, _ = entry_id(img, index, 2, name)
    stream = None
    for _, n in sealed_tree(img, index):
        for k, v, _ in n.entries if n.leaf else []:
            if A.jkey(k) == (file_id, A.J_TYPE_INODE):
                stream = u64(v, 8)  # the inode's private id names its data stream
    if stream is None:
        raise A.ApfsError("no inode for %s" % name)
    _, _, vsb = img.volumes()[index]
    stack = [u64(vsb, V_FEXT)]
    while stack:
        n = img.node(stack.pop())
        if not n.leaf:
            stack += [u64(v, 0) for _, v, _ in n.entries]
            continue
        for k, _, voff in n.entries:
            if struct.unpack("<QQ", k) == (stream, 0):
                struct.pack_into("<Q", n.block, voff + 8, where)
                img.put(n.paddr, n.block)
                return
    raise A.ApfsError("file %s has no extent" % name)


def edit_integrity(img, index, edit):
    """Applies EDIT(block) to volume INDEX's integrity object and rewrites its checksum."""
    _, _, vsb = img.volumes()[index]
    paddr = img.omap_lookup(u64(vsb, V_OMAP), u64(vsb, V_INTEGRITY))
    b = img.read_block(paddr)
    edit(b)
    img.put(paddr, b)
