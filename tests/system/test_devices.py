"""Hardware access on the simulated board: the identity EEPROM, the GPIO lines,
the serial line settings, and the device emulators behind them."""

import datetime
import os
import socket
import struct
import termios
import time

import pytest

from devices import Devices, bit_reverse, default_eeprom_image
from checks import wait_for

SERIAL = bytes([23, 12, 31, 23, 59, 58, 0x12, 0x34])
MAC = bytes([0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E])


def hex_line(label, data):
    """print_hex_bytes: label, a space, one "[%02X]" per byte."""
    return "%s %s\n" % (label, "".join("[%02X]" % b for b in data))


# --- identity -------------------------------------------------------------------

@pytest.mark.parametrize("image, mac, serial", [
    (None, bytes([0x02, 0x12, 0x34, 0x56, 0x78, 0x9A]), bytes([18, 8, 9, 10, 33, 1])),
    (default_eeprom_image(serial=SERIAL, mac=MAC), MAC, SERIAL[:6]),
], ids=["default-image", "chosen-image"])
def test_identity_lines_come_from_the_eeprom(board_factory, image, mac, serial):
    b = board_factory(mode=2, eeprom=image)
    assert b.wait_exit(15) == 0
    console = b.console_text()
    assert hex_line("MAC ", mac) + hex_line("SN ", serial) in console
    assert "Open i2c-0 Failed!" not in console


def test_mac_becomes_the_hardware_address_of_eth0(board_factory):
    b = board_factory(mode=3, eeprom=default_eeprom_image(serial=SERIAL, mac=MAC))
    b.wait_console(r"\[MODE\] TMR-QAM330", timeout=15)
    assert "HWaddr 00:1A:2B:3C:4D:5E" in b.board_exec(["ifconfig", "eth0"]).stdout


def test_no_eeprom_gives_two_failures_and_zero_identity(board_factory):
    b = board_factory(mode=2, eeprom_fault="nobus")
    assert b.wait_exit(15) == 0
    console = b.console_text()
    identity = console[:console.index(hex_line("SN ", bytes(6))) + 1]
    assert identity.count("\033[31mOpen i2c-0 Failed!\n") == 2
    assert hex_line("MAC ", bytes(6)) in identity
    # Start-up goes on to the work mode.
    assert "Unkown Work Mode!!!" in console


@pytest.mark.parametrize("fault, message", [
    ("nochip", "a24cxx_eeprom_read failed(1)\n"),
    ("xfer", "a24cxx_eeprom_read failed(2)\n"),
])
def test_failed_eeprom_transfer_ends_the_process(board_factory, fault, message):
    b = board_factory(mode=3, eeprom_fault=fault)
    assert b.wait_exit(15) == 255
    console = b.console_text()
    assert "\033[31m" + message in console
    assert "SN " not in console and "[MODE]" not in console


# --- GPIO ----------------------------------------------------------------------

def test_status_led_line_is_configured_and_driven(board_factory):
    # The cloud launcher lights the LED at once.
    b = board_factory(mode=100)
    events = wait_for(b.led_events, "an LED level", 15)
    assert events[0][1] == 1
    assert b.read_file("/sys/class/gpio/gpio10/direction") == "out"
    # The reset button's line may have been exported after it.
    assert b.read_file("/sys/class/gpio/export") in ("10", "202")


def test_button_reads_as_pressed_and_released_inside_the_board(board_factory):
    b = board_factory(mode=3)
    b.wait_console(r"\[MODE\] TMR-QAM330", timeout=15)
    value = "/sys/class/gpio/gpio202/value"

    def board_reads():
        return b.board_exec(["cat", value]).stdout

    # The gateway writes level 1 over the input once when it sets the line
    # up; the input puts its own level back.
    wait_for(lambda: board_reads() == "1\n", "the released level", 5)
    b.press_button()
    assert board_reads() == "0\n"
    # A level written over an input does not change what it reads.
    b.board_exec(["sh", "-c", "echo 1 > " + value])
    wait_for(lambda: board_reads() == "0\n", "the pressed level back", 5)
    b.release_button()
    assert board_reads() == "1\n"


# --- serial lines ------------------------------------------------------------------

@pytest.mark.parametrize("codes, speed, odd", [
    ((7, 1, 0), termios.B230400, False),  # the default: 230400 8N1
    ((3, 0, 1), termios.B19200, True),    # seven bits, odd
    ((2, 1, 2), termios.B9600, False),    # even
])
def test_at_line_takes_the_uart_settings(board_factory, codes, speed, odd):
    baud, data_len, parity = codes
    b = board_factory(boot=False).boot_in_mode(
        0, {"UART-BaudRate": baud, "UART-DataLen": data_len, "UART-Parity": parity})
    b.wait_console(r"> AT Command Thread \.\.\.", timeout=15)
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = b.line("ttyS5").termios()
    assert (ispeed, ospeed) == (speed, speed)
    assert (iflag, oflag, lflag) == (0, 0, 0)
    assert cflag & (termios.CREAD | termios.CLOCAL) == termios.CREAD | termios.CLOCAL
    assert cflag & (termios.CSTOPB | termios.CRTSCTS) == 0
    # A pseudo-terminal keeps eight bits without parity enable; the odd bit shows.
    assert bool(cflag & termios.PARODD) == odd
    assert cc[termios.VMIN] == 0 and cc[termios.VTIME] == 0


