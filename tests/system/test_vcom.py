"""The virtual COM ports of work mode 1 (three lines on TCP 54784..54786,
announced by broadcast) and the /dev/ttyS6 bridge on TCP 21 of work mode 0,
with clients in the LAN and the far ends of the serial lines."""

import os
import socket
import termios
import time

import pytest

from bridge_peers import connect, line_bytes, static_boot
from checks import closed_by_board, recv_exact

LINES = ("ttyS5", "ttyS6", "ttyS10")
BASE_PORT = 54784
QUIET_S = 0.3
IDLE_S = 30.0
ALL_BYTES = bytes(range(256))
MAC = "02123456789A"  # the default EEPROM image of the simulated board


READY = r"> Virtual COM Port Telent Thread \.\.\."


@pytest.fixture
def vcom(board_factory):
    return static_boot(board_factory, 1, READY)


def test_each_line_carries_bytes_both_ways(vcom):
    for i, name in enumerate(LINES):
        line = vcom.line(name)
        s = connect(vcom, BASE_PORT + i)
        s.sendall(ALL_BYTES)
        assert line_bytes(line, 256) == ALL_BYTES, name
        line.write(ALL_BYTES[::-1])
        assert recv_exact(s, 256) == ALL_BYTES[::-1], name
        # The other lines heard nothing of it.
        for other in LINES:
            if other != name:
                assert vcom.line(other).read(0.05) == b"", (name, other)
        s.close()
        attrs = line.termios()
        assert attrs[4] == attrs[5] == termios.B115200, name
        assert attrs[2] & termios.CSIZE == termios.CS8 and not attrs[2] & termios.PARENB, name
    vcom.wait_console(r"PortNumber=3, vcom rlen =256\r\n")
    vcom.wait_console(r"PortNumber=3, TTL send =256\r\n")


def test_one_client_per_port_and_a_closed_one_reconnects_at_once(vcom):
    mark = vcom.console_mark()
    first = connect(vcom, BASE_PORT)
    vcom.wait_console(r"connection established: \[1/1\]", since=mark)
    second = connect(vcom, BASE_PORT)
    assert closed_by_board(second, 5)
    vcom.wait_console(r"Over max connection", since=mark)
    first.sendall(b"first still here")
    assert line_bytes(vcom.line("ttyS5"), 16) == b"first still here"
    # A client that leaves frees the slot at once.
    first.close()
    again = connect(vcom, BASE_PORT)
    vcom.line("ttyS5").write(b"welcome back")
    assert recv_exact(again, 12) == b"welcome back"
    assert not closed_by_board(again, QUIET_S)


def test_line_bytes_wait_for_the_next_client(vcom):
    vcom.line("ttyS6").write(b"said while nobody listened")
    time.sleep(QUIET_S)
    s = connect(vcom, BASE_PORT + 1)
    assert recv_exact(s, 26) == b"said while nobody listened"


def test_client_that_stops_sending_is_closed_after_the_idle_limit(vcom):
    line = vcom.line("ttyS10")
    s = connect(vcom, BASE_PORT + 2)
    s.sendall(b"x")
    assert line_bytes(line, 1) == b"x"
    last_sent = time.monotonic()
    mark = vcom.console_mark()
    # Line data toward the client does not count as its activity.
    while time.monotonic() - last_sent < IDLE_S - 2:
        line.write(b"tick")
        assert recv_exact(s, 4) == b"tick"
        time.sleep(1)
    assert closed_by_board(s, 6)
    assert time.monotonic() - last_sent > IDLE_S - 1
    vcom.wait_console(r">>>Close connection: \[[\d.]+:\d+\] Timeout!!!\n\r", since=mark)


def pattern(n, start=0):
    return bytes((i * 7 + (i >> 9)) & 0xFF for i in range(start, start + n))


