#!/usr/bin/env python3
"""edited-seed.py KIND IMAGE BYTES OUT: the one-volume image IMAGE with its volume edited in
place, cut to its first BYTES bytes, so that an input the fuzzer may take whole reaches what
the edit brings. KIND is
  sealed     the volume sealed (see tools/apfs-fixtures/apfsseal.py): the headerless hashed
             tree, the integrity object and the extent tree;
  encrypted  the volume encrypted (see tools/apfs-fixtures/apfscrypt.py) under the fixtures'
             password with one PBKDF2 round: every node and extent the cut holds is decrypted.
The new objects go into blocks of the cut that are all zero; the space manager is left alone
(fuzzing builds check neither it nor checksums nor hashes). A missing IMAGE gives an empty OUT.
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

kind, image, size, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
if kind not in ("sealed", "encrypted"):
    sys.exit("edited-seed.py: KIND is sealed or encrypted, not " + kind)
if not os.path.exists(image):
    open(out, "wb").close()
    sys.exit(0)
loader = importlib.machinery.SourceFileLoader("make_generated", os.path.join(tools, "make-generated"))
spec = importlib.util.spec_from_loader(loader.name, loader)
generated = importlib.util.module_from_spec(spec)
loader.exec_module(generated)
with tempfile.TemporaryDirectory() as work:
    copy = os.path.join(work, kind + ".img")
    shutil.copyfile(image, copy)
    img = generated.Image(copy)
    data = open(copy, "rb").read(size)
    bs = img.block_size
    spare = [b for b in range(1, size // bs) if data[b * bs:(b + 1) * bs] == bytes(bs)]
    if kind == "sealed":
        import apfsseal
        apfsseal.seal_volume(img, 0, spare)
    else:
        import apfscrypt
        apfscrypt.encrypt_volume(img, 0, generated.PASSWORD, generated.RECOVERY_KEY, generated.HINT,
                                 b"fuzz-seed", iterations=1, keybag_blocks=spare[-2:])
    img.f.close()
    with open(copy, "rb") as f, open(out, "wb") as o:
        o.write(f.read(size))
