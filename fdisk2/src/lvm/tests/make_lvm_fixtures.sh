#!/usr/bin/env bash
# Builds LVM2 fixtures with the real lvm2 tools on loop devices:
#   make_lvm_fixtures.sh OUTDIR
# Each fixture folder holds its image files, "devices" (one line per PV:
# device, image file, byte offset of the PV in it) and lvm2's own JSON
# reports: vgs.json, pvs.json, segs.json. Exit 77 when root, loop devices or
# lvm2 are not available. The kernel needs no device-mapper: nothing is activated.
set -euo pipefail
out=$1
mkdir -p "$out"
exec 9>"$out.lock"
flock 9
[ -f "$out/done" ] && exit 0
[ "$(id -u)" = 0 ] || exit 77
command -v lvm >/dev/null && command -v losetup >/dev/null && command -v sgdisk >/dev/null || exit 77
rm -rf "$out"/*

loops=()
cleanup() {
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "${LVM_SYSTEM_DIR:-/nonexistent}"
}
trap cleanup EXIT
export LVM_SYSTEM_DIR=$(mktemp -d)
export LVM_SUPPRESS_FD_WARNINGS=1
exec 2>>"$out/lvm.log"
mkdir -p "$LVM_SYSTEM_DIR/run"

# attach IMAGE [OFFSET SIZE]: the loop device goes to $dev
attach() {
  if [ $# -gt 1 ]; then dev=$(losetup -f --show -o "$2" --sizelimit "$3" "$1")
  else dev=$(losetup -f --show "$1"); fi
  loops+=("$dev")
}

# configure DEV... : a private configuration that sees only these devices
configure() {
  local filter=""
  local x
  for x in "$@"; do filter+="\"a|^$x\$|\", "; done
  cat >"$LVM_SYSTEM_DIR/lvm.conf" <<CONF
devices {
  filter = [ $filter"r|.*|" ]
  obtain_device_list_from_udev = 0
  use_devicesfile = 0
  multipath_component_detection = 0
  md_component_detection = 0
}
global {
  locking_dir = "$LVM_SYSTEM_DIR/run"
  use_lvmlockd = 0
  event_activation = 0
}
activation {
  udev_sync = 0
  udev_rules = 0
  monitoring = 0
}
backup {
  backup = 0
  archive = 0
}
CONF
}

lv() { lvm lvcreate --driverloaded n -an -Zn -y "$@" >/dev/null 2>>"$out/lvm.log"; }

report() {
  local dir=$1 vg=$2
  local common=(--driverloaded n --reportformat json --units b --nosuffix)
  lvm vgs "${common[@]}" -o vg_name,vg_uuid,vg_extent_size,vg_extent_count,vg_free_count,pv_count,lv_count,vg_seqno,vg_attr "$vg" >"$dir/vgs.json" 2>/dev/null || true
  lvm pvs "${common[@]}" -o pv_name,pv_uuid,vg_name,pe_start,pv_pe_count,pv_pe_alloc_count,pv_missing >"$dir/pvs.json" 2>/dev/null || true
  lvm lvs "${common[@]}" -a --segments -o lv_name,lv_uuid,vg_name,lv_size,lv_attr,seg_start_pe,seg_size_pe,segtype,stripes,stripe_size,seg_pe_ranges "$vg" >"$dir/segs.json" 2>/dev/null || true
}

detach() {
  local keep=()
  for l in "${loops[@]}"; do
    if [ "$l" = "$1" ]; then losetup -d "$l"; else keep+=("$l"); fi
  done
  loops=("${keep[@]}")
}

# two_pvs NAME VG: folder $d with two 64 MiB images as PVs $a and $b of a new VG
two_pvs() {
  d=$out/$1; mkdir -p "$d"
  truncate -s 64M "$d/a.img" "$d/b.img"
  attach "$d/a.img"; a=$dev; attach "$d/b.img"; b=$dev
  configure "$a" "$b"
  printf '%s a.img 0\n%s b.img 0\n' "$a" "$b" >"$d/devices"
  lvm pvcreate -y "$a" "$b" >/dev/null
  lvm vgcreate -s 1M "$2" "$a" "$b" >/dev/null
}

# 1. Two whole-disk PVs: a striped and a linear LV.
two_pvs basic vgbasic
lv -i2 -I64k -L 20M -n striped vgbasic
lv -L 10M -n linear vgbasic
lv -L 3M -n tail vgbasic "$b"
lvm lvextend --driverloaded n -L +2M vgbasic/linear "$b" >/dev/null
report "$d" vgbasic
detach "$a"; detach "$b"

# 2. A PV inside a GPT partition.
d=$out/gpt; mkdir -p "$d"
truncate -s 64M "$d/disk.img"
# (sgdisk -q leaves a blank image without a table, so its chatter goes to the log.)
sgdisk -n 1:2048:+40M -t 1:8e00 "$d/disk.img" >>"$out/lvm.log"
sgdisk -p "$d/disk.img" | grep -q '^ *1 *2048 ' || { echo "sgdisk wrote no partition" >&2; exit 1; }
start=$((2048 * 512)); size=$((40 << 20))
attach "$d/disk.img" $start $size; p=$dev
configure "$p"
printf '%s disk.img %s %s\n' "$p" $start $size >"$d/devices"
lvm pvcreate -y "$p" >/dev/null
lvm vgcreate -s 4M vggpt "$p" >/dev/null
lv -L 16M -n inpart vggpt
report "$d" vggpt
detach "$p"

# 3. A mirror LV (lvm2 cannot create one without device-mapper, so it is
#    written into the metadata and restored, which lvm2 validates).
two_pvs mirror vgmirror
lv -L 8M -n img0 vgmirror "$a"
lv -L 8M -n img1 vgmirror "$b"
lvm vgcfgbackup -f "$d/backup.vg" vgmirror >/dev/null
cat >"$d/m.lv" <<'LV'
		m {
			id = "mirror-0000-0000-0000-0000-0000-000001"
			status = ["READ", "WRITE", "VISIBLE"]
			flags = []
			segment_count = 2

			segment1 {
				start_extent = 0
				extent_count = 2
				type = "striped"
				stripe_count = 1
				stripes = [
					"pv0", 8
				]
			}
			segment2 {
				start_extent = 2
				extent_count = 8
				type = "mirror"
				mirror_count = 2
				region_size = 1024
				mirrors = [
					"m_mimage_0", 0,
					"m_mimage_1", 0
				]
			}
		}

LV
sed -e 's/\bimg\([01]\)\b/m_mimage_\1/g' -e '/m_mimage_[01] {/,/status/ s/, "VISIBLE"//' "$d/backup.vg" |
  awk -v f="$d/m.lv" '{print} /logical_volumes \{/{while ((getline l < f) > 0) print l}' >"$d/restore.vg"
lvm vgcfgrestore --driverloaded n -f "$d/restore.vg" vgmirror >/dev/null 2>&1
rm -f "$d/backup.vg" "$d/m.lv" "$d/restore.vg"
report "$d" vgmirror
detach "$a"; detach "$b"

# 4. A small metadata area whose text wraps around its end.
d=$out/wrap; mkdir -p "$d"
truncate -s 64M "$d/a.img"
attach "$d/a.img"; a=$dev
configure "$a"
printf '%s a.img 0\n' "$a" >"$d/devices"
lvm pvcreate -y --metadatasize 32k --dataalignment 4k "$a" >/dev/null
lvm vgcreate -s 1M vgwrap "$a" >/dev/null
wraps() {
  local v
  read -r -a v < <(od -An -w24 -t u8 -j $((4096 + 32)) -N 24 "$a")
  [ $((v[1] + v[2])) -gt "${v[0]}" ]
}
i=0
until wraps; do
  i=$((i + 1))
  [ $i -le 60 ] || { echo "metadata never wrapped" >&2; exit 1; }
  lv -L 1M -n "keep$i" vgwrap
  lv -L 1M -n "gone$i" vgwrap
  lvm lvremove --driverloaded n -f "vgwrap/gone$i" >/dev/null
done
report "$d" vgwrap
detach "$a"

# 5. A VG of two PVs of which one image is gone (PARTIAL).
two_pvs partial vgpartial
printf '%s a.img 0\n' "$a" >"$d/devices"
lv -L 6M -n onA vgpartial "$a"
lv -L 6M -n onB vgpartial "$b"
lvm pvs --driverloaded n --reportformat json -o pv_uuid "$b" >"$d/missing.json" 2>/dev/null
detach "$b"
rm -f "$d/b.img"
report "$d" vgpartial
detach "$a"

touch "$out/done"
