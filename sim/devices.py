"""Device emulators of the simulated board: the I2C bus with its 24Cxx
EEPROM and S-35390A real-time clock, the hardware watchdog, and the sysfs
GPIO lines of the status LED and the reset button.

The bus and the watchdog are Unix SOCK_SEQPACKET sockets at the device paths
of the board root (root/dev/i2c-0, root/dev/watchdog2); the gateway's device
layer talks to them with the messages of sim/devproto.md. One thread of the
calling process serves both nodes and the LED line. A Devices object outlives
board reboots: the EEPROM keeps its bytes and the RTC keeps counting.

    dev = Devices(root, rtc=datetime(2018, 8, 9, 18, 33, 1))
    dev.start()
    ...                      # boot the board, let it run
    dev.led_events()         # [(monotonic seconds, level), ...]
    dev.rtc_now()            # local board time the RTC holds
    dev.stop()
"""

import datetime as _dt
import errno
import os
import selectors
import socket
import struct
import threading
import time

from rootfiles import RootFiles

# Identity the default EEPROM image carries.
DEFAULT_SERIAL = bytes([18, 8, 9, 10, 33, 1, 0, 1])  # 2018-08-09 10:33:01, two more bytes
DEFAULT_MAC = bytes([0x02, 0x12, 0x34, 0x56, 0x78, 0x9A])  # locally administered
EEPROM_SIZE = 256
SERIAL_WORD = 0
MAC_WORD = 250

EEPROM_ADDR = 0x50
RTC_BASE_ADDR = 0x30  # 0x30 + 3-bit command

# Local board time is UTC + 8 h (the RTC holds local time).
BOARD_UTC_OFFSET = _dt.timedelta(hours=8)

# Wire protocol (sim/devproto.md).
OP_READ, OP_WRITE, OP_REQUEST = 1, 2, 3
REQ_I2C_SLAVE, REQ_I2C_TENBIT, REQ_I2C_RETRIES = 1, 2, 3
REQ_WD_SETTIMEOUT, REQ_WD_GETTIMEOUT, REQ_WD_KEEPALIVE = 4, 5, 6
XFER_MAX = 512
MSG_MAX = 1 + XFER_MAX

WATCHDOG_DEFAULT_TIMEOUT = 60  # seconds until a first set-timeout request
WATCHDOG_MAX_TIMEOUT = 65535
BUTTON_RECHECK_S = 0.05  # how soon a write over the button's value is undone
# Receive times on the LED's and the watchdog's connections (the option is
# not named by every Python).
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
TIMESTAMP_SIZE = struct.calcsize("qq")
LED_ONLY = ("led",)

LED_GPIO = 10
BUTTON_GPIO = 202


