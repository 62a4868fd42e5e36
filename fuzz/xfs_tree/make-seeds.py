#!/usr/bin/env python3
# make-seeds.py OUTDIR: small XFS volumes (v5 and v4) with every folder and
# attribute form mkfs -p and xfs_db can make, their log kept on another
# device so all metadata sits in the first blocks; each seed is the head of
# one volume, up to its last used block.
import os, subprocess, sys, tempfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
env = dict(os.environ, TEST_DIR="x", TEST_DEV="x", QA_CHECK_FS="1")
work = tempfile.mkdtemp()
payload = os.path.join(work, "payload")
with open(payload, "wb") as f:
    f.write(b"0123456789abcdef" * 40)
lines = ["/dev/null", "0 0", "d--755 0 0",
         " file ---644 0 0 " + payload,
         " link-short l--777 0 0 file",
         " link-long l--777 0 0 " + "/".join("p%02d" % i for i in range(50))[:180]]
for count in (4, 40, 160):
    lines.append(" d%d d--755 0 0" % count)
    for i in range(count):
        lines.append("  n%03d%s ---644 0 0 %s" % (i, "x" * (i % 7), payload if i % 9 == 0 else "/dev/null"))
    lines.append(" $")
lines.append("$")
proto = os.path.join(work, "proto")
with open(proto, "w") as f:
    f.write("\n".join(lines) + "\n")
for name, options in (("v5", "-m crc=1,bigtime=0,inobtcount=0"), ("v4", "-m crc=0 -n ftype=1")):
    img, log = os.path.join(work, name + ".img"), os.path.join(work, name + ".log")
    for path, size in ((img, 16 << 20), (log, 8 << 20)):
        with open(path, "wb") as f:
            f.truncate(size)
    subprocess.run(["mkfs.xfs", "-q", "-l", "logdev=" + log] + options.split() + ["-p", proto, img], env=env,
                   check=True, stderr=subprocess.DEVNULL)
    subprocess.run(["xfs_db", "-x", "-l", log, "-c", "path /file", "-c", "attr_set -u -v 8 a", "-c", "attr_set -r -v 9 a",
                    "-c", "attr_set -u -v 3000 remote", "-c", "path /d40", "-c", "attr_set -s -v 5 s", img],
                   check=True, stdout=subprocess.DEVNULL)
    data = open(img, "rb").read()
    end = len(data)
    while end > 0 and data[end - 4096:end] == bytes(4096):
        end -= 4096
    with open(os.path.join(out, name + ".head"), "wb") as f:
        f.write(data[:end])
subprocess.run(["rm", "-rf", work])
