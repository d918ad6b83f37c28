"""The Modbus TCP to RTU gateway of work mode 3, with real masters in the LAN
(mbpoll, and libmodbus driven from Python) and RTU slaves on the far ends
of the three serial lines."""

import ctypes.util
import json
import os
import select
import socket
import struct
import sys
import time

import pytest

from bridge_peers import connect, line_bytes, static_boot
from checks import closed_by_board, recv_exact
from conftest import BOARD_IP
from rtu_slaves import RtuSlaves, read_reply, rtu

LINES = ("ttyS5", "ttyS6", "ttyS10")
QUIET_S = 0.3   # bytes that must not come have had this long
STEP_S = 6.0    # the gateway's deadline for each step of a transaction
# The launcher's first sight of the link applies the address once more (its
# last line is the second broadcast address line).
SETTLED = r">> MODBUS Thread[\s\S]*Ethernet Cable Connect(?:[\s\S]*Broadcast IP : ){2}"


def mbap(tid, unit_pdu):
    return struct.pack(">HHH", tid, 0, len(unit_pdu)) + unit_pdu


def read_request(unit, start=0, count=2):
    return struct.pack(">BBHH", unit, 3, start, count)


def tcp_reply(tid, rtu_reply):
    return mbap(tid, rtu_reply[:-2])


@pytest.fixture
def gateway(board_factory):
    # A reply sent while the address is applied again would be lost.
    return static_boot(board_factory, 3, SETTLED)


@pytest.fixture
def slaves(gateway):
    s = [RtuSlaves(gateway.line(n)) for n in LINES]
    yield s
    for one in s:
        one.stop()


def master(board):
    return connect(board, 502)


