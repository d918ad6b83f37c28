"""Modbus RTU slaves on the far end of the board's serial lines: the peers
of the work-mode-3 tests, what sim/boot puts on each line in work mode 3 so
that a Modbus TCP master sees data at once, and the base of the cloud
demo's meters (sim/meters.py).

    slaves = RtuSlaves(board.line("ttyS10"))     # every unit answers
    slaves = RtuSlaves(line, units=(1, 2))       # only these units answer
    slaves.set(2, 0, 1200)                       # unit 2, register 0
    slaves.set32(2, 4, 70000)                    # registers 4-5, high word first
    slaves.silence(3)                            # unit 3 stops answering
    slaves.baud = 19200                          # answer only at this rate

Every unit answers from a bank of 256 holding registers that starts as
100 * unit + address (16 bits; a subclass may start it otherwise). Read
holding (3) and input (4) registers, the same bank, and write single (6)
and multiple (16) registers are served; other functions get exception 1,
accesses beyond the bank exception 2. A write to unit 0 is a broadcast:
every present unit takes it and none answers. Frames are checked like a real slave
checks them: a frame with a bad CRC is skipped byte by byte. With
`changing`, the first registers of every present unit move once a second
like a meter's:
  0  seconds since start (wraps at 65536)
  1  temperature in tenths of a degree, 200..260 and back
  2  a pulse count that grows by the unit number each second
"""

import os
import select
import struct
import termios
import threading
import time

from modbus_crc import crc16

BANK_SIZE = 256
TICK_S = 1.0
BAUD_RATES = (2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400)
# Units that sim/boot simulates on each line (the gateway's ranges are
# 0-15, 16-30 and 31-255), so unit 1, mbpoll's default, is on ttyS5.
BOOT_UNITS = {"ttyS5": (1, 2, 3), "ttyS6": (16, 17, 18), "ttyS10": (31, 32, 33)}


def rtu(frame):
    return frame + crc16(frame)


def read_reply(unit, *values, function=3):
    return rtu(struct.pack(">BBB", unit, function, 2 * len(values)) +
               b"".join(struct.pack(">H", v & 0xFFFF) for v in values))


def request_size(buf):
    """Size of the RTU request at the start of buf, 0 while unknown, -1 for
    a function this slave does not know the size of."""
    if len(buf) < 2:
        return 0
    if buf[1] in (1, 2, 3, 4, 5, 6):
        return 8
    if buf[1] in (15, 16):
        return 9 + buf[6] if len(buf) >= 7 else 0
    return -1


