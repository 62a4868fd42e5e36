# Helpers of the scripts that compare tree listings (torv-ls, apfs-ls, and
# list-tree over a mount): image digests and the fields of a listing line.
# A line is "TYPE MODE NLINK SIZE MTIME CONTENT PATH xattrs=XATTRS"; the path
# may hold spaces, so it is split off by position and by the last " xattrs=".
import hashlib


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def columns(line):
    """([TYPE, MODE, NLINK, SIZE, MTIME, CONTENT, PATH], XATTRS) of a listing line."""
    head, _, xattrs = line.rpartition(" xattrs=")
    return head.split(" ", 6), xattrs


def path_of(line):
    """The path field of a listing line (names may hold spaces)."""
    rest = line.split(" ", 6)[6] if line.count(" ") >= 6 else line
    return rest.rsplit(" xattrs=", 1)[0]


def below(path, names):
    """Whether path is one of names or lies below one of them."""
    return any(path == n or path.startswith(n + "/") for n in names)
