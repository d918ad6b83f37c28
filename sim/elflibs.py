"""Shared libraries of the board's programs: the closure of an ELF file's
needed libraries and its loader, read from its headers (the program is never
run), and their layout in the board root, where each is bound read-only.

The loader is the one the binary names (its interpreter entry) and the
libraries are looked up as the loader would: the object's RPATH (when it
has no RUNPATH), its RUNPATH, then the system directories of the binary's
own architecture. A binary of another architecture (an armhf gateway on an
x86_64 machine) is served from that architecture's file tree on this
machine, its sysroot (/usr/arm-linux-gnueabihf for Debian's cross
libraries), and bound at the paths the board's loader looks at."""

import os
import struct

from simbase import BoardError

PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
DT_NULL, DT_NEEDED, DT_STRTAB, DT_RPATH, DT_RUNPATH = 0, 1, 5, 15, 29
EM_386, EM_ARM, EM_X86_64, EM_AARCH64 = 3, 40, 62, 183
EF_ARM_ABI_FLOAT_HARD = 0x400


class Elf:
    """What the loader reads of one ELF file."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
            raise BoardError("%s: not an ELF file" % path)
        self.path = path
        self.bits = 64 if data[4] == 2 else 32
        end = "<" if data[5] == 1 else ">"
        self.machine, = struct.unpack_from(end + "H", data, 0x12)
        if self.bits == 64:
            phoff, = struct.unpack_from(end + "Q", data, 0x20)
            self.flags, = struct.unpack_from(end + "I", data, 0x30)
            phentsize, phnum = struct.unpack_from(end + "HH", data, 0x36)
        else:
            phoff, = struct.unpack_from(end + "I", data, 0x1C)
            self.flags, = struct.unpack_from(end + "I", data, 0x24)
            phentsize, phnum = struct.unpack_from(end + "HH", data, 0x2A)
        self.interp, dynamic, loads = None, None, []
        for i in range(phnum):
            at = phoff + i * phentsize
            if self.bits == 64:
                p_type, _, p_offset, p_vaddr, _, p_filesz = struct.unpack_from(
                    end + "IIQQQQ", data, at)
            else:
                p_type, p_offset, p_vaddr, _, p_filesz = struct.unpack_from(end + "IIIII", data, at)
            if p_type == PT_INTERP:
                self.interp = data[p_offset:p_offset + p_filesz].split(b"\0")[0].decode()
            elif p_type == PT_DYNAMIC:
                dynamic = (p_offset, p_filesz)
            elif p_type == PT_LOAD:
                loads.append((p_vaddr, p_offset, p_filesz))
        self.needed, self.rpath, self.runpath = [], [], []
        if dynamic is None:
            return
        entry = end + ("qQ" if self.bits == 64 else "iI")
        size = struct.calcsize(entry)
        tags, strtab = [], None
        for off in range(dynamic[0], dynamic[0] + dynamic[1], size):
            tag, val = struct.unpack_from(entry, data, off)
            if tag == DT_NULL:
                break
            if tag == DT_STRTAB:
                strtab = val
            else:
                tags.append((tag, val))
        # The string table's address is a virtual one: find its file offset.
        for vaddr, offset, filesz in loads:
            if strtab is not None and vaddr <= strtab < vaddr + filesz:
                strtab = strtab - vaddr + offset
                break

        def string(n):
            return data[strtab + n:data.index(b"\0", strtab + n)].decode()

        for tag, val in tags:
            if tag == DT_NEEDED:
                self.needed.append(string(val))
            elif tag in (DT_RPATH, DT_RUNPATH):
                dirs = [d for d in string(val).split(":") if d]
                (self.rpath if tag == DT_RPATH else self.runpath).extend(dirs)

    def triplet(self):
        """Debian's name of the binary's architecture (its library
        directories are /lib/<triplet>, /usr/lib/<triplet>)."""
        if self.machine == EM_ARM:
            return "arm-linux-gnueabihf" if self.flags & EF_ARM_ABI_FLOAT_HARD \
                else "arm-linux-gnueabi"
        return {EM_X86_64: "x86_64-linux-gnu", EM_AARCH64: "aarch64-linux-gnu",
                EM_386: "i386-linux-gnu"}.get(self.machine)


def elf_deps(path):
    """(interpreter or None, [needed sonames]) of an ELF file."""
    elf = Elf(path)
    return elf.interp, elf.needed


def in_tree(sysroot, path):
    """This machine's path of `path` of the file tree at `sysroot`."""
    return os.path.normpath(path if sysroot == "/" else sysroot + "/" + path)


