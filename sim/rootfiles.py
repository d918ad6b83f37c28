"""This machine's way into the board root: board paths resolved as the
board itself would resolve them, every symbolic link kept inside the root,
so that a link a program of the board planted (/tmp -> /etc, say) never
makes the simulator read, write or remove a file of this machine."""

import ctypes
import errno
import os
import shutil
import stat
import struct

from simbase import libc

SYS_OPENAT2 = 437  # the same on every architecture the kernel has it for
RESOLVE_NO_MAGICLINKS = 0x02
RESOLVE_IN_ROOT = 0x10


def open_in_root(root_fd, rel, flags, mode=0):
    """openat2 of board path `rel` below the root descriptor, its links
    resolved as if the root were '/'; returns the descriptor."""
    how = struct.pack("=QQQ", flags | os.O_CLOEXEC, mode, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS)
    buf = ctypes.create_string_buffer(how, len(how))
    fd = libc.syscall(SYS_OPENAT2, root_fd, rel.encode() or b".", buf, ctypes.c_size_t(len(how)))
    if fd < 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), rel)
    return fd


def make_dir_at(dfd, name):
    try:
        os.mkdir(name, dir_fd=dfd)
    except FileExistsError:
        pass


def remove_at(dfd, name):
    """Removes entry `name` of directory `dfd` (a tree: all of it; a link:
    the link); nothing when it is not there."""
    try:
        if stat.S_ISDIR(os.lstat(name, dir_fd=dfd).st_mode):
            shutil.rmtree(name, dir_fd=dfd)
        else:
            os.unlink(name, dir_fd=dfd)
    except FileNotFoundError:
        pass


class RootFiles:
    """Files of one board root, reached from this machine."""

    def __init__(self, root):
        self.root = root

    def _split(self, p):
        parts = [x for x in p.split("/") if x]
        return "/".join(parts[:-1]), (parts[-1] if parts else "")

    def _open_root(self):
        return os.open(self.root, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)

    def open_dir(self, rel, create=False):
        """Descriptor of the board directory `rel` (made when `create`)."""
        root_fd = self._open_root()
        try:
            cur = ""
            for part in [x for x in rel.split("/") if x] if create else []:
                cur += "/" + part
                try:
                    os.close(open_in_root(root_fd, cur, os.O_PATH | os.O_DIRECTORY))
                except FileNotFoundError:
                    parent = open_in_root(root_fd, os.path.dirname(cur), os.O_PATH | os.O_DIRECTORY)
                    try:
                        make_dir_at(parent, part)
                    finally:
                        os.close(parent)
            return open_in_root(root_fd, rel, os.O_RDONLY | os.O_DIRECTORY)
        finally:
            os.close(root_fd)

    def host_path(self, p):
        """This machine's path of board path `p`: its directory with every
        link resolved inside the root, then its last name as it is. Raises
        FileNotFoundError when the directory is not there for the board and
        a link is on the way to it."""
        parent, name = self._split(p)
        try:
            fd = self.open_dir(parent)
        except OSError as err:
            if err.errno not in (errno.ENOENT, errno.ENOTDIR, errno.ELOOP):
                raise
            # Not there: the plain path, unless a link on it would lead on.
            cur = self.root
            for part in [x for x in parent.split("/") if x]:
                cur = os.path.join(cur, part)
                if os.path.islink(cur):
                    raise FileNotFoundError(2, "no such board directory", parent)
                if not os.path.lexists(cur):
                    break
            return os.path.join(self.root, p.lstrip("/"))
        try:
            real = os.readlink("/proc/self/fd/%d" % fd)
        finally:
            os.close(fd)
        return os.path.join(real, name) if name else real

    def stat(self, p):
        """os.stat of a board file, its links resolved inside the root."""
        root_fd = self._open_root()
        try:
            fd = open_in_root(root_fd, p, os.O_PATH)
        finally:
            os.close(root_fd)
        try:
            return os.fstat(fd)
        finally:
            os.close(fd)

    def read(self, p, binary):
        fd = self._open_root()
        try:
            return os.fdopen(open_in_root(fd, p, os.O_RDONLY), "rb" if binary else "r",
                             **({} if binary else {"newline": ""}))
        finally:
            os.close(fd)

    def write(self, p, data):
        """Writes a board file (its directories made); a link in its place
        is replaced, not followed."""
        parent, name = self._split(p)
        dfd = self.open_dir(parent, create=True)
        try:
            flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC
            try:
                fd = os.open(name, flags, 0o644, dir_fd=dfd)
            except OSError:
                if not stat.S_ISLNK(os.lstat(name, dir_fd=dfd).st_mode):
                    raise
                os.unlink(name, dir_fd=dfd)
                fd = os.open(name, flags, 0o644, dir_fd=dfd)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                owner = os.fstat(dfd)
                os.fchown(f.fileno(), owner.st_uid, owner.st_gid)
        finally:
            os.close(dfd)

    def overwrite(self, p, data):
        """Writes new bytes over a board file in place, so that a program
        holding it open reads them there, as it would a device attribute;
        a file that is not there (or a link in its place) is written anew
        with replace."""
        parent, name = self._split(p)
        dfd = self.open_dir(parent, create=True)
        try:
            try:
                fd = os.open(name, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dfd)
            except OSError as err:
                if err.errno not in (errno.ENOENT, errno.ELOOP):
                    raise
                fd = None
            if fd is not None:
                try:
                    os.pwrite(fd, data, 0)
                    os.ftruncate(fd, len(data))
                finally:
                    os.close(fd)
                return
        finally:
            os.close(dfd)
        self.replace(p, data)

    def replace(self, p, data):
        """Writes a board file anew under another name and renames it into
        place: a reader sees the old or the new bytes, never a part."""
        parent, name = self._split(p)
        dfd = self.open_dir(parent, create=True)
        try:
            tmp = name + ".new"
            try:
                os.unlink(tmp, dir_fd=dfd)
            except FileNotFoundError:
                pass
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644, dir_fd=dfd)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                owner = os.fstat(dfd)
                os.fchown(f.fileno(), owner.st_uid, owner.st_gid)
            os.replace(tmp, name, src_dir_fd=dfd, dst_dir_fd=dfd)
        finally:
            os.close(dfd)

    def remove(self, p):
        """Removes a board file, link or tree if it is there."""
        parent, name = self._split(p)
        try:
            dfd = self.open_dir(parent)
        except FileNotFoundError:
            return
        try:
            remove_at(dfd, name)
        finally:
            os.close(dfd)

    def empty_dir(self, p):
        """Makes board directory `p` a real, empty directory."""
        parent, name = self._split(p)
        dfd = self.open_dir(parent, create=True)
        try:
            try:
                if not stat.S_ISDIR(os.lstat(name, dir_fd=dfd).st_mode):
                    os.unlink(name, dir_fd=dfd)
            except FileNotFoundError:
                pass
            make_dir_at(dfd, name)
            sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=dfd)
        finally:
            os.close(dfd)
        try:
            for entry in os.listdir(sub):
                remove_at(sub, entry)
        finally:
            os.close(sub)
