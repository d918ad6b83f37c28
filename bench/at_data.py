#!/usr/bin/python3
"""Benchmarks of the AT data services (work mode 0), on the simulated board.

    bench/at_data.py

Boots one board at its static address and prints one line per figure:
the idle CPU share of the TCP thread, the FTP thread and its upload guard;
how long a chunk takes from the host's AT+SET_TCP_DATA line to a TCP peer in
the LAN, and from the peer back to the host's next AT+GET_TCP_DATA reply.
Exit status 1 when a figure misses its goal. Needs root.
"""

import os
import re
import statistics
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)
import run  # noqa: E402  (CPU clocks, figures, the build, sim/board.py)

IDLE_SECONDS = 10.0
CHUNKS = 200
PEER_PORT = 7300
READY = b"\r\n\r\nAT Command Ready\r\n\r\n"
REPLY_END = re.compile(rb"\r\n(OK|ERROR)\r\n|\r\nTCP READ:[^\r]*\r\n")


def start_board(gateway):
    b = run.board.Board(mode=2, binary=gateway)
    b.boot()
    b.wait_exit(15)
    text = b.read_file("/tmr.ini", "rb").replace(b"DHCP=1", b"DHCP=0")
    b.write_file("/tmr.ini", text)
    b.write_file("/tmr-work-mode.ini", "TMR-QA310\n")
    b.boot()
    line = b.line("ttyS5")
    line.read_until(READY, timeout=15)
    b.wait_console(r"> FTP Thread")
    return b, line


def at(line, command):
    line.write(command + "\r")
    return line.read_until(REPLY_END, timeout=10)


def bench_idle(b):
    pid = b.gateway_pid()
    time.sleep(1.0)  # start-up work is over
    for name in ("tcp", "ftp", "ftp-guard"):
        tid = run.thread_named(pid, name)
        with run.CpuMeter(pid, tid) as cpu:
            time.sleep(IDLE_SECONDS / 3)
        run.figure("idle, work mode 0: %s thread" % name, cpu.thread / cpu.wall * 100, "%",
                   0.01, "lower")


def bench_chunks(b, line):
    server = b.lan_socket()
    server.bind((run.board.LAN_IP, PEER_PORT))
    server.listen(1)
    assert at(line, "AT+SET_TCP_PROFILE=1,%s:%d" % (run.board.LAN_IP, PEER_PORT)).endswith(
        b"OK\r\n")
    assert at(line, "AT+SET_TCP_CONNECT=1,1").endswith(b"CONNECETED\r\nOK\r\n")
    peer, _ = server.accept()
    peer.settimeout(5)
    out, back = [], []
    for i in range(CHUNKS):
        start = time.perf_counter()
        line.write("AT+SET_TCP_DATA=1,4,%08X\r" % i)
        assert peer.recv(16) == i.to_bytes(4, "big")
        out.append(time.perf_counter() - start)
        line.read_until(REPLY_END, timeout=5)

        peer.sendall(b"back")
        start = time.perf_counter()
        while at(line, "AT+GET_TCP_DATA=1") != b"\r\nTCP READ:1,4,6261636B\r\n":
            pass
        back.append(time.perf_counter() - start)
    for label, values in (("host line to LAN peer", out), ("LAN peer to host read", back)):
        values.sort()
        run.figure("chunk, %s: median" % label, statistics.median(values) * 1000, "ms")
        run.figure("chunk, %s: 95th percentile" % label, values[len(values) * 95 // 100] * 1000,
                   "ms")
    peer.close()
    server.close()


def main():
    if os.geteuid() != 0:
        print("bench/at_data.py boots a simulated board: run it as root", file=sys.stderr)
        return 2
    gateway = run.ensure_built()
    print("machine: %d cores, kernel %s; gateway %s" % (os.cpu_count(), os.uname().release,
                                                         gateway), flush=True)
    b, line = start_board(gateway)
    try:
        bench_idle(b)
        bench_chunks(b, line)
    finally:
        b.close()
    return run.verdict()


if __name__ == "__main__":
    sys.exit(main())
