"""The data services of work mode 0 as a host drives them on /dev/ttyS5, with
real peers in the board's LAN: TCP client channels against LAN servers, the
server channel with LAN clients, UDP broadcasts to a LAN listener, and FTP
uploads to a LAN FTP server."""

import os
import re
import socket
import struct
import subprocess
import time

import pytest

from conftest import BOARD_IP, LAN_IP, LAN_IP2, start_dnsmasq
from settings_file import board_text, boot_with_settings
from checks import closed_by_board, recv_exact, wait_for

OK = b"\r\nOK\r\n"
ERROR = b"\r\nERROR\r\n"
CONNECTED = b"\r\nCONNECETED\r\nOK\r\n"
CONNECTING = b"\r\nCONNECETING\r\nOK\r\n"
DISCONNECTED = b"\r\nDISCONNECTED\r\nOK\r\n"
TCP_DISCONNECTED = b"\r\nTCP DISCONNECTED\r\nERROR\r\n"
READY = b"\r\n\r\nAT Command Ready\r\n\r\n"
# Every reply of these commands ends so; data reads have no OK line.
REPLY_END = re.compile(rb"\r\n(OK|ERROR)\r\n|\r\nTCP READ:[^\r]*\r\n")
QUIET_S = 0.15  # nothing may follow a reply within this time
SILENT_IP = "192.168.127.77"  # in the LAN's range, but no host answers there
FTP_PYTHON = "/usr/bin/python3"  # the interpreter that has pyftpdlib
# Data bytes one 1,199-character line can carry after "AT+SET_TCP_DATA=1,588,".
LINE_DATA_MAX = (1199 - len("AT+SET_TCP_DATA=1,588,")) // 2


def illegal_index(n):
    return b"\r\nIllegal Index (%d)\r\nERROR\r\n" % n


def parametr(n):
    return b"\r\nParametr (%d)\r\nERROR\r\n" % n


def data_board(board_factory):
    """Work mode 0 at 192.168.127.253 (DHCP off), names looked up in the LAN;
    returns (board, its AT line) once the interpreter has greeted the host."""
    b = boot_with_settings(board_factory, 0, DHCP=0, DNS1=LAN_IP2, DNS2=LAN_IP2)
    line = b.line("ttyS5")
    assert line.read_until(READY, timeout=15).endswith(READY)
    b.wait_console(r"> TCP Thread \.\.\.")
    b.wait_console(r"> FTP Thread \.\.\.")
    return b, line


def at(line, command, timeout=5.0):
    """One command line and its whole reply."""
    line.write(command + "\r")
    got = line.read_until(REPLY_END, timeout=timeout)
    return got + line.read(QUIET_S)


def check_replies(line, cases):
    for command, expected in cases:
        assert at(line, command) == expected, command


def lan_listener(board, port, host=LAN_IP):
    s = board.lan_socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(4)
    s.settimeout(20)
    return s


def assert_nothing_arrives(sock, wait=0.3):
    sock.settimeout(wait)
    try:
        data = sock.recv(100)
    except socket.timeout:
        return
    raise AssertionError("unexpected %r" % data)


def read_chunks(line, get_command, prefix, timeout=5.0):
    """Fetches chunks until a read comes back empty, waiting for the first."""
    pattern = re.compile(re.escape(prefix) + rb"(\d+),([0-9A-F]*)\r\n")
    empty = prefix + b"0\r\n"
    deadline = time.monotonic() + timeout
    chunks = []
    while True:
        got = at(line, get_command)
        if got == empty:
            if chunks or time.monotonic() > deadline:
                return chunks
            time.sleep(0.05)
            continue
        m = pattern.fullmatch(got)
        assert m, got
        chunks.append(bytes.fromhex(m.group(2).decode()))
        assert len(chunks[-1]) == int(m.group(1))


def in_order(*lines):
    """Console lines of one thread in their order; the other threads' lines
    may come between them."""
    return r"(?:.|\n)*?".join(lines)


def wait_state(line, command, expected, timeout=10.0):
    wait_for(lambda: at(line, command) == expected, "%s never answered %r" % (command, expected),
             timeout)


# ---------------------------------------------------------------- client channels

