#!/usr/bin/env python3
# compare-with-kernel.py TORV_LS TORV_MOUNT LIST_TREE IMAGE [EXPECTED]
# Reads an XFS image three ways and compares them: the kernel's read-only
# mount walked by list-tree (or, for volumes this kernel cannot mount, the
# EXPECTED tree the image was made from), `torv-ls --fs xfs`, and a real
# `torv-mount --fs xfs` mount walked by list-tree, which must also refuse
# writes with EROFS. The image must keep its sha256.
# torv-ls is compared on every column but the link count (the driver reports
# 1) and with times in whole seconds (the engine's object record holds no
# more); the torv-mount mount on type, size, content and path, a symbolic
# link being served there as a file that holds its target. Exit 77: skipped.
import errno, hashlib, os, signal, subprocess, sys, tempfile, time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../tools"))
from listing_lines import columns, sha256_file as sha

tool, mounter, listtree, image = sys.argv[1:5]
expected = sys.argv[5] if len(sys.argv) > 5 else None

def skip(reason):
    print("skipped: " + reason)
    sys.exit(77)

if not os.path.exists(listtree):
    skip("no list-tree at " + listtree)

def engine_view(line):
    parts, xattrs = columns(line)
    parts[2] = "-"
    if parts[4] not in ("-",):
        parts[4] = str(int(parts[4]) // 10**9)
    return " ".join(parts) + " xattrs=" + xattrs

def mount_view(line):
    parts, _ = columns(line)
    kind, size, content, path = parts[0], parts[3], parts[5], parts[6]
    if kind == "l" and content.startswith("->"):
        target = content[2:].encode()
        kind, size, content = "f", str(len(target)), hashlib.sha256(target).hexdigest()
    elif kind == "o":
        kind, content = "f", hashlib.sha256(b"").hexdigest()
    return " ".join((kind, size, content, path))

def compare(name, got, want, view):
    got = [view(l) for l in got]
    want = [view(l) for l in want]
    errors = ["%s: %d lines, %d expected" % (name, len(got), len(want))] if len(got) != len(want) else []
    for g, w in zip(got, want):
        if g != w and len(errors) < 10:
            errors.append("%s:\n  got:      %s\n  expected: %s" % (name, g, w))
    return errors

work = tempfile.mkdtemp(prefix="xfs-compare-")
point = os.path.join(work, "mnt")
os.mkdir(point)
before = sha(image)
errors = []
try:
    if expected:
        want = [l.rstrip("\n") for l in open(expected)]
    else:
        if os.geteuid() != 0:
            skip("the kernel mount needs root")
        r = subprocess.run(["mount", "-t", "xfs", "-o", "loop,ro,norecovery", image, point], capture_output=True, text=True)
        if r.returncode != 0:
            if "unknown filesystem type" in r.stderr or "loop" in r.stderr and "failed" in r.stderr:
                skip("the kernel cannot mount it: " + r.stderr.strip())
            errors.append("kernel mount failed: " + r.stderr.strip())
            raise SystemExit
        try:
            want = subprocess.run([listtree, point], check=True, capture_output=True, text=True).stdout.splitlines()
        finally:
            subprocess.run(["umount", point], check=True)
    got = subprocess.run([tool, image, "--fs", "xfs"], check=True, capture_output=True, text=True).stdout.splitlines()
    view = engine_view
    if expected:  # the expected tree has no times
        view = lambda l: (lambda p: " ".join(p[:4] + p[5:]))(engine_view(l).split(" "))
    errors += compare("torv-ls", got, want, view)

    errlog = open(os.path.join(work, "torv-mount.err"), "w+")
    child = subprocess.Popen([mounter, image, point, "--fs", "xfs"], stdout=subprocess.DEVNULL, stderr=errlog)
    def child_errors():
        errlog.seek(0)
        return errlog.read()[-2000:]
    try:
        for _ in range(500):
            if os.path.ismount(point) or child.poll() is not None:
                break
            time.sleep(0.01)
        if not os.path.ismount(point):
            errors.append("torv-mount did not mount: " + child_errors())
            raise SystemExit
        served = subprocess.run([listtree, point], check=True, capture_output=True, text=True).stdout.splitlines()
        served = [l for l in served if not l.startswith("d - ")]
        errors += compare("torv-mount", served, [l for l in want if not l.startswith("d - ")], mount_view)
        for attempt in (lambda: open(os.path.join(point, "new-file"), "w"),
                        lambda: os.mkdir(os.path.join(point, "new-folder")),
                        lambda: os.rename(os.path.join(point, served[0].split(" ", 6)[6].rpartition(" xattrs=")[0]),
                                          os.path.join(point, "renamed"))):
            try:
                attempt()
                errors.append("a write through torv-mount succeeded")
            except OSError as e:
                if e.errno != errno.EROFS:
                    errors.append("a write through torv-mount failed with errno %d, not EROFS" % e.errno)
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout=20)
            if child.returncode != 0:
                errors.append("torv-mount ended with %d: %s" % (child.returncode, child_errors()))
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
            errors.append("torv-mount did not end on SIGTERM")
        if os.path.ismount(point):
            subprocess.run(["umount", "-l", point])
        errlog.close()
except SystemExit:
    pass
finally:
    subprocess.run(["rm", "-rf", work])
if sha(image) != before:
    errors.append("the image changed")
for e in errors:
    print(e)
sys.exit(1 if errors else 0)
