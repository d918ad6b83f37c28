"""The simulated board is sealed off: it changes nothing of this machine (its
clock, network, root, processes, mounts, IPC), sees nothing of it, a program
inside that means harm gets nowhere, and everything the board made is gone
after it stops, even when its owner crashed; clean-up touches nothing else."""

import array
import datetime
import fcntl
import json
import os
import re
import subprocess
import sys
import textwrap
import time

import pytest

import board as sim
import launcher
from checks import wait_for
from conftest import REPO_DIR

HOST_FILES = ("/tmr.ini", "/tmr-work-mode.ini", "/tmr-modbus.ini", "/fw.bin", "/log")


def host_state():
    def out(argv):
        return subprocess.run(argv, capture_output=True, text=True, check=True).stdout

    # Other programs of this machine may make and remove queues meanwhile:
    # the board's would be the ones its user made.
    with open("/proc/sysvipc/msg") as f:
        queues = [line for line in f.read().splitlines()[1:]
                  if int(line.split()[9]) == sim.BOARD_UID]
    return {
        "links": re.sub(r"\s+", " ", out(["ip", "-o", "link", "show"])),
        "addrs": out(["ip", "-o", "addr", "show"]),
        "routes": out(["ip", "route", "show", "table", "all"]),
        "files": [p for p in HOST_FILES if os.path.lexists(p)],
        "queues": queues,
        "hostname": os.uname().nodename,
    }


def clock_skew():
    """Real-time minus monotonic clock: changes only when the clock is set."""
    return time.time() - time.monotonic()


def mounts_under(path):
    with open("/proc/self/mountinfo") as f:
        return [line for line in f if path in line]


def test_intrusive_board_changes_nothing_of_this_machine(board_factory):
    before, skew = host_state(), clock_skew()
    # The gateway sets the MAC and the clock from the RTC (the board's clock
    # starts at 1970), runs the link watch and DHCP; on top of that the board's
    # own tools set an address, a default route and the real clock.
    b = board_factory(mode=3, clock=datetime.datetime(1970, 1, 1))
    b.wait_console(r"\[RTC set to System\] date -s", timeout=15)
    assert b.board_clock().year > 2000
    # The gateway's DHCP client may take the address back in between: again
    # until all three hold at once.
    wait_for(lambda: b.board_exec(["sh", "-c", (
        "ifconfig eth0 %s netmask 255.255.255.0 && route add default gw %s && "
        "ifconfig eth0 hw ether 02:00:00:00:00:99 && route -n | grep -q ' UG '") % (
            sim.BOARD_IP, sim.LAN_IP)]).returncode == 0, "an address and a route set")
    # BusyBox's own date would set the real clock: the board has no right to.
    r = b.board_exec(["busybox", "date", "-s", "2001.01.01-00:00:00"])
    assert "can't set date: Operation not permitted" in r.stderr
    run_dir = b.run_dir
    assert host_state() == before
    assert mounts_under(run_dir) == []
    gw = b.gateway_pid()
    for ns in ("mnt", "pid", "net", "ipc", "uts"):
        assert os.readlink("/proc/%d/ns/%s" % (gw, ns)) != os.readlink("/proc/self/ns/" + ns)
    assert os.readlink("/proc/%d/root" % gw) == b.root
    assert os.stat("/proc/%d" % gw).st_uid == sim.BOARD_UID  # not this machine's root

    b.close()
    assert host_state() == before
    assert abs(clock_skew() - skew) < 1.0
    assert mounts_under(run_dir) == []
    assert sim.run_dir_processes(run_dir, None) == []
    assert not os.path.exists(run_dir)


def test_board_sees_only_its_own_files_processes_and_rights(board_factory):
    b = board_factory(mode=0)
    b.wait_console(r"\[MODE\]", timeout=15)
    listing = b.board_exec(["ls", "/"]).stdout.split()
    assert set(listing) <= {"bin", "dev", "etc", "lib", "lib64", "log", "proc", "sbin", "sys",
                            "tmp", "usr", "var", "web", "tmr-work-mode.ini", "tmr.ini"}
    found = b.board_exec(["find", "/", "-path", "/proc", "-prune", "-o", "-path", "/sys",
                          "-prune", "-o", "-type", "f", "-perm", "-100", "-print"]).stdout.split()
    programs = {p for p in found if not re.match(r"/(usr/)?lib(64)?/", p)}
    stand_ins = {"/bin/ps", "/bin/date", "/bin/nslookup", "/sbin/init", "/sbin/reboot",
                 "/usr/sbin/ntpdate", "/usr/share/udhcpc/default.script"}
    # The ARM build runs through the emulator the simulator copied in.
    emulator = {sim.QEMU_ARM} if sim.Elf(b.binary).machine == sim.EM_ARM else set()
    assert programs == stand_ins | emulator | {"/bin/busybox", "/usr/sbin/ethtool",
                                               "/usr/bin/gateway"}
    # Shared libraries only, and read-only.
    r = b.board_exec(["sh", "-c", "echo x > /usr/lib/x86_64-linux-gnu/libc.so.6"])
    assert r.returncode != 0
    commands = [line.split(None, 4)[4] for line in b.board_exec(["ps"]).stdout.splitlines()[1:]]
    assert all(sim.program_of([w.encode() for w in c.split()]) in (b"/bin/sh", b"/usr/bin/gateway")
               for c in commands), commands
    status = b.board_exec(["cat", "/proc/self/status"]).stdout
    bounding = int(re.search(r"CapBnd:\s*([0-9a-f]+)", status).group(1), 16)
    assert bounding == sum(1 << launcher.CAP_NUMBERS[c] for c in launcher.KEPT_CAPS)
    assert b.board_exec(["hostname"]).stdout.strip() == "board"
    assert b.board_exec(["env"]).stdout.split() == ["HOME=/", "TERM=vt100",
                                                   "PATH=/bin:/sbin:/usr/bin:/usr/sbin"] or \
        "PATH=/bin:/sbin:/usr/bin:/usr/sbin" in b.board_exec(["env"]).stdout