def mbpoll(board, *options, values=()):
    """One mbpoll run from the LAN: a read, or a write of `values`."""
    r = board.lan_exec(["mbpoll", "-m", "tcp", "-1", "-o", "2"] + [str(a) for a in options] +
                       [BOARD_IP] + [str(v) for v in values], timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


# libmodbus from Python, run as a program in the LAN (its socket must be
# made there): reads, then writes, then reads again, and prints the values.
LIBMODBUS_CLIENT = r"""
import ctypes, json, sys
lib = ctypes.CDLL(sys.argv[1])
lib.modbus_new_tcp.restype = ctypes.c_void_p
lib.modbus_new_tcp.argtypes = [ctypes.c_char_p, ctypes.c_int]
for name, extra in (("modbus_connect", []), ("modbus_set_slave", [ctypes.c_int]),
                    ("modbus_read_registers", [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]),
                    ("modbus_write_registers", [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]),
                    ("modbus_write_register", [ctypes.c_int, ctypes.c_int])):
    getattr(lib, name).argtypes = [ctypes.c_void_p] + extra
ctx = lib.modbus_new_tcp(sys.argv[2].encode(), 502)
assert lib.modbus_connect(ctx) == 0
out = {}
for unit in map(int, sys.argv[3:]):
    lib.modbus_set_slave(ctx, unit)
    regs = (ctypes.c_uint16 * 4)()
    got = [lib.modbus_read_registers(ctx, 10, 4, regs), list(regs)]
    assert lib.modbus_write_register(ctx, 10, 7000 + unit) == 1
    vals = (ctypes.c_uint16 * 2)(8000 + unit, 9000 + unit)
    assert lib.modbus_write_registers(ctx, 11, 2, vals) == 2
    got += [lib.modbus_read_registers(ctx, 10, 4, regs), list(regs)]
    out[unit] = got
print(json.dumps(out))
"""


def test_real_masters_read_and_write_through_every_line(gateway, slaves):
    # mbpoll reads two registers of a unit on each line and writes one.
    for unit, line in ((1, 0), (20, 1), (40, 2)):
        out = mbpoll(gateway, "-a", unit, "-r", 6, "-c", 2)  # references 6..7 = addresses 5..6
        assert "[6]: \t%d" % (100 * unit + 5) in out, out
        assert "[7]: \t%d" % (100 * unit + 6) in out, out
        mbpoll(gateway, "-a", unit, "-r", 1, values=[4321])
        assert slaves[line].bank(unit)[0] == 4321
    # libmodbus: read, write single and multiple registers, read back.
    lib = ctypes.util.find_library("modbus")
    assert lib, "libmodbus is not installed"
    r = gateway.lan_exec([sys.executable, "-c", LIBMODBUS_CLIENT, lib, BOARD_IP, "2", "17", "33"],
                         timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    for unit, got in json.loads(r.stdout).items():
        unit = int(unit)
        base = 100 * unit
        assert got == [4, [base + 10, base + 11, base + 12, base + 13],
                       4, [7000 + unit, 8000 + unit, 9000 + unit, base + 13]], unit


def test_read_of_two_registers_byte_for_byte(gateway):
    line = gateway.line("ttyS5")
    s = master(gateway)
    s.sendall(bytes.fromhex("1234 0000 0006 01 03 0000 0002"))
    assert line_bytes(line, 8) == bytes.fromhex("01 03 0000 0002 c40b")
    line.write(bytes.fromhex("01 03 04 000a 000b 9bf6"))
    assert recv_exact(s, 13) == bytes.fromhex("1234 0000 0007 01 03 04 000a 000b")


def test_unit_identifier_boundaries_select_the_lines(gateway):
    s = master(gateway)
    for tid, (unit, line) in enumerate(((0, 0), (15, 0), (16, 1), (30, 1), (31, 2), (255, 2))):
        s.sendall(mbap(tid, read_request(unit)))
        frame = rtu(read_request(unit))
        assert line_bytes(gateway.line(LINES[line]), len(frame)) == frame, unit
        for other in range(3):
            if other != line:
                assert gateway.line(LINES[other]).read(QUIET_S) == b"", unit
        gateway.line(LINES[line]).write(read_reply(unit, unit, 0))
        assert recv_exact(s, 13) == tcp_reply(tid, read_reply(unit, unit, 0))


def test_masters_share_a_line_in_turn_and_lines_in_parallel(gateway):
    line0, line1 = gateway.line("ttyS5"), gateway.line("ttyS6")
    a, b, c = master(gateway), master(gateway), master(gateway)
    a.sendall(mbap(1, read_request(1)))
    b.sendall(mbap(2, read_request(2)))
    c.sendall(mbap(3, read_request(20)))
    # One frame on the shared line, and the other line's frame at once.
    got0 = line0.read(QUIET_S)
    assert got0 in (rtu(read_request(1)), rtu(read_request(2))), got0
    assert line_bytes(line1, len(rtu(read_request(20)))) == rtu(read_request(20))
    line1.write(read_reply(20, 20))
    assert recv_exact(c, 13) == tcp_reply(3, read_reply(20, 20))
    # The second master of the shared line goes once the first has its reply.
    unit = got0[0]
    line0.write(read_reply(unit, unit))
    other = 3 - unit
    assert line_bytes(line0, len(rtu(read_request(other)))) == rtu(read_request(other))
    line0.write(read_reply(other, other))
    assert recv_exact(a, 13) == tcp_reply(1, read_reply(1, 1))
    assert recv_exact(b, 13) == tcp_reply(2, read_reply(2, 2))


def test_silent_slave_closes_the_master_and_frees_the_line(gateway):
    line = gateway.line("ttyS5")
    mark = gateway.console_mark()
    s = master(gateway)
    started = time.monotonic()
    s.sendall(mbap(1, read_request(1)))
    line_bytes(line, len(rtu(read_request(1))))
    assert closed_by_board(s, STEP_S + 3)
    assert time.monotonic() - started > STEP_S - 1
    gateway.wait_console(r">>>Close connection: \[[\d.]+:\d+\] TTY Timeout!!!\n\r", since=mark)
    # The reply comes too late: it must not answer the next master's request.
    line.write(read_reply(1, 0xDEAD, 0xBEEF))
    time.sleep(QUIET_S)
    t = master(gateway)
    t.sendall(mbap(9, read_request(1)))
    assert line_bytes(line, len(rtu(read_request(1)))) == rtu(read_request(1))
    line.write(read_reply(1, 7, 8))
    assert recv_exact(t, 13) == tcp_reply(9, read_reply(1, 7, 8))


def test_reply_with_bad_crc_is_not_forwarded(gateway):
    line = gateway.line("ttyS5")
    s = master(gateway)
    s.sendall(mbap(5, read_request(1)))
    line_bytes(line, len(rtu(read_request(1))))
    bad = bytearray(read_reply(1, 1, 2))
    bad[-1] ^= 0x55
    line.write(bytes(bad))
    s.settimeout(QUIET_S)
    with pytest.raises(TimeoutError):
        s.recv(1)
    line.write(read_reply(1, 3, 4))
    s.settimeout(5)
    assert recv_exact(s, 13) == tcp_reply(5, read_reply(1, 3, 4))


def test_requests_are_framed_by_their_length_over_the_stream(gateway):
    line = gateway.line("ttyS5")
    s = master(gateway)
    tid = 0

    def served(tid, unit=1):
        frame = rtu(read_request(unit))
        assert line_bytes(line, len(frame)) == frame, tid
        line.write(read_reply(unit, tid, 0))
        assert recv_exact(s, 13) == tcp_reply(tid, read_reply(unit, tid, 0)), tid

    # Split: 4 and 8 bytes, and a byte at a time, each piece its own segment.
    for cuts in ((4,), tuple(range(1, 12))):
        tid += 1
        req, start = mbap(tid, read_request(1)), 0
        for cut in cuts + (len(mbap(0, read_request(1))),):
            s.sendall(req[start:cut])
            start = cut
            if cut < len(req):
                assert line.read(0.05) == b"", (cuts, cut)
        served(tid)
    # Joined: two requests in one segment, answered in order, one at a time.
    s.sendall(mbap(20, read_request(1)) + mbap(21, read_request(2)))
    frame = rtu(read_request(1))
    assert line_bytes(line, len(frame)) == frame
    assert line.read(QUIET_S) == b"", "a second frame while one is outstanding"
    line.write(read_reply(1, 20, 0))
    assert recv_exact(s, 13) == tcp_reply(20, read_reply(1, 20, 0))
    served(21, unit=2)
    # Impossible length fields and foreign frames never reach the line.
    req = mbap(30, read_request(1))
    for junk in (req[:4] + b"\x00\x01" + req[6:7], req[:4] + b"\x00\xff" + bytes(255),
                 b"GET / HTTP/1.0\r\n\r\n", req[:2] + b"\x00\x01" + req[4:]):
        s.sendall(junk)
        assert line.read(QUIET_S) == b"", junk
        # The master is still served.
        s.sendall(req)
        served(30)


def test_master_that_stops_reading_costs_only_itself(gateway, slaves):
    mark = gateway.console_mark()
    stalled = master(gateway)
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    # Requests for 125 registers, 259 bytes of reply each, never read.
    big = b"".join(mbap(t, read_request(1, 0, 125)) for t in range(3000))
    stalled.setblocking(False)
    try:
        stalled.send(big)
    except BlockingIOError:
        pass
    # Wait until its replies have backed up: its requests stop reaching the line.
    seen, deadline = -1, time.monotonic() + 20
    while time.monotonic() < deadline:
        time.sleep(0.3)
        if len(slaves[0].requests) == seen:
            break
        seen = len(slaves[0].requests)
    assert 0 < seen < 3000, seen
    # The other masters of the line go on as if it were not there.
    other = master(gateway)
    for tid in range(20):
        other.sendall(mbap(tid, read_request(2)))
        assert recv_exact(other, 13, timeout=2) == tcp_reply(tid, read_reply(2, 200, 201)), tid
    gateway.wait_console(r">>>Close connection: \[[\d.]+:\d+\] Reply Timeout!!!\n\r", since=mark,
                         timeout=STEP_S + 5)
    other.close()
    stalled.close()


def test_idle_master_is_closed_and_a_gone_one_frees_its_slot(gateway):
    mark = gateway.console_mark()
    idle = master(gateway)
    assert closed_by_board(idle, STEP_S + 3)
    gateway.wait_console(r">>>Close connection: \[[\d.]+:\d+\] Timeout!!!\n\r", since=mark)
    # Ten masters fill the gateway; one leaves and a newcomer takes its place.
    ten = [master(gateway) for _ in range(10)]
    gateway.wait_console(r"connection established: \[10/10\]", since=mark)
    ten.pop().close()
    late = master(gateway)
    late.sendall(mbap(1, read_request(1)))
    assert line_bytes(gateway.line("ttyS5"), len(rtu(read_request(1))))
    assert "Over max connection" not in gateway.console.read(mark)
    for s in ten:
        s.close()