def test_client_profiles_and_refusals(board_factory):
    b, line = data_board(board_factory)
    start_dnsmasq(b, "--address=/peer.test/%s" % LAN_IP, dhcp=False)
    check_replies(line, [
        ("AT+SET_TCP_PROFILE=1,192.168.1.20:502", OK),
        ("AT+GET_TCP_PROFILE=1", b"\r\n1,192.168.1.20:502\r\nOK\r\n"),
        ("AT+SET_TCP_PROFILE=2,peer.test:7000", OK),
        ("AT+GET_TCP_PROFILE=2", b"\r\n2,%s:7000\r\nOK\r\n" % LAN_IP.encode()),
        ("AT+SET_TCP_PROFILE=5,10.0.0.5:70001", OK),  # the port is kept in 16 bits
        ("AT+GET_TCP_PROFILE=5", b"\r\n5,10.0.0.5:4465\r\nOK\r\n"),
        ("AT+GET_TCP_PROFILE=3", b"\r\n3,0.0.0.0:0\r\nOK\r\n"),
        # refusals leave the profile as it was
        ("AT+SET_TCP_PROFILE=6,1.2.3.4:80", illegal_index(6)),
        ("AT+SET_TCP_PROFILE=0,1.2.3.4:80", illegal_index(0)),
        ("AT+SET_TCP_PROFILE=1,1.2.3.4:0", ERROR),
        ("AT+SET_TCP_PROFILE=1,1.2.3.4:65536", ERROR),
        ("AT+SET_TCP_PROFILE=1,1.2.3.4", ERROR),
        ("AT+SET_TCP_PROFILE=1", ERROR),
        ("AT+SET_TCP_PROFILE=", ERROR),
        ("AT+SET_TCP_PROFILE=1,%s:80" % ("a" * 40), ERROR),
        ("AT+SET_TCP_PROFILE=1,unknown.test:80", ERROR),
        ("AT+GET_TCP_PROFILE=1", b"\r\n1,192.168.1.20:502\r\nOK\r\n"),
        ("AT+GET_TCP_PROFILE=", ERROR),
        ("AT+GET_TCP_PROFILE=9", illegal_index(9)),
        ("AT+GET_TCP_CONNECT=1", DISCONNECTED),
        ("AT+GET_TCP_CONNECT=", ERROR),
        ("AT+GET_TCP_CONNECT=7", illegal_index(7)),
        ("AT+SET_TCP_CONNECT=1,2", ERROR),
        ("AT+SET_TCP_CONNECT=1", ERROR),
        ("AT+SET_TCP_CONNECT=", ERROR),
        ("AT+SET_TCP_CONNECT=6,1", illegal_index(6)),
        ("AT+SET_TCP_CONNECT=3,0", OK),
        ("AT+SET_TCP_DATA=1,2,4142", TCP_DISCONNECTED),
        ("AT+SET_TCP_DATA=", ERROR),
        ("AT+SET_TCP_DATA=1", ERROR),
        ("AT+SET_TCP_DATA=8,1,41", illegal_index(8)),
        ("AT+GET_TCP_DATA=1", TCP_DISCONNECTED),
        ("AT+GET_TCP_DATA=", ERROR),
        ("AT+GET_TCP_DATA=0", illegal_index(0)),
        # an empty profile cannot be used: the channel fails at once
        ("AT+SET_TCP_CONNECT=3,1", DISCONNECTED),
        ("AT+GET_TCP_CONNECT=3", DISCONNECTED),
    ])
    ini = board_text(b, "/tmr.ini")
    for key_value in ("TCP-Client-IP-1=192.168.1.20", "TCP-Client-Port-1=502",
                      "TCP-Client-IP-2=%s" % LAN_IP, "TCP-Client-Port-2=7000",
                      "TCP-Client-Port-5=4465"):
        assert "\r\n%s\r\n" % key_value in ini, key_value
    b.wait_console(r"RL : peer\.test\r\nip : FE7FA8C0\r\n")


