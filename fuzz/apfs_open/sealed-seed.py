#!/usr/bin/env python3
"""sealed-seed.py IMAGE BYTES OUT: the one-volume image IMAGE with its volume sealed (see
tools/apfs-fixtures/apfsseal.py), cut to its first BYTES bytes. The sealed objects go into
blocks of the cut that are all zero; the space manager is left alone (fuzzing builds check
neither it nor checksums nor hashes). A missing IMAGE gives an empty OUT.
"""
import importlib.machinery
import importlib.util
import os
import shutil
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
tools = os.path.join(here, "..", "..", "tools", "apfs-fixtures")
sys.path.insert(0, tools)
import apfsseal  # noqa: E402

image, size, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if not os.path.exists(image):
    open(out, "wb").close()
    sys.exit(0)
loader = importlib.machinery.SourceFileLoader("make_generated", os.path.join(tools, "make-generated"))
spec = importlib.util.spec_from_loader(loader.name, loader)
generated = importlib.util.module_from_spec(spec)
loader.exec_module(generated)
with tempfile.TemporaryDirectory() as work:
    copy = os.path.join(work, "sealed.img")
    shutil.copyfile(image, copy)
    img = generated.Image(copy)
    data = open(copy, "rb").read(size)
    bs = img.block_size
    spare = [b for b in range(1, size // bs) if data[b * bs:(b + 1) * bs] == bytes(bs)]
    apfsseal.seal_volume(img, 0, spare)
    img.f.close()
    with open(copy, "rb") as f, open(out, "wb") as o:
        o.write(f.read(size))
