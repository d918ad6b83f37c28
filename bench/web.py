#!/usr/bin/python3
"""Benchmark of the configuration web server, on the simulated board.

    bench/web.py [SECONDS]      (5 s per run by default)

Boots one board in work mode 3 at its static address and loads its web
server with wrk from the board's LAN: 10 connections, each request on a new
connection ("Connection: close", as the server closes after every answer),
first the overview template page, then a 20 KiB static file. BusyBox httpd
and lighttpd serve the same two files from the board's web root, in the
board's own network namespace (so every server sits behind the same link),
and are loaded the same way in the same run. Prints requests per second and
latency p50/p99 side by side; goals: at least BusyBox httpd's rate for both
files, p99 under 5 ms, and the maintenance thread idle again afterwards.
Exit status 1 when a goal is missed. Needs root.
"""

import os
import re
import subprocess
import sys
import tempfile
import time

from benchlib import bridge_threads, ensure_gateway, failures, figure, thread_cpu_s
from board import BOARD_IP, Board

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
CONNECTIONS = 10
WRK_THREADS = 2
WEB_ROOT = "/web/QAM330"
STATIC_NAME = "bench-20k.txt"
STATIC_BYTES = 20 * 1024
PAGES = (("template page", "/tmr-overview.html"), ("20 KiB static file", "/" + STATIC_NAME))
BUSYBOX_PORT, LIGHTTPD_PORT = 8081, 8082
P99_GOAL_MS = 5.0
IDLE_SECONDS = 3.0
# Share of requests wrk saw fail (a reset, a short answer).
ERROR_GOAL = 0.001
# The maintenance thread's CPU share once the load is over.
IDLE_GOAL = 0.01

LIGHTTPD_CONF = """server.document-root = "%(root)s"
server.bind = "%(addr)s"
server.port = %(port)d
server.errorlog = "%(dir)s/error.log"
server.max-keep-alive-requests = 0
mimetype.assign = (".html" => "text/html", ".txt" => "text/plain", ".css" => "text/css")
"""


def start_board(gateway):
    b = Board(binary=gateway).boot_in_mode(3, {"DHCP": 0}, boot=False)
    b.write_file(WEB_ROOT + "/" + STATIC_NAME, bytes(ord("a") + i % 26 for i in
                                                     range(STATIC_BYTES)))
    b.boot()
    b.wait_console(r"Misc Thread", timeout=30)
    s = b.lan_connect(80, timeout=30)
    s.close()
    return b


def in_board_net(b, argv, **kw):
    """A program of this machine in the board's network namespace."""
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


def wrk(b, url):
    """(requests per second, p50 ms, p99 ms, errors) of one run."""
    r = b.lan_exec(["wrk", "-t%d" % WRK_THREADS, "-c%d" % CONNECTIONS, "-d%ds" % SECONDS,
                    "--latency", "-H", "Connection: close", url], timeout=SECONDS + 60)
    out = r.stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    pct = {p: to_ms(v, unit) for p, v, unit in
           re.findall(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)}
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    failed = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    failed += sum(int(n) for n in re.findall(r"Non-2xx or 3xx responses: (\d+)", out))
    return rate, pct["50"], pct["99"], failed / max(requests, 1)


def to_ms(value, unit):
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def misc_thread_cpu(b):
    pid = b.gateway_pid()
    tid = bridge_threads(pid, "misc")[0]
    return lambda: thread_cpu_s(pid, tid)


def main():
    if os.geteuid() != 0:
        sys.exit("the simulated board needs root")
    gateway = ensure_gateway()
    b = start_board(gateway)
    helpers = []
    conf_dir = tempfile.mkdtemp(prefix="webbench-")
    try:
        root = b.path(WEB_ROOT)
        with open(os.path.join(conf_dir, "lighttpd.conf"), "w") as f:
            f.write(LIGHTTPD_CONF % {"root": root, "addr": BOARD_IP,
                                     "port": LIGHTTPD_PORT, "dir": conf_dir})
        null = subprocess.DEVNULL
        helpers.append(in_board_net(b, ["busybox", "httpd", "-f", "-p", "%s:%d" % (
            BOARD_IP, BUSYBOX_PORT), "-h", root], stdout=null, stderr=null))
        helpers.append(in_board_net(b, ["lighttpd", "-D", "-f", os.path.join(
            conf_dir, "lighttpd.conf")], stdout=null, stderr=null))
        for port in (BUSYBOX_PORT, LIGHTTPD_PORT):
            wait_listening(b, port)
        servers = (("gateway", 80), ("busybox httpd", BUSYBOX_PORT), ("lighttpd", LIGHTTPD_PORT))
        print("wrk: %d connections, Connection: close, %g s per run" % (CONNECTIONS, SECONDS))
        misc_cpu = misc_thread_cpu(b)
        for what, path in PAGES:
            rates = {}
            for name, port in servers:
                rate, p50, p99, errors = wrk(b, "http://%s:%d%s" % (BOARD_IP, port,
                                                                   path))
                rates[name] = rate
                print("  %-20s %-14s %9.0f req/s   p50 %6.3f ms   p99 %6.3f ms   errors %.4f%%"
                      % (what, name, rate, p50, p99, 100 * errors), flush=True)
                if name == "gateway":
                    figure("gateway %s p99" % what, p99, "ms", P99_GOAL_MS, better="lower")
                    figure("gateway %s failed requests" % what, errors, "", ERROR_GOAL,
                           better="lower")
            figure("gateway %s rate / busybox httpd rate" % what,
                   rates["gateway"] / rates["busybox httpd"], "", 1.0)
        t0, c0 = time.monotonic(), misc_cpu()
        time.sleep(IDLE_SECONDS)
        figure("misc thread CPU share after the load", (misc_cpu() - c0) /
               (time.monotonic() - t0), "", IDLE_GOAL, better="lower")
    finally:
        for p in helpers:
            p.kill()
            p.wait()
        b.close()
        subprocess.run(["rm", "-rf", conf_dir])
    if failures:
        print("MISSED: " + ", ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
