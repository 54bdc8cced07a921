#!/usr/bin/env python3
"""Makes the benchmark data under DIR (kept between runs; remade when the sizes change).

  small/        FILES files of 4 KiB: scripts and ELF shared objects, 500 to a directory
  small.list    their paths, one a line (the scan input)
  large/        8 scripts of LARGE_MIB MiB each, and large.list
  root/         a target system for --rootmnt: MEMORY_FILES hard links with long library-like
                paths to 64 labelled scripts, more past 3,840,000 links (each a file of its own to
                the tools, no disk blocks of its own)
  memory.list   all the links; rows.list: the first ROWS of them (ROWS / 1000 directories, one
                after the other); rows_random.list: the same lines in a random order (fixed seed),
                so that nearly every line is in another directory than the line before

Usage: make_data.py DIR FILES LARGE_MIB MEMORY_FILES ROWS
"""
import os
import random
import shutil
import struct
import sys

XATTR = "security.halvo"


def elf_library(size):
    # An ELF64 shared object header without program headers: typed as a library.
    ident = b"\x7fELF\x02\x01\x01" + bytes(9)
    header = ident + struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, 0, 0, 0, 64, 56, 0, 64, 0, 0)
    return header + os.urandom(size - len(header))


def script(size, tag):
    head = b"#!/bin/sh\n# " + tag.encode() + b"\n"
    return head + os.urandom(size - len(head))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def make_small(top, files):
    paths = []
    for i in range(files):
        d = f"{top}/small/d{i // 500:04d}"
        if i % 500 == 0:
            os.makedirs(d, exist_ok=True)
        p = f"{d}/f{i:07d}"
        write(p, elf_library(4096) if i % 4 == 3 else script(4096, str(i)))
        paths.append(p)
    write(f"{top}/small.list", ("\n".join(paths) + "\n").encode())


def make_large(top, mib):
    os.makedirs(f"{top}/large", exist_ok=True)
    paths = []
    for i in range(8):
        p = f"{top}/large/big{i}"
        with open(p, "wb") as f:
            f.write(b"#!/bin/sh\n")
            block = os.urandom(1 << 20)
            for _ in range(mib):
                f.write(block)
        paths.append(p)
    write(f"{top}/large.list", ("\n".join(paths) + "\n").encode())


def make_links(top, count, rows):
    root = f"{top}/root"
    src = f"{root}/usr/share/bench-src"
    os.makedirs(src, exist_ok=True)
    os.makedirs(f"{root}/etc/halvo/db", exist_ok=True)
    # 64 sources, more when the links would pass what ext4 allows one file (65,000 links).
    sources = []
    for i in range(max(64, -(-count // 60000))):
        p = f"{src}/s{i}"
        write(p, script(4096, f"source {i}"))
        os.setxattr(p, XATTR, b"none:none:original")
        sources.append(p)
    with open(f"{top}/memory.list", "w") as out, open(f"{top}/rows.list", "w") as first:
        for i in range(count):
            d = f"{root}/usr/lib/x86_64-linux-gnu/pkg{i // 1000:04d}"
            if i % 1000 == 0:
                os.makedirs(d, exist_ok=True)
            p = f"{d}/libbench-component-{i:07d}.so.1"
            if not os.path.exists(p):
                os.link(sources[i % len(sources)], p)
            out.write(p + "\n")
            if i < rows:
                first.write(p + "\n")


def make_random_rows(top):
    # Made beside the other data, not part of its stamp: data made before it stays.
    path = f"{top}/rows_random.list"
    if os.path.exists(path) and os.path.getmtime(path) >= os.path.getmtime(f"{top}/rows.list"):
        return
    with open(f"{top}/rows.list") as f:
        lines = f.readlines()
    random.Random(1).shuffle(lines)
    with open(path + ".new", "w") as out:
        out.writelines(lines)
    os.replace(path + ".new", path)


def main():
    top, files, large_mib, memory_files, rows = sys.argv[1], *map(int, sys.argv[2:6])
    stamp = f"{files} {large_mib} {memory_files} {rows} v1\n"
    stamp_path = f"{top}/.made"
    if os.path.exists(stamp_path) and open(stamp_path).read() == stamp:
        make_random_rows(top)
        return
    os.makedirs(top, exist_ok=True)
    if os.path.exists(stamp_path):
        os.remove(stamp_path)
    # The trees are scanned and labelled whole: nothing of an earlier size may stay in them.
    for tree in ("small", "large"):
        shutil.rmtree(f"{top}/{tree}", ignore_errors=True)
    make_small(top, files)
    make_large(top, large_mib)
    make_links(top, memory_files, rows)
    write(stamp_path, stamp.encode())
    make_random_rows(top)


if __name__ == "__main__":
    main()
