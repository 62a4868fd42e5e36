#!/usr/bin/env python3
# check-fixtures.py TORV_LS FIXTURE_DIR
# For every volume of FIXTURE_DIR/fixtures.list, through torv-ls:
#  - read-only: the answer the list expects (journals needing replay mount with
#    out flag 0x400000), and not a byte of the image changes;
#  - read-write on a copy: the expected status, out flags and read-only state;
#    volumes that end read-only or are clean are left unchanged;
#  - journals: the replayed copy equals e2fsck -E journal_only's copy block for
#    block, but for the superblock fields both set their own way (write time,
#    kbytes written, free counts, checksums, the journal's next sequence), and
#    e2fsck -fn finds it clean (journal-unowned: the log marks blocks in use
#    that no file owns, on purpose).
import os, re, shutil, struct, subprocess, sys, tempfile
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../tools"))
from extimg import Image
from listing_lines import sha256_file as sha

tool, fixtures = sys.argv[1:3]
errors = []

def run_info(image, rw):
    args = [tool, image, "--info", "--fs", "ext"] + (["--rw"] if rw else [])
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode == 0:
        flags = int(re.search(r"^Out flags: (0x[0-9a-f]+)", r.stdout, re.M).group(1), 16)
        readonly = re.search(r"^Read-only: (\w+)", r.stdout, re.M).group(1)
        return 0, flags, readonly
    m = re.search(r"status (0x[0-9a-f]+).*out flags (0x[0-9a-f]+)", r.stderr)
    if not m:
        return -1, 0, r.stderr.strip()
    return int(m.group(1), 16), int(m.group(2), 16), "-"

def ignored_ranges(image_path):
    """Byte ranges the replay and e2fsck may set differently."""
    img = Image(image_path)
    sb = 1024
    ranges = [(sb + 0x0C, 8), (sb + 0x30, 4), (sb + 0x158, 4), (sb + 0x178, 8), (sb + 0x3FC, 4)]
    jblock = img.file_blocks(img.u32(0xE0))[0] * img.bs
    ranges += [(jblock + 0x18, 4), (jblock + 0xFC, 4)]
    return ranges

def compare_blocks(a, b, ranges, bs=4096):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        da, db = bytearray(fa.read()), bytearray(fb.read())
    for off, n in ranges:
        da[off:off + n] = db[off:off + n]
    if da == db:
        return []
    diff = [i for i in range(0, len(da), bs) if da[i:i + bs] != db[i:i + bs]]
    return diff[:10]

tmp = tempfile.mkdtemp()
try:
    for line in open(os.path.join(fixtures, "fixtures.list")):
        name, kind, status, flags, readonly = line.split()
        status, flags = int(status, 16), int(flags, 16)
        image = os.path.join(fixtures, name + ".img")
        before = sha(image)
        got = run_info(image, False)
        journal = kind.startswith("journal")
        want_ro = (status, flags)
        if journal:
            want_ro = (0, 0x400000)
        elif kind == "readonly-journal":
            # A read-only device never reaches the journal: the volume is
            # served as it stands, saying only whether it needs a replay.
            want_ro = (0, 0x400000 if Image(image).u32(0x60) & 0x4 else 0)
        if got[:2] != want_ro:
            errors.append("%s read-only: status/flags %s, expected %s (%s)" % (name, tuple(map(hex, got[:2])), tuple(map(hex, want_ro)), got[2]))
        if sha(image) != before:
            errors.append("%s: a read-only mount changed the image" % name)
        copy = os.path.join(tmp, name + ".img")
        shutil.copyfile(image, copy)
        got = run_info(copy, True)
        if got != (status, flags, readonly):
            errors.append("%s read-write: %s, expected %s" % (name, (hex(got[0]), hex(got[1]), got[2]), (hex(status), hex(flags), readonly)))
        if kind in ("clean", "readonly", "readonly-journal", "refused") and sha(copy) != before:
            errors.append("%s: a %s volume was written" % (name, kind))
        if journal:
            oracle = os.path.join(tmp, name + ".e2fsck.img")
            shutil.copyfile(image, oracle)
            subprocess.run(["e2fsck", "-E", "journal_only", "-y", oracle], capture_output=True)
            diff = compare_blocks(copy, oracle, ignored_ranges(oracle))
            if diff:
                errors.append("%s: replay differs from e2fsck in 4 KiB pieces %s" % (name, diff))
            r = subprocess.run(["e2fsck", "-fn", copy], capture_output=True, text=True)
            if r.returncode != 0 and kind == "journal":
                errors.append("%s: e2fsck -fn after the replay: %s" % (name, r.stdout.strip().splitlines()[-3:]))
            os.remove(oracle)
        os.remove(copy)
finally:
    shutil.rmtree(tmp)
for e in errors:
    print(e)
sys.exit(1 if errors else 0)