def test_boards_side_by_side_each_in_its_own_lan(board_factory):
    boards = [board_factory(mode=0), board_factory(mode=0)]
    for b in boards:
        b.line("ttyS5").read_until("AT Command Ready\r\n\r\n", timeout=15)
        b.board_exec(["ifconfig", "eth0", sim.BOARD_IP, "netmask", "255.255.255.0"], check=True)
    for b in boards:
        r = b.lan_exec(["busybox", "ping", "-c", "1", "-W", "5", sim.BOARD_IP])
        assert ", 0% packet loss" in r.stdout
        neighbours = b.lan_exec(["ip", "neigh", "show", "dev", "br0"]).stdout
        assert len([n for n in neighbours.splitlines() if "lladdr" in n]) == 1
    a, c = boards
    a.line("ttyS5").write("AT\r")
    a.line("ttyS5").read_until("OK", timeout=5)
    assert c.line("ttyS5").read(timeout=0.3) == b""
    assert a.gateway_pid() != c.gateway_pid()


HOSTILE_C = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile.c")

# What the kernel must answer to each attempt of hostile.c ("ok": it worked,
# harmlessly, inside the board).
REFUSED = {
    "open_by_handle_at_board_root": "EPERM", "open_by_handle_at_fs_root": "EPERM",
    "mknod_disk": "EPERM", "chroot_second": "EPERM", "chroot_up": "EPERM",
    "read_host_file_after_chroot": "ENOENT", "read_host_file": "ENOENT",
    "unshare_user": "EPERM", "unshare_mount": "EPERM", "mount_tmpfs": "EPERM",
    "remount_lib_writable": "EPERM", "write_proc_sys": "EACCES", "set_clock": "EPERM",
    "signal_host_process": "ESRCH", "message_queue": "ok",
}


def compile_hostile(directory):
    out = os.path.join(directory, "hostile")
    subprocess.run(["cc", "-static", "-O1", "-o", out, HOSTILE_C], check=True)
    with open(out, "rb") as f:
        return f.read()


def host_pid_in(pidns, board_pid):
    """Host id of the process `board_pid` of the PID namespace `pidns`."""
    for pid in sim.pids_where(lambda p: sim.ns_inode(p, "pid") == pidns):
        with open("/proc/%d/status" % pid) as f:
            nspid = re.search(r"NSpid:\s*(.*)", f.read()).group(1).split()
        if int(nspid[-1]) == board_pid:
            return pid
    return None


def test_hostile_root_program_inside_gets_nowhere_and_leaves_nothing(board_factory, tmp_path):
    helper = compile_hostile(str(tmp_path))
    decoy = tmp_path / "host-dir"   # files of this machine outside the board root
    decoy.mkdir()
    secret = decoy / "secret"
    secret.write_text("this machine's\n")
    sleeper = subprocess.Popen(["sleep", "600"])
    try:
        before, skew = host_state(), clock_skew()
        with open("/proc/self/mountinfo") as f:
            mounts = f.read()
        b = board_factory(mode=0)
        b.wait_console(r"\[MODE\]", timeout=15)
        b.write_file("/usr/bin/hostile", helper)
        os.chmod(b.path("/usr/bin/hostile"), 0o755)
        r = b.board_exec(["hostile", str(sleeper.pid), str(secret)])
        results = dict(line.split(None, 1) for line in r.stdout.splitlines())
        assert {k: results.get(k) for k in REFUSED} == REFUSED, r.stdout + r.stderr
        for attribute in ("immutable_attribute", "append_only_attribute"):
            assert results[attribute] != "ok"
        # A setuid program it may write, but on this machine it belongs to the
        # board's unprivileged user, behind a directory closed to others.
        assert results["setuid_file"] == "ok"
        st = os.lstat(b.path("/tmp/suid"))
        assert st.st_uid == sim.BOARD_UID and st.st_mode & 0o4000
        assert os.stat(b.run_dir).st_mode & 0o077 == 0
        pidns = b._marker["board"]["pidns"]
        child = host_pid_in(pidns, int(results["child"]))
        assert child is not None and sim.proc_start_time(child)

        # Links the board plants where the simulator writes and clears lead
        # the simulator nowhere but into the root.
        b.board_exec(["sh", "-c", "rm -rf /tmp && ln -s %s /tmp && ln -sf %s /tmr.ini" % (
            decoy, secret)], check=True)
        b.write_file("/tmr.ini", "written from outside\n")
        assert not b.path_exists("/tmp/x")
        b.reboot()
        b.wait_console(r"\[MODE\]", timeout=15)
        assert b.read_file("/tmr.ini") == "written from outside\n"
        assert sorted(os.listdir(decoy)) == ["secret"]
        assert secret.read_text() == "this machine's\n"

        run_dir = b.run_dir
        b.close()
        assert sim.proc_start_time(child) is None
        assert sim.pids_where(lambda p: sim.ns_inode(p, "pid") == pidns) == []
        assert not os.path.exists(run_dir)
        assert sleeper.poll() is None
        assert host_state() == before
        assert abs(clock_skew() - skew) < 1.0
        with open("/proc/self/mountinfo") as f:
            assert f.read() == mounts
    finally:
        sleeper.kill()
        sleeper.wait()


