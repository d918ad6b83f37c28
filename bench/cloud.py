#!/usr/bin/python3
"""Benchmarks of the cloud gateway (work mode 100), on the simulated board.

    bench/cloud.py [live] [drain] [idle]      (all three when none is named)

- live: readings uploaded per second with the cloud up: one request of the
  meters carries 48 values, so every polling cycle puts a burst of 48
  readings into the queue; the rate is taken from the server's own arrival
  times (its database), first to last reading of a burst.
- drain: an offline queue of 10,000 readings (167 log files written in the
  gateway's format) while the cloud is gone; the time from the cloud's return
  to the last reading stored, and the rate from the first to the last stored
  one (goal >= 500 readings/s, none lost, none out of order); then the
  gateway's resident set (goal < 8 MiB).
- idle: the whole process's CPU between two polling cycles of the demo
  meters (goal < 0.05 % of a core), with the busiest threads.

Builds the gateway when it is missing (build/, or $GATEWAY_BIN). Needs root,
like every simulated board. Exit status 1 when a goal is missed or a check
failed.
"""

import datetime
import json
import os
import sqlite3
import sys
import time

# First: this file shares its name with the simulator's cloud module, which
# benchlib's search path puts ahead of it.
from benchlib import board, ensure_gateway, failures, figure, process_cpu_s, run_benches
from cloud import CLOUD_IP, Cloud, set_clocks_for_first_cycle
from meters import Meters, command_text, demo_device_table, entry, stored_reading

BURST = 48                 # readings of one request in the live run
LIVE_BURSTS = 3
DRAIN_READINGS = 10000
RECORDS_PER_FILE = 60
DRAIN_GOAL_PER_S = 500
RSS_GOAL_MIB = 8
IDLE_GOAL_PERCENT = 0.05
IDLE_WINDOW_S = 30.0
LEAD_S = 8                 # boot to the first polling cycle


def boot(gateway, devices, duration, cloud_mode=None, files=None, modbus_file=None):
    """A board of work mode 100 with the cloud server and the meters; the
    first polling cycle comes LEAD_S after power-on."""
    b = board.Board(binary=gateway).boot_in_mode(
        100, {"DHCP": 0, "DNS1": CLOUD_IP, "Halcor-Duration": duration, "UART-BaudRate": 6},
        boot=False)
    if modbus_file is not None:
        b.write_file("/tmr-modbus.ini", ",".join(json.dumps(e) for e in modbus_file))
    for path, data in (files or {}).items():
        b.write_file(path, data)
    cloud = Cloud(b, {"default": {"baud_rate": 115200, "duration": duration, "devices": devices}})
    if cloud_mode:
        cloud.mode(cloud_mode)
    meters = Meters(b.line("ttyS5"))
    set_clocks_for_first_cycle(b, LEAD_S)
    b.boot()
    return b, cloud, meters


def arrivals(cloud):
    """(arrival time, value) of every stored reading, oldest first, straight
    from the server's database."""
    db = sqlite3.connect("file:%s?mode=ro" % cloud.db_path, uri=True, timeout=10)
    try:
        return db.execute("SELECT received, value FROM readings ORDER BY id").fetchall()
    except sqlite3.OperationalError:
        return []
    finally:
        db.close()


