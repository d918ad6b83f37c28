"""Faults from outside the board: a serial line whose far end stops taking
bytes and comes back, LAN peers that reset their connection in the middle
of an exchange, and the power going off while the settings are saved.
After each the board must serve again, with its settings file whole."""

import os
import re
import select
import socket
import struct
import termios
import threading
import time

import pytest

from bridge_peers import connect, line_bytes, static_boot
from checks import closed_by_board, recv_exact, wait_for
from conftest import LAN_IP
from rtu_slaves import RtuSlaves, read_reply, rtu
from test_at_data import at as at_command
from test_at_data import lan_listener
from test_modbus import mbap, read_request

VCOM_READY = r"> Virtual COM Port Telent Thread \.\.\."
MODBUS_READY = r">> MODBUS Thread[\s\S]*Ethernet Cable Connect(?:[\s\S]*Broadcast IP : ){2}"
AT_READY = b"\r\n\r\nAT Command Ready\r\n\r\n"
OK = b"\r\nOK\r\n"
VCOM_PORT = 54784
STEP_S = 6.0  # the Modbus gateway's deadline for each step of a transaction
SETTINGS_LINES = 39  # the 29 of the store, then the ten of the serial bridges


def reset_close(s):
    """Closes with a TCP RST instead of the orderly end."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def modbus_read(board, tid, unit, start=0, count=2):
    """One read through a fresh master; the register values, or None when the
    gateway closed the master instead."""
    s = connect(board, 502)
    s.sendall(mbap(tid, read_request(unit, start, count)))
    head = recv_exact(s, 9, timeout=STEP_S + 3)
    if len(head) < 9:
        s.close()
        return None
    body = recv_exact(s, head[8])
    s.close()
    return list(struct.unpack(">%dH" % count, body))


# ---------------------------------------------------------------- serial lines

@pytest.fixture
def held_line():
    """hold(line) stops the board's output on a serial line as a far end that
    stopped taking bytes does; release() lets it flow again. Every held line
    is released at the end."""
    held = []

    def hold(line):
        termios.tcflow(line.slave, termios.TCOOFF)
        held.append(line)

    def release():
        while held:
            termios.tcflow(held.pop().slave, termios.TCOON)

    hold.release = release
    yield hold
    release()


def test_vcom_line_that_stops_taking_bytes_stalls_only_itself(board_factory, held_line):
    b = static_boot(board_factory, 1, VCOM_READY)
    stuck, other = b.line("ttyS5"), b.line("ttyS6")
    to_stuck = connect(b, VCOM_PORT)
    to_other = connect(b, VCOM_PORT + 1)
    held_line(stuck)
    # Far more than any buffer on the way holds: the gateway must stop
    # reading the client rather than block its thread on the line.
    blob = bytes(range(256)) * 256
    sender = threading.Thread(target=lambda: to_stuck.sendall(blob), daemon=True)
    sender.start()
    time.sleep(1.0)
    for i in range(3):
        to_other.sendall(b"other %d" % i)
        assert line_bytes(other, 7) == b"other %d" % i
        other.write(b"back %d" % i)
        assert recv_exact(to_other, 6) == b"back %d" % i
    assert stuck.read(0.2) == b""  # the hold holds
    # The far end returns: the line carries the client's bytes again, in order.
    held_line.release()
    got = line_bytes(stuck, len(blob), timeout=30)
    sender.join(10)
    assert got == blob[:len(got)]
    assert len(got) == len(blob), "%d of %d bytes reached the line" % (len(got), len(blob))
    stuck.write(b"alive")
    assert recv_exact(to_stuck, 5) == b"alive"
    assert b.running()


def test_modbus_line_that_stops_taking_bytes_fails_only_its_masters(board_factory, held_line):
    b = static_boot(board_factory, 3, MODBUS_READY)
    slaves = [RtuSlaves(b.line(n)) for n in ("ttyS5", "ttyS6")]
    try:
        held_line(b.line("ttyS6"))
        stuck = connect(b, 502)
        stuck.sendall(mbap(1, read_request(20)))
        # Line 0 keeps serving while the master of line 1 waits.
        assert modbus_read(b, 2, 1, 5) == [105, 106]
        assert closed_by_board(stuck, STEP_S + 5)
        held_line.release()
        # The late request may still reach the slave and be answered: that
        # answer must not be taken for the next master's.
        assert modbus_read(b, 3, 20, 7) == [2007, 2008]
        assert modbus_read(b, 4, 20, 9) == [2009, 2010]
        assert b.running()
    finally:
        for s in slaves:
            s.stop()


# ---------------------------------------------------------------- peers that reset

def test_modbus_master_resets_before_its_reply(board_factory):
    b = static_boot(board_factory, 3, MODBUS_READY)
    line = b.line("ttyS5")
    s = connect(b, 502)
    s.sendall(mbap(7, read_request(1)))
    assert line_bytes(line, 8) == rtu(read_request(1))
    reset_close(s)
    time.sleep(0.2)
    line.write(read_reply(1, 1, 2))  # to a master that is gone
    t = connect(b, 502)
    t.sendall(mbap(8, read_request(1, 3, 1)))
    assert line_bytes(line, 8) == rtu(read_request(1, 3, 1))
    line.write(read_reply(1, 42))
    assert recv_exact(t, 11) == mbap(8, read_reply(1, 42)[:-2])
    assert b.running()


def test_vcom_client_resets_while_line_bytes_flow_to_it(board_factory):
    b = static_boot(board_factory, 1, VCOM_READY)
    line = b.line("ttyS6")
    for _ in range(3):
        s = connect(b, VCOM_PORT + 1)
        s.sendall(b"to line")
        assert line_bytes(line, 7) == b"to line"
        stop = threading.Event()

        def flood():
            # Never blocked in a write: it must end when told, before the
            # marker goes out.
            while not stop.is_set():
                if select.select([], [line.master], [], 0.05)[1]:
                    try:
                        os.write(line.master, b"x" * 4096)
                    except BlockingIOError:
                        pass

        t = threading.Thread(target=flood, daemon=True)
        t.start()
        assert len(recv_exact(s, 1000)) == 1000
        reset_close(s)
        time.sleep(0.3)
        stop.set()
        t.join()
        line.read(0.1)
    # The next client is served: what the flood left is dropped or passed,
    # then the marker follows.
    s = connect(b, VCOM_PORT + 1)
    line.write(b"MARK")
    got = b""
    deadline = time.monotonic() + 10
    while not got.endswith(b"MARK") and time.monotonic() < deadline:
        got += s.recv(65536)
    assert got.endswith(b"MARK")
    s.sendall(b"still")
    assert line_bytes(line, 5) == b"still"
    assert b.running()


def at_data_board(board_factory):
    b = static_boot(board_factory, 0, r"> TCP Thread \.\.\.")
    line = b.line("ttyS5")
    assert line.read_until(AT_READY, timeout=15).endswith(AT_READY)
    return b, line


def test_at_server_peer_resets_mid_exchange(board_factory):
    b, line = at_data_board(board_factory)
    for round_ in range(2):
        assert at_command(line, "AT+SET_SERVER_PORT=5000") == OK
        assert at_command(line, "AT+SET_SERVER_ENABLE=1") == OK
        peer = b.lan_connect(5000)
        b.wait_console(r"connection established: \[1/3\]")
        peer.sendall(b"unread by the host" * 50)
        assert at_command(line, "AT+SET_TCP_SERVER_DATA=3,414243") == OK
        assert recv_exact(peer, 3) == b"ABC"
        reset_close(peer)
        wait_for(lambda: at_command(line, "AT+GET_SERVER_STATUS") == b"\r\nOFF\r\nOK\r\n",
                 "server still on after round %d" % round_)
    assert at_command(line, "AT+SET_SERVER_ENABLE=1") == OK
    peer = b.lan_connect(5000)
    peer.sendall(b"hi")
    wait_for(lambda: at_command(line, "AT+GET_TCP_SERVER_DATA") == b"\r\nTCP READ:2,6869\r\n",
             "data of the new peer")
    assert b.running()


def test_at_client_peer_resets_mid_exchange(board_factory):
    b, line = at_data_board(board_factory)
    server = lan_listener(b, 7001)
    assert at_command(line, "AT+SET_TCP_PROFILE=1,%s:7001" % LAN_IP) == OK
    for _ in range(2):
        assert at_command(line, "AT+SET_TCP_CONNECT=1,1", timeout=20).startswith(
            b"\r\nCONNECETED")
        peer, _ = server.accept()
        peer.sendall(b"y" * 3000)  # waits in the channel's queue, unread by the host
        assert at_command(line, "AT+SET_TCP_DATA=1,2,4142") == OK
        assert recv_exact(peer, 2) == b"AB"
        reset_close(peer)
        wait_for(lambda: at_command(line, "AT+GET_TCP_CONNECT=1") ==
                 b"\r\nDISCONNECTED\r\nOK\r\n", "channel still up")
    assert at_command(line, "AT+SET_TCP_CONNECT=1,1", timeout=20).startswith(b"\r\nCONNECETED")
    peer, _ = server.accept()
    assert at_command(line, "AT+SET_TCP_DATA=1,2,4344") == OK
    assert recv_exact(peer, 2) == b"CD"
    assert b.running()


# ---------------------------------------------------------------- power loss

def settings_keys(text):
    lines = text.split(b"\r\n")
    assert lines[-1] == b"" and len(lines) - 1 == SETTINGS_LINES, text
    return [line.split(b"=", 1)[0] for line in lines[:-1]]


def test_power_off_during_settings_saves_leaves_old_or_new_file(board_factory):
    b, line = at_data_board(board_factory)
    keys = settings_keys(b.read_file("/tmr.ini", "rb"))
    addresses = ["192.168.1.%d" % n for n in range(10, 18)]
    last = b"192.168.127.253"
    for i, address in enumerate(addresses):
        # The power goes at a different point of the save each time: while
        # the command is read, during the write, around the rename.
        line.write("AT+SET_IP_ADDR=%s\r" % address)
        time.sleep(0.004 * i)
        b.stop()
        text = b.read_file("/tmr.ini", "rb")
        assert settings_keys(text) == keys
        ip = re.search(rb"\r\nIP=([^\r]*)\r\n", text).group(1)
        assert ip in (last, address.encode()), (i, ip)
        last = ip
        b.boot()
        assert line.read_until(AT_READY, timeout=15).endswith(AT_READY)
        assert at_command(line, "AT+GET_IP_ADDR") == b"\r\n%s\r\nOK\r\n" % ip


def test_power_off_during_device_table_saves_leaves_old_or_new_file(board_factory):
    from test_cloud_config import body_of, cloud_board, config, device
    tables = [[device(n, "%02X0300000002C40B" % (n % 200 + 1), seqno=n) for n in range(1, size)]
              for size in (61, 41)]
    bodies = [body_of(t).encode() for t in tables]
    b, cloud = cloud_board(board_factory, config(devices=tables[0]), modbus_ini=bodies[1].decode())
    last = bodies[1]
    for i in range(6):
        new = bodies[i % 2]
        cloud.set_config(config(devices=tables[i % 2]))
        if i > 0:
            b.boot()
        # The cut comes at a different point of the save each time.
        b.wait_console(r"JSON Content\n", timeout=30)
        time.sleep(0.002 * i)
        b.stop()
        text = b.read_file("/tmr-modbus.ini", "rb")
        assert text in (last, new), (i, len(text))
        last = text
    # The last file whole is the table of the next start, with the cloud gone.
    cloud.mode("gone")
    b.boot()
    b.wait_console(r" >> Load JSON node from File\.", 20)
    b.wait_console(r"queue->len =%d " % (60 if last == bodies[0] else 40), 10)
    assert b.running()
