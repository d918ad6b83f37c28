#!/usr/bin/python3
"""Namespace launcher of the simulated board (run by board.py, never by hand).

  launcher.py board CONFIG   new mount, PID, IPC and UTS namespaces; the
                             first process of the new PID namespace mounts
                             the board root, enters the board's own user and
                             network namespaces and execs the board's
                             /sbin/init inside the chroot.
  launcher.py lan CONFIG     a holder of the LAN network namespace.
  launcher.py exec CONFIG    one board command inside a running board, with
                             the restrictions of the board's own programs.

Both watch a life pipe whose write end only the owning Board holds: when the
owner dies for any reason the pipe reads end-of-file and everything in the
namespaces is killed, so nothing outlives the simulator.

Protocol on the status pipe (one line each): "ready PID" once the namespaces
exist (PID is the host id of the board's init or of the LAN holder), "error
TEXT" when a set-up step failed. The board waits for one line "go" on its
control pipe before it chroots, so the owner can plug eth0 in first.
"""

import ctypes
import json
import os
import select
import signal
import sys

from rootfiles import open_in_root

CLONE_NEWNS = 0x00020000
CLONE_NEWUTS = 0x04000000
CLONE_NEWIPC = 0x08000000
CLONE_NEWUSER = 0x10000000
CLONE_NEWPID = 0x20000000
CLONE_NEWNET = 0x40000000

MS_RDONLY = 1
MS_NOSUID = 2
MS_NODEV = 4
MS_NOEXEC = 8
MS_REMOUNT = 32
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18

PR_SET_PDEATHSIG = 1
PR_CAPBSET_DROP = 24
PR_SET_NO_NEW_PRIVS = 38

# The board's root is this unprivileged user of this machine (a user
# namespace maps the board's ids 0-65535 onto this range): files the board
# makes belong to it, and no right of this machine's root reaches out.
BOARD_UID_BASE = 0x70000000
BOARD_ID_COUNT = 65536

CAP_NUMBERS = {
    "CAP_CHOWN": 0, "CAP_DAC_OVERRIDE": 1, "CAP_DAC_READ_SEARCH": 2, "CAP_FOWNER": 3,
    "CAP_FSETID": 4, "CAP_KILL": 5, "CAP_SETGID": 6, "CAP_SETUID": 7, "CAP_SETPCAP": 8,
    "CAP_LINUX_IMMUTABLE": 9, "CAP_NET_BIND_SERVICE": 10, "CAP_NET_BROADCAST": 11,
    "CAP_NET_ADMIN": 12, "CAP_NET_RAW": 13, "CAP_IPC_LOCK": 14, "CAP_IPC_OWNER": 15,
    "CAP_SYS_MODULE": 16, "CAP_SYS_RAWIO": 17, "CAP_SYS_CHROOT": 18, "CAP_SYS_PTRACE": 19,
    "CAP_SYS_PACCT": 20, "CAP_SYS_ADMIN": 21, "CAP_SYS_BOOT": 22, "CAP_SYS_NICE": 23,
    "CAP_SYS_RESOURCE": 24, "CAP_SYS_TIME": 25, "CAP_SYS_TTY_CONFIG": 26, "CAP_MKNOD": 27,
    "CAP_LEASE": 28, "CAP_AUDIT_WRITE": 29, "CAP_AUDIT_CONTROL": 30, "CAP_SETFCAP": 31,
    "CAP_MAC_OVERRIDE": 32, "CAP_MAC_ADMIN": 33, "CAP_SYSLOG": 34, "CAP_WAKE_ALARM": 35,
    "CAP_BLOCK_SUSPEND": 36, "CAP_AUDIT_READ": 37, "CAP_PERFMON": 38, "CAP_BPF": 39,
    "CAP_CHECKPOINT_RESTORE": 40,
}

# The only capabilities a board program can ever hold (the bounding set; all
# of them count inside the board's own user and network namespaces only):
#   NET_ADMIN         ifconfig, route, ip, ethtool, udhcpc, the gateway's MAC
#   NET_RAW           ping, arping, traceroute, udhcpc's packet socket
#   NET_BIND_SERVICE  the gateway's FTP, web and Modbus ports, udhcpc's port 68
#   CHOWN, FOWNER, DAC_OVERRIDE   chown, chmod and files of the board's root
# Every board process runs as the board's root, so kill needs no capability.
KEPT_CAPS = ("CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_FOWNER", "CAP_NET_BIND_SERVICE",
             "CAP_NET_ADMIN", "CAP_NET_RAW")

# Environment of the board's programs: nothing of this machine's.
BOARD_ENV = {"PATH": "/bin:/sbin:/usr/bin:/usr/sbin", "HOME": "/", "TERM": "vt100"}

libc = ctypes.CDLL(None, use_errno=True)

with open("/proc/sys/kernel/cap_last_cap") as _f:
    LAST_CAP = int(_f.read())


class SetupError(Exception):
    pass


def check(ret, what):
    if ret != 0:
        err = ctypes.get_errno()
        raise SetupError("%s: %s" % (what, os.strerror(err)))


