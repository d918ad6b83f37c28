"""Modbus RTU slaves on the far end of the board's serial lines: the peers
of the work-mode-3 tests, and what sim/boot puts on each line in work mode 3
so that a Modbus TCP master sees data at once.

Every unit answers from a bank of 256 holding registers that starts as
100 * unit + address (16 bits). Read holding (3) and input (4) registers,
write single (6) and multiple (16) registers are served; other functions
get exception 1, reads beyond the bank exception 2. With `changing`, the
first registers of every unit move once a second like a meter's:
  0  seconds since start (wraps at 65536)
  1  temperature in tenths of a degree, 200..260 and back
  2  a pulse count that grows by the unit number each second
"""

import os
import select
import struct
import threading
import time

BANK_SIZE = 256
TICK_S = 1.0
# Units that sim/boot simulates on each line (the gateway's ranges are
# 0-15, 16-30 and 31-255), so unit 1, mbpoll's default, is on ttyS5.
BOOT_UNITS = {"ttyS5": (1, 2, 3), "ttyS6": (16, 17, 18), "ttyS10": (31, 32, 33)}


def crc16(data):
    """CRC-16/MODBUS as the two bytes a frame carries, low byte first."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def rtu(frame):
    return frame + crc16(frame)


def read_reply(unit, *values, function=3):
    return rtu(struct.pack(">BBB", unit, function, 2 * len(values)) +
               b"".join(struct.pack(">H", v) for v in values))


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
    move once a second."""

    def __init__(self, line, units=None, changing=False):
        self.line = line
        self.units = None if units is None else set(units)
        self.changing = changing
        self.banks = {}
        self.requests = []
        self.lock = threading.Lock()
        self.started = time.monotonic()
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def bank(self, unit):
        with self.lock:
            if unit not in self.banks:
                self.banks[unit] = [(100 * unit + a) & 0xFFFF for a in range(BANK_SIZE)]
            return self.banks[unit]

    def tick(self):
        """One second of the changing registers of every present unit."""
        seconds = int(time.monotonic() - self.started)
        phase = seconds % 120
        temperature = 200 + (phase if phase < 60 else 120 - phase)
        for unit in sorted(self.units or ()):
            regs = self.bank(unit)
            with self.lock:
                regs[0] = seconds & 0xFFFF
                regs[1] = temperature
                regs[2] = (regs[2] + unit) & 0xFFFF

    def answer(self, req):
        """The reply to one whole request, or None for an absent unit."""
        unit, fn = req[0], req[1]
        if self.units is not None and unit not in self.units:
            return None
        regs = self.bank(unit)
        with self.lock:
            if fn in (3, 4):
                start, count = struct.unpack(">HH", req[2:6])
                if start + count > len(regs):
                    return rtu(bytes([unit, fn | 0x80, 2]))
                return read_reply(unit, *regs[start:start + count], function=fn)
            if fn == 6:
                addr, value = struct.unpack(">HH", req[2:6])
                regs[addr] = value
                return req  # the echo
            if fn == 16:
                addr, count = struct.unpack(">HH", req[2:6])
                if addr + count > len(regs) or len(req) < 9 + 2 * count:
                    return rtu(bytes([unit, 0x90, 2]))
                regs[addr:addr + count] = struct.unpack(">%dH" % count, req[7:7 + 2 * count])
                return rtu(req[:6])
        return rtu(bytes([unit, fn | 0x80, 1]))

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
            reply = self.answer(req)
            if reply is not None:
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
            ready = select.select([fd, self.stop_r], [], [], timeout)[0]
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
