"""Modbus RTU slaves on the far end of a simulated board's serial line: the
plain register banks of the bridge tests, and the meters of the cloud
gateway (work mode 100), whose values change while they are polled; with the
cloud's device table for them and the gateway's stored form of a reading.

    slaves = RtuSlaves(board.line("ttyS10"))     # units answer from banks
    meters = Meters(board.line("ttyS5"))         # the demo meters below
    meters.set(2, 0, 1200)                       # unit 2, register 0
    meters.silence(3)                            # unit 3 stops answering
    meters.baud = 19200                          # answer only at this rate
    demo_device_table()                          # the cloud's table for them

Frames are checked like a real slave checks them: a frame with a bad CRC
is skipped byte by byte, an unknown function gets an exception reply.
"""

import collections
import math
import os
import select
import struct
import termios
import threading
import time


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


def read_reply(unit, *values, fn=3):
    return rtu(struct.pack(">BBB", unit, fn, 2 * len(values)) +
               b"".join(struct.pack(">H", v & 0xFFFF) for v in values))


def request_size(buf):
    """Size of the RTU request at the start of buf, 0 while unknown, -1 for
    a function no slave here knows."""
    if len(buf) < 2:
        return 0
    if buf[1] in (1, 2, 3, 4, 5, 6):
        return 8
    if buf[1] in (15, 16):
        return 9 + buf[6] if len(buf) >= 7 else 0
    return -1


class RtuSlaves:
    """Every unit on one line answers from a register bank of its own;
    registers start at 100 * unit + address. Holding (3) and input (4)
    registers are the same bank; writes (6, 16) change it."""

    def __init__(self, line):
        self.line = line
        self.banks = collections.defaultdict(
            lambda: None)  # unit -> list of 16-bit values, made on first use
        self.requests = []
        self.answers = []    # (time.monotonic(), request, reply) of every reply sent
        self.silent = set()  # units that do not answer
        self.baud = None     # answer only while the line runs at this rate
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def bank(self, unit):
        if self.banks[unit] is None:
            self.banks[unit] = self.initial_bank(unit)
        return self.banks[unit]

    def initial_bank(self, unit):
        return [(100 * unit + a) & 0xFFFF for a in range(256)]

    def registers(self, unit, start, count):
        """Values of a read; None when the range is outside the bank."""
        regs = self.bank(unit)
        if start + count > len(regs):
            return None
        return regs[start:start + count]

    def answer(self, req):
        unit, fn = req[0], req[1]
        regs = self.bank(unit)
        if fn in (3, 4):
            start, count = struct.unpack(">HH", req[2:6])
            values = self.registers(unit, start, count)
            if values is None:
                return rtu(bytes([unit, 0x80 | fn, 2]))
            return read_reply(unit, *values, fn=fn)
        if fn == 6:
            addr, value = struct.unpack(">HH", req[2:6])
            regs[addr] = value
            return req  # the echo
        if fn == 16:
            addr, count = struct.unpack(">HH", req[2:6])
            regs[addr:addr + count] = struct.unpack(">%dH" % count, req[7:7 + 2 * count])
            return rtu(req[:6])
        return rtu(bytes([unit, fn | 0x80, 1]))

    def line_baud(self):
        speed = termios.tcgetattr(self.line.slave)[5]
        return next((b for b in BAUD_RATES if getattr(termios, "B%d" % b) == speed), None)

    def _serve(self):
        buf = b""
        fd = self.line.master
        while self.running:
            try:
                if not select.select([fd], [], [], 0.05)[0]:
                    continue
            except (OSError, ValueError):
                return  # the board and its lines are gone
            try:
                buf += os.read(fd, 4096)
            except (BlockingIOError, OSError):
                continue
            while buf:
                size = request_size(buf)
                if size == 0 or len(buf) < size:
                    break
                if size < 0 or crc16(buf[:size - 2]) != buf[size - 2:size]:
                    buf = buf[1:]
                    continue
                req, buf = buf[:size], buf[size:]
                self.requests.append(req)
                # A slave set to another rate sees only noise; it answers
                # nothing, as on a real line.
                if req[0] in self.silent or (self.baud and self.line_baud() != self.baud):
                    continue
                reply = self.answer(req)
                self.answers.append((time.monotonic(), req, reply))
                self.line.write(reply)

    def silence(self, unit, silent=True):
        if silent:
            self.silent.add(unit)
        else:
            self.silent.discard(unit)

    def set(self, unit, addr, *values):
        self.bank(unit)[addr:addr + len(values)] = [v & 0xFFFF for v in values]

    def set32(self, unit, addr, value):
        """A 32-bit value over two registers, high word first."""
        self.set(unit, addr, (value >> 16) & 0xFFFF, value & 0xFFFF)

    def stop(self):
        self.running = False
        self.thread.join()


BAUD_RATES = (2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400)

# The demo meters: one unit per scaling kind of the device table, and a relay
# output whose register the trigger rules write.
ENERGY, LOOP_MA, RANGE_50, VOLT_IN, MA_IN, RELAY = 1, 2, 3, 4, 5, 6


