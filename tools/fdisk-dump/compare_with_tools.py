#!/usr/bin/env python3
"""Builds disk images with sfdisk, sgdisk and parted, runs fdisk-dump over them
and checks that the item tree reports the partitions those tools report
(starts, lengths, types, names, partition numbers), and that LVM2 volume groups
made by lvm2 show the LVs and segments lvs reports. Exit 77 when a tool is missing."""
import json
import os
import re
import shutil
import subprocess
import sys

DUMP, WORK = sys.argv[1], sys.argv[2]
MiB = 1 << 20
failures = []


def run(cmd, **kw):
    return subprocess.run(cmd, shell=True, check=True, capture_output=True, encoding="utf-8", **kw).stdout


def image(name, size, cmd):
    path = os.path.join(WORK, name)
    if os.path.exists(path):
        os.remove(path)
    run(f"truncate -s {size} '{path}'")
    run(cmd.replace("@IMG@", f"'{path}'"))
    return path


def dump(path, sector=None):
    extra = f"--sector-size {sector} " if sector else ""
    tree = json.loads(run(f"'{DUMP}' {extra}'{path}'"))
    assert tree["kind"] == "computer", tree
    return tree["children"][0]


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}:\n  fdisk-dump: {got}\n  tool:       {want}")


def check_mbr():
    path = image("mbr.img", 64 * MiB,
                 "printf 'label: dos\\nlabel-id: 0x12345678\\nstart=2048, size=16384, type=83, bootable\\n"
                 "start=20480, size=100000, type=f\\nstart=22528, size=10000, type=83\\n"
                 "start=34816, size=10000, type=7\\nstart=47104, size=10000, type=af\\n' | sfdisk -q @IMG@")
    table = json.loads(run(f"sfdisk -J '{path}'"))["partitiontable"]
    want = sorted((int(re.search(r"(\d+)$", p["node"]).group(1)), p["start"], p["size"], int(p["type"], 16))
                  for p in table["partitions"])
    disk = dump(path)
    expect("mbr disk kind", disk["kind"], "mbr-disk")
    expect("mbr signature", disk["info"]["signature"], table["id"].lower().replace("0x", "0x").zfill(10))
    got = []
    for child in disk["children"]:
        info = child["info"]
        if child["kind"] == "mbr-primary" and info["type"] == "0":
            continue
        got.append((info["tableIndex"] + 1, info["start"] // 512, info["length"] // 512, int(info["type"], 16)))
        logical = [c for c in child["children"] if c["info"]["type"] != "0"]
        for n, c in enumerate(logical):
            got.append((5 + n, c["info"]["start"] // 512, c["info"]["length"] // 512, int(c["info"]["type"], 16)))
    expect("mbr partitions (number, start, size, type)", sorted(got), want)


def sgdisk_partitions(path):
    text = run(f"sgdisk -p {path}")
    rows = re.findall(r"^[ \t]*(\d+)[ \t]+(\d+)[ \t]+(\d+)[ \t]+\S+ \S+[ \t]+[0-9A-F]{4}[ \t]*(.*)$", text, re.M)
    result = []
    for number, start, end, name in rows:
        info = run(f"sgdisk -i {number} {path}")
        guid = re.search(r"Partition GUID code: (\S+)", info).group(1)
        unique = re.search(r"Partition unique GUID: (\S+)", info).group(1)
        result.append((int(number), int(start), int(end) - int(start) + 1, guid, unique, name.strip()))
    return result


def gpt_from_dump(disk, sector):
    got = []
    for child in disk["children"]:
        info = child["info"]
        if info["partitionNumber"] == 0:
            continue
        got.append((info["partitionNumber"], info["start"] // sector, info["length"] // sector, info["typeGuid"],
                    info["partitionGuid"], info["name"]))
    return got


def check_gpt(name, cmd, retained):
    path = image(name, 64 * MiB, cmd)
    disk = dump(path)
    expect(f"{name} kind", disk["kind"], "gpt-disk")
    expect(f"{name} partitions", gpt_from_dump(disk, 512), sgdisk_partitions(f"'{path}'"))
    expect(f"{name} retained", disk["info"]["retained"], retained)
    disk_guid = re.search(r"Disk identifier \(GUID\): (\S+)", run(f"sgdisk -p '{path}'")).group(1)
    expect(f"{name} disk guid", disk["info"]["diskGuid"], disk_guid)


def check_gpt_names():
    """Names beyond ASCII, one of them outside the Basic Multilingual Plane (a surrogate pair)."""
    path = image("names.img", 64 * MiB,
                 "sgdisk -o -n1:2048:+8M -c1:数据区 -n2:0:+8M -c2:'a\U0001D11Eb' -n3:0:+8M -c3:Ünïcödé @IMG@")
    want = [p.get("name", "") for p in json.loads(run(f"sfdisk -J '{path}'"))["partitiontable"]["partitions"]]
    expect("gpt names as sfdisk shows them", want, ["数据区", "a\U0001D11Eb", "Ünïcödé"])
    got = [c["info"]["name"] for c in dump(path)["children"] if c["info"]["partitionNumber"]]
    expect("gpt names", got, want)


def check_gpt_4k():
    path = os.path.join(WORK, "g4k.img")
    run(f"truncate -s {64 * MiB} '{path}'")
    try:
        loop = run(f"losetup -f --show -b 4096 '{path}'").strip()
    except subprocess.CalledProcessError:
        print("losetup -b 4096 unavailable: 4096-byte case skipped")
        return
    try:
        run(f"sgdisk -o -n1:0:+8M -t1:af0a -n2:0:+16M -c2:data {loop}")
        want = sgdisk_partitions(loop)
        # The loop device itself: its sector size comes from the device.
        on_device = dump(loop)
    finally:
        run(f"losetup -d {loop}")
    for what, disk in (("4k image", dump(path, 4096)), ("4k device", on_device)):
        expect(f"{what} sector size", disk["info"]["bytesPerSector"], 4096)
        expect(f"{what} first usable", disk["info"]["firstUsable"], 6 * 4096)
        expect(f"{what} partitions", gpt_from_dump(disk, 4096), want)


def check_apm():
    path = image("apm.img", 64 * MiB, "parted -s @IMG@ mklabel mac mkpart p1 hfs+ 1MiB 20MiB mkpart p2 40MiB 60MiB")
    want = []
    for line in run(f"parted -s -m '{path}' unit s print").splitlines():
        m = re.match(r"(\d+):(\d+)s:(\d+)s:(\d+)s:[^:]*:([^:]*):", line)
        if m:
            want.append((int(m.group(1)), int(m.group(2)), int(m.group(4)), m.group(5)))
    disk = dump(path)
    expect("apm kind", disk["kind"], "apm-disk")
    got = [(c["info"]["partitionNumber"], c["info"]["start"] // 512, c["info"]["length"] // 512, c["info"]["name"])
           for c in disk["children"] if c["info"]["type"] != "Apple_Free"]
    expect("apm partitions (number, start, size, name)", got, want)


def lvm_areas(segment):
    """A segment item's areas as lvs prints them: first-last PE of a PE run, or the LV's name."""
    out = []
    for c in segment["children"]:
        i = c["info"]
        out.append(f"{i['startPe']}-{i['startPe'] + i['peCount'] - 1}" if c["kind"] == "lvm-pe-run" else i["name"])
    return out


def check_lvm():
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fdisk2", "src", "lvm", "tests",
                          "make_lvm_fixtures.sh")
    out = os.path.join(WORK, "lvm")
    rc = subprocess.run(["bash", script, out], stdout=subprocess.DEVNULL).returncode
    if rc == 77:
        print("no root, loop devices or lvm2: LVM2 cases skipped")
        return
    if rc:
        failures.append(f"make_lvm_fixtures.sh failed with {rc}, see {out}/lvm.log")
        return
    for name in ("basic", "gpt", "mirror"):
        d = os.path.join(out, name)
        with open(os.path.join(d, "devices")) as f:
            images = sorted({line.split()[1] for line in f if line.strip()})
        tree = json.loads(run(f"'{DUMP}' " + " ".join(f"'{d}/{i}'" for i in images)))
        with open(os.path.join(d, "vgs.json")) as f:
            vg = json.load(f)["report"][0]["vg"][0]
        with open(os.path.join(d, "segs.json")) as f:
            segs = json.load(f)["report"][0]["seg"]
        groups = [c for c in tree["children"] if c["kind"] == "lvm-group"]
        expect(f"lvm {name} groups", [(g["info"]["name"], g["info"]["uuid"]) for g in groups],
               [(vg["vg_name"], vg["vg_uuid"])])
        if not groups:
            continue
        # Visible LVs with their segments; hidden LVs (mirror images) appear under their users.
        got, seen = [], [groups[0]]
        while seen:
            item = seen.pop()
            for lv in item["children"]:
                if lv["kind"] != "lvm-lv":
                    continue
                for seg in lv["children"]:
                    i = seg["info"]
                    got.append((lv["info"]["name"], lv["info"]["size"], i["startExtent"], i["extentCount"],
                                i["segmentType"], lvm_areas(seg)))
                    seen.append(seg)
        want = []
        for r in segs:
            areas = [t.split(":")[1] if t.startswith("/") else t.split(":")[0] for t in r["seg_pe_ranges"].split()]
            want.append((r["lv_name"].strip("[]"), int(r["lv_size"]), int(r["seg_start_pe"]), int(r["seg_size_pe"]),
                         "mirror" if r["segtype"] == "mirror" else "striped", areas))
        expect(f"lvm {name} LVs (name, size, segment start, extents, type, areas)", sorted(map(repr, got)),
               sorted(map(repr, want)))


def main():
    for tool in ("sfdisk", "sgdisk", "parted"):
        if not shutil.which(tool):
            print(f"{tool} missing")
            return 77
    os.makedirs(WORK, exist_ok=True)
    check_mbr()
    check_gpt("gpt.img", "sgdisk -o -n1:2048:+8M -t1:ef00 -n2:0:+16M -t2:0700 -c2:\"Basic data\" -n3:0:+4M -t3:af0a @IMG@", 0)
    check_gpt("hybrid.img", "sgdisk -o -n1:2048:+8M -t1:ef00 -n2:0:+16M -t2:0700 -n3:0:+4M -t3:af0a @IMG@ && "
              "sgdisk -h 1:2 @IMG@", 1)
    check_gpt_names()
    check_gpt_4k()
    check_apm()
    check_lvm()
    for f in failures:
        print("MISMATCH", f)
    print(f"{len(failures)} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