def wait_until(what, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = what()
        if got:
            return got
        time.sleep(step)
    return None


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def bench_live(gateway):
    cmd = command_text(20, 3, 0, BURST)
    devices = [entry(i, cmd, seqno=i) for i in range(1, BURST + 1)]
    b, cloud, _ = boot(gateway, devices, duration=10)
    try:
        rows = wait_until(lambda: len(arrivals(cloud)) >= LIVE_BURSTS * BURST and arrivals(cloud),
                          LEAD_S + LIVE_BURSTS * 10 + 30)
        if not rows:
            failures.append("live: readings missing")
            print("  live: only %d readings arrived" % len(arrivals(cloud)))
            return
        rates = []
        for k in range(LIVE_BURSTS):
            burst = rows[k * BURST:(k + 1) * BURST]
            rates.append((BURST - 1) / (burst[-1][0] - burst[0][0]))
        figure("live upload, bursts of %d readings" % BURST, min(rates), "readings/s")
    finally:
        b.close()


def drain_files():
    """The offline queue: files in write order, each reading's value its number."""
    device = entry(1, command_text(1, 3, 0, 2), reg_len=2, rate=100)
    files = {}
    for start in range(0, DRAIN_READINGS, RECORDS_PER_FILE):
        t = datetime.datetime(2026, 1, 1, 0, 0, 0) + datetime.timedelta(minutes=start)
        records = [stored_reading(device, float(n)) for n in
                   range(start, min(start + RECORDS_PER_FILE, DRAIN_READINGS))]
        files["/log/" + t.strftime("%Y%m%d%H%M%S")] = b"".join(records)
    return files


def bench_drain(gateway):
    b, cloud, _ = boot(gateway, [], duration=60, cloud_mode="gone", files=drain_files())
    try:
        b.wait_console(r">> Halcort Upload File", timeout=30)
        time.sleep(8)  # the file-upload thread has met the missing cloud
        back = time.time()
        cloud.mode("normal")
        rows = wait_until(lambda: len(arrivals(cloud)) >= DRAIN_READINGS and arrivals(cloud),
                          300, step=0.5)
        if not rows:
            failures.append("drain: readings missing")
            print("  drain: %d of %d readings arrived" % (len(arrivals(cloud)), DRAIN_READINGS))
            return
        values = [int(v) for _, v in rows]
        if values != list(range(DRAIN_READINGS)):
            failures.append("drain: readings lost, repeated or out of order")
            print("  drain: %d readings, %d distinct, in order: %s" % (
                len(values), len(set(values)), values == sorted(values)))
        figure("drain of %d readings, cloud back to last" % DRAIN_READINGS, rows[-1][0] - back,
               "s")
        figure("drain rate, first to last upload", (len(rows) - 1) / (rows[-1][0] - rows[0][0]),
               "readings/s", DRAIN_GOAL_PER_S)
        b.wait_console("File Queue Upload Success", timeout=30)
        left = os.listdir(b.path("/log"))
        if left:
            failures.append("drain: files left in /log")
            print("  drain: left in /log: %s" % left[:5])
        figure("RSS in mode 100 after the drain", rss_mib(b.gateway_pid()), "MiB", RSS_GOAL_MIB,
               better="lower")
    finally:
        b.close()


def thread_cpu(pid):
    """{tid: (name, CPU seconds)} of the gateway's threads."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/sched" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("se.sum_exec_runtime"):
                        out[int(tid)] = (name, float(line.split(":")[1]) / 1000)
        except OSError:
            pass
    return out


def bench_idle(gateway):
    duration = 60
    b, cloud, _ = boot(gateway, demo_device_table(), duration=duration)
    try:
        # Once the first cycle's readings are uploaded the process waits for
        # the next cycle, a minute after the first.
        b.wait_console("Upload Real Data OK!", timeout=LEAD_S + 30)
        time.sleep(3)
        pid = b.gateway_pid()
        t0, c0, w0 = thread_cpu(pid), process_cpu_s(pid), time.monotonic()
        time.sleep(IDLE_WINDOW_S)
        t1, c1, w1 = thread_cpu(pid), process_cpu_s(pid), time.monotonic()
        figure("idle between polling cycles, whole process", 100 * (c1 - c0) / (w1 - w0),
               "% of a core", IDLE_GOAL_PERCENT, better="lower")
        busiest = sorted(((t1[t][1] - t0[t][1], t, t1[t][0]) for t in t1 if t in t0),
                         reverse=True)[:3]
        for cpu, tid, name in busiest:
            print("  thread %d (%s): %.4f %% of a core" % (tid, name, 100 * cpu / (w1 - w0)))
    finally:
        b.close()


BENCHES = {"live": bench_live, "drain": bench_drain, "idle": bench_idle}


def main():
    return run_benches(BENCHES, __doc__, "bench/cloud.py", ensure_gateway)


if __name__ == "__main__":
    sys.exit(main())