class RtuSlaves:
    """The slaves of one serial line (sim/board.py's SerialLine). `units`:
    the units present (None: every unit answers); `changing`: registers 0..2
    move once a second. `requests` holds every whole request seen, `answers`
    (time.monotonic(), request, reply) of every reply sent."""

    def __init__(self, line, units=None, changing=False):
        self.line = line
        self.units = None if units is None else set(units)
        self.changing = changing
        self.banks = {}      # unit -> list of 16-bit values, made on first use
        self.requests = []
        self.answers = []
        self.silent = set()  # units that do not answer
        self.baud = None     # answer only while the line runs at this rate
        # Reentrant: a subclass's registers() may touch banks under it.
        self.lock = threading.RLock()
        self.started = time.monotonic()
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def initial_bank(self, unit):
        return [(100 * unit + a) & 0xFFFF for a in range(BANK_SIZE)]

    def bank(self, unit):
        with self.lock:
            if unit not in self.banks:
                self.banks[unit] = self.initial_bank(unit)
            return self.banks[unit]

    def registers(self, unit, start, count):
        """Values of a read; None when the range is outside the bank."""
        regs = self.bank(unit)
        if start + count > len(regs):
            return None
        return regs[start:start + count]

    def set(self, unit, addr, *values):
        with self.lock:
            self.bank(unit)[addr:addr + len(values)] = [v & 0xFFFF for v in values]

    def set32(self, unit, addr, value):
        """A 32-bit value over two registers, high word first."""
        self.set(unit, addr, (value >> 16) & 0xFFFF, value & 0xFFFF)

    def silence(self, unit, silent=True):
        if silent:
            self.silent.add(unit)
        else:
            self.silent.discard(unit)

    def tick(self):
        """One second of the changing registers of every present unit."""
        seconds = int(time.monotonic() - self.started)
        phase = seconds % 120
        temperature = 200 + (phase if phase < 60 else 120 - phase)
        for unit in sorted(self.units or ()):
            with self.lock:
                regs = self.bank(unit)
                regs[0] = seconds & 0xFFFF
                regs[1] = temperature
                regs[2] = (regs[2] + unit) & 0xFFFF

    def answer(self, req):
        """The reply to one whole request, or None for an absent unit."""
        unit, fn = req[0], req[1]
        if self.units is not None and unit not in self.units:
            return None
        with self.lock:
            regs = self.bank(unit)
            if fn in (3, 4):
                start, count = struct.unpack(">HH", req[2:6])
                values = self.registers(unit, start, count)
                if values is None:
                    return rtu(bytes([unit, fn | 0x80, 2]))
                return read_reply(unit, *values, function=fn)
            if fn == 6:
                addr, value = struct.unpack(">HH", req[2:6])
                if addr >= len(regs):
                    return rtu(bytes([unit, 0x86, 2]))
                regs[addr] = value
                return req  # the echo
            if fn == 16:
                addr, count = struct.unpack(">HH", req[2:6])
                if addr + count > len(regs) or len(req) < 9 + 2 * count:
                    return rtu(bytes([unit, 0x90, 2]))
                regs[addr:addr + count] = struct.unpack(">%dH" % count, req[7:7 + 2 * count])
                return rtu(req[:6])
        return rtu(bytes([unit, fn | 0x80, 1]))

    def broadcast(self, req):
        """Unit 0: every present unit acts on a write, and none answers."""
        if req[1] not in (6, 16) or (self.baud and self.line_baud() != self.baud):
            return
        with self.lock:
            units = sorted(self.units) if self.units is not None else sorted(self.banks)
            for unit in units:
                if unit not in self.silent:
                    self.answer(bytes([unit]) + req[1:])

    def line_baud(self):
        speed = termios.tcgetattr(self.line.slave)[5]
        return next((b for b in BAUD_RATES if getattr(termios, "B%d" % b) == speed), None)

    def _take(self, buf):
        """Answers every whole request at the start of buf; the rest."""
        while buf:
            size = request_size(buf)
            if size == 0 or len(buf) < size:
                break
            if size < 0 or crc16(buf[:size - 2]) != buf[size - 2:size]:
                buf = buf[1:]  # out of step: look for the next frame
                continue
            req, buf = buf[:size], buf[size:]
            self.requests.append(req)
            if req[0] == 0:
                self.broadcast(req)
                continue
            # A slave set to another rate sees only noise; it answers
            # nothing, as on a real line.
            if req[0] in self.silent or (self.baud and self.line_baud() != self.baud):
                continue
            reply = self.answer(req)
            if reply is not None:
                self.answers.append((time.monotonic(), req, reply))
                self.line.write(reply)
        return buf

    def _serve(self):
        buf = b""
        fd = self.line.master
        next_tick = time.monotonic() + TICK_S
        if self.changing:
            self.tick()
        while True:
            timeout = max(0.0, next_tick - time.monotonic()) if self.changing else None
            try:
                ready = select.select([fd, self.stop_r], [], [], timeout)[0]
            except (OSError, ValueError):
                return  # the board and its lines are gone
            if self.stop_r in ready:
                return
            if self.changing and time.monotonic() >= next_tick:
                self.tick()
                next_tick += TICK_S
            if fd in ready:
                try:
                    buf = self._take(buf + os.read(fd, 4096))
                except (BlockingIOError, OSError):
                    continue

    def stop(self):
        os.write(self.stop_w, b"x")
        self.thread.join()
        os.close(self.stop_r)
        os.close(self.stop_w)


def start_boot_slaves(board):
    """sim/boot's slaves: BOOT_UNITS on each line, registers changing.
    Returns {line name: RtuSlaves}."""
    return {name: RtuSlaves(board.line(name), units, changing=True)
            for name, units in BOOT_UNITS.items()}


def describe(units):
    return "RTU slaves %s (registers 0-2 change every second)" % ", ".join(
        map(str, sorted(units)))
