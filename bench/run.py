#!/usr/bin/python3
"""Benchmarks of the serial bridges, on the simulated board.

    bench/run.py [modbus] [vcom] [idle]      (all three when none is named)

Builds what is missing (the gateway in build/, the load generator in
build-bench/), boots one simulated board per work mode and prints one line
per figure with its goal. The load generator (bench/bridge_load.cpp) runs in
the board's LAN and holds the far ends of the serial lines; the gateway's
CPU time is read from the kernel's clock of its process (and of its bridge
thread), so nothing runs inside the board but the gateway itself.
Exit status 1 when a figure misses its goal or a check failed. Needs root,
like every simulated board.
"""

import os
import subprocess
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
sys.path.insert(0, os.path.join(REPO_DIR, "sim"))
import board  # noqa: E402

BUILD_DIR = os.path.join(REPO_DIR, "build")
BENCH_BUILD_DIR = os.path.join(REPO_DIR, "build-bench")
LOAD = os.path.join(BENCH_BUILD_DIR, "bridge_load")

LINES = ("ttyS5", "ttyS6", "ttyS10")
# A unit identifier on each line: 0..15, 16..30, 31..255.
UNIT_OF_LINE = (1, 16, 31)
MODBUS_SECONDS = 3.0
WIRE_SECONDS = 4.0
# Wire time of one byte at 115200 baud, 8N1: 10 bits.
BYTE_US_115200 = 10 * 1e6 / 115200
VCOM_BYTES = 10 * 1000 * 1000
RTT_COUNT = 5000
IDLE_SECONDS = 10.0

# Start lines of the bridge threads, seen on the console when they serve. In
# work mode 3 the launcher applies the address once more when it first sees
# the link (its last line is the second broadcast address line); the runs
# start after that.
READY = {0: r"> Virtual COM Port Telent Thread", 1: r"> Virtual COM Port Telent Thread",
         3: r">> MODBUS Thread[\s\S]*Ethernet Cable Connect(?:[\s\S]*Broadcast IP : ){2}"}
BRIDGE_THREAD = {0: "telnet", 1: "vcom", 3: "modbus"}
CLIENT_PORT = {0: 21, 1: 54784, 3: 502}

failures = []


def ensure_gateway():
    """$GATEWAY_BIN, or build/gateway, built when missing."""
    gateway = os.environ.get("GATEWAY_BIN") or os.path.join(BUILD_DIR, "gateway")
    if not os.path.exists(gateway):
        subprocess.run(["cmake", "-S", REPO_DIR, "-B", BUILD_DIR, "-DBUILD_TESTING=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", BUILD_DIR, "-j4", "--target", "gateway"], check=True,
                       stdout=subprocess.DEVNULL)
    return gateway


def ensure_built():
    """The gateway (ensure_gateway) and the bridge load generator."""
    gateway = ensure_gateway()
    if not os.path.exists(LOAD) or os.path.getmtime(LOAD) < os.path.getmtime(
            os.path.join(BENCH_DIR, "bridge_load.cpp")):
        subprocess.run(["cmake", "-S", BENCH_DIR, "-B", BENCH_BUILD_DIR], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", BENCH_BUILD_DIR], check=True,
                       stdout=subprocess.DEVNULL)
    return gateway


# ---------------------------------------------------------------- CPU clocks

def load_average():
    """The machine's 1, 5 and 15 minute load averages, as a line."""
    return "%.2f %.2f %.2f" % os.getloadavg()


def process_cpu_s(pid):
    """CPU time of the whole process (all threads), from the kernel's
    per-process clock: nanosecond resolution, unlike /proc's ticks."""
    return time.clock_gettime(((~pid) << 3) | 2)


def thread_cpu_s(pid, tid):
    """CPU time of one thread: the scheduler's own sum (milliseconds with
    nanosecond digits); the kernel keeps thread clocks to their process."""
    with open("/proc/%d/task/%d/sched" % (pid, tid)) as f:
        for line in f:
            if line.startswith("se.sum_exec_runtime"):
                return float(line.split(":")[1]) / 1000
    raise RuntimeError("no run time for thread %d" % tid)


def bridge_threads(pid, name):
    """The bridge thread and its helpers (the Modbus gateway runs one thread
    per line: modbus, modbus1, modbus2)."""
    tids = []
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            comm = f.read().strip()
        if comm == name or (comm.startswith(name) and comm[len(name):].isdigit()):
            tids.append(int(tid))
    if not tids:
        raise RuntimeError("no thread %s in the gateway" % name)
    return tids


def thread_named(pid, name):
    """The thread of exactly that name, as a list for CpuMeter."""
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            if f.read().strip() == name:
                return [int(tid)]
    raise RuntimeError("no thread %s in the gateway" % name)


