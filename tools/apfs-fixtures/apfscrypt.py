"""Software encryption of an APFS volume, in place, for fixtures (developer tooling).

Encrypts one volume of a container as a Mac does for "APFS (Encrypted)": a random volume key
(AES-XTS, two 128-bit halves) wrapped (RFC 3394) under a key-encryption key, which is itself
wrapped under a key derived (PBKDF2-HMAC-SHA256) from each password: the user's password and
the personal recovery key. The container keybag (encrypted under the container UUID) holds the
wrapped volume key and the location of the volume keybag (encrypted under the volume UUID),
which holds the password records and the hint. Every file-system tree node is encrypted with
the tweak of its physical block, every file extent with the tweak of its crypto id (set to its
first physical block), and the object map marks the nodes encrypted.

Needs Debian's python3-cryptography. Keys come from SEED, so an image remade from the same
input is byte-identical.
"""
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.keywrap import aes_key_wrap

import apfsimg as A

KEYBAG_CONTAINER, KEYBAG_VOLUME = 0x6B657973, 0x72656373  # 'keys', 'recs'
TAG_VOLUME_KEY, TAG_UNLOCK_RECORDS, TAG_HINT = 2, 3, 4
RECOVERY_UUID = bytes.fromhex("EBC6C064000011AAAA1100306543ECAC")
HMAC_COOKIE = bytes([0x01, 0x16, 0x20, 0x17, 0x15, 0x05])
NX_FLAGS, NX_KEYLOCKER, NX_UUID = 0x4F0, 0x510, 0x48
NX_CRYPTO_SW = 0x4
APFS_OMAP, APFS_ROOT_TREE, APFS_UUID, APFS_FS_FLAGS = 0x80, 0x88, 0xF0, 0x108
FS_UNENCRYPTED, FS_ONEKEY = 0x1, 0x8
OMAP_VAL_ENCRYPTED = 0x4
FLAG_AES128 = 0x2


def derive(seed, label, n):
    return hashlib.sha256(seed + b"/" + label).digest()[:n]


