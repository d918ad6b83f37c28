"""Run directories of the simulated boards and their clean-up: the marker
file a run is recognised by, the processes that belong to a run (found by
the namespaces the marker names, never by a path or a command line), and
the removal of runs whose owner is gone, with every failure reported."""

import ctypes
import json
import os
import shutil
import signal
import socket
import stat
import sys
import threading
import time

from simbase import CLONE_NEWNET, POLL_S, SIM_DIR, libc

RUN_DIR = os.environ.get("GWSIM_RUN_DIR", os.path.join(SIM_DIR, "run"))
MARKER = "gwsim-run"
MARKER_MAGIC = "simulated board run 1"
KILL_WAIT_S = 5.0        # processes of a run still there after SIGKILL this long: reported
SO_NETNS_COOKIE = 71


def proc_start_time(pid):
    """Start time of a running process; None when it is gone or a zombie
    (which runs nothing and is only waiting for its parent)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if len(fields) < 20 or fields[0] in ("Z", "X") else fields[19]


def ns_inode(pid, kind):
    try:
        return os.stat("/proc/%d/ns/%s" % (pid, kind)).st_ino
    except OSError:
        return None


def netns_inode(pid):
    return ns_inode(pid, "net")


def netns_command(pid, argv):
    """A program of this machine run in the network namespace of process
    `pid`, and in nothing else of it."""
    return ["nsenter", "-t", str(pid), "-n", "--"] + list(argv)


def socket_in_netns(pid, family, kind):
    """A socket of the network namespace of process `pid`. setns moves only
    the calling thread, so a short-lived thread makes the socket."""
    result = {}

    def make():
        try:
            fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
            try:
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(fd)
            result["sock"] = socket.socket(family, kind)
        except OSError as err:
            result["err"] = err

    t = threading.Thread(target=make)
    t.start()
    t.join()
    if "err" in result:
        raise result["err"]
    return result["sock"]


def netns_cookie(pid):
    """The kernel's cookie of a process's network namespace: unlike the
    inode number it is never given to another namespace."""
    try:
        with socket_in_netns(pid, socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            return int.from_bytes(s.getsockopt(socket.SOL_SOCKET, SO_NETNS_COOKIE, 8), "little")
    except OSError:
        return None


def process_identity(pid):
    """What the marker keeps of a process: its id and start time."""
    return [pid, proc_start_time(pid)]


def alive(identity):
    pid, start = identity
    return start is not None and proc_start_time(pid) == start


def net_identity(pid):
    """What the marker keeps of a network namespace."""
    return [netns_inode(pid), netns_cookie(pid)]


def pids_where(test):
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) != os.getpid():
            try:
                if test(int(name)):
                    out.append(int(name))
            except OSError:
                pass
    return out


def write_marker(run_dir, record):
    """The marker that makes a directory a run of this simulator (written
    atomically, root's only): {"owner": identity, "lan": net identity,
    "board": {"init": identity, "pidns": inode, "net": net identity}}."""
    tmp = os.path.join(run_dir, MARKER + ".new")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(dict(record, magic=MARKER_MAGIC), f)
    os.rename(tmp, os.path.join(run_dir, MARKER))


def read_marker(run_dir):
    """The marker of a run directory, or None when `run_dir` is not one:
    a real directory of root's, closed to others, holding root's marker."""
    try:
        st = os.lstat(run_dir)
        if not stat.S_ISDIR(st.st_mode) or st.st_uid != 0 or st.st_mode & 0o077:
            return None
        fd = os.open(os.path.join(run_dir, MARKER), os.O_RDONLY | os.O_NOFOLLOW)
        with os.fdopen(fd) as f:
            if os.fstat(f.fileno()).st_uid != 0:
                return None
            record = json.load(f)
    except (OSError, ValueError):
        return None
    return record if isinstance(record, dict) and record.get("magic") == MARKER_MAGIC else None


def run_processes(record):
    """Host ids of the processes of a run: in its board's PID namespace
    while that board's init lives (the namespace's inode is then still
    that namespace's), or in its board's or LAN's network namespace (the
    cookie tells that namespace from a later one with the same inode)."""
    pidns = None
    board = record.get("board") or {}
    if board.get("init") and alive(board["init"]) and \
            ns_inode(board["init"][0], "pid") == board.get("pidns"):
        pidns = board["pidns"]
    nets = {inode: cookie for inode, cookie in
            (n for n in (board.get("net"), record.get("lan")) if n) if inode and cookie}
    cookies = {}

    def belongs(pid):
        if pidns is not None and ns_inode(pid, "pid") == pidns:
            return True
        inode = netns_inode(pid)
        if inode not in nets:
            return False
        if inode not in cookies:
            cookies[inode] = netns_cookie(pid)
        return cookies[inode] == nets[inode]

    return pids_where(belongs)


def run_dir_processes(run_dir, _lan_inode=None):
    """Processes of the run in `run_dir` (none when it is no run)."""
    record = read_marker(run_dir)
    return run_processes(record) if record else []


def end_processes(record):
    """SIGKILLs the processes of a run and waits until they are gone;
    returns the ids still there."""
    deadline = time.monotonic() + KILL_WAIT_S
    while True:
        pids = run_processes(record)
        if not pids or time.monotonic() > deadline:
            return pids
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(POLL_S)


def remove_run(run_dir, record):
    """Ends what is left of a run and removes its directory; returns what
    could not be done (empty when all went)."""
    failures = []
    left = end_processes(record)
    if left:
        failures.append("%s: processes %s would not end" % (run_dir, left))
    return failures + remove_run_dir(run_dir)


def remove_run_dir(run_dir):
    """Removes a run directory, its marker last: a removal that fails half
    way leaves a run that the next clean-up still knows. Returns the
    failures."""
    errors = []

    def failed(_func, path, exc):
        errors.append("%s: %s" % (path, exc[1]))

    for name in sorted(os.listdir(run_dir)):
        path = os.path.join(run_dir, name)
        if name == MARKER:
            continue
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, onerror=failed)
        else:
            try:
                os.unlink(path)
            except OSError as err:
                failed(None, path, (None, err))
    if not errors:
        try:
            os.unlink(os.path.join(run_dir, MARKER))
            os.rmdir(run_dir)
        except OSError as err:
            failed(None, run_dir, (None, err))
    return errors[:5]


def clean_stale_report(run_base=RUN_DIR):
    """Removes the runs under `run_base` whose owner process is gone (a
    crash, SIGKILL). Only directories with this simulator's marker count;
    nothing else there is looked at. Returns (removed dirs, failures)."""
    removed, failures = [], []
    try:
        names = os.listdir(run_base)
    except FileNotFoundError:
        return removed, failures
    for name in names:
        run_dir = os.path.join(run_base, name)
        record = read_marker(run_dir)
        if record is None or alive(record.get("owner") or [0, None]):
            continue
        problems = remove_run(run_dir, record)
        if problems:
            failures += problems
        else:
            removed.append(run_dir)
    return removed, failures


def clean_stale(run_base=RUN_DIR):
    """clean_stale_report, with its failures told on stderr; returns the
    removed run directories."""
    removed, failures = clean_stale_report(run_base)
    for text in failures:
        sys.stderr.write("simulated board clean-up failed: %s\n" % text)
    return removed
