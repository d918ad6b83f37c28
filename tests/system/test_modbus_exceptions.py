"""The Modbus gateway's exception mode (Modbus-Exceptions=1) and its reply
time-outs per line (Modbus-Timeout-n), with pymodbus and mbpoll masters in
the LAN and RTU slaves on the lines. The mode off is test_modbus.py."""

import json
import socket
import statistics
import struct
import threading
import time

import pytest

from bridge_peers import connect, static_boot_with
from checks import closed_by_board, recv_exact
from conftest import BOARD_IP
from rtu_slaves import RtuSlaves

SETTLED = r">> MODBUS Thread[\s\S]*Ethernet Cable Connect(?:[\s\S]*Broadcast IP : ){2}"
PYTHON = "/usr/bin/python3"
LINE0_TIMEOUT_S = 0.3
LINE1_TIMEOUT_S = 10.0
WAIT_LIMIT_S = 6.0  # a request waits this long for a busy line
DEAD_AFTER = 3      # time-outs in a row before a unit rests
TARGET_FAILED, PATH_UNAVAILABLE = 0x0B, 0x0A

# pymodbus in the LAN: runs a list of operations on one connection and
# prints, for each, what came back, how long it took and the connection's
# local port (the same port all along: the connection stayed open).
PYMODBUS = r"""
import json, sys, time
from pymodbus.client import ModbusTcpClient
host, timeout, ops = sys.argv[1], float(sys.argv[2]), json.loads(sys.argv[3])
c = ModbusTcpClient(host, port=502, timeout=timeout, retries=0, broadcast_enable=True)
assert c.connect()
out = []
for kind, unit, addr, value in ops:
    t0 = time.monotonic()
    try:
        if kind == "read":
            r = c.read_holding_registers(addr, value, slave=unit)
        else:
            r = c.write_register(addr, value, slave=unit)
        got = {}
        if not hasattr(r, "isError"):
            got["broadcast"] = True
        elif r.isError():
            got["exception"] = getattr(r, "exception_code", None)
        else:
            got["registers"] = getattr(r, "registers", None)
    except Exception as err:
        got = {"error": repr(err)}
    got["s"] = time.monotonic() - t0
    got["port"] = c.socket.getsockname()[1] if c.socket else None
    out.append(got)
print(json.dumps(out))
"""


def pymodbus(board, ops, timeout=3.0):
    r = board.lan_exec([PYTHON, "-c", PYMODBUS, BOARD_IP, str(timeout), json.dumps(ops)],
                       timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)


@pytest.fixture
def gateway(board_factory):
    return static_boot_with(board_factory, 3, SETTLED, {
        "Modbus-Exceptions": 1, "Modbus-Timeout-1": int(LINE0_TIMEOUT_S * 1000),
        "Modbus-Timeout-2": int(LINE1_TIMEOUT_S * 1000)})


@pytest.fixture
def slaves(gateway):
    # Units 1..3 on ttyS5, 16..18 on ttyS6: 4 and 20 are dead units.
    s = [RtuSlaves(gateway.line("ttyS5"), units=(1, 2, 3)),
         RtuSlaves(gateway.line("ttyS6"), units=(16, 17, 18))]
    yield s
    for one in s:
        one.stop()


def test_dead_unit_gets_target_failed_within_the_time_out_and_the_master_stays(gateway, slaves):
    got = pymodbus(gateway, [["read", 4, 0, 2], ["read", 1, 0, 2], ["read", 4, 5, 1],
                             ["read", 2, 3, 2]])
    assert got[0]["exception"] == TARGET_FAILED, got
    assert LINE0_TIMEOUT_S - 0.05 <= got[0]["s"] < LINE0_TIMEOUT_S + 0.5, got
    assert got[1]["registers"] == [100, 101], got
    assert got[2]["exception"] == TARGET_FAILED, got
    assert got[3]["registers"] == [203, 204], got
    assert len({g["port"] for g in got}) == 1, "one connection all along: %s" % got
    assert "Close connection" not in gateway.console_text()
    # mbpoll (libmodbus) reads the same exception.
    r = gateway.lan_exec(["mbpoll", "-m", "tcp", "-1", "-o", "2", "-a", "4", "-r", "1", BOARD_IP])
    assert "failed to respond" in (r.stdout + r.stderr), r.stdout + r.stderr