def test_client_channel_moves_data_both_ways(board_factory):
    b, line = data_board(board_factory)
    server = lan_listener(b, 7001)
    assert at(line, "AT+SET_TCP_PROFILE=1,%s:7001" % LAN_IP) == OK
    assert at(line, "AT+SET_TCP_CONNECT=1,1", timeout=20) == CONNECTED
    peer, _ = server.accept()
    b.wait_console(r"TCP Connect 1,1\n")
    check_replies(line, [
        ("AT+GET_TCP_CONNECT=1", CONNECTED),
        ("AT+SET_TCP_CONNECT=1,1", CONNECTED),
        ("AT+GET_TCP_DATA=1", b"\r\nTCP READ:1,0\r\n"),
        ("AT+SET_TCP_DATA=1,2,414", ERROR),
        ("AT+SET_TCP_DATA=1,2,41424", ERROR),
        ("AT+SET_TCP_DATA=1,601,41", ERROR),
        ("AT+SET_TCP_DATA=1,-1,", ERROR),
        ("AT+SET_TCP_DATA=1,0", ERROR),
        ("AT+SET_TCP_DATA=1,0,", OK),
        ("AT+SET_TCP_DATA=1,2,4142", OK),
    ])
    assert recv_exact(peer, 2) == b"AB"
    # The longest chunk a 1,199-character line can carry.
    big = (bytes(range(256)) * 3)[:LINE_DATA_MAX]
    assert at(line, "AT+SET_TCP_DATA=1,%d,%s" % (len(big), big.hex())) == OK
    assert recv_exact(peer, len(big)) == big
    assert at(line, "AT+SET_TCP_DATA=1,3,6a6B6c") == OK
    assert recv_exact(peer, 3) == b"jkl"
    assert_nothing_arrives(peer)  # refused and empty commands sent nothing
    assert at(line, "AT+SET_TCP_CONNECT=1,1") == CONNECTED  # also after data was sent
    b.wait_console(r"\[0\] TXD Len =%d\r\n" % LINE_DATA_MAX)

    # Received data comes back one chunk per read, each at most one reply's worth.
    peer.sendall(b"xyz")
    assert read_chunks(line, "AT+GET_TCP_DATA=1", b"\r\nTCP READ:1,") == [b"xyz"]
    burst = os.urandom(1500)
    peer.sendall(burst)
    chunks = []
    wait_for(lambda: chunks.extend(read_chunks(line, "AT+GET_TCP_DATA=1", b"\r\nTCP READ:1,"))
             or sum(map(len, chunks)) >= len(burst), "burst incomplete")
    assert b"".join(chunks) == burst
    assert max(map(len, chunks)) <= 600

    # The peer closes: the channel is down and says so.
    peer.close()
    wait_state(line, "AT+GET_TCP_CONNECT=1", DISCONNECTED)
    check_replies(line, [("AT+GET_TCP_DATA=1", TCP_DISCONNECTED),
                         ("AT+SET_TCP_DATA=1,1,41", TCP_DISCONNECTED)])
    b.wait_console(in_order(r"Server Disconnect\r\n", r"\[ATC Side ERROR!\] 255\r\n",
                            r"Close -0\r\n"))

    # Connect again; the peer resets the connection with data unread.
    assert at(line, "AT+SET_TCP_CONNECT=1,1", timeout=20) == CONNECTED
    peer, _ = server.accept()
    assert at(line, "AT+SET_TCP_DATA=1,1,41") == OK
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    peer.close()
    wait_state(line, "AT+GET_TCP_CONNECT=1", DISCONNECTED)
    assert b.running()

    # The host closes: the finish line, then the close line of channel 0.
    assert at(line, "AT+SET_TCP_CONNECT=1,1", timeout=20) == CONNECTED
    peer, _ = server.accept()
    mark = b.console_mark()
    assert at(line, "AT+SET_TCP_CONNECT=1,0") == OK
    b.wait_console(in_order(r"\[ATC\] Finish\r\n", r"Close -0\r\n"), since=mark)
    assert closed_by_board(peer, unread_ok=False)
    assert at(line, "AT+GET_TCP_CONNECT=1") == DISCONNECTED


def test_channels_keep_their_own_peers(board_factory):
    b, line = data_board(board_factory)
    servers = {n: lan_listener(b, 7100 + n) for n in (1, 2, 5)}
    peers = {}
    for n in servers:
        assert at(line, "AT+SET_TCP_PROFILE=%d,%s:%d" % (n, LAN_IP, 7100 + n)) == OK
        assert at(line, "AT+SET_TCP_CONNECT=%d,1" % n, timeout=20) == CONNECTED
        peers[n], _ = servers[n].accept()
    for n in peers:
        assert at(line, "AT+SET_TCP_DATA=%d,1,%02X" % (n, 0x30 + n)) == OK
        peers[n].sendall(b"from %d" % n)
    for n in peers:
        assert recv_exact(peers[n], 1) == bytes([0x30 + n])
        prefix = b"\r\nTCP READ:%d," % n
        assert read_chunks(line, "AT+GET_TCP_DATA=%d" % n, prefix) == [b"from %d" % n]
    assert at(line, "AT+GET_TCP_CONNECT=3") == DISCONNECTED


def test_connect_toward_a_silent_address_answers_and_keeps_trying(board_factory):
    b, line = data_board(board_factory)
    assert at(line, "AT+SET_TCP_PROFILE=2,%s:7002" % SILENT_IP) == OK
    assert at(line, "AT+SET_TCP_CONNECT=2,1", timeout=30) == DISCONNECTED
    b.wait_console(r"TCP connect timeout")
    # Still requested: the channel goes on trying, and answers as connecting.
    assert at(line, "AT+GET_TCP_CONNECT=2") == CONNECTING
    assert at(line, "AT+SET_TCP_CONNECT=2,1") == CONNECTED  # a request is already standing

    # A host appears at the address: the standing request connects.
    b.lan_exec(["ip", "addr", "add", "%s/24" % SILENT_IP, "dev", "br0"], check=True)
    server = lan_listener(b, 7002, host=SILENT_IP)
    server.settimeout(30)
    peer, _ = server.accept()
    wait_state(line, "AT+GET_TCP_CONNECT=2", CONNECTED)
    assert at(line, "AT+SET_TCP_DATA=2,2,4F4B") == OK
    assert recv_exact(peer, 2) == b"OK"
    assert at(line, "AT+SET_TCP_CONNECT=2,0") == OK
    assert closed_by_board(peer, unread_ok=False)


