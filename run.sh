#!/usr/bin/env bash
# The main job: installs what Tessory needs, builds it, and shows it at work.
# The service serves a GPT disk image whose APFS partition holds a few files;
# tesscli lists it and mounts it read-only, the files are listed and read
# through the mount, then it is unmounted and the service stopped. Everything
# runs under a temporary TESSORY_ROOT; the image is checked to be unchanged.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/scripts/install-deps"
"$here/scripts/build"

bin=$here/build/bin
# The GPT demo disk (APFS partition 1 at 1 MiB, label "Demo"), unpacked by the
# build from tools/apfs-fixtures/images/demo.img.xz.
fixture=$here/build/fixtures/apfs/demo.img
work=$(mktemp -d /tmp/tessory-demo-XXXXXX)
service_pid=

cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [ -d "$work/root/media/tessory" ]; then
    for m in "$work"/root/media/tessory/*; do
      mountpoint -q "$m" 2>/dev/null && umount -l "$m" || true
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@"; }

cp --sparse=always "$fixture" "$work/demo.img"
export TESSORY_ROOT=$work/root
export TESSORY_DRIVES=$work/demo.img
sha_before=$(sha256sum "$work/demo.img" | cut -d' ' -f1)

say "disk image: $work/demo.img"
sgdisk --print "$work/demo.img" | sed -n '/^Number/,$p'

say "starting corvane_service (TESSORY_ROOT=$TESSORY_ROOT)"
"$bin/corvane_service" &
service_pid=$!
status_file=$TESSORY_ROOT/run/tessory/CorvaneAPFSMounter.status
for _ in $(seq 1 200); do
  if [ -f "$status_file" ] && [ "$(cut -d' ' -f1 "$status_file")" = 4 ]; then break; fi
  sleep 0.1
done
echo "service status: $(cat "$status_file")  (4 = running)"

say "volumes the service knows"
show "$bin/tesscli" /list
say "mount disk 0, volume 1 read-only on F:"
show "$bin/tesscli" /mount disk0 volume1 f /ro
show "$bin/tesscli" /list

drive=$TESSORY_ROOT/media/tessory/F
say "reading through the mount at $drive"
show ls -l "$drive" "$drive/Documents"
show cat "$drive/README.txt"
show cat "$drive/Documents/notes.txt"
show sha256sum "$drive/Documents/report.bin"
if touch "$drive/new-file" 2>/dev/null; then echo "unexpected: the mount is writable" >&2; exit 1; fi
echo "(writing is refused: the volume is read-only)"

say "unmount and stop"
show "$bin/tesscli" /umount F:
kill -TERM "$service_pid"
wait "$service_pid"
service_pid=
echo "service status: $(cat "$status_file")  (1 = stopped)"

sha_after=$(sha256sum "$work/demo.img" | cut -d' ' -f1)
[ "$sha_before" = "$sha_after" ] || { echo "the disk image changed" >&2; exit 1; }
say "done: the disk image is unchanged (sha256 $sha_after)"