def test_request_for_a_line_busy_past_the_wait_limit_gets_path_unavailable(gateway, slaves):
    # A master holds line 1 with a dead unit, whose time-out there is 10 s.
    holder = connect(gateway, 502)
    holder.sendall(struct.pack(">HHHBBHH", 0x0101, 0, 6, 20, 3, 0, 2))
    time.sleep(0.2)
    got = pymodbus(gateway, [["read", 16, 0, 2]], timeout=LINE1_TIMEOUT_S)
    assert got[0]["exception"] == PATH_UNAVAILABLE, got
    assert WAIT_LIMIT_S - 0.1 <= got[0]["s"] < WAIT_LIMIT_S + 1.0, got
    # The holder gets its own answer when the line's time-out is over.
    holder.settimeout(LINE1_TIMEOUT_S)
    assert recv_exact(holder, 9) == struct.pack(">HHHBBB", 0x0101, 0, 3, 20, 0x83, TARGET_FAILED)
    assert not closed_by_board(holder, 0.3)


def test_broadcast_write_reaches_every_slave_and_nothing_comes_back(gateway, slaves):
    got = pymodbus(gateway, [["write", 0, 7, 4321], ["read", 1, 7, 1], ["read", 2, 7, 1],
                             ["read", 3, 7, 1]])
    assert got[0].get("broadcast"), got
    assert [g["registers"] for g in got[1:]] == [[4321]] * 3, got
    assert len({g["port"] for g in got}) == 1, got
    # The raw stream shows that no reply of any kind came for the broadcast.
    s = connect(gateway, 502)
    s.sendall(struct.pack(">HHHBBHH", 9, 0, 6, 0, 6, 8, 1234))
    s.settimeout(0.5)
    with pytest.raises(socket.timeout):
        s.recv(64)  # neither a byte nor the end of the connection
    assert [slaves[0].bank(u)[8] for u in (1, 2, 3)] == [1234] * 3


def test_dead_unit_beside_live_units_costs_them_nothing_once_isolated(gateway, slaves):
    dead_answers = []
    stop = threading.Event()

    def dead_master():
        s = connect(gateway, 502)
        s.settimeout(5)
        tid = 0
        while not stop.is_set():
            tid += 1
            s.sendall(struct.pack(">HHHBBHH", tid, 0, 6, 4, 3, 0, 2))
            reply = recv_exact(s, 9)
            dead_answers.append((time.monotonic(), reply[-1]))
        s.close()

    t = threading.Thread(target=dead_master, daemon=True)
    t.start()
    deadline = time.monotonic() + 10
    while len(dead_answers) < DEAD_AFTER and time.monotonic() < deadline:
        time.sleep(0.05)
    assert len(dead_answers) >= DEAD_AFTER
    got = pymodbus(gateway, [["read", 1 + i % 3, 0, 2] for i in range(100)])
    stop.set()
    t.join(10)
    assert all(g.get("registers") for g in got), got
    times = sorted(g["s"] for g in got)
    # Not one live request waited out a dead unit's time-out.
    assert times[-1] < LINE0_TIMEOUT_S / 2, times[-10:]
    assert statistics.median(times) < 0.05, times
    assert all(code == TARGET_FAILED for _, code in dead_answers)
    # Resting, the dead unit is answered far faster than its time-out.
    rest = [b - a for (a, _), (b, _) in zip(dead_answers[DEAD_AFTER:], dead_answers[DEAD_AFTER + 1:])]
    assert rest and statistics.median(rest) < LINE0_TIMEOUT_S / 3, rest[:10]