def test_channel_exchanges_data_while_another_connects_to_a_silent_address(board_factory):
    b, line = data_board(board_factory)
    server = lan_listener(b, 7003)
    assert at(line, "AT+SET_TCP_PROFILE=1,%s:7001" % SILENT_IP) == OK
    assert at(line, "AT+SET_TCP_PROFILE=2,%s:7003" % LAN_IP) == OK
    assert at(line, "AT+SET_TCP_CONNECT=1,1", timeout=30) == DISCONNECTED
    assert at(line, "AT+SET_TCP_CONNECT=2,1", timeout=5) == CONNECTED
    peer, _ = server.accept()
    mark = b.console_mark()
    # Over more than one whole attempt of channel 1: every data command of
    # channel 2 ends within its own 2 s limit, and the bytes cross both ways.
    deadline, rounds = time.monotonic() + 8, 0
    while time.monotonic() < deadline:
        data = b"%05d" % rounds
        assert at(line, "AT+SET_TCP_DATA=2,5,%s" % data.hex()) == OK, rounds
        assert recv_exact(peer, 5) == data
        peer.sendall(data[::-1])
        assert read_chunks(line, "AT+GET_TCP_DATA=2", b"\r\nTCP READ:2,") == [data[::-1]]
        rounds += 1
    b.wait_console(r"TCP connect timeout", since=mark)
    assert at(line, "AT+GET_TCP_CONNECT=1") == CONNECTING
    assert at(line, "AT+SET_TCP_CONNECT=1,0") == OK
    assert at(line, "AT+SET_TCP_CONNECT=2,0") == OK


# ---------------------------------------------------------------- server channel

def test_server_channel_settings_and_refusals(board_factory):
    b, line = data_board(board_factory)
    check_replies(line, [
        ("AT+GET_SERVER_STATUS", b"\r\nOFF\r\nOK\r\n"),
        ("AT+GET_SERVER_STATUS=1", ERROR),
        ("AT+SET_SERVER_PORT=0", parametr(0)),
        ("AT+SET_SERVER_PORT=70000", parametr(70000)),
        ("AT+SET_SERVER_PORT=65536", parametr(65536)),
        ("AT+SET_SERVER_PORT=", ERROR),
        ("AT+SET_SERVER_PORT=5000", OK),
        ("AT+GET_SERVER_PORT", b"\r\n5000\r\nOK\r\n"),
        ("AT+GET_SERVER_PORTX", ERROR),
        ("AT+SET_SERVER_PORT=-60536", OK),  # taken modulo 65,536
        ("AT+GET_SERVER_PORT", b"\r\n5000\r\nOK\r\n"),
        ("AT+SET_SERVER_ENABLE=2", parametr(2)),
        ("AT+SET_SERVER_ENABLE=", ERROR),
        ("AT+GET_TCP_SERVER_DATA", ERROR),
        ("AT+SET_TCP_SERVER_DATA=", ERROR),
        ("AT+SET_TCP_SERVER_DATA=3", ERROR),
        ("AT+SET_TCP_SERVER_DATA=2,414", ERROR),
        ("AT+SET_TCP_SERVER_DATA=601,41", ERROR),
        ("AT+SET_TCP_SERVER_DATA=0,", OK),
        ("AT+SET_SERVER_ENABLE=0", OK),
        ("AT+GET_SERVER_STATUS", b"\r\nOFF\r\nOK\r\n"),
    ])
    assert "\r\nTCP-Server-Port=5000\r\n" in board_text(b, "/tmr.ini")