def mount(src, target, fstype, flags, data=None):
    check(libc.mount(src and src.encode(), target.encode(), fstype and fstype.encode(),
                     ctypes.c_ulong(flags), data and data.encode()),
          "mount %s on %s" % (src, target))


def in_root(root_fd, target):
    """A mount point inside the board root as the board resolves it, so a
    link the board planted on the way cannot carry a mount out of the root
    (the last name itself is not followed)."""
    fd = open_in_root(root_fd, target, os.O_PATH | os.O_NOFOLLOW)
    return fd, "/proc/self/fd/%d" % fd


def mount_in_root(root_fd, src, target, fstype, flags, readonly=False, data=None):
    """Mounts on a point inside the root (a bind when fstype is None; src
    None binds the point onto itself); a read-only bind is remounted
    through the new mount, found anew."""
    fd, point = in_root(root_fd, target)
    try:
        mount(point if src is None else src, point, fstype, MS_BIND if fstype is None else flags,
              data)
    finally:
        os.close(fd)
    if readonly:
        fd, point = in_root(root_fd, target)
        try:
            mount(None, point, None, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID)
        finally:
            os.close(fd)


def status(fd, text):
    os.write(fd, (text + "\n").encode())


def read_line(fd):
    """One line from a pipe; '' on end-of-file."""
    data = b""
    while not data.endswith(b"\n"):
        chunk = os.read(fd, 1)
        if not chunk:
            return ""
        data += chunk
    return data.decode().strip()


def netns_inode(pid):
    try:
        return os.stat("/proc/%d/ns/net" % pid).st_ino
    except OSError:
        return None


def kill_netns_members(inode, keep):
    """SIGKILL every process in the network namespace with this inode."""
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == keep:
            continue
        if netns_inode(int(name)) == inode:
            try:
                os.kill(int(name), signal.SIGKILL)
            except OSError:
                pass


def wait_life_or_child(life_fd, child):
    """Blocks until the owner goes away or the child ends; returns the child's
    wait status, or None when the owner went away first."""
    pidfd = os.pidfd_open(child) if child else None
    poller = select.poll()
    poller.register(life_fd, select.POLLIN | select.POLLHUP)
    if pidfd is not None:
        poller.register(pidfd, select.POLLIN)
    while True:
        for fd, _ in poller.poll():
            if fd == pidfd:
                return os.waitpid(child, 0)[1]
            if fd == life_fd and not os.read(life_fd, 64):
                return None


def map_ids(pid):
    """Maps the user namespace of process `pid`: its ids 0-65535 are the
    board's range of this machine's ids."""
    for name in ("uid_map", "gid_map"):
        with open("/proc/%d/%s" % (pid, name), "w") as f:
            f.write("0 %d %d\n" % (BOARD_UID_BASE, BOARD_ID_COUNT))


def become_board_root():
    """In a freshly mapped user namespace: the ids of the board's root, with
    every capability of that namespace until the bounding set is cut."""
    os.setgroups([])
    os.setresgid(0, 0, 0)
    os.setresuid(0, 0, 0)


def board_child(cfg, from_launcher, to_launcher):
    """First process of the board's PID namespace: the mounts of the board
    root (with this machine's rights), then the board's own user and network
    namespaces, then init chrooted."""
    # Dies with the launcher, and so takes the whole PID namespace along.
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    root = cfg["root"]
    try:
        name = cfg["hostname"].encode()
        check(libc.sethostname(name, len(name)), "sethostname")
        # The root's own mount: nothing the board writes there is a setuid
        # program or a device for anyone. The binds below land on it.
        mount(root, root, None, MS_BIND)
        mount(None, root, None, MS_BIND | MS_REMOUNT | MS_NOSUID | MS_NODEV)
        root_fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        for src, target, readonly in cfg["binds"]:
            mount_in_root(root_fd, src, target, None, 0, readonly)
        mount_in_root(root_fd, "proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
        # A small flash that fills up: a file system of its own, the board's.
        for target, kib in cfg.get("tmpfs", []):
            mount_in_root(root_fd, "tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                          data="size=%dk,mode=0755,uid=%d,gid=%d"
                          % (int(kib), BOARD_UID_BASE, BOARD_UID_BASE))
        # Kernel tunables are this machine's: read-only inside.
        for target in ("/proc/sys", "/proc/sysrq-trigger"):
            try:
                mount_in_root(root_fd, None, target, None, 0, True)
            except FileNotFoundError:
                pass  # a kernel without it
        # The mounts belong to a namespace of this machine's user: from the
        # board's user namespace none of them can be undone or changed.
        check(libc.unshare(CLONE_NEWUSER), "unshare user namespace")
        status(to_launcher, "map")
        if read_line(from_launcher) != "mapped":
            os._exit(1)
        become_board_root()
        # New credentials cleared the parent-death signal; a launcher gone in
        # between shows as end-of-file below.
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        # The network namespace belongs to the board's user: its root may
        # set addresses and routes there and nowhere else.
        check(libc.unshare(CLONE_NEWNET), "unshare network namespace")
        status(to_launcher, "ready")
        # End-of-file instead of "go": the launcher is gone, or the owner gave up.
        if read_line(from_launcher) != "go":
            os._exit(1)
        # The run directory above the root is closed to the board's user: the
        # way in is the descriptor opened before.
        os.fchdir(root_fd)
        os.chroot(".")
        os.chdir("/")
        os.close(root_fd)
        restrict()
    except (SetupError, OSError) as err:
        os.write(2, ("board set-up failed: %s\n" % err).encode())
        os._exit(127)
    close_inherited()
    os.execve("/sbin/init", ["/sbin/init"] + cfg["argv"], BOARD_ENV)


def run_board(cfg):
    life_fd, ctl_fd, status_fd = cfg["life_fd"], cfg["ctl_fd"], cfg["status_fd"]
    try:
        check(libc.unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS), "unshare")
        # Mounts made for the board must never show up on this machine.
        mount(None, "/", None, MS_REC | MS_PRIVATE)
    except SetupError as err:
        status(status_fd, "error %s" % err)
        return 1
    down_r, down_w = os.pipe()
    up_r, up_w = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(down_w)
        os.close(up_r)
        board_child(cfg, down_r, up_w)
    os.close(down_r)
    os.close(up_w)
    try:
        if read_line(up_r) != "map":
            raise SetupError("board set-up failed (see the console)")
        map_ids(child)
        os.write(down_w, b"mapped\n")
        if read_line(up_r) != "ready":
            raise SetupError("board set-up failed (see the console)")
    except (SetupError, OSError) as err:
        status(status_fd, "error %s" % err)
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        return 1
    status(status_fd, "ready %d" % child)
    if read_line(ctl_fd) == "go":
        os.write(down_w, b"go\n")
    os.close(down_w)
    wstatus = wait_life_or_child(life_fd, child)
    if wstatus is None:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        return 1
    code = os.waitstatus_to_exitcode(wstatus)
    return code if code >= 0 else 128 - code


