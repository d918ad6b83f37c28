#!/usr/bin/python3
"""Namespace launcher of the simulated board (run by board.py, never by hand).

  launcher.py board CONFIG   new mount, PID, network, IPC and UTS namespaces;
                             the first process of the new PID namespace sets
                             up the board root and execs the board's /sbin/init
                             inside the chroot.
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

CLONE_NEWNS = 0x00020000
CLONE_NEWUTS = 0x04000000
CLONE_NEWIPC = 0x08000000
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

# Capabilities the board's programs never get: the clock, rebooting this
# machine, modules, raw devices, mounts and chroot (the way out of a chroot),
# tracing, kernel logs, audit and security policy. Dropped from the bounding
# set, so not even a root program started inside can take them back.
DROPPED_CAPS = {
    "CAP_SYS_MODULE": 16, "CAP_SYS_RAWIO": 17, "CAP_SYS_CHROOT": 18,
    "CAP_SYS_PTRACE": 19, "CAP_SYS_PACCT": 20, "CAP_SYS_ADMIN": 21,
    "CAP_SYS_BOOT": 22, "CAP_SYS_TIME": 25, "CAP_SYS_TTY_CONFIG": 26,
    "CAP_MKNOD": 27, "CAP_AUDIT_WRITE": 29, "CAP_AUDIT_CONTROL": 30,
    "CAP_MAC_OVERRIDE": 32, "CAP_MAC_ADMIN": 33, "CAP_SYSLOG": 34,
    "CAP_WAKE_ALARM": 35, "CAP_BLOCK_SUSPEND": 36, "CAP_AUDIT_READ": 37,
    "CAP_PERFMON": 38, "CAP_BPF": 39, "CAP_CHECKPOINT_RESTORE": 40,
}

# Environment of the board's programs: nothing of this machine's.
BOARD_ENV = {"PATH": "/bin:/sbin:/usr/bin:/usr/sbin", "HOME": "/", "TERM": "vt100"}

libc = ctypes.CDLL(None, use_errno=True)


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


def bind(src, target, readonly):
    mount(src, target, None, MS_BIND)
    if readonly:
        mount(None, target, None, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID)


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


def board_child(cfg, go_fd):
    """First process of the board's PID namespace: root set-up, then init."""
    # Dies with the launcher, and so takes the whole PID namespace along.
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    # End-of-file instead of "go": the launcher is gone, or the owner gave up.
    if read_line(go_fd) != "go":
        os._exit(1)
    root = cfg["root"]
    try:
        name = cfg["hostname"].encode()
        check(libc.sethostname(name, len(name)), "sethostname")
        for src, target, readonly in cfg["binds"]:
            bind(src, root + target, readonly)
        mount("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
        # Kernel tunables are this machine's: read-only inside.
        for target in ("/proc/sys", "/proc/sysrq-trigger"):
            if os.path.exists(root + target):
                bind(root + target, root + target, True)
        os.chroot(root)
        os.chdir("/")
        drop_caps()
    except (SetupError, OSError) as err:
        os.write(2, ("board set-up failed: %s\n" % err).encode())
        os._exit(127)
    os.closerange(3, 1024)
    os.execve("/sbin/init", ["/sbin/init"] + cfg["argv"], BOARD_ENV)


def run_board(cfg):
    life_fd, ctl_fd, status_fd = cfg["life_fd"], cfg["ctl_fd"], cfg["status_fd"]
    try:
        check(libc.unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC |
                           CLONE_NEWUTS), "unshare")
        # Mounts made for the board must never show up on this machine.
        mount(None, "/", None, MS_REC | MS_PRIVATE)
    except SetupError as err:
        status(status_fd, "error %s" % err)
        return 1
    go_r, go_w = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(go_w)
        board_child(cfg, go_r)
    os.close(go_r)
    status(status_fd, "ready %d" % child)
    if read_line(ctl_fd) == "go":
        os.write(go_w, b"go\n")
    os.close(go_w)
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


def drop_caps():
    for cap in DROPPED_CAPS.values():
        libc.prctl(PR_CAPBSET_DROP, cap)  # unknown to older kernels: ignored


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
    flags = (("ipc", CLONE_NEWIPC), ("uts", CLONE_NEWUTS), ("net", CLONE_NEWNET),
             ("pid", CLONE_NEWPID), ("mnt", CLONE_NEWNS))
    fds = [(os.open("/proc/%d/ns/%s" % (pid, ns), os.O_RDONLY), flag) for ns, flag in flags]
    for fd, flag in fds:
        check(libc.setns(fd, flag), "setns")
        os.close(fd)
    os.chroot(cfg["root"])
    os.chdir("/")
    drop_caps()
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