def test_server_channel_with_one_two_and_four_peers(board_factory):
    b, line = data_board(board_factory)
    check_replies(line, [
        ("AT+SET_SERVER_PORT=5000", OK),
        ("AT+SET_SERVER_ENABLE=1", OK),
        ("AT+SET_SERVER_ENABLE=1", b"\r\nTCP SERVER ALREADY ON\r\nOK\r\n"),
        ("AT+GET_SERVER_STATUS", b"\r\nON\r\nOK\r\n"),
    ])
    b.wait_console(in_order(r"TCP Server On\n", r"TCP Sd =\d+\n"))
    first = b.lan_connect(5000)
    b.wait_console(r">>>Accept \[%s:\d+\], connection established: \[1/3\]" % LAN_IP)
    first.sendall(b"hi")
    assert read_chunks(line, "AT+GET_TCP_SERVER_DATA", b"\r\nTCP READ:") == [b"hi"]
    assert at(line, "AT+GET_TCP_SERVER_DATA") == b"\r\nTCP READ:0\r\n"
    assert at(line, "AT+SET_TCP_SERVER_DATA=3,414243") == OK
    assert recv_exact(first, 3) == b"ABC"

    # Data goes to the peer that came first only; data from any peer comes back.
    second = b.lan_connect(5000)
    b.wait_console(r"connection established: \[2/3\]")
    assert at(line, "AT+SET_TCP_SERVER_DATA=2,4445") == OK
    assert recv_exact(first, 2) == b"DE"
    assert_nothing_arrives(second)
    second.sendall(b"from second")
    assert read_chunks(line, "AT+GET_TCP_SERVER_DATA", b"\r\nTCP READ:") == [b"from second"]

    third = b.lan_connect(5000)
    b.wait_console(r"connection established: \[3/3\]")
    fourth = b.lan_connect(5000)
    b.wait_console(r">>>Refuse socket connection! \[%s:\d+\] => Over max connection" % LAN_IP)
    assert closed_by_board(fourth, unread_ok=False)

    # One peer leaving switches the server off; the others are sent away.
    second.close()
    wait_state(line, "AT+GET_SERVER_STATUS", b"\r\nOFF\r\nOK\r\n")
    b.wait_console(in_order(r"tcp client close\r\n", r"tcp server set off =5\n"))
    assert closed_by_board(first, unread_ok=False)
    assert closed_by_board(third, unread_ok=False)
    assert at(line, "AT+GET_TCP_SERVER_DATA") == ERROR


def test_server_chunk_without_a_peer_times_out(board_factory):
    b, line = data_board(board_factory)
    check_replies(line, [("AT+SET_SERVER_PORT=5001", OK), ("AT+SET_SERVER_ENABLE=1", OK)])
    b.wait_console(r"TCP Sd =\d+\n")
    assert at(line, "AT+SET_TCP_SERVER_DATA=3,414243") == ERROR
    assert at(line, "AT+GET_SERVER_STATUS") == b"\r\nOFF\r\nOK\r\n"
    b.wait_console(r"tcp server set off =6\n")

    # The chunk that found no peer never reaches a later one.
    assert at(line, "AT+SET_SERVER_ENABLE=1") == OK
    peer = b.lan_connect(5001)
    b.wait_console(r"connection established: \[1/3\]")
    assert at(line, "AT+SET_TCP_SERVER_DATA=3,58595A") == OK
    assert recv_exact(peer, 3) == b"XYZ"
    assert_nothing_arrives(peer)


def flood_until_unread(peer, quiet_s=1.0, timeout=30.0):
    """Sends until the board has stopped taking data: the channel's receive
    queue is full, so the board no longer reads that connection."""
    peer.setblocking(False)
    block = b"f" * 65536
    quiet_since = None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            peer.send(block)
            quiet_since = None
        except BlockingIOError:
            quiet_since = quiet_since or time.monotonic()
            if time.monotonic() - quiet_since > quiet_s:
                return
            time.sleep(0.05)
    raise AssertionError("the board kept reading")


def reset(peer):
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    peer.close()


def client_channel_up(b, line, server):
    assert at(line, "AT+SET_TCP_CONNECT=1,1", timeout=20) == CONNECTED
    return server.accept()[0]


def server_channel_up(b, line, server):
    assert at(line, "AT+SET_SERVER_ENABLE=1") == OK
    b.wait_console(r"TCP Sd =\d+\n")
    peer = b.lan_connect(5002)
    b.wait_console(r"connection established: \[1/3\]")
    return peer


SEND_FAILURE_CASES = [
    # (kind, set-up, bring up, send, status command, status when down, console)
    ("client", ["AT+SET_TCP_PROFILE=1,%s:7005" % LAN_IP], client_channel_up,
     "AT+SET_TCP_DATA=1,2,%s", "AT+GET_TCP_CONNECT=1", DISCONNECTED, r"## disconnect\r\n"),
    ("server", ["AT+SET_SERVER_PORT=5002"], server_channel_up, "AT+SET_TCP_SERVER_DATA=2,%s",
     "AT+GET_SERVER_STATUS", b"\r\nOFF\r\nOK\r\n",
     in_order(r"\[FATAL\] tcp_send_blocking failed!!!\n", r"tcp server set off =6\n")),
]