# XTS ----------------------------------------------------------------------------------------
def _xts_manual(key, unit, data):
    """AES-XTS encryption of whole 512-byte units from UNIT on, block by block: keybags are
    keyed by a UUID used twice, which the library refuses."""
    k1 = Cipher(algorithms.AES(key[:len(key) // 2]), modes.ECB()).encryptor()
    k2 = Cipher(algorithms.AES(key[len(key) // 2:]), modes.ECB()).encryptor()
    out = bytearray()
    for u in range(len(data) // 512):
        t = bytearray(k2.update(struct.pack("<QQ", unit + u, 0)))
        for j in range(32):
            p = data[u * 512 + j * 16:u * 512 + j * 16 + 16]
            x = bytes(a ^ b for a, b in zip(p, t))
            out += bytes(a ^ b for a, b in zip(k1.update(x), t))
            carry = t[15] >> 7
            t = bytearray(((t[i] << 1) & 0xFF) | (t[i - 1] >> 7 if i else 0) for i in range(16))
            if carry:
                t[0] ^= 0x87
    return bytes(out)


def xts_encrypt(key, unit, data):
    if key[:len(key) // 2] == key[len(key) // 2:]:
        return _xts_manual(key, unit, data)
    out = bytearray()
    for u in range(len(data) // 512):
        enc = Cipher(algorithms.AES(key), modes.XTS(struct.pack("<QQ", unit + u, 0))).encryptor()
        out += enc.update(data[u * 512:(u + 1) * 512]) + enc.finalize()
    return bytes(out)


# DER key blobs --------------------------------------------------------------------------------
def der(tag, content):
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    if n < 0x100:
        return bytes([tag, 0x81, n]) + content
    return bytes([tag, 0x82, n >> 8, n & 0xFF]) + content


def der_uint(tag, value):
    raw = value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")
    if raw[0] & 0x80:
        raw = b"\0" + raw
    return der(tag, raw)


def key_blob(uuid, wrapped, flags, hmac_salt, iterations=None, salt=None):
    body = der_uint(0x80, 0) + der(0x81, uuid) + der(0x82, struct.pack("<IHBB", flags, 0, 0, 0)) + der(0x83, wrapped)
    if iterations is not None:
        body += der_uint(0x84, iterations) + der(0x85, salt)
    element = der(0xA3, body)
    mac = hmac.new(hashlib.sha256(HMAC_COOKIE + hmac_salt).digest(), element, hashlib.sha256).digest()
    return der(0x30, der_uint(0x80, 0) + der(0x81, mac) + der(0x82, hmac_salt) + element)


def kek_record(uuid, password, kek, seed, iterations, stated=None):
    """A password record; STATED, when given, is the iteration count written instead of the one
    used (0 rounds: the key is wrapped under zeros)."""
    salt = derive(seed, b"salt" + uuid, 16)
    derived = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations, len(kek)) if iterations else \
        bytes(len(kek))
    flags = FLAG_AES128 if len(kek) == 16 else 0
    return key_blob(uuid, aes_key_wrap(derived, kek), flags, derive(seed, b"hmac" + uuid, 8),
                    iterations if stated is None else stated, salt)


# Keybags --------------------------------------------------------------------------------------
def keybag(block_size, paddr, xid, kind, entries):
    """A keybag object of KIND holding ENTRIES [(uuid, tag, data)], checksummed, in the clear."""
    body = bytearray()
    for uuid, tag, data in entries:
        e = uuid + struct.pack("<HHI", tag, len(data), 0) + data
        body += e + bytes(-len(e) % 16)
    b = bytearray(block_size)
    struct.pack_into("<QQII", b, 8, paddr, xid, kind, 0)
    struct.pack_into("<HHI", b, 0x20, 2, len(entries), 16 + len(body))
    if 0x30 + len(body) > block_size:
        raise A.ApfsError("keybag does not fit one block")
    b[0x30:0x30 + len(body)] = body
    return A.seal(b)


# The volume -----------------------------------------------------------------------------------
def omap_leaves(img, omap_paddr):
    """Every leaf of an object map's tree (physical nodes)."""
    tree = struct.unpack_from("<Q", img.read_block(omap_paddr), 48)[0]
    stack = [tree]
    while stack:
        n = img.node(stack.pop())
        if n.leaf:
            yield n
        else:
            stack.extend(struct.unpack_from("<Q", v)[0] for _, v, _ in n.entries)


def encrypt_volume(img, index, password, recovery_key, hint, seed, iterations=1000, kek_bytes=32, vek_bytes=32,
                   damage=None, keybag_blocks=None):
    """Encrypts volume INDEX of IMG (an Image of make-generated) in place. KEYBAG_BLOCKS, when
    given, are two free blocks for the keybags (the space manager is then left alone); else
    two are allocated. DAMAGE, for fixtures of
    bad key records: 'hmac' (the password record's HMAC), 'no-records' (the volume keybag holds
    the hint alone), 'no-recovery' (the password record and the hint, no personal recovery
    record), 'crypto-id-zero' (the first extent's crypto id is 0), 'iterations'
    (the two records state 0 and 2^32 - 1 rounds), 'keybag-checksum' (the volume keybag's checksum)."""
    bs = img.block_size
    upb = bs // 512
    _, vsb_paddr, vsb = img.volumes()[index]
    vol_uuid = bytes(vsb[APFS_UUID:APFS_UUID + 16])
    nx_uuid = bytes(img.sb[NX_UUID:NX_UUID + 16])
    vek = derive(seed, b"vek", vek_bytes)
    kek = derive(seed, b"kek", kek_bytes)
    xts_key = vek if vek_bytes == 32 else vek + hashlib.sha256(vek + vol_uuid).digest()[:16]
    # The keybags' blocks first: a container without room fails before anything is encrypted.
    cbag_paddr, vbag_paddr = keybag_blocks if keybag_blocks else img.allocate(2)

    # File extents first: their records name the tweak, and the leaves are encrypted after.
    omap_paddr = struct.unpack_from("<Q", vsb, APFS_OMAP)[0]
    leaves = list(img.fs_leaves(vsb))
    done = set()
    for n in leaves:
        dirty = False
        for k, v, voff in n.entries:
            _, kind = A.jkey(k)
            if kind != A.J_TYPE_FILE_EXTENT or len(v) < 24:
                continue
            length = struct.unpack_from("<Q", v, 0)[0] & 0x00FFFFFFFFFFFFFF
            phys = struct.unpack_from("<Q", v, 8)[0]
            if phys == 0:
                continue
            # The tweak stays the block's; 'crypto-id-zero' only loses the record's name for it.
            struct.pack_into("<Q", n.block, voff + 16, 0 if damage == "crypto-id-zero" and not done else phys)
            dirty = True
            for b in range(phys, phys + (length + bs - 1) // bs):
                if b in done:
                    raise A.ApfsError("block %d belongs to two extents" % b)
                done.add(b)
                plain = img.read_block(b)
                img.write_block(b, xts_encrypt(xts_key, b * upb, bytes(plain)))
        if dirty:
            img.write_block(n.paddr, A.seal(n.block))

    # Every node of the file-system tree, and its mapping marked encrypted.
    seen = {}
    for leaf in omap_leaves(img, omap_paddr):
        for k, v, voff in leaf.entries:
            oid = struct.unpack_from("<Q", k)[0]
            if oid in seen:
                raise A.ApfsError("object %d has several versions (snapshots are not handled)" % oid)
            flags, size, paddr = struct.unpack_from("<IIQ", v)
            seen[oid] = paddr
            plain = img.read_block(paddr)
            img.write_block(paddr, xts_encrypt(xts_key, paddr * upb, bytes(plain)))
            struct.pack_into("<I", leaf.block, voff, flags | OMAP_VAL_ENCRYPTED)
        img.write_block(leaf.paddr, A.seal(leaf.block))

    # Keybags.
    user_uuid = derive(seed, b"user", 16)
    records = [(user_uuid, TAG_UNLOCK_RECORDS, kek_record(user_uuid, password, kek, seed, iterations)),
               (RECOVERY_UUID, TAG_UNLOCK_RECORDS, kek_record(RECOVERY_UUID, recovery_key, kek, seed, iterations))]
    if damage == "wrapped-key":
        blob = bytearray(records[0][2])
        at = blob.index(bytes([0x83, 40])) + 2 + 20  # a byte inside the wrapped key
        blob[at] ^= 0xFF
        records[0] = (user_uuid, TAG_UNLOCK_RECORDS, bytes(blob))
    if damage == "no-records":
        records = []
    if damage == "no-recovery":
        records = records[:1]
    if damage == "iterations":
        # Counts no reader should run: 0 and 2^32 - 1 (the records hold no usable key).
        records = [(user_uuid, TAG_UNLOCK_RECORDS, kek_record(user_uuid, password, kek, seed, 0)),
                   (RECOVERY_UUID, TAG_UNLOCK_RECORDS, kek_record(RECOVERY_UUID, recovery_key, kek, seed, 0,
                                                                  stated=0xFFFFFFFF))]
    vek_flags = FLAG_AES128 if vek_bytes == 16 else 0
    vek_blob = key_blob(vol_uuid, aes_key_wrap(kek, vek), vek_flags, derive(seed, b"vek-hmac", 8))
    xid = img.xid
    vbag = keybag(bs, vbag_paddr, xid, KEYBAG_VOLUME, records + [(vol_uuid, TAG_HINT, hint.encode())])
    if damage == "keybag-checksum":
        vbag[0x400] ^= 0x01
    cbag = keybag(bs, cbag_paddr, xid, KEYBAG_CONTAINER,
                  [(vol_uuid, TAG_VOLUME_KEY, vek_blob),
                   (vol_uuid, TAG_UNLOCK_RECORDS, struct.pack("<QQ", vbag_paddr, 1))])
    img.write_block(vbag_paddr, xts_encrypt(vol_uuid + vol_uuid, vbag_paddr * upb, bytes(vbag)))
    img.write_block(cbag_paddr, xts_encrypt(nx_uuid + nx_uuid, cbag_paddr * upb, bytes(cbag)))

    def container(sb):
        struct.pack_into("<QQ", sb, NX_KEYLOCKER, cbag_paddr, 1)
        struct.pack_into("<Q", sb, NX_FLAGS, struct.unpack_from("<Q", sb, NX_FLAGS)[0] | NX_CRYPTO_SW)
    img.set_superblock(container)

    def volume(v):
        flags = struct.unpack_from("<Q", v, APFS_FS_FLAGS)[0]
        struct.pack_into("<Q", v, APFS_FS_FLAGS, (flags & ~FS_UNENCRYPTED) | FS_ONEKEY)
    img.edit_volume(index, volume)