def sysroot_of(elf):
    """Where this machine keeps the file tree of the binary's architecture:
    '/' for its own, else the cross tree that holds the binary's loader."""
    me = Elf("/proc/self/exe")
    if (elf.machine, elf.bits) == (me.machine, me.bits):
        return "/"
    triplet = elf.triplet()
    for root in ("/usr/%s" % triplet, "/usr/%s/libc" % triplet):
        if elf.interp and os.path.exists(in_tree(root, elf.interp)):
            return root
    raise BoardError("%s: no file tree of its architecture (%s) on this machine" % (
        elf.path, triplet))


def system_dirs(elf):
    """The loader's own directories for the binary's architecture, and the
    directory of the loader the binary names."""
    triplet = elf.triplet()
    dirs = []
    if triplet:
        dirs += ["/lib/" + triplet, "/usr/lib/" + triplet]
    if elf.interp:
        dirs.append(os.path.dirname(elf.interp))
    if elf.bits == 64:
        dirs += ["/lib64", "/usr/lib64"]
    dirs += ["/lib", "/usr/lib"]
    return list(dict.fromkeys(dirs))


def expand(dirs, host_origin, board_origin):
    """RPATH or RUNPATH entries as (host dir, board dir): $ORIGIN is the
    object's directory, here and as the board's loader sees it."""
    out = []
    for d in dirs:
        host, board = d, d
        for token in ("${ORIGIN}", "$ORIGIN"):
            host, board = host.replace(token, host_origin), board.replace(token, board_origin)
        out.append((os.path.normpath(host), os.path.normpath(board)))
    return out


def lib_closure(binaries):
    """Every shared library the binaries load, with their loaders, as
    [(board path, host path)], sorted. A binary is a host path, or a pair
    (host path, board path) when the board has it elsewhere."""
    found, todo = {}, []
    for b in binaries:
        host, board = (b, b) if isinstance(b, str) else b
        todo.append((os.path.abspath(host), board, None))
    while todo:
        host_path, board_path, top = todo.pop()
        elf = Elf(host_path)
        top = top or elf  # the executable: its tree, and its RPATH for all
        sysroot = sysroot_of(top)
        if elf.interp and elf.interp not in found:
            found[elf.interp] = in_tree(sysroot, elf.interp)
        origins = (os.path.dirname(host_path), os.path.dirname(board_path))
        # RPATH counts only where there is no RUNPATH; RUNPATH only for the
        # object's own needs.
        search = [] if elf.runpath else expand(elf.rpath + (top.rpath if top is not elf else []),
                                               *origins)
        search += expand(elf.runpath, *origins)
        search += [(in_tree(sysroot, d), d) for d in system_dirs(top)]
        for name in elf.needed:
            hit = next(((os.path.join(h, name), os.path.join(b, name)) for h, b in search
                        if os.path.exists(os.path.join(h, name))), None)
            if hit is None:
                raise BoardError("%s: shared library %s not found" % (host_path, name))
            if hit[1] not in found:
                found[hit[1]] = hit[0]
                todo.append((hit[0], hit[1], top))
    return sorted(found.items())


def mirror_path(root, path, binds, sysroot="/"):
    """Lays out board path `path`, a file of the tree at `sysroot` on this
    machine, in the board root: the same directories and symbolic links,
    and an empty file where the real file is bound."""
    parts = path.strip("/").split("/")
    cur = ""
    for i, part in enumerate(parts):
        cur += "/" + part
        host = in_tree(sysroot, cur)
        # A directory of one tree that is a link in another (/lib of the
        # armhf tree, /lib -> usr/lib of a merged-/usr host): the board keeps
        # the directory and gets this tree's files in it at the same paths.
        if os.path.islink(host) and not (os.path.isdir(root + cur) and
                                         not os.path.islink(root + cur)):
            target = os.readlink(host)
            if not os.path.lexists(root + cur):
                os.symlink(target, root + cur)
            resolved = target if target.startswith("/") else \
                os.path.normpath(os.path.join(os.path.dirname(cur), target))
            rest = "/".join(parts[i + 1:])
            return mirror_path(root, resolved + ("/" + rest if rest else ""), binds, sysroot)
        if i < len(parts) - 1:
            os.makedirs(root + cur, exist_ok=True)
    if not os.path.exists(root + cur):
        open(root + cur, "w").close()
    binds.append([in_tree(sysroot, cur), cur, True])


def lay_out_libs(root, binaries):
    """Mirrors the closure of `binaries` (as lib_closure takes them) into
    the board root; returns the binds [host path, board path, read-only]."""
    binds = []
    for board_path, host_path in lib_closure(binaries):
        if host_path == board_path:
            mirror_path(root, board_path, binds)
        elif host_path.endswith(board_path):
            mirror_path(root, board_path, binds, host_path[:-len(board_path)])
        else:
            # Found through $ORIGIN somewhere else: the file itself, no links.
            os.makedirs(os.path.dirname(root + board_path), exist_ok=True)
            open(root + board_path, "a").close()
            binds.append([host_path, board_path, True])
    return binds