class Meters(RtuSlaves):
    """The meters of the cloud demo. Registers that tests have not set move
    with time when `moving` is on:

    - unit 1, energy meter: 0-1 energy in 0.01 kWh (32 bits, counts up),
      2 voltage in 0.1 V, 3 current in 0.01 A;
    - unit 2, loop transmitter: 0 current in 0.01 mA (4-20 mA);
    - unit 3, 0-50 scale: 0 value in 0.1 units;
    - unit 4, 0-10 V input: 0 full 16-bit count;
    - unit 5, 4-20 mA input: 0 full 16-bit count;
    - unit 6, relay: register 0 written by trigger actions (function 6).
    """

    def __init__(self, line, moving=True):
        self.moving = moving
        self.started = time.monotonic()
        self.fixed = set()  # (unit, addr) that tests set: never moved
        super().__init__(line)

    def initial_bank(self, unit):
        return [0] * 256

    def set(self, unit, addr, *values):
        self.fixed.update((unit, addr + i) for i in range(len(values)))
        super().set(unit, addr, *values)

    def registers(self, unit, start, count):
        if self.moving:
            self._move(unit)
        return super().registers(unit, start, count)

    def _move(self, unit):
        t = time.monotonic() - self.started
        wave = (math.sin(t / 30.0) + 1) / 2  # 0..1, a minute's swing
        moved = {}
        if unit == ENERGY:
            energy = 1234500 + int(t * 10)
            moved = {0: energy >> 16, 1: energy & 0xFFFF, 2: 2300 + int(40 * wave),
                     3: 500 + int(300 * wave)}
        elif unit == LOOP_MA:
            moved = {0: 400 + int(1600 * wave)}
        elif unit == RANGE_50:
            moved = {0: int(500 * wave)}
        elif unit in (VOLT_IN, MA_IN):
            moved = {0: int(65535 * wave)}
        regs = self.bank(unit)
        for addr, value in moved.items():
            if (unit, addr) not in self.fixed:
                regs[addr] = value & 0xFFFF


def command_text(unit, fn, start, count_or_value):
    """A request frame as the device table's hex text, CRC included."""
    return rtu(struct.pack(">BBHH", unit, fn, start, count_or_value)).hex().upper()


def entry(did, cmd, seqno=1, device_type=0, reg_len=1, rate=1, range_a=0, range_b=0,
          tig=0, cond="", cond_value=0, act_device="", cond_off="", cond_off_value=0,
          dis_device=""):
    """One device-table object with all fifteen keys."""
    return {"did": did, "modbus_cmd": cmd, "rate": rate, "seqno": seqno,
            "device_type": device_type, "reg_len": reg_len, "range_a": range_a,
            "range_b": range_b, "tig": tig, "cond": cond, "cond_value": cond_value,
            "act_device": act_device, "cond_off": cond_off, "cond_off_value": cond_off_value,
            "dis_device": dis_device}


def demo_device_table():
    """The cloud's device table for the demo meters: every scaling kind, a
    32-bit value, values sharing one request, and a rule that switches the
    relay on above 15 mA and off below 8 mA."""
    relay_on = command_text(RELAY, 6, 0, 1)
    relay_off = command_text(RELAY, 6, 0, 0)
    energy = command_text(ENERGY, 3, 0, 4)
    return [
        entry(1, energy, seqno=1, reg_len=2, rate=100),          # kWh, registers 0-1
        entry(2, energy, seqno=3, rate=10),                      # V, register 2
        entry(3, energy, seqno=4, rate=100),                     # A, register 3
        entry(4, command_text(LOOP_MA, 3, 0, 1), device_type=1, rate=100, range_b=100,
              tig=1, cond=">", cond_value=75, act_device=relay_on,
              cond_off="<", cond_off_value=25, dis_device=relay_off),
        entry(5, command_text(RANGE_50, 4, 0, 1), device_type=2, rate=10, range_b=100),
        entry(6, command_text(VOLT_IN, 4, 0, 1), device_type=3, range_b=250),
        entry(7, command_text(MA_IN, 3, 0, 1), device_type=4, range_a=0, range_b=16),
    ]


# Stored readings: the 328-byte records of the gateway's offline log files
# (type word 1, the 272-byte device entry, 4 bytes of padding, the reading as
# a double, the 40-byte time stamp), all little-endian.
ENTRY_FORMAT = "<B67sifiiiiB23si64s20si64s"
RECORD_FORMAT = "<i272s4xd40s"
RECORD_SIZE = struct.calcsize(RECORD_FORMAT)
ENTRY_KEYS = ("did", "modbus_cmd", "reg_len", "rate", "seqno", "device_type", "range_a",
              "range_b", "tig", "cond", "cond_value", "act_device", "cond_off",
              "cond_off_value", "dis_device")
assert struct.calcsize(ENTRY_FORMAT) == 272 and RECORD_SIZE == 328


def stored_reading(device, value, stamp="2026-01-01%2012:00:00"):
    """One log-file record of a reading of `device` (an entry() dict)."""
    fields = []
    for key in ENTRY_KEYS:
        v = device[key]
        fields.append(v.encode() if isinstance(v, str) else v)
    fields[ENTRY_KEYS.index("did")] &= 0xFF
    fields[ENTRY_KEYS.index("tig")] &= 0xFF
    return struct.pack(RECORD_FORMAT, 1, struct.pack(ENTRY_FORMAT, *fields), value,
                       stamp.encode())


def reply_value(reply, seqno=1, reg_len=1):
    """The raw value the gateway takes from a read reply for an entry."""
    if reg_len == 2:
        return struct.unpack(">I", reply[3 + 4 * (seqno - 1):7 + 4 * (seqno - 1)])[0]
    return struct.unpack(">H", reply[3 + 2 * (seqno - 1):5 + 2 * (seqno - 1)])[0]
