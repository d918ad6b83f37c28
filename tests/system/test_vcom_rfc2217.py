"""Virtual COM ports with their own line settings and the RFC 2217 protocol:
pyserial's rfc2217 client in the LAN, the far ends of the serial lines.

The simulated board's lines are pseudo-terminals: they keep the rate, the
stop bits, the flow control and the odd-parity flag they are given, but
always 8 data bits with the parity bit off. The gateway tells an RFC 2217
client what the line holds, so the client's own check refuses 7 bits here."""

import json
import termios
import time

import pytest

from bridge_peers import connect, line_bytes, static_boot_with
from checks import recv_exact

BASE_PORT = 54784
READY = r"> Virtual COM Port Telent Thread \.\.\."
PYTHON = "/usr/bin/python3"

# A pyserial rfc2217 client driven line by line on its standard input: each
# command prints one JSON line, {"ok": ...} or {"error": ...}.
CLIENT = r"""
import json, sys
import serial
port = serial.serial_for_url(sys.argv[1], baudrate=115200, timeout=3)
print(json.dumps({"ok": "open"}), flush=True)
for line in sys.stdin:
    cmd, _, arg = line.strip().partition(" ")
    try:
        out = None
        if cmd == "baudrate":
            port.baudrate = int(arg)
        elif cmd == "stopbits":
            port.stopbits = float(arg) if arg == "1.5" else int(arg)
        elif cmd == "bytesize":
            port.bytesize = int(arg)
        elif cmd == "parity":
            port.parity = arg
        elif cmd == "rtscts":
            port.rtscts = arg == "1"
        elif cmd == "xonxoff":
            port.xonxoff = arg == "1"
        elif cmd == "dtr":
            port.dtr = arg == "1"
        elif cmd == "rts":
            port.rts = arg == "1"
        elif cmd == "break":
            port.break_condition = arg == "1"
        elif cmd == "purge":
            port.reset_input_buffer()
            port.reset_output_buffer()
        elif cmd == "write":
            port.write(bytes.fromhex(arg))
            port.flush()
        elif cmd == "read":
            out = port.read(int(arg)).hex()
        elif cmd == "close":
            port.close()
            out = "closed"
        print(json.dumps({"ok": out}), flush=True)
    except Exception as err:
        print(json.dumps({"error": repr(err)}), flush=True)
"""


class Rfc2217Client:
    def __init__(self, board, port):
        self.proc = board.lan_popen([PYTHON, "-c", CLIENT, "rfc2217://%s:%d" % (
            "192.168.127.253", port)], stdin=-1, stdout=-1, text=True)
        assert self.ask(None) == {"ok": "open"}

    def ask(self, command):
        if command is not None:
            self.proc.stdin.write(command + "\n")
            self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "the client ended"
        return json.loads(line)

    def do(self, command):
        got = self.ask(command)
        assert "ok" in got, (command, got)
        return got["ok"]

    def close(self):
        self.do("close")
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


@pytest.fixture
def ports(board_factory):
    # Port 1 speaks RFC 2217 and opens at 9600 8N1; port 2 is raw at 9600
    # 7E1; port 3 raw at 19200 8O2.
    return static_boot_with(board_factory, 1, READY, {
        "VCOM-Protocol-1": "rfc2217", "VCOM-Line-1": "9600,8,N,1",
        "VCOM-Line-2": "9600,7,E,1", "VCOM-Line-3": "19200,8,O,2"})


def speed(line):
    attrs = line.termios()
    assert attrs[4] == attrs[5]
    return attrs[5]


def test_ports_open_with_their_line_settings(ports):
    assert speed(ports.line("ttyS5")) == termios.B9600
    assert speed(ports.line("ttyS6")) == termios.B9600
    cflag = ports.line("ttyS6").termios()[2]
    assert not cflag & (termios.PARODD | termios.CSTOPB)
    assert speed(ports.line("ttyS10")) == termios.B19200
    cflag = ports.line("ttyS10").termios()[2]
    assert cflag & termios.PARODD and cflag & termios.CSTOPB


def test_client_sets_each_parameter_and_the_line_shows_it(ports):
    line = ports.line("ttyS5")
    client = Rfc2217Client(ports, BASE_PORT)
    # The open itself sends 115200 8N1.
    assert speed(line) == termios.B115200
    for rate in (9600, 19200, 57600, 230400, 460800):
        client.do("baudrate %d" % rate)
        assert speed(line) == getattr(termios, "B%d" % rate), rate
    client.do("stopbits 2")
    assert line.termios()[2] & termios.CSTOPB
    client.do("stopbits 1")
    assert not line.termios()[2] & termios.CSTOPB
    client.do("rtscts 1")
    assert line.termios()[2] & termios.CRTSCTS
    client.do("rtscts 0")
    client.do("xonxoff 1")
    attrs = line.termios()
    assert attrs[0] & termios.IXON and attrs[0] & termios.IXOFF and not attrs[2] & termios.CRTSCTS
    client.do("xonxoff 0")
    assert not line.termios()[0] & termios.IXON
    for command in ("dtr 0", "dtr 1", "rts 0", "rts 1", "break 1", "break 0", "purge"):
        client.do(command)
    # The connection stayed up through all of it and still carries data.
    client.do("write " + b"still here".hex())
    assert line_bytes(line, 10) == b"still here"
    # What the line cannot hold is refused by the answer, the line unchanged.
    got = client.ask("bytesize 7")
    assert "rejected value for option 'datasize'" in got.get("error", ""), got
    assert line.termios()[2] & termios.CSIZE == termios.CS8
    assert speed(line) == termios.B460800
    client.close()
    # The client has gone: the port's own line is back.
    deadline = time.monotonic() + 5
    while speed(line) != termios.B9600 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert speed(line) == termios.B9600, "the port's own rate is not restored"


