#!/usr/bin/env python3
"""Judges a whitelist database against the files of a root, by a walk of its own: every program,
library, script and kernel module under ROOT/usr must have its row, in exectl_whlist (programs,
libraries, scripts) or kmodpro_whlist (kernel modules), with the SM3 of the file's bytes followed
by its path, its type, and "original". Files are typed as the module types them: "#!" first; an ELF
file of this machine's byte order by its header (an executable, or a shared object with a
program interpreter, is a program; any other shared object a library; a relocatable object
named *.ko a kernel module); a *.ko.xz, *.ko.zst or *.ko.gz with its compressor's magic a kernel
module. Links are never followed.

Usage: judge.py ROOT DATABASE. Prints one line per fault and a count; exit status 1 on a fault.
"""
import hashlib
import os
import sqlite3
import stat
import struct
import sys

COMPRESSED = ((b".ko.xz", b"\xfd7zXZ\x00"), (b".ko.zst", b"\x28\xb5\x2f\xfd"), (b".ko.gz", b"\x1f\x8b"))
ET_REL, ET_EXEC, ET_DYN, PT_INTERP = 1, 2, 3, 3


def elf_type(data, name):
    if len(data) < 16 or data[:4] != b"\x7fELF" or data[5] != (1 if sys.byteorder == "little" else 2):
        return None
    wide = {2: True, 1: False}.get(data[4])
    if wide is None:
        return None
    end = "<" if sys.byteorder == "little" else ">"
    if len(data) < (64 if wide else 52):
        return None
    (e_type,) = struct.unpack_from(end + "H", data, 16)
    if e_type == ET_EXEC:
        return "program"
    if e_type == ET_REL:
        return "kmodule" if name.endswith(b".ko") else None
    if e_type != ET_DYN:
        return None
    if wide:
        (phoff,) = struct.unpack_from(end + "Q", data, 32)
        phentsize, phnum = struct.unpack_from(end + "HH", data, 54)
    else:
        (phoff,) = struct.unpack_from(end + "I", data, 28)
        phentsize, phnum = struct.unpack_from(end + "HH", data, 42)
    if phentsize != (56 if wide else 32) or phnum in (0, 0xFFFF) or phoff + phnum * phentsize > len(data):
        return "library"
    for i in range(phnum):
        (p_type,) = struct.unpack_from(end + "I", data, phoff + i * phentsize)
        if p_type == PT_INTERP:
            return "program"
    return "library"


def file_type(data, name):
    for suffix, magic in COMPRESSED:
        if name.endswith(suffix):
            if data.startswith(magic):
                return "kmodule"
            break
    if data.startswith(b"#!"):
        return "script"
    return elf_type(data, name)


def walk(root, rel):
    """Yields the real path (inside the root) of every regular file below rel, links not followed."""
    with os.scandir(root + rel) as entries:
        for e in entries:
            path = rel + b"/" + e.name
            mode = e.stat(follow_symlinks=False).st_mode
            if stat.S_ISDIR(mode):
                yield from walk(root, path)
            elif stat.S_ISREG(mode):
                yield path


def main():
    root, database = os.fsencode(sys.argv[1].rstrip("/")), sys.argv[2]
    db = sqlite3.connect("file:" + database + "?mode=ro", uri=True)
    db.text_factory = bytes
    rows = {}
    for table in ("exectl_whlist", "kmodpro_whlist"):
        for path, digest, kind, v in db.execute("select path, hash, type, exectl from " + table):
            rows[(table, path)] = (digest, kind, v)
    faults = judged = 0
    counts = {}
    for path in walk(root, b"/usr"):
        with open(root + path, "rb") as f:
            data = f.read()
        kind = file_type(data, path)
        if kind is None:
            continue
        judged += 1
        counts[kind] = counts.get(kind, 0) + 1
        table = "kmodpro_whlist" if kind == "kmodule" else "exectl_whlist"
        want = (hashlib.new("sm3", data + path).hexdigest().encode(), kind.encode(), b"original")
        got = rows.get((table, path))
        if got != want:
            faults += 1
            if faults <= 20:
                print("%s: expected %s in %s, found %s" % (os.fsdecode(path), want, table, got))
    print("judged %d files under /usr (%s): %d without their right row" % (
        judged, ", ".join("%d %s" % (n, k) for k, n in sorted(counts.items())), faults))
    return 1 if faults or judged == 0 else 0


sys.exit(main())
