#!/usr/bin/python3
"""Benchmark of the TFTP firmware receiver, on the simulated board.

    bench/tftp.py [ROUNDS]

Boots a work-mode-0 board at its static address and starts Debian's
tftpd-hpa twice, each on port 6969 with -c, creating files in a temporary
directory: once in the board's LAN, and once behind the board's eth0 (in
the board's network namespace, beside the gateway, outside its root). The
same client (tftp-hpa, in the LAN) then sends the same 1 MiB image to the
gateway and to both servers in turn, ROUNDS times (default 21) after one
round of warm-up, so that all three see the same machine load. The servers
run on one CPU, the client on another (see SERVER_CPU). The image is a
checked image for another model, so the gateway receives it whole, checks
it through its checksum and refuses it at the model check: the board keeps
running, and the timing includes the checks, which come before the last ACK.

Prints the median transfer time of each and the medians of the throughput
ratios of each round (one client start to exit, 2,049 blocks). The goal
(at least 1) is on the ratio over tftpd-hpa behind eth0, where both servers
have the same network path; tftpd-hpa in the LAN saves the veth and bridge
crossing of every packet, and its figure shows what that crossing costs.
Every received file is compared with the one sent. Exit status 1 when the
goal is missed or a check failed. Needs root.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import REPO_DIR, ensure_built, failures, figure, machine_line, verdict
from board import BOARD_IP, Board, LAN_IP

GWFWPACK = os.path.join(REPO_DIR, "tools", "gwfwpack")
IMAGE_BYTES = 1024 * 1024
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


def start_tftpd_lan(b, root):
    proc = b.lan_popen(tftpd_argv(root, LAN_IP), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return wait_tftpd(b, proc, LAN_IP)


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


def make_image(workdir):
    program = os.path.join(workdir, "program")
    with open(program, "wb") as f:
        f.write(os.urandom(IMAGE_BYTES - 256))
    image = os.path.join(workdir, "image.bin")
    subprocess.run([sys.executable, GWFWPACK, "pack", program, "-m", "QAM330", "-o", image],
                   check=True, stdout=subprocess.DEVNULL)
    return image


def put(b, host, port, image, remote):
    """Seconds one tftp-hpa put takes, client start to exit."""
    start = time.perf_counter()
    r = b.lan_exec(["taskset", "-c", CLIENT_CPU, "tftp", host, str(port), "-m", "binary", "-c", "put", image, remote],
                   timeout=60)
    took = time.perf_counter() - start
    if r.returncode != 0 or r.stderr.strip():
        raise RuntimeError("tftp put to %s:%d: %s" % (host, port, r.stdout + r.stderr))
    return took


def check(label, path, sent):
    with open(path, "rb") as f:
        ok = f.read() == sent
    if not ok:
        failures.append(label + " check")
        print("  %s: the received file differs from the one sent" % label, flush=True)


def bench(b, workdir, rounds):
    image = make_image(workdir)
    with open(image, "rb") as f:
        sent = f.read()
    servers = []  # (label, host, port, directory of received files or None, times)
    try:
        for label, start, host in (("tftpd-hpa in the LAN", start_tftpd_lan, LAN_IP),
                                   ("tftpd-hpa behind eth0", start_tftpd_board,
                                    BOARD_IP)):
            root = os.path.join(workdir, label.split()[-1])
            os.makedirs(root)
            os.chmod(root, 0o777)
            servers.append((label, host, TFTPD_PORT, root, [], start(b, root)))
        gateway = []
        for i in range(rounds + 1):
            mark = b.console_mark()
            took = put(b, BOARD_IP, 69, image, "fw%d.bin" % i)
            b.wait_console(r"ERROR Firmware Type 'QAM330'", timeout=10, since=mark)
            check("gateway", b.path("/tmp/firmware.tmp"), sent)
            # Round 0 warms caches and the ARP entries up and is not counted.
            if i > 0:
                gateway.append(took)
            for label, host, port, root, times, _ in servers:
                took = put(b, host, port, image, "fw%d.bin" % i)
                if i > 0:
                    times.append(took)
                check(label, os.path.join(root, "fw%d.bin" % i), sent)
                os.unlink(os.path.join(root, "fw%d.bin" % i))
    finally:
        for server in servers:
            server[-1].kill()
            server[-1].wait()
    g = statistics.median(gateway)
    figure("1 MiB by TFTP to the gateway: median", g * 1000, "ms")
    for label, _, _, _, times, _ in servers:
        figure("1 MiB by TFTP to %s: median" % label, statistics.median(times) * 1000, "ms")
    # Ratios of the same round: the machine's load drifts less within a
    # round than over the run.
    lan, board = ([t / gw for t, gw in zip(s[4], gateway)] for s in servers)
    figure("throughput: gateway / tftpd-hpa behind eth0", statistics.median(board), "x",
           1.0, "higher")
    figure("throughput: gateway / tftpd-hpa in the LAN", statistics.median(lan), "x")
    blocks = IMAGE_BYTES // 512 + 1
    figure("veth and bridge crossing, both ways, per block",
           (statistics.median(servers[1][4]) - statistics.median(servers[0][4])) / blocks * 1e6,
           "us")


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
