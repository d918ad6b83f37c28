"""The meters of the cloud gateway (work mode 100) on the far end of a
simulated board's serial line, whose values change while they are polled
(RTU slaves of sim/rtu_slaves.py); with the cloud's device table for them
and the gateway's stored form of a reading.

    meters = Meters(board.line("ttyS5"))         # the demo meters below
    meters.set(2, 0, 1200)                       # unit 2, register 0: never moved
    meters.silence(3)                            # unit 3 stops answering
    meters.baud = 19200                          # answer only at this rate
    meters.garble(4, "crc")                      # unit 4 answers with a bad CRC
    demo_device_table()                          # the cloud's table for them
"""

import math
import struct
import time

from rtu_slaves import BANK_SIZE, RtuSlaves, rtu


# The demo meters: one unit per scaling kind of the device table, and a relay
# output whose register the trigger rules write.
ENERGY, LOOP_MA, RANGE_50, VOLT_IN, MA_IN, RELAY = 1, 2, 3, 4, 5, 6


def _flip_crc(reply):
    return reply[:-1] + bytes([reply[-1] ^ 0x5A])


# How a garbled meter spoils its reply to a read (a meter on a noisy line, a
# second slave answering for it, a firmware that gets the function wrong).
GARBLES = {
    "crc": _flip_crc,
    "address": lambda r: rtu(bytes([(r[0] % 247) + 1]) + r[1:-2]),
    "function": lambda r: rtu(r[:1] + bytes([4 if r[1] == 3 else 3]) + r[2:-2]),
    "longer": lambda r: r + b"\x00\x00",
    "noise": lambda r: b"\xff" + r,
    "random": lambda r: bytes((7 * i + 0x55) & 0xFF for i in range(len(r))),
}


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
        self.fixed = set()  # (unit, addr) that tests set: never moved
        self.garbled = {}   # unit -> how its read replies are spoilt
        super().__init__(line)

    def initial_bank(self, unit):
        return [0] * BANK_SIZE

    def garble(self, unit, kind=None):
        """Spoils every read reply of `unit` as GARBLES[kind]; None ends it."""
        if kind is None:
            self.garbled.pop(unit, None)
        else:
            self.garbled[unit] = GARBLES[kind]

    def answer(self, req):
        reply = super().answer(req)
        spoil = self.garbled.get(req[0])
        if reply is None or spoil is None or req[1] not in (3, 4):
            return reply
        return spoil(reply)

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
          dis_device="", name=None, unit=None):
    """One device-table object with all fifteen keys; name and unit, when
    given, are the cloud server's own (its pages show them, the gateway's
    query never asks for them)."""
    e = {"did": did, "modbus_cmd": cmd, "rate": rate, "seqno": seqno,
         "device_type": device_type, "reg_len": reg_len, "range_a": range_a,
         "range_b": range_b, "tig": tig, "cond": cond, "cond_value": cond_value,
         "act_device": act_device, "cond_off": cond_off, "cond_off_value": cond_off_value,
         "dis_device": dis_device}
    e.update({k: v for k, v in (("name", name), ("unit", unit)) if v is not None})
    return e


def demo_device_table():
    """The cloud's device table for the demo meters: every scaling kind, a
    32-bit value, values sharing one request, and a rule that switches the
    relay on above 15 mA and off below 8 mA."""
    relay_on = command_text(RELAY, 6, 0, 1)
    relay_off = command_text(RELAY, 6, 0, 0)
    energy = command_text(ENERGY, 3, 0, 4)
    return [
        entry(1, energy, seqno=1, reg_len=2, rate=100,           # registers 0-1
              name="Hall energy", unit="kWh"),
        entry(2, energy, seqno=3, rate=10, name="Hall voltage", unit="V"),       # register 2
        entry(3, energy, seqno=4, rate=100, name="Hall current", unit="A"),      # register 3
        entry(4, command_text(LOOP_MA, 3, 0, 1), device_type=1, rate=100, range_b=100,
              tig=1, cond=">", cond_value=75, act_device=relay_on,
              cond_off="<", cond_off_value=25, dis_device=relay_off,
              name="Tank level", unit="%"),
        entry(5, command_text(RANGE_50, 4, 0, 1), device_type=2, rate=10, range_b=100,
              name="Flow", unit="%"),
        entry(6, command_text(VOLT_IN, 4, 0, 1), device_type=3, range_b=250,
              name="Line pressure", unit="kPa"),
        entry(7, command_text(MA_IN, 3, 0, 1), device_type=4, range_a=0, range_b=16,
              name="Loop input", unit="mA"),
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
