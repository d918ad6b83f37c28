"""Run directories of the simulated boards and their clean-up: the owner
file a run is recognised by, the processes that belong to a run, and the
removal of runs whose owner is gone."""

import os
import shutil
import signal
import time

from simbase import SIM_DIR

RUN_DIR = os.environ.get("GWSIM_RUN_DIR", os.path.join(SIM_DIR, "run"))
STALE_UNOWNED_S = 60.0   # a run directory without owner file this old is a crash's


def proc_start_time(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def netns_inode(pid):
    try:
        return os.stat("/proc/%d/ns/net" % pid).st_ino
    except OSError:
        return None


def kill_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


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


def run_dir_processes(run_dir, lan_inode):
    """Processes of a run: chrooted into its root, in its LAN, or launched
    with its configuration."""
    root = os.path.join(run_dir, "root")

    def belongs(pid):
        if lan_inode is not None and netns_inode(pid) == lan_inode:
            return True
        if os.readlink("/proc/%d/root" % pid).startswith(root):
            return True
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return run_dir.encode() + b"/" in f.read()

    return pids_where(belongs)


def clean_stale(run_base=RUN_DIR):
    """Removes the runs whose owner process is gone (a crash, SIGKILL), with
    any process still left of them. Returns the removed run directories."""
    removed = []
    if not os.path.isdir(run_base):
        return removed
    for name in os.listdir(run_base):
        run_dir = os.path.join(run_base, name)
        try:
            with open(os.path.join(run_dir, "owner")) as f:
                pid, start, lan_inode = (f.read().split() + ["", "", ""])[:3]
        except OSError:
            # A run being made has no owner file for a moment.
            try:
                if time.time() - os.stat(run_dir).st_mtime < STALE_UNOWNED_S:
                    continue
            except OSError:
                continue
            pid, start, lan_inode = "0", "", ""
        if pid.isdigit() and int(pid) and proc_start_time(int(pid)) == start:
            continue
        kill_pids(run_dir_processes(run_dir, int(lan_inode) if lan_inode.isdigit() else None))
        shutil.rmtree(run_dir, ignore_errors=True)
        removed.append(run_dir)
    return removed