@pytest.mark.parametrize("case", SEND_FAILURE_CASES, ids=[c[0] for c in SEND_FAILURE_CASES])
def test_send_to_a_peer_that_reset_fails_and_the_channel_comes_back(board_factory, case):
    """A peer that resets while the board is not reading it (its receive
    queue full): the board learns of it only from the send, which fails. The
    host hears ERROR, the channel is down, the process lives on, and the
    channel opens and carries data again."""
    kind, setup, bring_up, send, status, down, console = case
    b, line = data_board(board_factory)
    server = lan_listener(b, 7005)
    check_replies(line, [(command, OK) for command in setup])
    peer = bring_up(b, line, server)
    flood_until_unread(peer)
    reset(peer)
    time.sleep(0.3)  # the reset has reached the board
    mark = b.console_mark()
    assert at(line, send % "4142", timeout=10) == ERROR
    b.wait_console(console, since=mark)
    wait_state(line, status, down)
    assert b.running()

    peer = bring_up(b, line, server)
    peer.settimeout(5)
    assert at(line, send % "595A") == OK
    assert recv_exact(peer, 2) == b"YZ"
    assert b.running()


# ---------------------------------------------------------------- broadcast

def lan_udp_listener(board, port):
    s = board.lan_socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("", port))
    s.settimeout(5)
    return s


def test_broadcast_reaches_the_lan_on_the_port_asked(board_factory):
    b, line = data_board(board_factory)
    listener = lan_udp_listener(b, 9000)
    mark = b.console_mark()
    assert at(line, "AT+BROADCAST=9000,3,414243") == OK
    data, sender = listener.recvfrom(2048)
    assert (data, sender[0]) == (b"ABC", BOARD_IP)
    b.wait_console(r"Broadcast port =9000\r\nBroadcast dlen =3\r\n", since=mark)
    assert "## close broadcast socket!!!" not in b.console_text()

    # The next command replaces the socket of the last one.
    mark = b.console_mark()
    assert at(line, "AT+BROADCAST=9000,2,4a4B") == OK
    assert listener.recvfrom(2048)[0] == b"JK"
    b.wait_console(r"## close broadcast socket!!! \r\n", since=mark)

    # 70000 taken as 16 bits is 4464; digits missing from the text send zeros.
    other = lan_udp_listener(b, 4464)
    assert at(line, "AT+BROADCAST=70000,1,41") == OK
    assert other.recvfrom(2048)[0] == b"A"
    assert at(line, "AT+BROADCAST=9000,4,4142") == OK
    assert listener.recvfrom(2048)[0] == b"AB\0\0"

    check_replies(line, [
        ("AT+BROADCAST=0,1,41", b"\r\nIllegal Port (0)\r\nERROR\r\n"),
        ("AT+BROADCAST=65535,1,41", b"\r\nIllegal Port (65535)\r\nERROR\r\n"),
        ("AT+BROADCAST=65536,1,41", b"\r\nIllegal Port (0)\r\nERROR\r\n"),
        ("AT+BROADCAST=9000,701,41", b"\r\nIllegal Length (701)\r\nERROR\r\n"),
        ("AT+BROADCAST=9000,-1,41", b"\r\nIllegal Length (-1)\r\nERROR\r\n"),
        ("AT+BROADCAST=9000,0,", OK),
        ("AT+BROADCAST=9000", ERROR),
        ("AT+BROADCAST=9000,3", ERROR),
        ("AT+BROADCAST=", ERROR),
    ])
    assert at(line, "AT+BROADCAST=9000,588," + "5A" * 588) == OK
    assert listener.recvfrom(2048)[0] == b"Z" * 588  # nothing arrived in between


# ---------------------------------------------------------------- FTP upload

# Shell syntax and a quote in the secret: it must reach the server as it is,
# run nothing on the board, and never show on the console.
FTP_USER = "gw user"
FTP_PASSWORD = "s3cr'et $(touch /tmp/pwned) \"pw\" -P 9"