def _received_monotonic(ancillary):
    """The kernel's receive time of a message on this process's monotonic
    clock, or None when the message carries none."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= TIMESTAMP_SIZE:
            sec, nsec = struct.unpack_from("qq", data)
            return time.monotonic() - (time.time() - (sec + nsec / 1e9))
    return None


def default_eeprom_image(serial=DEFAULT_SERIAL, mac=DEFAULT_MAC):
    """256 erased bytes with `serial` (8 bytes) at word 0 and `mac` at word 250."""
    image = bytearray(b"\xff" * EEPROM_SIZE)
    image[SERIAL_WORD:SERIAL_WORD + len(serial)] = serial
    image[MAC_WORD:MAC_WORD + len(mac)] = mac
    return image


def bit_reverse(b):
    return int("{:08b}".format(b)[::-1], 2)


def to_bcd(v):
    return (v // 10) << 4 | v % 10


def from_bcd(b):
    return (b >> 4) * 10 + (b & 0x0F)


def board_now():
    """This machine's time as the board's local time (naive datetime)."""
    return _dt.datetime.now(_dt.timezone.utc).replace(tzinfo=None) + BOARD_UTC_OFFSET


class Eeprom24:
    """24Cxx with one-byte word addresses: a write's first byte sets the
    address pointer, the rest are stored from there; a read returns bytes from
    the pointer on, which advances and wraps at the end of the array."""

    def __init__(self, image, fault):
        self.image = bytearray(image)
        self.pointer = 0
        self.fault = fault

    def write(self, _addr, data):
        if not data:
            return 0
        self.pointer = data[0] % len(self.image)
        for b in data[1:]:
            self.image[self.pointer] = b
            self.pointer = (self.pointer + 1) % len(self.image)
        return len(data)

    def read(self, _addr, count):
        if self.fault == "xfer":
            return -errno.EIO
        out = bytearray()
        for _ in range(count):
            out.append(self.image[self.pointer])
            self.pointer = (self.pointer + 1) % len(self.image)
        return bytes(out)


# Real-time data 1 as the chip holds it (after bit reversal): year, month,
# day, day of week, hour (0x40 = PM), minute, second. Real-time data 2 is its
# last three bytes.
RT_LEN = 7
RT2_OFFSET = 4
STATUS1_RESET = 0x80
STATUS1_24H = 0x40
STATUS1_WRITABLE = 0x70  # 12/24, SC0, SC1; the low flags are read-only
HOUR_PM = 0x40


class S35390A:
    """The RTC at 0x30..0x37. Bytes travel least significant bit first (each
    one bit-reversed on the bus), values are BCD. The time advances with this
    machine's monotonic clock from the last set point. Registers that hold no
    time at all (month 13, minute 60) stay as written and stop."""

    # Command -> (name, length) of the registers beyond the time ones.
    PLAIN_REGISTERS = {1: ("status2", 1), 4: ("int1", 3), 5: ("int2", 3),
                       6: ("correction", 1), 7: ("free", 1)}

    def __init__(self, now, status1, fault):
        self.fault = fault
        self.status1 = status1 & 0xFF & ~STATUS1_RESET
        self.status1_writes = 0
        self.plain = {cmd: bytearray(n) for cmd, (_, n) in self.PLAIN_REGISTERS.items()}
        self.frozen = None
        self._set(now, now.isoweekday() % 7)

    def _set(self, when, weekday):
        self.base = when
        self.base_mono = time.monotonic()
        self.base_weekday = weekday
        self.frozen = None

    def now(self):
        """Local time held, or None when the registers hold no date. The chip
        counts years 00..99 only, so 2099 runs on into 2000."""
        if self.frozen is not None:
            return None
        t = self.base + _dt.timedelta(seconds=time.monotonic() - self.base_mono)
        if t.year > 2099:
            t = t.replace(year=2000 + (t.year - 2000) % 100)
        return t

    def _registers(self):
        if self.frozen is not None:
            return bytearray(self.frozen)
        t = self.now()
        elapsed = _dt.timedelta(seconds=time.monotonic() - self.base_mono)
        weekday = (self.base_weekday + ((self.base + elapsed).date() - self.base.date()).days) % 7
        hour = t.hour if self.status1 & STATUS1_24H else t.hour % 12
        # The chip raises the PM flag in either mode.
        hour_reg = to_bcd(hour) | (HOUR_PM if t.hour >= 12 else 0)
        return bytearray([to_bcd(t.year - 2000), to_bcd(t.month), to_bcd(t.day), weekday,
                          hour_reg, to_bcd(t.minute), to_bcd(t.second)])

    def _store(self, regs):
        year, month, day = from_bcd(regs[0]), from_bcd(regs[1] & 0x1F), from_bcd(regs[2] & 0x3F)
        hour = from_bcd(regs[4] & 0x3F)
        if not self.status1 & STATUS1_24H and regs[4] & HOUR_PM and hour < 12:
            hour += 12
        minute, second = from_bcd(regs[5] & 0x7F), from_bcd(regs[6] & 0x7F)
        if not (year <= 99 and 1 <= month <= 12 and 1 <= day <= 31 and hour < 24
                and minute < 60 and second < 60):
            self.frozen = bytes(regs)
            return
        # A day the month lacks (30 February) runs on as the later day it names.
        when = (_dt.datetime(2000 + year, month, 1, hour, minute, second)
                + _dt.timedelta(days=day - 1))
        self._set(when, regs[3] & 0x07)

    def _reset(self):
        self.status1 = 0
        for reg in self.plain.values():
            reg[:] = bytes(len(reg))
        self._set(_dt.datetime(2000, 1, 1), 6)

    def write(self, addr, data):
        if self.fault == "xfer":
            return -errno.EIO
        cmd = addr - RTC_BASE_ADDR
        regs = [bit_reverse(b) for b in data]
        if cmd == 0:
            if regs:
                self.status1_writes += 1
                if data[0] & STATUS1_RESET:
                    self._reset()
                else:
                    self.status1 = (self.status1 & ~STATUS1_WRITABLE) | (data[0] & STATUS1_WRITABLE)
        elif cmd in (2, 3):
            cur = self._registers()
            offset = 0 if cmd == 2 else RT2_OFFSET
            n = min(len(regs), RT_LEN - offset)
            cur[offset:offset + n] = bytes(regs[:n])
            if n:
                self._store(cur)
        else:
            reg = self.plain[cmd]
            n = min(len(data), len(reg))
            reg[:n] = data[:n]
        return len(data)

    def read(self, addr, count):
        if self.fault == "xfer":
            return -errno.EIO
        cmd = addr - RTC_BASE_ADDR
        if cmd == 0:
            reg = bytes([self.status1])
        elif cmd in (2, 3):
            regs = self._registers()[0 if cmd == 2 else RT2_OFFSET:]
            reg = bytes(bit_reverse(r) for r in regs)
        else:
            reg = bytes(self.plain[cmd])
        # Past its register group the chip sends ones (the line floats high).
        return (reg + b"\xff" * count)[:count]


class _Conn:
    """One open descriptor of a device node."""

    def __init__(self, sock, kind):
        self.sock = sock
        self.kind = kind  # "i2c", "watchdog" or "led"
        self.slave = None
        self.tenbit = 0
        self.retries = 0
        self.magic_close = False
        # Read when due instead of watched: the LED's (every 50 ms) and a fed
        # watchdog's (when its deadline comes), each also when a test asks.
        # The board's LED write and keep-alive wake nothing, and the
        # kernel's receive time of each message says when it came.
        self.lazy = False


class Devices:
    def __init__(self, root, eeprom=None, eeprom_fault=None, rtc=None, rtc_fault=None,
                 watchdog=True, rtc_status=0x00):
        """`root`: the board root. `eeprom`: image bytes (None: default image).
        `eeprom_fault`: None | 'nobus' (no /dev/i2c-0) | 'nochip' (nothing
        answers at 0x50) | 'xfer' (reads fail). `rtc`: local board time the RTC
        starts from (None: this machine's time + 8 h). `rtc_fault`: None |
        'nochip' | 'xfer' (every transfer fails). `watchdog`: False leaves out
        /dev/watchdog2. `rtc_status`: status register 1 as received (0x00: a
        chip in 12-hour mode, 0x40: 24-hour mode)."""
        for name, value, allowed in (("eeprom_fault", eeprom_fault, ("nobus", "nochip", "xfer")),
                                     ("rtc_fault", rtc_fault, ("nochip", "xfer"))):
            if value is not None and value not in allowed:
                raise ValueError("%s must be None or one of %s" % (name, allowed))
        self.root = root
        self._files = RootFiles(root)
        self.eeprom_fault = eeprom_fault
        self.rtc_fault = rtc_fault
        self.watchdog = watchdog
        self._eeprom = Eeprom24(default_eeprom_image() if eeprom is None else eeprom, eeprom_fault)
        self.eeprom_image = self._eeprom.image
        self._rtc = S35390A(board_now() if rtc is None else rtc, rtc_status, rtc_fault)
        self.watchdog_expired = threading.Event()
        self._lock = threading.RLock()
        self._thread = None
        self._wake = None
        self._listeners = {}
        self._conns = {}
        self._led_level = None
        self._led_events = []
        self._button_text = b"1\n"
        self._next_button_check = 0.0
        self._wd_timeout = WATCHDOG_DEFAULT_TIMEOUT
        self._wd_deadline = None  # monotonic seconds while armed
        self._wd_opened = 0
        self._wd_pings = 0
        self._received_at = None  # monotonic arrival of the message being served

    # --- paths ---------------------------------------------------------------

    def _path(self, rel):
        return os.path.join(self.root, rel)

    def _give_to_board(self, path):
        """A node or file made here belongs to whoever owns the board root
        (the board's root user), so the board's programs may use it."""
        st = os.stat(self.root)
        os.lchown(path, st.st_uid, st.st_gid)

    def _gpio(self, gpio, leaf):
        return self._path("sys/class/gpio/gpio%d/%s" % (gpio, leaf))

    # --- life ----------------------------------------------------------------

    def start(self):
        """Creates the device nodes and the GPIO files and starts serving."""
        if self._thread is not None:
            return
        self._make_gpio()
        self._sel = selectors.DefaultSelector()
        self._wake = socket.socketpair()
        self._wake[0].setblocking(False)
        self._sel.register(self._wake[0], selectors.EVENT_READ, ("wake", None))
        if self.eeprom_fault != "nobus":
            self._listen("dev/i2c-0", "i2c")
        if self.watchdog:
            self._listen("dev/watchdog2", "watchdog")
        self._listen("sys/class/gpio/gpio%d/value" % LED_GPIO, "led")
        self._stopping = False
        self._thread = threading.Thread(target=self._serve, name="devices", daemon=True)
        self._thread.start()

    def stop(self):
        """Stops serving and removes the device nodes (the LED's value among
        them); the other GPIO files stay."""
        if self._thread is None:
            return
        self._stopping = True
        self._wake[1].send(b"x")
        self._thread.join()
        self._thread = None
        for conn in list(self._conns.values()):
            self._drop(conn)
        for sock, path in list(self._listeners.values()):
            self._sel.unregister(sock)
            sock.close()
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
        self._listeners.clear()
        for s in self._wake:
            s.close()
        self._sel.close()

    def reset(self):
        """The board was reset: its descriptors are gone and the watchdog is
        off until the next open. The EEPROM, the RTC and the records stay."""
        with self._lock:
            for conn in list(self._conns.values()):
                self._drop(conn)
            self._wd_deadline = None
            self.watchdog_expired.clear()

    # --- what tests look at and do ---------------------------------------------

    def led_events(self):
        """Every change of the LED line: (time.monotonic() seconds, level)."""
        with self._lock:
            self._read_lazy()
            return list(self._led_events)

    def led_level(self):
        with self._lock:
            self._read_lazy()
            return self._led_level

    def press_button(self):
        self._set_button(b"0\n")

    def release_button(self):
        self._set_button(b"1\n")

    def rtc_now(self):
        """Local board time the RTC holds (None when it holds no date)."""
        with self._lock:
            return self._rtc.now()

    def rtc_status(self):
        """Status register 1 as received, and how many writes it took."""
        with self._lock:
            return self._rtc.status1, self._rtc.status1_writes

    def rtc_registers(self):
        """Real-time data 1 as the chip holds it (BCD, bit order of the chip)."""
        with self._lock:
            return bytes(self._rtc._registers())

    def set_rtc(self, when):
        """Sets the RTC as a battery swap and a programmer would."""
        with self._lock:
            self._rtc._set(when, when.isoweekday() % 7)

    def watchdog_state(self):
        """(opens so far, keep-alives so far, timeout seconds, armed)."""
        with self._lock:
            self._read_lazy()
            return self._wd_opened, self._wd_pings, self._wd_timeout, self._wd_deadline is not None

    # --- GPIO ----------------------------------------------------------------

    def _make_gpio(self):
        for leaf in ("export", "unexport"):
            path = self._path("sys/class/gpio/" + leaf)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if not os.path.exists(path):
                open(path, "wb").close()
        for gpio in (LED_GPIO, BUTTON_GPIO):
            os.makedirs(os.path.dirname(self._gpio(gpio, "value")), exist_ok=True)
            direction = self._gpio(gpio, "direction")
            if not os.path.exists(direction):
                with open(direction, "wb") as f:
                    f.write(b"in\n")
        # The LED's value is a socket node (made by start()): each write of
        # the gateway is one message that the kernel times as it arrives.
        self._write_button(self._button_text)

    def _write_button(self, text):
        # Through the root's own resolution: a link the board put in the
        # way does not lead the write out of the root. In place, as a line's
        # value file is one file for its life: the gateway keeps it open.
        self._files.overwrite("sys/class/gpio/gpio%d/value" % BUTTON_GPIO, text)

    def _set_button(self, text):
        with self._lock:
            self._button_text = text
            self._write_button(text)

    def _check_button(self, now):
        # The gateway writes a level into the input's value file once; a real
        # input line ignores that, so the pressed/released state is put back.
        if now < self._next_button_check:
            return
        self._next_button_check = now + BUTTON_RECHECK_S
        try:
            with open(self._gpio(BUTTON_GPIO, "value"), "rb") as f:
                current = f.read()
        except OSError:
            current = None
        if current != self._button_text:
            self._write_button(self._button_text)

    def _on_led(self, data):
        t = self._received_at if self._received_at is not None else time.monotonic()
        for ch in data:
            if ch in b"01":
                level = ch - ord("0")
                if level != self._led_level:
                    self._led_level = level
                    self._led_events.append((t, level))

    # --- sockets -------------------------------------------------------------

    def _listen(self, rel, kind):
        path = self._path(rel)
        directory, name = os.path.split(path)
        os.makedirs(directory, exist_ok=True)
        if os.path.lexists(path):
            os.unlink(path)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        # Bound through a directory descriptor: a board root may lie deeper
        # than the 107 characters a socket address holds.
        dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            sock.bind("/proc/self/fd/%d/%s" % (dfd, name))
        finally:
            os.close(dfd)
        self._give_to_board(path)
        sock.listen(8)
        sock.setblocking(False)
        self._listeners[kind] = (sock, path)
        self._sel.register(sock, selectors.EVENT_READ, ("listen", kind))

    def _accept(self, kind):
        sock = self._listeners[kind][0]
        try:
            conn_sock, _ = sock.accept()
        except BlockingIOError:
            return
        conn_sock.setblocking(False)
        conn = _Conn(conn_sock, kind)
        self._conns[conn_sock.fileno()] = conn
        conn_sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        if kind == "led":
            # Nothing is answered on the line, so nothing waits here: its
            # writes wake nobody, as a sysfs write does not.
            conn.lazy = True
            return
        self._sel.register(conn_sock, selectors.EVENT_READ, ("conn", conn))
        if kind == "watchdog":
            # Opening the device starts it.
            self._wd_opened += 1
            self._wd_ping()

    def _drop(self, conn):
        if self._conns.pop(conn.sock.fileno(), None) is None:
            return
        if not conn.lazy:
            self._sel.unregister(conn.sock)
        if conn.kind == "watchdog" and conn.magic_close:
            self._wd_deadline = None  # the expected close stops it
        conn.sock.close()

    def _on_conn(self, conn):
        """Serves one message of the connection; False when none was there."""
        try:
            msg, ancillary, _, _ = conn.sock.recvmsg(MSG_MAX, socket.CMSG_SPACE(TIMESTAMP_SIZE))
        except (BlockingIOError, InterruptedError):
            return False
        except OSError:
            msg, ancillary = b"", []
        if not msg:
            self._drop(conn)
            return False
        self._received_at = _received_monotonic(ancillary)
        if conn.kind == "led":
            self._on_led(msg)
            self._received_at = None
            return True
        reply = self._handle(conn, msg)
        self._received_at = None
        if msg[:2] == bytes([OP_REQUEST, REQ_WD_KEEPALIVE]):
            if conn.kind == "watchdog" and not conn.lazy:
                self._sel.unregister(conn.sock)
                conn.lazy = True
            return True  # a keep-alive gets no reply, on any device
        try:
            conn.sock.send(reply)
        except OSError:
            self._drop(conn)
        return True

    def _read_lazy(self, kinds=("led", "watchdog")):
        """Serves what the LED's and the fed watchdog's connections hold,
        each message as of the time it arrived."""
        for conn in [c for c in self._conns.values() if c.lazy and c.kind in kinds]:
            while conn.sock.fileno() in self._conns and self._on_conn(conn):
                pass

    def _handle(self, conn, msg):
        op = msg[0]
        if op == OP_READ and len(msg) == 3:
            count = struct.unpack_from("<H", msg, 1)[0]
            if count > XFER_MAX:
                return struct.pack("<i", -errno.EINVAL)
            result = self._read(conn, count)
            if isinstance(result, int):
                return struct.pack("<i", result)
            return struct.pack("<i", len(result)) + result
        if op == OP_WRITE:
            return struct.pack("<i", self._write(conn, msg[1:]))
        if op == OP_REQUEST and len(msg) == 6:
            code, value = struct.unpack_from("<Bi", msg, 1)
            result, out = self._request(conn, code, value)
            return struct.pack("<ii", result, out)
        return struct.pack("<i", -errno.EINVAL)

    def _bus_device(self, conn):
        if conn.slave is None:
            return None
        if conn.slave == EEPROM_ADDR and self.eeprom_fault != "nochip":
            return self._eeprom
        if RTC_BASE_ADDR <= conn.slave <= RTC_BASE_ADDR + 7 and self.rtc_fault != "nochip":
            return self._rtc
        return None

    def _read(self, conn, count):
        if conn.kind == "watchdog":
            return -errno.EINVAL
        device = self._bus_device(conn)
        if device is None:
            return -errno.ENXIO  # no acknowledge from the address
        return device.read(conn.slave, count)

    def _write(self, conn, data):
        if conn.kind == "watchdog":
            # Any write feeds it; a 'V' among the bytes allows a stopping close.
            self._wd_ping()
            conn.magic_close = b"V" in data
            return len(data)
        device = self._bus_device(conn)
        if device is None:
            return -errno.ENXIO
        return device.write(conn.slave, data)

    def _request(self, conn, code, value):
        if conn.kind == "i2c":
            if code == REQ_I2C_SLAVE:
                if value < 0 or value > (0x3FF if conn.tenbit else 0x7F):
                    return -errno.EINVAL, 0
                conn.slave = value
                return 0, 0
            if code == REQ_I2C_TENBIT:
                conn.tenbit = 1 if value else 0
                return 0, 0
            if code == REQ_I2C_RETRIES:
                conn.retries = value
                return 0, 0
            return -errno.ENOTTY, 0
        if code == REQ_WD_SETTIMEOUT:
            if value < 1 or value > WATCHDOG_MAX_TIMEOUT:
                return -errno.EINVAL, 0
            self._wd_timeout = value
            self._wd_ping()
            return 0, self._wd_timeout
        if code == REQ_WD_GETTIMEOUT:
            return 0, self._wd_timeout
        if code == REQ_WD_KEEPALIVE:
            self._wd_ping()
            return 0, 0
        return -errno.ENOTTY, 0

    def _wd_ping(self):
        self._wd_pings += 1
        at = self._received_at if self._received_at is not None else time.monotonic()
        self._wd_deadline = at + self._wd_timeout

    # --- the serving thread ----------------------------------------------------

    def _serve(self):
        while not self._stopping:
            now = time.monotonic()
            with self._lock:
                wait = BUTTON_RECHECK_S
                if self._wd_deadline is not None:
                    wait = min(wait, max(0.0, self._wd_deadline - now))
            events = self._sel.select(wait)
            with self._lock:
                for key, _ in events:
                    what, arg = key.data
                    if what == "wake":
                        try:
                            key.fileobj.recv(64)
                        except BlockingIOError:
                            pass
                    elif what == "listen":
                        self._accept(arg)
                    elif what == "conn":
                        if arg.sock.fileno() in self._conns:
                            self._on_conn(arg)
                now = time.monotonic()
                self._read_lazy(LED_ONLY)  # often enough that its queue never fills
                if self._wd_deadline is not None and now >= self._wd_deadline:
                    self._read_lazy()  # the feeds that came meanwhile
                if self._wd_deadline is not None and now >= self._wd_deadline:
                    self._wd_deadline = None
                    self.watchdog_expired.set()
                self._check_button(now)