def test_binary_data_with_iac_bytes_passes_both_ways(ports):
    line = ports.line("ttyS5")
    client = Rfc2217Client(ports, BASE_PORT)
    data = bytes(range(256)) * 4 + b"\xff" * 300
    client.do("write " + data.hex())
    assert line_bytes(line, len(data)) == data
    line.write(data)
    assert bytes.fromhex(client.do("read %d" % len(data))) == data
    assert line.read(0.2) == b"", "nothing more on the line"
    client.close()


def test_raw_ports_beside_it_pass_telnet_bytes_unchanged(ports):
    line = ports.line("ttyS6")
    s = connect(ports, BASE_PORT + 1)
    data = bytes([255, 251, 44, 255, 250, 44, 1, 0, 0, 0x25, 0x80, 255, 240, 255, 255])
    s.sendall(data)
    assert line_bytes(line, len(data)) == data
    line.write(data)
    assert recv_exact(s, len(data)) == data
    assert speed(line) == termios.B9600, "the raw port's line is untouched"
    ports.wait_console(r"PortNumber=2, vcom rlen =15\r\n")
    ports.wait_console(r"PortNumber=2, TTL send =15\r\n")
    s.close()


# ---------------------------------------------------------------- the site's page

from test_web import http_get, set_and_apply, web_board  # noqa: E402,F401

BRIDGES_FORM = ("code=14&VCOM-Protocol-1={p1}&VCOM-Line-1=9600%2C8%2CN%2C1&"
                "VCOM-Protocol-2=raw&VCOM-Line-2={l2}&VCOM-Protocol-3=raw&"
                "VCOM-Line-3=115200%2C8%2CN%2C1&Modbus-Exceptions=1&Modbus-Timeout-1=6000&"
                "Modbus-Timeout-2={t2}&Modbus-Timeout-3=6000&")


def test_serial_bridges_page_sets_the_ports_of_work_mode_1(web_board):
    # Work mode 1 has no site: its ports are set from a mode that has one.
    b = web_board()
    page = http_get(b, "/tmr-bridges.html")[2].decode()
    assert 'name="VCOM-Line-2" value="115200,8,N,1"' in page, page
    assert '<option value="raw" selected>' in page and 'value="6000"' in page

    before = b.read_file("/tmr.ini")
    set_and_apply(b, BRIDGES_FORM.format(p1="telnet", l2="19200%2C9%2CO%2C2", t2="10"))
    result = http_get(b, "/tmr-set-result.html")[2].decode()
    assert '<p id="state">refused</p>' in result, result
    for line in ("VCOM-Protocol-1=telnet: takes raw|rfc2217",
                 "VCOM-Line-2=19200%2C9%2CO%2C2: takes at most 23 printable characters",
                 "Modbus-Timeout-2=10: takes 50..60000"):
        assert line in result, result
    assert b.read_file("/tmr.ini") == before, "a refused form changes nothing"

    set_and_apply(b, BRIDGES_FORM.format(p1="rfc2217", l2="19200%2C8%2CO%2C2%2CH", t2="250"))
    assert '<p id="state">saved</p>' in http_get(b, "/tmr-set-result.html")[2].decode()
    lines = ["VCOM-Protocol-1=rfc2217", "VCOM-Line-1=9600,8,N,1", "VCOM-Line-2=19200,8,O,2,H",
             "Modbus-Exceptions=1", "Modbus-Timeout-2=250"]
    text = b.read_file("/tmr.ini")
    backup = http_get(b, "/tmr-backup.txt")[2].decode()
    for line in lines:
        assert "\r\n%s\r\n" % line in text and "\r\n%s\r\n" % line in backup, line
    assert len(text.split("\r\n")) - 1 == 39

    # The same board in work mode 1: the ports open as the page said.
    b.stop()
    b.write_file("/tmr-work-mode.ini", "TMR-QAC310\n")
    b.boot()
    b.wait_console(READY, timeout=20)
    assert speed(b.line("ttyS5")) == termios.B9600
    attrs = b.line("ttyS6").termios()
    assert attrs[5] == termios.B19200
    assert attrs[2] & termios.PARODD and attrs[2] & termios.CSTOPB and attrs[2] & termios.CRTSCTS
    client = Rfc2217Client(b, BASE_PORT)
    client.do("baudrate 57600")
    assert speed(b.line("ttyS5")) == termios.B57600
    client.close()