class CpuMeter:
    def __init__(self, pid, tids):
        self.pid, self.tids = pid, tids

    def threads_s(self):
        return sum(thread_cpu_s(self.pid, t) for t in self.tids)

    def __enter__(self):
        self.p0, self.t0 = process_cpu_s(self.pid), self.threads_s()
        self.wall0 = time.monotonic()
        return self

    def __exit__(self, *exc):
        self.process = process_cpu_s(self.pid) - self.p0
        self.thread = self.threads_s() - self.t0
        self.wall = time.monotonic() - self.wall0


# ---------------------------------------------------------------- output

def figure(name, value, unit, goal=None, better="higher"):
    """One line per figure: its value and, where there is one, its goal."""
    text = "%-52s %10.3f %s" % (name, value, unit)
    if goal is not None:
        ok = value >= goal if better == "higher" else value <= goal
        text += "   goal %s %g  %s" % (">=" if better == "higher" else "<=", goal,
                                      "ok" if ok else "MISSED")
        if not ok:
            failures.append(name)
    print(text, flush=True)


def parse(out):
    return {k: float(v) for k, v in (item.split("=") for item in out.split())}


def start_board(gateway, mode):
    """A board at its static address with the lines at 115200 8N1, once its
    bridge serves. The settings file comes from a first boot in work mode 2,
    which writes the defaults and ends."""
    b = board.Board(mode=2, binary=gateway)
    b.boot()
    b.wait_exit(15)
    b.update_settings({"DHCP": 0, "UART-BaudRate": 6})
    b.write_file("/tmr-work-mode.ini", board.mode_string(mode) + "\n")
    b.boot()
    b.wait_console(READY[mode], timeout=30)
    s = b.lan_connect(CLIENT_PORT[mode], timeout=30)  # the LAN reaches the board
    s.close()
    pid = b.gateway_pid()
    return b, CpuMeter(pid, bridge_threads(pid, BRIDGE_THREAD[mode]))


def run_load(b, args, fds):
    p = b.lan_popen([LOAD] + [str(a) for a in args], pass_fds=fds, stdout=subprocess.PIPE,
                    text=True)
    out, _ = p.communicate(timeout=120)
    if p.returncode != 0:
        failures.append(" ".join(str(a) for a in args[:1]) + " check")
        print("  load check failed: %s" % out.strip(), flush=True)
    return parse(out)


# ---------------------------------------------------------------- benchmarks

def spread_ratio(name, rate, one_line, wire, masters):
    """The three-line rate against the one-line rate of as many masters.
    Where a line has a single master, that line waits out every round trip
    of its master (TCP included) and cannot beat one master alone; then
    even a gateway that cost nothing stays below the line's sum, which is
    shown instead of the goal."""
    ratio = rate / one_line[(wire, masters)]
    if masters >= 2 * len(LINES) or wire:
        figure(name + " rate / one-line rate", ratio, "x", 2.5)
        return
    lonely = len(LINES) - (masters - len(LINES))  # lines left with one master
    bound = (one_line[(wire, masters)] + lonely * one_line[(wire, 1)]) / one_line[(wire, masters)]
    print("%-52s %10.3f x   (%d lines with one master: at most %.2f)" % (
        name + " rate / one-line rate", ratio, lonely, bound), flush=True)


def line_ceiling():
    """Round trips of the same RTU slaves asked straight on pseudo-terminals
    of the load generator's own, one line and three lines at once: how far
    this machine's kernel lets three lines scale with no gateway at all."""
    rates = {}
    for lines in (1, 3):
        out = subprocess.run([LOAD, "line-ceiling", str(lines), str(MODBUS_SECONDS)],
                             stdout=subprocess.PIPE, text=True, timeout=60).stdout
        rates[lines] = parse(out)["rate"]
        figure("line round trips without a gateway, %d line%s:" % (lines, "s" if lines > 1 else " "),
               rates[lines], "rt/s")
    figure("line round trips without a gateway, 3 lines / 1 line", rates[3] / rates[1], "x")
    return rates


