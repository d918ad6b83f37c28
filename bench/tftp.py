#!/usr/bin/python3
"""Benchmark of the TFTP firmware receiver, on the simulated board.

    bench/tftp.py [ROUNDS]

Boots a work-mode-0 board at its static address and starts Debian's
tftpd-hpa beside the gateway: on port 6969 with -c, creating files in a
temporary directory, behind the board's eth0 (in the board's network
namespace, outside its root), so that both servers' packets take the same
path. The same client (tftp-hpa, in the LAN) then sends the same image to
the gateway and to tftpd-hpa, one after the other in each round, the order
turning round by round, ROUNDS times (default 21) after one round of
warm-up, for a 1 MiB and a 4 MiB image. The servers run on one CPU, the
client on another (see SERVER_CPU). The image is a checked image for
another model, so the gateway receives it whole, checks it through its
checksum and refuses it at the model check (an ERROR in place of the last
ACK): the board keeps running, and the timing includes the checks.

Each server's CPU time is taken from a cpuacct cgroup of its own (the whole
gateway process with all its threads; tftpd-hpa with the child it forks per
transfer), read before and after each transfer.

Figures, per size: the median transfer time of each; the per-round ratios
(throughput gateway / tftpd-hpa, CPU gateway / tftpd-hpa) with their
median, quartiles and range; the load average before and after. Goals, on
the medians only: throughput at least 1, CPU at most 1.1. Every received
file is compared with the one sent. Exit status 1 when a goal is missed or a
check failed. Needs root.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import REPO_DIR, ensure_built, failures, figure, machine_line, verdict
from board import BOARD_IP, Board

GWFWPACK = os.path.join(REPO_DIR, "tools", "gwfwpack")
SIZES = (1024 * 1024, 4 * 1024 * 1024)  # whole images, header included
TFTPD_PORT = 6969
DEFAULT_ROUNDS = 21
MISC_BANNER = r">> Misc Thread \.\.\."
# The servers (the whole gateway process, both tftpd-hpa) share one CPU and
# the client has another: a lock-step transfer is a chain of wake-ups, and
# a process that the scheduler moves between CPUs pays for it in every one,
# which otherwise swamps the servers' own differences. $SERVER_CPU and
# $CLIENT_CPU choose others.
_CPUS = sorted(os.sched_getaffinity(0))
SERVER_CPU = os.environ.get("SERVER_CPU", str(_CPUS[-2] if len(_CPUS) > 1 else _CPUS[0]))
CLIENT_CPU = os.environ.get("CLIENT_CPU", str(_CPUS[-1]))


def start_board(gateway):
    b = Board(binary=gateway).boot_in_mode(0, {"DHCP": 0})
    b.wait_console(MISC_BANNER, timeout=30)
    subprocess.run(["taskset", "-a", "-c", "-p", SERVER_CPU, str(b.gateway_pid())], check=True,
                   stdout=subprocess.DEVNULL)
    return b


def tftpd_argv(root, address):
    return ["taskset", "-c", SERVER_CPU, "in.tftpd", "--foreground", "--listen", "--create", "--permissive", "--user", "root",
            "--secure", root, "--address", "%s:%d" % (address, TFTPD_PORT)]


def wait_tftpd(b, proc, address):
    """Returns once the server at address:TFTPD_PORT refuses a first request."""
    deadline = time.monotonic() + 10
    while True:
        r = b.lan_exec(["tftp", address, str(TFTPD_PORT), "-m", "binary",
                        "-c", "get", "no-such-file", os.devnull], timeout=10)
        if "File not found" in r.stdout + r.stderr:
            return proc
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("tftpd-hpa at %s did not start" % address)
        time.sleep(0.05)


def start_tftpd_board(b, root):
    """In the board's network namespace only: this machine's program and
    files, the board's address."""
    proc = subprocess.Popen(b.board_net_command(tftpd_argv(root, BOARD_IP)),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return wait_tftpd(b, proc, BOARD_IP)
    except BaseException:
        proc.kill()
        proc.wait()
        raise


def make_image(workdir, size):
    program = os.path.join(workdir, "program%d" % size)
    with open(program, "wb") as f:
        f.write(os.urandom(size - 256))
    image = os.path.join(workdir, "image%d.bin" % size)
    subprocess.run([sys.executable, GWFWPACK, "pack", program, "-m", "QAM330", "-o", image],
                   check=True, stdout=subprocess.DEVNULL)
    return image


class CpuGroup:
    """A cpuacct cgroup holding one server: its CPU time in seconds, its
    children (tftpd-hpa's per-transfer process) included."""

    ROOT = "/sys/fs/cgroup/cpuacct"

    def __init__(self, name, pid):
        self.path = os.path.join(self.ROOT, "gw-bench-%d-%s" % (os.getpid(), name))
        os.mkdir(self.path)
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(str(pid))

    def cpu_s(self):
        with open(os.path.join(self.path, "cpuacct.usage")) as f:
            return int(f.read()) / 1e9

    def close(self):
        """Moves what is left back to the root group and removes this one."""
        try:
            with open(os.path.join(self.path, "cgroup.procs")) as f:
                pids = f.read().split()
            for pid in pids:
                try:
                    with open(os.path.join(self.ROOT, "cgroup.procs"), "w") as f:
                        f.write(pid)
                except OSError:
                    pass  # ended meanwhile
            os.rmdir(self.path)
        except OSError as e:
            print("  cgroup %s left: %s" % (self.path, e), flush=True)


def put(b, host, port, image, remote, expect_error=None):
    """Seconds one tftp-hpa put takes, client start to exit."""
    start = time.perf_counter()
    r = b.lan_exec(["taskset", "-c", CLIENT_CPU, "tftp", host, str(port), "-m", "binary", "-c",
                    "put", image, remote], timeout=120)
    took = time.perf_counter() - start
    out = r.stdout + r.stderr
    ok = r.returncode == 0 and not out.strip()
    # A build before the check came ahead of the last ACK acknowledges it.
    ok = ok or (expect_error is not None and expect_error in out)
    if not ok:
        raise RuntimeError("tftp put to %s:%d: %s" % (host, port, out))
    return took


def check(label, path, sent):
    with open(path, "rb") as f:
        ok = f.read() == sent
    if not ok:
        failures.append(label + " check")
        print("  %s: the received file differs from the one sent" % label, flush=True)


def spread_line(name, ratios, unit, goal, better):
    q = statistics.quantiles(ratios, n=4)
    figure(name + ": median", statistics.median(ratios), unit, goal, better)
    print("  %s: quartiles %.3f .. %.3f, range %.3f .. %.3f over %d rounds" % (
        name, q[0], q[2], min(ratios), max(ratios), len(ratios)), flush=True)


def load_line(when):
    print("load average %s: %.2f %.2f %.2f" % ((when,) + os.getloadavg()), flush=True)


def bench_size(b, workdir, root, gw_cpu, tftpd_cpu, size, rounds):
    image = make_image(workdir, size)
    with open(image, "rb") as f:
        sent = f.read()
    mib = size // (1024 * 1024)
    load_line("before the %d MiB rounds" % mib)

    def gateway(i):
        mark = b.console_mark()
        took = put(b, BOARD_IP, 69, image, "fw%d.bin" % i,
                   expect_error="Image for another model")
        b.wait_console(r"ERROR Firmware Type 'QAM330'", timeout=10, since=mark)
        check("gateway", b.path("/tmp/firmware.tmp"), sent)
        return took

    def tftpd(i):
        took = put(b, BOARD_IP, TFTPD_PORT, image, "fw%d.bin" % i)
        path = os.path.join(root, "fw%d.bin" % i)
        check("tftpd-hpa", path, sent)
        os.unlink(path)
        return took

    servers = [("gateway", gateway, gw_cpu), ("tftpd-hpa", tftpd, tftpd_cpu)]
    times = {"gateway": [], "tftpd-hpa": []}
    cpus = {"gateway": [], "tftpd-hpa": []}
    for i in range(rounds + 1):
        # The order turns each round, so neither server always runs on the
        # caches and the load that the other left behind.
        order = servers if i % 2 == 0 else servers[::-1]
        for label, send, group in order:
            before = group.cpu_s()
            took = send(i)
            # tftpd-hpa's transfer process may still be on its way out.
            time.sleep(0.02)
            used = group.cpu_s() - before
            # Round 0 warms caches and the ARP entries up and is not counted.
            if i > 0:
                times[label].append(took)
                cpus[label].append(used)
    for label in ("gateway", "tftpd-hpa"):
        figure("%d MiB by TFTP to %s: median time" % (mib, label),
                   statistics.median(times[label]) * 1000, "ms")
        figure("%d MiB by TFTP to %s: median CPU" % (mib, label),
                   statistics.median(cpus[label]) * 1000, "ms")
    speed = [t / g for t, g in zip(times["tftpd-hpa"], times["gateway"])]
    cpu = [g / t for g, t in zip(cpus["gateway"], cpus["tftpd-hpa"])]
    spread_line("%d MiB throughput: gateway / tftpd-hpa" % mib, speed, "x", 1.0, "higher")
    spread_line("%d MiB CPU: gateway / tftpd-hpa" % mib, cpu, "x", 1.1, "lower")
    load_line("after the %d MiB rounds" % mib)


def bench(b, workdir, rounds):
    root = os.path.join(workdir, "tftpd")
    os.makedirs(root)
    os.chmod(root, 0o777)
    tftpd = start_tftpd_board(b, root)
    groups = []
    try:
        groups.append(CpuGroup("gateway", b.gateway_pid()))
        # The listener forks one process per transfer; it inherits the group.
        groups.append(CpuGroup("tftpd", tftpd.pid))
        for size in SIZES:
            bench_size(b, workdir, root, groups[0], groups[1], size, rounds)
    finally:
        tftpd.kill()
        tftpd.wait()
        for g in groups:
            g.close()


def main(argv):
    if os.geteuid() != 0:
        print("bench/tftp.py boots a simulated board: run it as root", file=sys.stderr)
        return 2
    rounds = int(argv[1]) if len(argv) > 1 else DEFAULT_ROUNDS
    for tool in ("tftp", "in.tftpd"):
        if shutil.which(tool) is None:
            print("bench/tftp.py needs %s (Debian's tftp-hpa and tftpd-hpa)" % tool,
                  file=sys.stderr)
            return 2
    gateway = ensure_built()
    machine_line(gateway)
    b = start_board(gateway)
    workdir = tempfile.mkdtemp(prefix="gw-bench-tftp-")
    try:
        bench(b, workdir, rounds)
    finally:
        b.close()
        shutil.rmtree(workdir)
    return verdict()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