def ftp_server(board, root, port=2121, password=FTP_PASSWORD):
    proc = board.lan_popen([FTP_PYTHON, "-m", "pyftpdlib", "-i", LAN_IP, "-p", str(port), "-w",
                            "-d", str(root), "-u", FTP_USER, "-P", password],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    board.lan_connect(port, host=LAN_IP).close()  # returns once it listens
    return proc


def staged(board):
    path = "/tmp/ftp.tmp"
    return board.read_file(path, "rb") if board.path_exists(path) else None


def test_ftp_refusals(board_factory):
    b, line = data_board(board_factory)
    check_replies(line, [
        ("AT+SET_FTP_DATA=2,4142", b"\r\nILLEGAL FTP UPLOAD FILE NAME\r\nERROR\r\n"),
        ("AT+SET_FTP_UPLOAD_FILE_NAME=", ERROR),
        ("AT+SET_FTP_UPLOAD_FILE_NAME=" + "n" * 256, ERROR),
        ("AT+SET_FTP_UPLOAD_FILE_NAME=" + "n" * 255, OK),
        ("AT+SET_FTP_DATA=1200,41", b"\r\nFTP DATA SIZES (1200 >=1200)\r\nERROR\r\n"),
        ("AT+SET_FTP_DATA=", ERROR),
        ("AT+SET_FTP_DATA=3", ERROR),
        ("AT+SET_FTP_LOGIN_PROFILE=", ERROR),
        ("AT+SET_FTP_LOGIN_PROFILE=user", ERROR),
        ("AT+SET_FTP_LOGIN_PROFILE=%s,pw" % ("u" * 80), ERROR),
        ("AT+SET_FTP_LOGIN_PROFILE=user,%s" % ("p" * 80), ERROR),
        ("AT+SET_FTP_CONNECT_PROFILE=", ERROR),
        ("AT+SET_FTP_CONNECT_PROFILE=1.2.3.4", ERROR),
        ("AT+SET_FTP_CONNECT_PROFILE=1.2.3.4:0", ERROR),
        ("AT+SET_FTP_CONNECT_PROFILE=1.2.3.4:65536", ERROR),
        ("AT+SET_FTP_CONNECT_PROFILE=0.0.0.0:21", ERROR),
        ("AT+SET_FTP_CONNECT_PROFILE=%s:21" % ("h" * 100), ERROR),
        ("AT+SET_FTP_MODE=2", parametr(2)),
        ("AT+SET_FTP_MODE=1", OK),
        ("AT+SET_FTP_TIMEOUT=2", ERROR),
        ("AT+SET_FTP_TIMEOUT=61", ERROR),
        ("AT+SET_FTP_TIMEOUT=", ERROR),
        ("AT+SET_FTP_TIMEOUT=3", OK),
        ("AT+SET_FTP_TIMEOUT=60", OK),
        ("AT+FTP_START=2", ERROR),
        ("AT+FTP_START=", ERROR),
        ("AT+FTP_START=0", OK),
        # no server profile yet: the transfer fails at once
        ("AT+FTP_START=1", ERROR),
    ])
    b.wait_console(r"ftp username too long :80 >= 80\r\n")
    b.wait_console(r"ftp password too long :80 >= 80\r\n")
    b.wait_console(r"FTP Server > 0\.0\.0\.0 : 0\r\nFTP Mode > ACTIVE\r\n")
    b.wait_console(r"\[ATC Side ERROR!\r\n")
    # A refused login stores neither field: the next save (the mode) still
    # writes the empty login of the defaults.
    text = board_text(b, "/tmr.ini")
    assert "\r\nFTP-Server-UserName=\r\nFTP-Server-Password=\r\n" in text
    assert staged(b) is None
    # The staging file lives in RAM and stops at 1 MiB: a chunk that would
    # pass it is refused whole, and what is staged stays.
    limit = 1024 * 1024
    b.write_file("/tmp/ftp.tmp", b"s" * (limit - 2))
    check_replies(line, [
        ("AT+SET_FTP_DATA=3,414243", ERROR),
        ("AT+SET_FTP_DATA=2,4142", OK),
        ("AT+SET_FTP_DATA=1,43", ERROR),
    ])
    got = staged(b)
    assert len(got) == limit and got.endswith(b"sAB")
    b.wait_console(r"ftp staging file full :1048576 \+ 1 > 1048576\r\n")


def test_ftp_upload_to_a_lan_server(board_factory, tmp_path):
    b, line = data_board(board_factory)
    root = tmp_path / "ftp"
    root.mkdir()
    ftp_server(b, root)
    check_replies(line, [
        ("AT+SET_FTP_LOGIN_PROFILE=%s,wrong" % FTP_USER, OK),
        ("AT+SET_FTP_CONNECT_PROFILE=%s:2121" % LAN_IP, OK),
        ("AT+SET_FTP_MODE=0", OK),
        ("AT+SET_FTP_UPLOAD_FILE_NAME=Data.bin", OK),
        ("AT+SET_FTP_DATA=3,414243", OK),
        ("AT+SET_FTP_DATA=2,0d0A", OK),
    ])
    assert staged(b) == b"ABC\r\n"
    b.wait_console(r"ftp ip : FE7FA8C0\r\n")

    # A refused login: ERROR, and the staged data stays for the retry.
    assert at(line, "AT+FTP_START=1", timeout=60) == ERROR
    b.wait_console(r"FTP ERR '")
    b.wait_console(r"\[ATC Side ERROR!\r\n")
    assert staged(b) == b"ABC\r\n"
    assert not (root / "Data.bin").exists()

    # The right password: both chunks and the one appended since arrive as
    # one file under the remote name, and the staging file is gone.
    check_replies(line, [("AT+SET_FTP_LOGIN_PROFILE=%s,%s" % (FTP_USER, FTP_PASSWORD), OK),
                         ("AT+SET_FTP_DATA=4,00FF7a7A", OK)])
    mark = b.console_mark()
    assert at(line, "AT+FTP_START=1", timeout=60) == OK
    assert (root / "Data.bin").read_bytes() == b"ABC\r\n\x00\xffzz"
    assert staged(b) is None
    b.wait_console(re.escape("FTP Login > '%s' : '%s'\r\n" % (FTP_USER, "*" * len(FTP_PASSWORD))),
                   since=mark)
    b.wait_console(r"FTP Server > %s : 2121\r\nFTP Mode > PASV\r\n"
                   r"FTP File Name > 'Data\.bin'\r\n" % re.escape(LAN_IP), since=mark)
    b.wait_console(r"\[FTP\] Finish\r\n", since=mark)

    # A remote name that looks like an option or shell syntax is just a name.
    odd_name = "-v 'x'; $(touch pwned) y.bin"
    check_replies(line, [("AT+SET_FTP_UPLOAD_FILE_NAME=" + odd_name, OK),
                         ("AT+SET_FTP_DATA=1,31", OK)])
    assert at(line, "AT+FTP_START=1", timeout=60) == OK
    assert (root / odd_name).read_bytes() == b"1"

    console = b.console_text(all_boots=True)
    for secret_part in (FTP_PASSWORD, "s3cr", "$(touch /tmp/pwned)"):
        assert secret_part not in console
    assert "FTP-Server-Password=%s\r\n" % FTP_PASSWORD in board_text(b, "/tmr.ini")
    assert not [f for f in os.listdir(b.path("/tmp")) if f.startswith("pwned")]
    assert not [f for f in os.listdir(b.path("/")) if f.startswith("pwned")]


def test_ftp_upload_ends_by_eth0_standing_still_not_by_its_length(board_factory, tmp_path):
    """The upload time-out is the time eth0 may send nothing: a server that
    accepts and never answers is given up (ERROR, the data kept); one that
    takes the bytes slowly, for several times the time-out, gets them all."""
    b, line = data_board(board_factory)
    silent = lan_listener(b, 2122)  # accepts, then never says a word
    check_replies(line, [
        ("AT+SET_FTP_LOGIN_PROFILE=%s,%s" % (FTP_USER, FTP_PASSWORD), OK),
        ("AT+SET_FTP_CONNECT_PROFILE=%s:2122" % LAN_IP, OK),
        ("AT+SET_FTP_UPLOAD_FILE_NAME=slow.bin", OK),
        ("AT+SET_FTP_DATA=2,4142", OK),
        ("AT+SET_FTP_TIMEOUT=3", OK),
    ])
    start = time.monotonic()
    assert at(line, "AT+FTP_START=1", timeout=30) == ERROR
    assert time.monotonic() - start < 10
    b.wait_console(r"ftpput: no progress within 3000 ms, stopped")
    b.wait_console(r"\[ATC Side ERROR!\r\n")
    assert staged(b) == b"AB"
    assert at(line, "AT") == OK
    silent.close()

    # 96 KiB at 8 KiB/s: twelve seconds, four times the time-out.
    root = tmp_path / "ftp"
    root.mkdir()
    payload = bytes(range(256)) * 384
    b.lan_popen([FTP_PYTHON, os.path.join(os.path.dirname(__file__), "slow_ftpd.py"), LAN_IP,
                 "2123", str(root), FTP_USER, FTP_PASSWORD, "8192"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: listening(b, 2123), "the slow FTP server", timeout=10)
    b.write_file("/tmp/ftp.tmp", payload)
    check_replies(line, [("AT+SET_FTP_CONNECT_PROFILE=%s:2123" % LAN_IP, OK)])
    mark = b.console_mark()
    start = time.monotonic()
    assert at(line, "AT+FTP_START=1", timeout=60) == OK
    took = time.monotonic() - start
    assert (root / "slow.bin").read_bytes() == payload
    assert took > 6, "the server was not slow (%.1f s)" % took
    assert staged(b) is None
    b.wait_console(r"FTP Sending\.\.\.\d+,\d+\n", since=mark)
    assert "no progress within" not in b.console.read(mark)


def listening(board, port):
    """True once a LAN server listens on the port."""
    try:
        board.lan_connect(port, host=LAN_IP, timeout=1).close()
        return True
    except OSError:
        return False


# ---------------------------------------------------------------- idle

def test_idle_data_services_do_not_spin(board_factory):
    """A spinning thread costs a whole core; an idle board costs next to nothing."""
    b, line = data_board(board_factory)
    pid = b.gateway_pid()
    tick = os.sysconf("SC_CLK_TCK")

    def cpu_seconds():
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / tick

    before, start = cpu_seconds(), time.monotonic()
    time.sleep(3)
    share = (cpu_seconds() - before) / (time.monotonic() - start)
    assert share < 0.3, "gateway used %.0f%% of a core while idle" % (share * 100)