def bench_modbus(gateway):
    bare = line_ceiling()
    b, cpu = start_board(gateway, 3)
    fds = tuple(b.serial(n) for n in LINES)
    lines_arg = ",".join(str(fd) for fd in fds)
    one_line = {}
    try:
        for wire, seconds, label in ((0, MODBUS_SECONDS, "instant slave"),
                                     (BYTE_US_115200, WIRE_SECONDS, "115200-baud slave")):
            for spread in (1, 3):
                for masters in (1, 4, 10):
                    if spread == 3 and masters == 1:
                        continue
                    units = ",".join(str(u) for u in UNIT_OF_LINE[:spread])
                    with cpu:
                        r = run_load(b, ["modbus", board.BOARD_IP, 502, lines_arg, units, masters,
                                         seconds, wire], fds)
                    name = "modbus %s, %d line%s, %2d master%s:" % (
                        label, spread, "s" if spread > 1 else " ", masters,
                        "s" if masters > 1 else " ")
                    rate = r["rate"]
                    if spread == 1:
                        one_line[(wire, masters)] = rate
                        goal = 650 if wire == 0 else 212
                        figure(name + " transactions/s", rate, "tx/s", goal)
                    else:
                        figure(name + " transactions/s", rate, "tx/s")
                        spread_ratio(name, rate, one_line, wire, masters)
                    if wire == 0 and masters == 10:
                        figure(name + " rate / round trips without a gateway",
                               100 * rate / bare[spread], "%")
                    single = masters == 1 and wire == 0
                    figure(name + " latency p50", r["p50_us"] / 1000, "ms",
                           1.5 if single else None, "lower")
                    figure(name + " latency p99", r["p99_us"] / 1000, "ms",
                           1.9 if single else None, "lower")
                    figure(name + " CPU per request", cpu.process / r["transactions"] * 1e6,
                           "us", 270, "lower")
                    figure(name + " bridge thread CPU per request",
                           cpu.thread / r["transactions"] * 1e6, "us")
    finally:
        b.close()


def bench_vcom(gateway):
    b, cpu = start_board(gateway, 1)
    fd = b.serial("ttyS5")
    try:
        for way, name, goal in (("vcom-to-line", "toward the line", 58),
                                ("vcom-from-line", "back from the line", 47)):
            with cpu:
                r = run_load(b, [way, board.BOARD_IP, 54784, fd, VCOM_BYTES], (fd,))
            mib = VCOM_BYTES / (1 << 20)
            figure("vcom %s: throughput" % name, r["mib_s"], "MiB/s", goal)
            figure("vcom %s: CPU per MiB" % name, cpu.process / mib * 1000, "ms", 14, "lower")
        for size, goals in ((1, (0.190, 0.400)), (64, (None, None))):
            r = run_load(b, ["vcom-rtt", board.BOARD_IP, 54784, fd, size, RTT_COUNT], (fd,))
            figure("vcom round trip, %2d-byte message: p50" % size, r["p50_us"] / 1000, "ms",
                   goals[0], "lower")
            figure("vcom round trip, %2d-byte message: p99" % size, r["p99_us"] / 1000, "ms",
                   goals[1], "lower")
    finally:
        b.close()


def idle_figures(mode, label, cpu):
    share = lambda s: s / cpu.wall * 100  # noqa: E731
    # Work mode 3 also plays the LED pattern and samples the button.
    figure("idle, work mode %d, %s: whole process" % (mode, label), share(cpu.process), "%",
           0.03 if mode == 3 else 0.01, "lower")
    figure("idle, work mode %d, %s: bridge thread" % (mode, label), share(cpu.thread), "%",
           0.01, "lower")


def bench_idle(gateway):
    for mode in (0, 1, 3):
        b, cpu = start_board(gateway, mode)
        try:
            time.sleep(1.0)  # start-up work (settings, clock, network) is over
            with cpu:
                time.sleep(IDLE_SECONDS)
            idle_figures(mode, "no client", cpu)
            # A silent master is closed after 6 s by the gateway; the window
            # keeps its 10 s all the same.
            s = b.lan_connect(CLIENT_PORT[mode])
            time.sleep(0.2)
            with cpu:
                time.sleep(IDLE_SECONDS)
            s.close()
            idle_figures(mode, "a silent client", cpu)
        finally:
            b.close()


BENCHES = {"modbus": bench_modbus, "vcom": bench_vcom, "idle": bench_idle}


def machine_line(gateway):
    """The first line of every bench's output: what the figures were taken on."""
    print("machine: %d cores, kernel %s; gateway %s" % (os.cpu_count(), os.uname().release,
                                                         gateway), flush=True)


def verdict():
    """The last line of every bench's output and its exit status."""
    if failures:
        print("missed: " + "; ".join(failures))
        return 1
    print("every goal met")
    return 0


def run_benches(benches, doc, script, build=ensure_built):
    """The benches named on the command line (all of `benches` when none is)
    against the gateway `build` returns; the exit status."""
    names = sys.argv[1:] or list(benches)
    if any(n not in benches for n in names):
        print(doc)
        return 2
    if os.geteuid() != 0:
        print("%s boots simulated boards: run it as root" % script, file=sys.stderr)
        return 2
    gateway = build()
    machine_line(gateway)
    for n in names:
        benches[n](gateway)
    return verdict()


def main():
    return run_benches(BENCHES, __doc__, "bench/run.py")


if __name__ == "__main__":
    sys.exit(main())
