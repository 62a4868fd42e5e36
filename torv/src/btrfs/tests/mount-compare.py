#!/usr/bin/env python3
# torv-mount --fs btrfs serves what torv-ls --fs btrfs lists, refuses every
# write with EROFS and leaves the image as it was.
#   mount-compare.py TORV_MOUNT TORV_LS LIST_TREE IMAGE[:NOT_LISTED[,...]] ...
# The mount has no links, fifos or xattrs (the Dokan-shaped layer serves
# folders and files): a link is a file holding its target, anything else
# an empty file. NOT_LISTED: subtrees the driver lists empty or cannot read.
# Exit 77 (skipped) without /dev/fuse or the list-tree tool.
import errno, hashlib, os, subprocess, sys, tempfile, time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../tools"))
from listing_lines import below, path_of, sha256_file

def sha256_bytes(b):
    return hashlib.sha256(b).hexdigest()

def served_form(line):
    """type size content path of a list-tree line, as the mount serves it."""
    f = line.split(" ", 6)
    path = path_of(line)
    kind, size, content = f[0], f[3], f[5]
    if kind == "l":
        target = content[2:].encode()
        kind, size, content = "f", str(len(target)), sha256_bytes(target)
    elif kind == "o":
        kind, size, content = "f", "0", sha256_bytes(b"")
    return "%s %s %s %s" % (kind, size, content, path)

def mounted(point):
    with open("/proc/self/mountinfo") as f:
        return any(l.split()[4] == point for l in f)

def main():
    torv_mount, torv_ls, list_tree = sys.argv[1:4]
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError:
        if os.environ.get("TESSORY_REQUIRE_FUSE"):
            print("/dev/fuse is not usable")
            return 1
        print("skipped: /dev/fuse is not usable")
        return 77
    if not os.path.exists(list_tree):
        print("skipped: no " + list_tree)
        return 77
    failed = False
    for arg in sys.argv[4:]:
        image, _, special = arg.partition(":")
        special = [s for s in special.split(",") if s]
        name = os.path.basename(image)
        before = sha256_file(image)
        listed = subprocess.run([torv_ls, image, "--fs", "btrfs"], capture_output=True, text=True, check=True).stdout
        expected = [served_form(l) for l in listed.splitlines()[1:]]
        point = tempfile.mkdtemp(prefix="btrfs-mount-")
        proc = subprocess.Popen([torv_mount, image, point, "--fs", "btrfs"], stdout=subprocess.DEVNULL)
        try:
            for _ in range(500):
                if mounted(point) or proc.poll() is not None:
                    break
                time.sleep(0.01)
            if not mounted(point):
                print("%s: not mounted" % name)
                failed = True
                continue
            out = subprocess.run(["python3", list_tree, point], capture_output=True, text=True, check=True).stdout
            served = [served_form(l) for l in out.splitlines()[1:]]
            def keep(line):
                return not below(line.split(" ", 3)[3], special)
            if [l for l in served if keep(l)] != [l for l in expected if keep(l)]:
                failed = True
                print("%s: the mount serves other files than torv-ls lists" % name)
                for a, b in zip(served, expected):
                    if a != b:
                        print(" mount:   %s\n torv-ls: %s" % (a, b))
                        break
            # Every kind of write is refused by the read-only mount.
            a_file = next(l.split(" ", 3)[3] for l in expected if l.startswith("f "))
            attempts = [
                lambda: os.open(os.path.join(point, "new-file"), os.O_WRONLY | os.O_CREAT, 0o644),
                lambda: os.open(os.path.join(point, a_file), os.O_WRONLY),
                lambda: os.mkdir(os.path.join(point, "new-dir")),
                lambda: os.unlink(os.path.join(point, a_file)),
                lambda: os.rename(os.path.join(point, a_file), os.path.join(point, "renamed")),
                lambda: os.truncate(os.path.join(point, a_file), 0),
            ]
            for i, attempt in enumerate(attempts):
                try:
                    attempt()
                    print("%s: write %d was accepted" % (name, i))
                    failed = True
                except OSError as e:
                    if e.errno != errno.EROFS:
                        print("%s: write %d: %s instead of EROFS" % (name, i, e))
                        failed = True
            print("%s: %d entries served" % (name, len(served)))
        finally:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            if mounted(point):
                subprocess.call(["umount", "-l", point])
            os.rmdir(point)
        if proc.returncode != 0:
            print("%s: torv-mount ended with %s" % (name, proc.returncode))
            failed = True
        if sha256_file(image) != before:
            print("%s: the image changed" % name)
            failed = True
    return 1 if failed else 0

sys.exit(main())
