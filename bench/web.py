#!/usr/bin/python3
"""Benchmark of the configuration web server, on the simulated board.

    bench/web.py [--rounds N] [--seconds S] [--connections 10 100]
                                    (5 rounds of 3 s, 10 and 100 by default)

Boots one board in work mode 3 at its static address. BusyBox httpd and
lighttpd serve the same files from the board's web root in the board's own
network namespace (so every server sits behind the same link), and wrk in
the board's LAN loads all three in the same run, each request on a new
connection ("Connection: close", as the gateway closes after every answer):
the overview template page and a 20 KiB static file, with 10 and with 100
connections. Each round runs the three servers back to back in an order that
rotates from round to round, so drift in this machine's load falls on all of
them alike; the rate ratio gateway / lighttpd and the ratio of CPU time per
request are taken within each round, and their median over the rounds, with
the lowest and highest, is what is judged. CPU time is each server's own
process clock (the gateway's whole process, all threads; lighttpd's single
process). BusyBox httpd forks a child per connection, so only its rate is
shown. The load average before and after is printed.

Goals, on the medians: with 100 connections no failed request and a p99
under 50 ms for the gateway (the ten it serves at once, the rest waiting in
its listen queue); with 10 connections at least 0.7 times lighttpd's rate and
at most 1.5 times its CPU per request, for both files; and the maintenance
thread idle again afterwards. Exit status 1 when a goal is missed. Needs
root.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import (ensure_gateway, figure, machine_line, process_cpu_s, thread_cpu_s,
                      thread_named, verdict)
from board import BOARD_IP, Board

WRK_THREADS = 2
WEB_ROOT = "/web/QAM330"
STATIC_NAME = "bench-20k.txt"
STATIC_BYTES = 20 * 1024
PAGES = (("template page", "/tmr-overview.html"), ("20 KiB file", "/" + STATIC_NAME))
CROWD, FEW = 100, 10
BUSYBOX_PORT, LIGHTTPD_PORT = 8081, 8082
P99_GOAL_MS = 50.0
RATE_GOAL = 0.7
CPU_GOAL = 1.5
IDLE_SECONDS = 3.0
# The maintenance thread's CPU share once the load is over.
IDLE_GOAL = 0.01

LIGHTTPD_CONF = """server.document-root = "%(root)s"
server.bind = "%(addr)s"
server.port = %(port)d
server.errorlog = "%(dir)s/error.log"
server.max-keep-alive-requests = 0
mimetype.assign = (".html" => "text/html", ".txt" => "text/plain", ".css" => "text/css")
"""


def client_ports(b):
    """Every request is a new connection from the LAN, hundreds of
    thousands in a run: with the default ephemeral range, and TIME_WAIT
    sockets kept for a minute, the client's connect soon spends its time
    looking for a free port (rates of every server fall to some 600 req/s,
    whichever happens to run then). Reusing TIME_WAIT ports for outgoing
    connections, in the LAN namespace of this run only, keeps the client
    out of the figures."""
    b.lan_exec(["sysctl", "-q", "-w", "net.ipv4.tcp_tw_reuse=1",
                "net.ipv4.ip_local_port_range=1024 65535"], check=True)


def start_board(gateway):
    b = Board(binary=gateway).boot_in_mode(3, {"DHCP": 0}, boot=False)
    b.write_file(WEB_ROOT + "/" + STATIC_NAME, bytes(ord("a") + i % 26 for i in
                                                     range(STATIC_BYTES)))
    b.boot()
    b.wait_console(r"Misc Thread", timeout=30)
    s = b.lan_connect(80, timeout=30)
    s.close()
    client_ports(b)
    return b


def in_board_net(b, argv, **kw):
    """A program of this machine in the board's network namespace (nsenter
    execs it, so the process is the server itself)."""
    return subprocess.Popen(b.board_net_command(argv), **kw)


def wait_listening(b, port):
    deadline = time.monotonic() + 10
    while True:
        try:
            b.lan_connect(port, timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise


def to_ms(value, unit):
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk(b, url, connections, seconds):
    """{rate, p99, requests, failed} of one run."""
    r = b.lan_exec(["wrk", "-t%d" % WRK_THREADS, "-c%d" % connections, "-d%gs" % seconds,
                    "--latency", "-H", "Connection: close", url], timeout=seconds + 60)
    out = r.stdout
    pct = {p: to_ms(v, unit) for p, v, unit in
           re.findall(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)}
    failed = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    failed += sum(int(n) for n in re.findall(r"Non-2xx or 3xx responses: (\d+)", out))
    return {"rate": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "p99": pct["99"], "requests": int(re.search(r"(\d+) requests in", out).group(1)),
            "failed": failed}


def loadavg():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def judged(name, values, unit, goal, better):
    """The median of the per-round values against the goal, with its spread."""
    med = statistics.median(values)
    print("  %s: median %.3f%s (lowest %.3f, highest %.3f over %d rounds)" % (
        name, med, unit, min(values), max(values), len(values)), flush=True)
    figure(name + " (median)", med, unit, goal, better=better)


def measure(b, servers, path, connections, rounds, seconds):
    """Per-round results of every server: {name: [run, ...]}."""
    results = {name: [] for name, _, _ in servers}
    for r in range(rounds):
        order = servers[r % len(servers):] + servers[:r % len(servers)]
        for name, port, cpu in order:
            c0 = cpu() if cpu else 0.0
            res = wrk(b, "http://%s:%d%s" % (BOARD_IP, port, path), connections,
                      seconds)
            res["cpu_us"] = (cpu() - c0) * 1e6 / max(res["requests"], 1) if cpu else None
            results[name].append(res)
    return results


def show(what, connections, results):
    for name, runs in results.items():
        rate = statistics.median(x["rate"] for x in runs)
        p99 = statistics.median(x["p99"] for x in runs)
        failed = sum(x["failed"] for x in runs)
        cpu = [x["cpu_us"] for x in runs if x["cpu_us"] is not None]
        print("  %-14s %-4s %-14s %8.0f req/s   p99 %8.2f ms   failed %6d%s" % (
            what, "c%d" % connections, name, rate, p99, failed,
            "   CPU %.1f us/request" % statistics.median(cpu) if cpu else ""), flush=True)


def misc_thread_cpu(b):
    pid = b.gateway_pid()
    tid = thread_named(pid, "misc")[0]
    return lambda: thread_cpu_s(pid, tid)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--connections", type=int, nargs="+", default=[FEW, CROWD])
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("the simulated board needs root")
    gateway = ensure_gateway()
    machine_line(gateway)
    b = start_board(gateway)
    helpers = []
    conf_dir = tempfile.mkdtemp(prefix="webbench-")
    try:
        root = b.path(WEB_ROOT)
        with open(os.path.join(conf_dir, "lighttpd.conf"), "w") as f:
            f.write(LIGHTTPD_CONF % {"root": root, "addr": BOARD_IP,
                                     "port": LIGHTTPD_PORT, "dir": conf_dir})
        null = subprocess.DEVNULL
        busybox = in_board_net(b, ["busybox", "httpd", "-f", "-p", "%s:%d" % (
            BOARD_IP, BUSYBOX_PORT), "-h", root], stdout=null, stderr=null)
        lighttpd = in_board_net(b, ["lighttpd", "-D", "-f", os.path.join(
            conf_dir, "lighttpd.conf")], stdout=null, stderr=null)
        helpers += [busybox, lighttpd]
        for port in (BUSYBOX_PORT, LIGHTTPD_PORT):
            wait_listening(b, port)
        gw_pid = b.gateway_pid()
        servers = (("gateway", 80, lambda: process_cpu_s(gw_pid)),
                   ("busybox httpd", BUSYBOX_PORT, None),
                   ("lighttpd", LIGHTTPD_PORT, lambda: process_cpu_s(lighttpd.pid)))
        print("wrk: Connection: close, %d rounds of %g s per server, order rotating; %s; "
              "%d CPUs" % (args.rounds, args.seconds, loadavg(), os.cpu_count()), flush=True)
        misc_cpu = misc_thread_cpu(b)
        for what, path in PAGES:
            for connections in args.connections:
                res = measure(b, servers, path, connections, args.rounds, args.seconds)
                show(what, connections, res)
                gw, lt = res["gateway"], res["lighttpd"]
                if connections == CROWD:
                    figure("gateway %s c%d failed requests" % (what, connections),
                               sum(x["failed"] for x in gw), "", 0, better="lower")
                    judged("gateway %s c%d p99" % (what, connections), [x["p99"] for x in gw],
                           " ms", P99_GOAL_MS, "lower")
                else:
                    judged("%s c%d rate gateway / lighttpd" % (what, connections),
                           [g["rate"] / l["rate"] for g, l in zip(gw, lt)], "x", RATE_GOAL,
                           "higher")
                    judged("%s c%d CPU per request gateway / lighttpd" % (what, connections),
                           [g["cpu_us"] / l["cpu_us"] for g, l in zip(gw, lt)], "x", CPU_GOAL,
                           "lower")
        t0, c0 = time.monotonic(), misc_cpu()
        time.sleep(IDLE_SECONDS)
        figure("misc thread CPU share after the load", (misc_cpu() - c0) /
                   (time.monotonic() - t0), "", IDLE_GOAL, better="lower")
        print(loadavg(), flush=True)
    finally:
        for p in helpers:
            p.kill()
            p.wait()
        b.close()
        subprocess.run(["rm", "-rf", conf_dir])
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
