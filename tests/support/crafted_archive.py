#!/usr/bin/env python3
"""Writes an archive crafted to reach what a restore must keep out of its reach.

Usage: crafted_archive.py tar|zip STATE OUTSIDE OUT [fail]

STATE is the name of the restore's state folder (as if the archive could know it), OUTSIDE a
folder next to the volume. The members spell the state folder every way tar and unzip accept,
follow a symlink into it and use an absolute name; with "fail" they also follow symlinks out
of the volume, climb with ".." and link to a file outside (members tar and unzip refuse), and
end with a member that cannot be written, so the unpacking fails after all of them.
"""
import io
import stat
import sys
import tarfile
import warnings
import zipfile

warnings.filterwarnings("ignore")  # repeated names are part of the craft


def members(state):
    """(kind, name, data or link target) in archive order; names are relative to the volume."""
    spellings = ["./" + state, state, "././" + state, ".//" + state]
    items = [("dir", "./", None)]
    for i, s in enumerate(spellings):
        items += [("file", s + "/done", ""), ("file", s + "/emptied", ""), ("file", s + "/old/planted%d" % i, "x")]
    items += [
        ("link", "./y", state),
        ("file", "./y/done", ""),
        ("file", "./y/old/planted", "x"),
        ("file", "/escaped-absolute", "x"),
        ("file", "./a", "from the crafted archive"),
    ]
    return items


def escapes(outside):
    return [
        ("link", "./up", ".."),
        ("file", "./up/escaped-up", "x"),
        ("link", "./out", outside),
        ("file", "./out/escaped-out", "x"),
        ("file", "../escaped-dotdot", "x"),
        ("hard", "./hard-outside", outside + "/sentinel"),
    ]


def failing():
    return [("file", "./blocker", "a file"), ("file", "./blocker/below", "cannot be written")]


def write_tar(path, items):
    with tarfile.open(path, "w:gz", format=tarfile.GNU_FORMAT) as tar:
        for kind, name, value in items:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            elif kind == "file":
                data = value.encode()
                info.size, info.mode = len(data), 0o644
                tar.addfile(info, io.BytesIO(data))
            elif kind == "link":
                info.type, info.linkname = tarfile.SYMTYPE, value
                tar.addfile(info)
            else:
                info.type, info.linkname = tarfile.LNKTYPE, value
                tar.addfile(info)


def write_zip(path, items):
    with zipfile.ZipFile(path, "w") as z:
        for kind, name, value in items:
            if kind == "hard":
                continue  # zip has no hard links
            name = "data/" + name[2:] if name.startswith("./") else "data/" + name
            if kind == "dir":
                info = zipfile.ZipInfo(name)
                info.external_attr = (stat.S_IFDIR | 0o755) << 16
                z.writestr(info, "")
            elif kind == "file":
                info = zipfile.ZipInfo(name)
                info.external_attr = (stat.S_IFREG | 0o644) << 16
                z.writestr(info, value)
            else:
                info = zipfile.ZipInfo(name)
                info.create_system = 3
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                z.writestr(info, value)
        # The zip's own spellings of the state folder below data/.
        state = items[1][1].split("/")[1]
        for spelling in ("data/./" + state, "data//" + state):
            info = zipfile.ZipInfo(spelling + "/done")
            info.external_attr = (stat.S_IFREG | 0o644) << 16
            z.writestr(info, "")


def main():
    kind, state, outside, out = sys.argv[1:5]
    items = members(state)
    if len(sys.argv) > 5 and sys.argv[5] == "fail":
        items += escapes(outside) + failing()
    elif kind == "zip":
        # unzip refuses to write below a symlink: that member alone fails a zip's unpacking.
        items = [item for item in items if not item[1].startswith("./y/")]
    (write_tar if kind == "tar" else write_zip)(out, items)


if __name__ == "__main__":
    main()
