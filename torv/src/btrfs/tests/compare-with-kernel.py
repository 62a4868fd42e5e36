#!/usr/bin/env python3
# torv-ls --fs btrfs against list-tree over the kernel's read-only mount of
# each image; the image must stay as it was.
#   compare-with-kernel.py TORV_LS LIST_TREE IMAGE[:NOT_LISTED[,...]] ...
# NOT_LISTED names what the driver shows differently by design: a snapshot
# folder (listed empty) or a file whose extents it does not decode (its
# content reads as error a0001029).
# Exit 77 (skipped) without root, loop devices or the list-tree tool.
import os, subprocess, sys, tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../tools"))
from listing_lines import below, path_of, sha256_file

def cut_mtime(line):
    f = line.split(" ", 6)
    if len(f) > 5 and f[4].isdigit() and len(f[4]) > 9:
        f[4] = f[4][:-9] + "000000000"
    return " ".join(f)

def kernel_listing(image, list_tree):
    loop = subprocess.check_output(["losetup", "-r", "-f", "--show", image], text=True).strip()
    point = tempfile.mkdtemp(prefix="btrfs-kernel-")
    try:
        subprocess.check_call(["mount", "-t", "btrfs", "-o", "ro", loop, point])
        try:
            out = subprocess.check_output(["python3", list_tree, point], text=True)
        finally:
            subprocess.check_call(["umount", point])
    finally:
        os.rmdir(point)
        subprocess.call(["losetup", "-d", loop])
    return [cut_mtime(l) for l in out.splitlines()]

def main():
    torv_ls, list_tree = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0 or not os.path.exists("/dev/loop-control") or not os.path.exists(list_tree):
        print("skipped: needs root, loop devices and " + list_tree)
        return 77
    failed = False
    for arg in sys.argv[3:]:
        image, _, special = arg.partition(":")
        special = [s for s in special.split(",") if s]
        before = sha256_file(image)
        kernel = kernel_listing(image, list_tree)
        driver = subprocess.run([torv_ls, image, "--fs", "btrfs"], capture_output=True, text=True)
        if driver.returncode != 0:
            print("%s: torv-ls failed: %s" % (image, driver.stderr))
            failed = True
            continue
        ours = [cut_mtime(l) for l in driver.stdout.splitlines()]
        def keep(line):
            return not below(path_of(line), special)
        for s in special:
            mine = [l for l in ours if path_of(l) == s]
            theirs = [l for l in kernel if path_of(l) == s]
            if len(mine) != 1 or len(theirs) != 1:
                print("%s: %s missing" % (image, s))
                failed = True
                continue
            # A folder left empty, or a file that reads as "unsupported feature".
            if mine[0].startswith("d"):
                if any(path_of(l).startswith(s + "/") for l in ours):
                    print("%s: %s lists entries" % (image, s))
                    failed = True
            elif "read-error:a0001029" not in mine[0]:
                print("%s: %s: %s" % (image, s, mine[0]))
                failed = True
        kernel = [l for l in kernel if keep(l)]
        ours = [l for l in ours if keep(l)]
        if kernel != ours:
            failed = True
            print("%s: %d kernel lines, %d driver lines" % (image, len(kernel), len(ours)))
            for k, o in zip(kernel, ours):
                if k != o:
                    print(" kernel: %s\n driver: %s" % (k, o))
                    break
        if sha256_file(image) != before:
            print("%s: the image changed" % image)
            failed = True
        print("%s: %d lines compared" % (os.path.basename(image), len(kernel)))
    return 1 if failed else 0

sys.exit(main())