def run_lan(cfg):
    life_fd, status_fd = cfg["life_fd"], cfg["status_fd"]
    try:
        check(libc.unshare(CLONE_NEWNET), "unshare")
    except SetupError as err:
        status(status_fd, "error %s" % err)
        return 1
    status(status_fd, "ready %d" % os.getpid())
    wait_life_or_child(life_fd, None)
    # Peers started in the LAN must not outlive it.
    kill_netns_members(netns_inode(os.getpid()), os.getpid())
    return 0


def restrict():
    """Cuts the bounding set to KEPT_CAPS (every capability this kernel has,
    known here by name or not) and bars gaining any back on exec."""
    kept = {CAP_NUMBERS[name] for name in KEPT_CAPS}
    for cap in range(LAST_CAP + 1):
        if cap not in kept:
            check(libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0), "drop capability %d" % cap)
    check(libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), "no new privileges")


def close_inherited():
    """No descriptor of this machine's files goes into the board."""
    if libc.syscall(436, 3, ctypes.c_uint(0xFFFFFFFF), 0) != 0:  # close_range
        os.closerange(3, os.sysconf("SC_OPEN_MAX"))


def board_program(name):
    """Path of a board command along the board's PATH (inside the chroot:
    the standard library's search would import modules that are not there)."""
    if "/" in name:
        return name
    for d in BOARD_ENV["PATH"].split(":"):
        if os.access(d + "/" + name, os.X_OK):
            return d + "/" + name
    raise FileNotFoundError(2, "not found")


def run_exec(cfg):
    pid = cfg["pid"]
    # This machine's root joins the namespaces this machine owns first, then
    # the board's network namespace, and becomes the board's root last.
    flags = (("ipc", CLONE_NEWIPC), ("uts", CLONE_NEWUTS), ("pid", CLONE_NEWPID),
             ("mnt", CLONE_NEWNS), ("net", CLONE_NEWNET), ("user", CLONE_NEWUSER))
    fds = [(os.open("/proc/%d/ns/%s" % (pid, ns), os.O_RDONLY), flag) for ns, flag in flags]
    root_fd = None
    for fd, flag in fds:
        if flag == CLONE_NEWUSER:
            root_fd = os.open(cfg["root"], os.O_RDONLY | os.O_DIRECTORY)
        check(libc.setns(fd, flag), "setns")
        os.close(fd)
    become_board_root()
    os.fchdir(root_fd)
    os.chroot(".")
    os.chdir("/")
    os.close(root_fd)
    restrict()
    close_inherited()
    child = os.fork()  # only children enter the PID namespace
    if child == 0:
        try:
            os.execve(board_program(cfg["argv"][0]), cfg["argv"], BOARD_ENV)
        except OSError as err:
            os.write(2, ("%s: %s\n" % (cfg["argv"][0], err.strerror)).encode())
            os._exit(127)
    code = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
    return code if code >= 0 else 128 - code


def main():
    with open(sys.argv[2]) as f:
        cfg = json.load(f)
    return {"board": run_board, "lan": run_lan, "exec": run_exec}[sys.argv[1]](cfg)


if __name__ == "__main__":
    sys.exit(main())
