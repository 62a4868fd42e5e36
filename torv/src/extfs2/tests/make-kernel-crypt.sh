#!/bin/bash
# Makes two ext4 volumes (1024-byte blocks) whose folder /enc the kernel
# encrypted (v2 policy, key removed before unmounting), with enough names for
# a hashed index, a 255-byte name, a subfolder, a link and file data; /plain
# beside it is not encrypted. OUT/kernel-crypt.img has mke2fs' default
# features (metadata_csum, 64bit); OUT/kernel-crypt-nocsum.img neither, the
# feature level of the legacy driver but for encrypt. OUT/NAME.names holds
# what the drivers must show for /enc, worked out from the kernel's own
# listing without the key (base64url of two hash words and the encrypted
# bytes, or of the first 149 bytes and a digest for longer names):
#   name SHOWN INODE           the whole shown name
#   prefix SHOWN LENGTH INODE  the start of a longer one, and its full length
# Needs root for the loop mount and the key; without it OUT/kernel-crypt.skip
# says why and the tests that use the volumes skip.
#   make-kernel-crypt.sh OUT FSCRYPT_KEY_TOOL
set -euo pipefail
out=$1
tool=$2
mkdir -p "$out"
rm -f "$out"/kernel-crypt*.img "$out"/kernel-crypt*.names "$out/kernel-crypt.skip"
skip() {
  echo "$1" > "$out/kernel-crypt.skip"
  rm -f "$out"/kernel-crypt*.img
  exit 0
}
[ "$(id -u)" = 0 ] || skip "making the encrypted folder needs root (loop mount, kernel key)"
mnt=$(mktemp -d)
listing=$(mktemp)
cleanup() {
  mountpoint -q "$mnt" && umount "$mnt"
  rmdir "$mnt"
  rm -f "$listing"
}
trap cleanup EXIT
make_volume() {
  name=$1
  features=$2
  img=$out/$name.img
  mke2fs -q -F -t ext4 -O "$features" -b 1024 -N 1024 -E hash_seed=0b6f1a55-8f3c-4f0e-9a6a-31d0c3b2e7a4 \
    -U 5e1f9c2a-7b44-4c1d-8e2f-9a0b1c2d3e4f "$img" 8M > /dev/null
  mount -o loop "$img" "$mnt" 2> /dev/null || skip "the kernel refused to mount a loop device"
  id=$("$tool" add "$mnt" 2> /dev/null) || skip "the kernel has no ext4 encryption (FS_IOC_ADD_ENCRYPTION_KEY failed)"
  mkdir "$mnt/enc" "$mnt/plain"
  "$tool" policy "$mnt/enc" "$id"
  python3 - "$mnt" <<'EOF'
import os, sys
root = sys.argv[1]
def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)
# Enough names that the folder outgrows one block and is indexed.
for i in range(120):
    write('%s/enc/file-%03d' % (root, i), b'secret %d\n' % i)
write('%s/enc/%s' % (root, 'L' * 255), b'long name\n')
write('%s/enc/big' % root, b'x' * 50000)
os.mkdir('%s/enc/sub' % root)
write('%s/enc/sub/inner' % root, b'inner\n')
os.symlink('file-000', '%s/enc/link' % root)
for i in range(3):
    write('%s/plain/p%d' % (root, i), b'plain %d\n' % i)
EOF
  "$tool" remove "$mnt" "$id"
  # Without the key the kernel lists the folder by its encrypted names.
  ls -ai "$mnt/enc" > "$listing"
  umount "$mnt"
  python3 - "$listing" "$out/$name.names" <<'EOF'
import base64, sys
alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,'
def shown(raw):
    # Six bits a character, least significant first.
    bits = ''.join(format(b, '08b')[::-1] for b in raw)
    bits += '0' * (-len(bits) % 6)
    return ''.join(alphabet[int(bits[i:i + 6][::-1], 2)] for i in range(0, len(bits), 6))
lines = []
for line in open(sys.argv[1]):
    inode, name = line.split()
    if name in ('.', '..'):
        continue
    data = base64.urlsafe_b64decode(name + '=' * (-len(name) % 4))[8:]
    if len(data) <= 149:
        lines.append('name %s %s' % (shown(data), inode))
    else:
        # The first 149 bytes, then a digest of the rest: the rest's length
        # comes from the 255-byte name written above (255 stays 255 after
        # padding to 16).
        known = shown(data[:149])[:149 * 8 // 6]
        lines.append('prefix %s %d %s' % (known, (255 * 8 + 5) // 6, inode))
open(sys.argv[2], 'w').write('\n'.join(sorted(lines)) + '\n')
EOF
  [ "$(grep -c '' "$out/$name.names")" = 124 ] || { echo "unexpected encrypted listing" >&2; exit 1; }
  debugfs -R "htree /enc" "$img" 2> /dev/null | grep -q "Number of entries" ||
    { echo "the kernel's /enc has no hashed index" >&2; exit 1; }
}
make_volume kernel-crypt encrypt
make_volume kernel-crypt-nocsum encrypt,^64bit,^metadata_csum
