#!/usr/bin/python3
"""Benchmarks of the AT data services (work mode 0), on the simulated board.

    bench/at_data.py

Boots one board at its static address and prints one line per figure:
the idle CPU share of the TCP thread, the FTP thread and its upload guard;
how long a chunk takes from the host's AT+SET_TCP_DATA line to a TCP peer in
the LAN, and from the peer back to the host's next AT+GET_TCP_DATA reply, on
channel 2 alone and again while channel 1 keeps connecting to an address
where no host answers (within 10 % of alone).
Exit status 1 when a figure misses its goal. Needs root.
"""

import os
import re
import statistics
import sys
import time

from benchlib import CpuMeter, ensure_built, figure, machine_line, thread_named, verdict
from board import Board, LAN_IP

IDLE_SECONDS = 10.0
CHUNKS = 200
PEER_PORT = 7300
READY = b"\r\n\r\nAT Command Ready\r\n\r\n"
SILENT_IP = "192.168.127.77"  # in the LAN's range, but no host answers there
REPLY_END = re.compile(rb"\r\n(OK|ERROR)\r\n|\r\nTCP READ:[^\r]*\r\n")


def start_board(gateway):
    b = Board(binary=gateway).boot_in_mode(0, {"DHCP": 0})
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
    for name in ("at", "tcp", "ftp"):
        tid = thread_named(pid, name)
        with CpuMeter(pid, tid) as cpu:
            time.sleep(IDLE_SECONDS / 3)
        figure("idle, work mode 0: %s thread" % name, cpu.thread / cpu.wall * 100, "%",
               0.01, "lower")


def bench_chunks(b, line, channel=1, label=""):
    """Chunk times of one channel; returns the two medians (s)."""
    server = b.lan_socket()
    server.bind((LAN_IP, PEER_PORT + channel))
    server.listen(1)
    assert at(line, "AT+SET_TCP_PROFILE=%d,%s:%d" % (channel, LAN_IP,
                                                      PEER_PORT + channel)).endswith(b"OK\r\n")
    assert at(line, "AT+SET_TCP_CONNECT=%d,1" % channel).endswith(b"CONNECETED\r\nOK\r\n")
    peer, _ = server.accept()
    peer.settimeout(5)
    read_back = b"\r\nTCP READ:%d,4,6261636B\r\n" % channel
    out, back = [], []
    for i in range(CHUNKS):
        start = time.perf_counter()
        line.write("AT+SET_TCP_DATA=%d,4,%08X\r" % (channel, i))
        assert peer.recv(16) == i.to_bytes(4, "big")
        out.append(time.perf_counter() - start)
        line.read_until(REPLY_END, timeout=5)

        peer.sendall(b"back")
        start = time.perf_counter()
        while at(line, "AT+GET_TCP_DATA=%d" % channel) != read_back:
            pass
        back.append(time.perf_counter() - start)
    medians = []
    for way, values in (("host line to LAN peer", out), ("LAN peer to host read", back)):
        values.sort()
        medians.append(statistics.median(values))
        figure("chunk%s, %s: median" % (label, way), medians[-1] * 1000, "ms")
        figure("chunk%s, %s: 95th percentile" % (label, way),
               values[len(values) * 95 // 100] * 1000, "ms")
    assert at(line, "AT+SET_TCP_CONNECT=%d,0" % channel).endswith(b"OK\r\n")
    peer.close()
    server.close()
    return medians


def bench_beside_silent(b, line, alone):
    """Channel 2's chunks while channel 1 keeps trying an address where no
    host answers: each attempt lasts 6 s and must hold up nothing else."""
    assert at(line, "AT+SET_TCP_PROFILE=1,%s:7001" % SILENT_IP).endswith(b"OK\r\n")
    line.write("AT+SET_TCP_CONNECT=1,1\r")
    assert line.read_until(REPLY_END, timeout=30).endswith(b"DISCONNECTED\r\nOK\r\n")
    label = " on channel 2 while channel 1 connects to a silent address"
    beside = bench_chunks(b, line, 2, label)
    for way, a, s in zip(("host line to LAN peer", "LAN peer to host read"), alone, beside):
        figure("chunk%s, %s: median / alone" % (label, way), s / a, "x", 1.1, "lower")
    assert at(line, "AT+SET_TCP_CONNECT=1,0").endswith(b"OK\r\n")


def main():
    if os.geteuid() != 0:
        print("bench/at_data.py boots a simulated board: run it as root", file=sys.stderr)
        return 2
    gateway = ensure_built()
    machine_line(gateway)
    b, line = start_board(gateway)
    try:
        bench_idle(b)
        alone = bench_chunks(b, line, 2)
        bench_beside_silent(b, line, alone)
    finally:
        b.close()
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