# --- the emulators themselves ---------------------------------------------------------

class Client:
    """The gateway's side of a device socket, by hand (sim/devproto.md)."""

    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.s.connect(path)

    def request(self, code, value=0):
        self.s.send(struct.pack("<BBi", 3, code, value))
        return struct.unpack("<ii", self.s.recv(64))

    def keep_alive(self):
        self.s.send(struct.pack("<BBi", 3, 6, 0))  # answered by nothing

    def write(self, data):
        self.s.send(b"\x02" + bytes(data))
        return struct.unpack("<i", self.s.recv(64))[0]

    def read(self, count):
        self.s.send(struct.pack("<BH", 1, count))
        reply = self.s.recv(600)
        return struct.unpack_from("<i", reply)[0], reply[4:]

    def close(self):
        self.s.close()


@pytest.fixture
def devices(tmp_path):
    made = []

    def make(**kw):
        d = Devices(str(tmp_path), **kw)
        d.start()
        made.append(d)
        return d

    yield make
    for d in made:
        d.stop()


def chip_bytes(data):
    return [bit_reverse(b) for b in data]


def test_rtc_speaks_bcd_lsb_first_and_keeps_time(devices, tmp_path):
    d = devices(rtc=datetime.datetime(2018, 8, 9, 18, 33, 1), rtc_status=0x00)
    bus = Client(str(tmp_path / "dev/i2c-0"))
    assert bus.request(1, 0x32) == (0, 0)
    n, data = bus.read(7)
    # 12-hour mode: 6 PM.
    assert n == 7 and chip_bytes(data) == [0x18, 0x08, 0x09, 0x04, 0x46, 0x33, 0x01]
    bus.request(1, 0x30)
    assert bus.write([0x40]) == 1
    assert d.rtc_status() == (0x40, 1)
    bus.request(1, 0x32)
    assert chip_bytes(bus.read(7)[1])[4] == 0x58  # 18 with the PM flag
    # A year of 99 written as BCD 0x99 is 2099; the clock runs from the new time.
    assert bus.write(bit_reverse(b) for b in [0x99, 0x12, 0x31, 0x01, 0x23, 0x59, 0x58]) == 7
    now = d.rtc_now()
    assert (now.year, now.month, now.day, now.hour, now.minute) == (2099, 12, 31, 23, 59)
    # Its years run 00..99.
    wait_for(lambda: d.rtc_now().year == 2000, "the RTC to count on into 2000", 5)
    assert chip_bytes(bus.read(7)[1])[:3] == [0x00, 0x01, 0x01]
    bus.close()


def test_bus_answers_only_where_a_chip_is(devices, tmp_path):
    devices(eeprom_fault="xfer")
    bus = Client(str(tmp_path / "dev/i2c-0"))
    assert bus.request(1, 0x51) == (0, 0)
    assert bus.write([0]) == -6 and bus.read(1)[0] == -6  # no acknowledge
    bus.request(1, 0x50)
    assert bus.write([250]) == 1
    assert bus.read(6)[0] == -5
    assert bus.request(1, 0x80) == (-22, 0)  # no 7-bit address
    assert bus.request(4, 10)[0] == -25      # a watchdog request on the bus
    bus.keep_alive()                         # no reply, so none is left over
    assert bus.request(1, 0x50) == (0, 0)
    bus.close()


def test_no_bus_and_no_watchdog_leave_no_nodes(devices, tmp_path):
    devices(eeprom_fault="nobus", watchdog=False)
    assert not os.path.exists(tmp_path / "dev/i2c-0")
    assert not os.path.exists(tmp_path / "dev/watchdog2")


def test_watchdog_bites_only_when_not_fed(devices, tmp_path):
    d = devices()
    wd = Client(str(tmp_path / "dev/watchdog2"))
    assert wd.request(4, 1) == (0, 1)
    assert wd.request(5) == (0, 1)
    for _ in range(6):  # fed well inside its second
        wd.keep_alive()
        assert not d.watchdog_expired.wait(0.3)
    assert d.watchdog_state()[1] == 1 + 1 + 6  # the open, the set-timeout, the feeds
    # Feeds are timed as they came, though nothing reads them at once: the
    # last one holds it off for one timeout, no less and not much more.
    wd.keep_alive()
    fed = time.monotonic()
    assert not d.watchdog_expired.wait(0.8)
    assert d.watchdog_expired.wait(1.0)
    assert time.monotonic() - fed < 1.3
    d.reset()
    wd = Client(str(tmp_path / "dev/watchdog2"))
    assert wd.request(4, 1) == (0, 1)
    wd.keep_alive()
    # Closing without the 'V' leaves it running.
    wd.close()
    assert d.watchdog_expired.wait(5)
    d.reset()
    assert not d.watchdog_expired.is_set()
    wd = Client(str(tmp_path / "dev/watchdog2"))
    wd.request(4, 1)
    assert wd.write(b"V") == 1
    wd.close()
    assert not d.watchdog_expired.wait(1.5)
    assert d.watchdog_state()[3] is False
