"""What the benches share: the simulator on the import path, the builds,
the gateway's CPU clocks, figure lines with their goals and the verdict, and
boards of the bridge work modes with the load generator in their LAN.

Every bench imports this module first: it puts sim/ ahead of the bench
directory on the search path, so that sim/cloud.py, not bench/cloud.py, is
the module `cloud`.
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
VCOM_BYTES = 10 * 1000 * 1000
# Start lines of the bridge threads, seen on the console when they serve. In
# work mode 3 the launcher applies the address once more when it first sees
# the link (its last line is the second broadcast address line); the runs
# start after that.
READY = {0: r"> Virtual COM Port Telent Thread", 1: r"> Virtual COM Port Telent Thread",
         3: r">> MODBUS Thread[\s\S]*Ethernet Cable Connect(?:[\s\S]*Broadcast IP : ){2}"}
BRIDGE_THREAD = {0: "telnet", 1: "vcom", 3: "modbus"}
CLIENT_PORT = {0: 21, 1: 54784, 3: 502}

failures = []


# ---------------------------------------------------------------- builds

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


# ---------------------------------------------------------------- boards of the bridges

def start_bridge_board(gateway, mode):
    """A board at its static address with the lines at 115200 8N1, once its
    bridge serves."""
    b = board.Board(binary=gateway).boot_in_mode(mode, {"DHCP": 0, "UART-BaudRate": 6})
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
