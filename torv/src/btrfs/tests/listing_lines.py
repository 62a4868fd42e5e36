# Helpers of the Btrfs comparison scripts: image digests and list-tree fields.
import hashlib


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def path_of(line):
    """The path field of a list-tree line (names may hold spaces)."""
    rest = line.split(" ", 6)[6] if line.count(" ") >= 6 else line
    return rest.rsplit(" xattrs=", 1)[0]


def below(path, names):
    """Whether path is one of names or lies below one of them."""
    return any(path == n or path.startswith(n + "/") for n in names)
