# Contents shared by the basic, case and norm images (sourced by their descriptions).
# Runs in the guest under busybox sh -e with the new volume as the current directory.
# fxtool (guest/fxtool.c) writes patterned data: every 4 KiB block names its file and offset.

step() { echo "fx: $*"; }

step plain files
echo "Hello from a fixture volume." > hello.txt
: > empty
fxtool fill small.bin small 0 3000
fxtool fill onemeg.bin onemeg 0 1048576
chmod 600 small.bin
chown 501:20 onemeg.bin
touch -d "2001-02-03 04:05:06" hello.txt

step fragmented file
# 8 MiB in 16 extents: chunks written last first, each committed, with a spacer block between.
fxtool frag frag8m.bin frag8m 8388608 16 spacer.bin

step sparse files
fxtool fill sparse-head.bin sparsehead 1048576 4096
fxtool fill sparse-mid.bin sparsemid 0 8192
fxtool fill sparse-mid.bin sparsemid 2097152 8192
fxtool fill sparse-tail.bin sparsetail 0 4096
truncate -s 4194304 sparse-tail.bin
truncate -s 16777216 sparse-all.bin
fxtool fill sparse-unaligned.bin sparseodd 70000 1234

step dir3000
mkdir dir3000
i=0
while [ $i -lt 3000 ]; do
  if [ $((i % 100)) -eq 0 ]; then
    echo "entry $i" > dir3000/entry-$i
  else
    : > dir3000/entry-$i
  fi
  i=$((i + 1))
done
mkdir dir3000/subdir
echo "fx: dir3000 has $(ls dir3000 | wc -l) entries"

step unicode names
mkdir names names-nfd
echo nfc > "names/$(printf 'caf\303\251')"
echo nfd > "names-nfd/$(printf 'cafe\314\201')"
echo hangul > "names/$(printf '\355\225\234\352\265\255\354\226\264')"
echo hangul-nfd > "names-nfd/$(printf '\341\204\222\341\205\241\341\206\253\341\204\200\341\205\256\341\206\250\341\204\213\341\205\245')"
echo emoji > "names/$(printf 'smile-\360\237\230\200')"
mkdir "names/$(printf 'dir-\360\237\223\201')"
echo inside > "names/$(printf 'dir-\360\237\223\201')/file"
echo spaces > "names/with spaces and 'quotes'"
long=""
i=0
while [ $i -lt 255 ]; do long="${long}a"; i=$((i + 1)); done
echo long-ascii > "names/$long"
hangul=$(printf '\355\225\234')
long=""
i=0
while [ $i -lt 85 ]; do long="${long}${hangul}"; i=$((i + 1)); done
echo long-hangul > "names/$long"
if touch "names/${long}a" 2>/dev/null; then echo "fx: a 256-byte name was accepted"; exit 1; fi

step symlinks
mkdir links
ln -s does-not-exist links/dangling
ln -s loop-b links/loop-a
ln -s loop-a links/loop-b
ln -s self links/self
i=1
while [ $i -lt 8 ]; do ln -s chain$((i + 1)) links/chain$i; i=$((i + 1)); done
ln -s ../hello.txt links/chain8
ln -s ../names links/to-dir
ln -s /etc/hostname links/absolute
target=""
i=0
while [ $i -lt 100 ]; do target="${target}long/path/"; i=$((i + 1)); done
ln -s "$target" links/long-target

step hard links
mkdir -p hardlinks/sub
fxtool fill hardlinks/original hardlinked 0 5000
ln hardlinks/original hardlinks/second
ln hardlinks/original hardlinks/sub/third

step special files
mkdir special
mkfifo special/fifo
mknod special/char-1-3 c 1 3
mknod special/block-8-0 b 8 0
chmod 1777 special
fxtool fill special/setuid.bin setuid 0 100
chmod 4755 special/setuid.bin
chmod 0640 special/fifo

step attributes
mkdir attrs
echo "file with attributes" > attrs/file
fxtool xattr attrs/file osx.com.example.small 16 small
fxtool xattr attrs/file osx.com.example.empty 0 empty
fxtool xattr attrs/file osx.com.example.medium 3000 medium
fxtool xattr attrs osx.com.example.on-dir 100 ondir

step deep tree
d=deep
i=1
while [ $i -le 20 ]; do d="$d/level$i"; i=$((i + 1)); done
mkdir -p "$d"
echo bottom > "$d/leaf.txt"
