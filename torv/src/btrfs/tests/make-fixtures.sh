#!/usr/bin/env bash
# Builds the Btrfs images the driver tests read with mkfs.btrfs --rootdir and
# unpacks the committed kernel-made ones: make-fixtures.sh OUTDIR
#   rootdir-4k.img   4 KiB nodes (trees several levels deep), no-holes,
#                    inline small files, a 600-entry folder, long names
#   kernel-mix.img, kernel-other.img, kernel-compress.img, kernel-dup.img
#                    from images/*.img.xz (make-kernel-images.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out"
tree=$out/rootdir.tmp
rm -rf "$tree"
mkdir -p "$tree"
python3 - "$tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(20261212)
def write(path, data):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)
write("hello.txt", b"hello, btrfs\n")
write("empty", b"")
write("block-4096.bin", bytes(rnd.getrandbits(8) for _ in range(4096)))
write("inline-2000.txt", b"".join(b"%04d\n" % i for i in range(400)))
write("medium.bin", bytes(rnd.getrandbits(8) for _ in range(300000)))
write("docs/readme.md", b"# readme\n" * 50)
write("docs/deeper/nested/leaf.txt", b"leaf\n")
write("n" * 255, b"longest name\n")
for i in range(600):
    write("many/file-%04d.txt" % i, b"%d\n" % i)
# Two names with one name hash: a DIR_ITEM that holds two entries.
T = []
for i in range(256):
    c = i
    for _ in range(8):
        c = (c >> 1) ^ (0x82F63B78 if c & 1 else 0)
    T.append(c)
top = {T[i] >> 24: i for i in range(256)}
def crc(state, data):
    for b in data:
        state = (state >> 8) ^ T[(state ^ b) & 0xFF]
    return state
def forge(prefix, target):
    ks, t = [], target
    for _ in range(4):
        k = top[t >> 24]
        ks.append(k)
        t = ((t ^ T[k]) << 8) & 0xFFFFFFFF
    state, tail = crc(0xFFFFFFFE, prefix), b""
    for k in reversed(ks):
        tail += bytes([(state ^ k) & 0xFF])
        state = (state >> 8) ^ T[k]
    return prefix + tail
target = crc(0xFFFFFFFE, b"collide-a.txt")
for i in range(100000):
    name = forge(b"collide-b-%d-" % i, target)
    if all(0x21 <= c < 0x7F and c != 0x2F for c in name[-4:]):
        break
write("collide-a.txt", b"I am collide-a.txt\n")
write(name.decode(), b"I am the other name of the same hash\n")
os.symlink("hello.txt", os.path.join(root, "link-to-hello"))
os.symlink("docs/deeper", os.path.join(root, "link-to-dir"))
os.symlink("/absolute/target/that/does/not/exist", os.path.join(root, "dangling"))
os.chmod(os.path.join(root, "hello.txt"), 0o600)
os.chmod(os.path.join(root, "docs"), 0o750)
for dirpath, dirs, files in os.walk(root):
    for n in dirs + files:
        os.utime(os.path.join(dirpath, n), (1700000000, 1700000000), follow_symlinks=False)
os.utime(root, (1700000000, 1700000000))
PY
rm -f "$out/rootdir-4k.tmp"
truncate -s 128M "$out/rootdir-4k.tmp"
mkfs.btrfs -q -f -n 4096 -O no-holes -L RootDir4k -U 0b7a5e11-0000-4000-8000-000000000010 \
  --rootdir "$tree" "$out/rootdir-4k.tmp" >/dev/null
btrfs check --readonly "$out/rootdir-4k.tmp" >/dev/null 2>&1
mv "$out/rootdir-4k.tmp" "$out/rootdir-4k.img"
rm -rf "$tree"
for name in kernel-mix kernel-other kernel-compress kernel-dup; do
  xz -dc "$here/images/$name.img.xz" >"$out/$name.tmp"
  mv "$out/$name.tmp" "$out/$name.img"
done
