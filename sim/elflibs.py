"""Shared libraries of the board's programs: the closure of an ELF file's
needed libraries and loader, read from its headers (the program is never
run), and their layout in the board root, where each is bound read-only."""

import os
import struct

from simbase import BoardError

LIB_DIRS = ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64",
            "/lib", "/usr/lib")


def elf_deps(path):
    """(interpreter or None, [needed sonames]) of a 64-bit little-endian ELF
    file, read from its headers: the program itself is never run."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise BoardError("%s: not a 64-bit little-endian ELF file" % path)
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    interp, dynamic, loads = None, None, []
    for i in range(phnum):
        p_type, _, p_offset, p_vaddr, _, p_filesz = struct.unpack_from(
            "<IIQQQQ", data, phoff + i * phentsize)
        if p_type == 3:
            interp = data[p_offset:p_offset + p_filesz].split(b"\0")[0].decode()
        elif p_type == 2:
            dynamic = (p_offset, p_filesz)
        elif p_type == 1:
            loads.append((p_vaddr, p_offset, p_filesz))
    if dynamic is None:
        return interp, []
    needed, strtab = [], None
    for off in range(dynamic[0], dynamic[0] + dynamic[1], 16):
        tag, val = struct.unpack_from("<qQ", data, off)
        if tag == 0:
            break
        if tag == 1:
            needed.append(val)
        elif tag == 5:
            strtab = val
    for vaddr, offset, size in loads:
        if vaddr <= strtab < vaddr + size:
            strtab = strtab - vaddr + offset
            break
    names = [data[strtab + n:data.index(b"\0", strtab + n)].decode() for n in needed]
    return interp, names


def lib_closure(binaries):
    """Host paths of every shared library the binaries load, with their
    loader."""
    found, todo = set(), list(binaries)
    while todo:
        interp, needed = elf_deps(todo.pop())
        if interp and interp not in found:
            found.add(interp)
        for name in needed:
            path = next((os.path.join(d, name) for d in LIB_DIRS
                         if os.path.exists(os.path.join(d, name))), None)
            if path is None:
                raise BoardError("shared library %s not found" % name)
            if path not in found:
                found.add(path)
                todo.append(path)
    return sorted(found)


def mirror_path(root, path, binds):
    """Lays out a host file's path in the board root: the same directories
    and symbolic links, and an empty file where the real file is bound."""
    parts = path.strip("/").split("/")
    cur = ""
    for i, part in enumerate(parts):
        cur += "/" + part
        if os.path.islink(cur):
            target = os.readlink(cur)
            if not os.path.lexists(root + cur):
                os.symlink(target, root + cur)
            resolved = target if target.startswith("/") else \
                os.path.normpath(os.path.join(os.path.dirname(cur), target))
            rest = "/".join(parts[i + 1:])
            return mirror_path(root, resolved + ("/" + rest if rest else ""), binds)
        if i < len(parts) - 1:
            os.makedirs(root + cur, exist_ok=True)
    if not os.path.exists(root + cur):
        open(root + cur, "w").close()
    binds.append([cur, cur, True])