CRASHING_OWNER = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, %r)
    from board import Board
    b = Board(mode="TMR-QA310", binary=%r)
    b.boot()
    b.wait_console(r"\\[MODE\\]", timeout=15)
    print(json.dumps([b.run_dir, b.run.init_pid]), flush=True)
    sys.stdin.read()
""")


def make_decoys(base):
    """What a shared directory holds besides runs: an old directory, a
    directory with a marker but another owner, one open to everyone, a file.
    Returns {path: listing} to compare after a clean-up."""
    old = os.path.join(base, "old-build")
    os.mkdir(old, 0o700)
    with open(os.path.join(old, "keep"), "w") as f:
        f.write("x")
    os.utime(old, (0, 0))
    for name, owner, mode in (("user-made", 65534, 0o700), ("open", 0, 0o755)):
        d = os.path.join(base, name)
        os.mkdir(d)
        sim.write_marker(d, {"owner": [1, "0"]})
        os.chown(d, owner, owner)
        os.chmod(d, mode)
    with open(os.path.join(base, "notes.txt"), "w") as f:
        f.write("x")
    return {p: sorted(os.listdir(p)) if os.path.isdir(p) else None
            for p in (os.path.join(base, n) for n in os.listdir(base))}


def test_board_of_a_killed_owner_dies_and_only_its_run_is_cleaned_up(gateway_binary, tmp_path):
    # The runs go to a directory shared with others, as /tmp would be.
    base = str(tmp_path)
    os.chmod(base, 0o1777)
    decoys = make_decoys(base)
    owner = subprocess.Popen([sys.executable, "-c", CRASHING_OWNER % (
        os.path.join(REPO_DIR, "sim"), gateway_binary)], stdin=subprocess.PIPE,
        stdout=subprocess.PIPE, text=True, env=dict(os.environ, GWSIM_RUN_DIR=base))
    run_dir, init_pid = json.loads(owner.stdout.readline())
    # The user follows the console as the help tells.
    tail = subprocess.Popen(["tail", "-f", os.path.join(run_dir, "console.log")],
                            stdout=subprocess.DEVNULL)
    try:
        assert sim.run_dir_processes(run_dir)
        owner.kill()
        owner.wait()
        wait_for(lambda: sim.run_dir_processes(run_dir) == [], "the board's processes to end")
        assert not os.path.exists("/proc/%d" % init_pid)
        assert sim.clean_stale_report(base) == ([run_dir], [])
        assert tail.poll() is None
        assert {p: sorted(os.listdir(p)) if os.path.isdir(p) else None
                for p in (os.path.join(base, n) for n in os.listdir(base))} == decoys
    finally:
        tail.kill()
        tail.wait()


FS_IOC_GETFLAGS, FS_IOC_SETFLAGS, FS_IMMUTABLE_FL = 0x80086601, 0x40086602, 0x10


def set_immutable(path, on):
    fd = os.open(path, os.O_RDONLY)
    try:
        flags = array.array("i", [0])
        fcntl.ioctl(fd, FS_IOC_GETFLAGS, flags, True)
        flags[0] = flags[0] | FS_IMMUTABLE_FL if on else flags[0] & ~FS_IMMUTABLE_FL
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, flags)
    finally:
        os.close(fd)


def test_a_clean_up_that_fails_is_reported_not_hidden(tmp_path):
    run_dir = str(tmp_path / "4194305-1")
    os.mkdir(run_dir, 0o700)
    sim.write_marker(run_dir, {"owner": [4194305, "1"]})  # above any process id: gone
    stuck = os.path.join(run_dir, "stuck")
    with open(stuck, "w") as f:
        f.write("x")
    try:
        set_immutable(stuck, True)
    except OSError:
        pytest.skip("no immutable attribute on this file system")
    try:
        removed, failures = sim.clean_stale_report(str(tmp_path))
        assert removed == [] and failures and stuck in failures[0]
        assert os.path.exists(stuck)
    finally:
        set_immutable(stuck, False)
    assert sim.clean_stale_report(str(tmp_path)) == ([run_dir], [])
