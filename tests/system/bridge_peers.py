"""Peers of the serial-bridge tests: boards at their static address and the
LAN clients' socket helpers."""

import socket
import time


def static_boot(board_factory, mode, ready, before_boot=None):
    """A board in `mode` at 192.168.127.253 (DHCP off), returned once the
    console shows `ready`; before_boot(board) runs once the LAN exists and
    the board is about to start (Board.boot_in_mode)."""
    b = board_factory(boot=False).boot_in_mode(mode, {"DHCP": 0}, boot=False)
    if before_boot:
        before_boot(b)
    b.boot()
    b.wait_console(ready, timeout=20)
    return b


def connect(board, port):
    """A LAN client of the board's port, without Nagle's delay."""
    s = board.lan_connect(port, timeout=20)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(5)
    return s


def line_bytes(line, n, timeout=5.0):
    """At least n bytes from the far end of a serial line, or what came
    within `timeout` (nothing read is dropped, unlike a read up to a match)."""
    out, deadline = b"", time.monotonic() + timeout
    while len(out) < n and time.monotonic() < deadline:
        out += line.read(0.05)
    return out


def static_boot_with(board_factory, mode, ready, values):
    """static_boot with the bridge keys `values` in /tmr.ini (whose lines
    the store writes at their defaults)."""
    return static_boot(board_factory, mode, ready, lambda b: b.update_settings(values))