def test_client_that_stops_reading_holds_back_only_its_own_line(vcom):
    stalled = vcom.lan_socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.settimeout(20)
    stalled.connect(("192.168.127.253", BASE_PORT))
    talker = connect(vcom, BASE_PORT + 1)
    line0, line1 = vcom.line("ttyS5"), vcom.line("ttyS6")
    mark = vcom.console_mark()
    vcom.wait_console(r"connection established", since=0)
    # Line 0 sends whatever it can while its client reads nothing; line 1's
    # client keeps exchanging data, each round well within a second.
    pushed, rounds, deadline = b"", 0, time.monotonic() + 4
    while time.monotonic() < deadline:
        try:
            pushed += pattern(os.write(line0.master, pattern(4096, len(pushed))), len(pushed))
        except BlockingIOError:
            pass
        talker.sendall(b"ping%04d" % rounds)
        assert line_bytes(line1, 8, timeout=1) == b"ping%04d" % rounds
        line1.write(b"pong%04d" % rounds)
        assert recv_exact(talker, 8, timeout=1) == b"pong%04d" % rounds
        rounds += 1
    assert len(pushed) > 64 * 1024, "line 0 never stopped taking: nothing held it back"
    # Nothing of line 0 was lost: the client gets it all, in order.
    assert recv_exact(stalled, len(pushed), timeout=10) == pushed
    assert "Over max connection" not in vcom.console.read(mark)


def test_client_gone_with_bytes_for_a_full_line_frees_its_slot(vcom):
    # Nobody reads the line's far end: it fills, and the rest of the bytes
    # wait in the gateway (a little, so that the client's end of stream can
    # still come behind them: TCP tells of nothing else).
    line = vcom.line("ttyS10")
    s = connect(vcom, BASE_PORT + 2)
    s.sendall(b"x" * 40000)
    mark = vcom.console_mark()
    s.close()
    deadline = time.monotonic() + 5
    while True:
        again = connect(vcom, BASE_PORT + 2)
        if not closed_by_board(again, 0.3):
            break
        assert time.monotonic() < deadline, "the slot stayed taken"
    held = len(line_bytes(line, 40000, timeout=1))
    assert held < 40000, "the line took everything: nothing waited"
    line.write(b"back")
    assert recv_exact(again, 4) == b"back"
    vcom.wait_console(r"connection established: \[1/1\]", since=mark)


def test_announcement_tells_the_lan_the_ports(board_factory):
    listener = {}

    def listen(b):
        u = b.lan_socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        u.bind(("", 9090))
        listener["sock"] = u

    b = static_boot(board_factory, 1, READY, before_boot=listen)
    u = listener["sock"]
    u.settimeout(10)
    got = []
    for _ in range(3):
        data, _ = u.recvfrom(2048)
        got.append((time.monotonic(), data))
    u.settimeout(1.0)
    with pytest.raises(TimeoutError):
        u.recvfrom(2048)
    text = ("[VCOM] TMR-QAC310\r\n[ID] %s\r\n[PORT-NUMBER] 3\r\n[PROTOCOL-1] 57600,N,8,1\r\n"
            "[PROTOCOL-2] 115200,N,8,1\r\n[PROTOCOL-3] 230400,N,8,1\r\n[VERSION] 1.0.0\r\n"
            "[TCP-PORT-1] 54784\r\n[TCP-PORT-2] 54785\r\n[TCP-PORT-3] 54786\r\n" % MAC)
    for _, data in got:
        assert data == text.encode() + b"\0"
    # Sent apart, not in one burst.
    assert got[1][0] - got[0][0] > 0.05 and got[2][0] - got[1][0] > 0.05
    b.wait_console(r"TMR Virtaul COM Port Start \.\.\.\.\.\.\.")


def test_port_21_deals_line_data_to_its_clients_in_turn(board_factory):
    b = static_boot(board_factory, 0, READY)
    line = b.line("ttyS6")
    a, c = connect(b, 21), connect(b, 21)
    b.wait_console(r"connection established: \[2/5\]")
    for chunk, to, other in ((b"one", a, c), (b"two", c, a), (b"three", a, c), (b"four", c, a)):
        line.write(chunk)
        assert recv_exact(to, len(chunk)) == chunk
        other.settimeout(QUIET_S)
        with pytest.raises(TimeoutError):
            other.recv(1)
    a.sendall(b"A")
    c.sendall(b"C")
    both = line_bytes(line, 2)
    assert sorted(both) == sorted(b"AC"), both
    b.wait_console(r"TTY to TCP =5\r\n")
    b.wait_console(r"TCP to TTY =1\r\n")
