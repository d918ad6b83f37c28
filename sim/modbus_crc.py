"""CRC-16/MODBUS, the check of RTU frames and of the discovery datagrams:
the one computation the simulator, the tests, the benches and tools/gwfind
share (no import of its own, so a tool can load it without the simulator)."""


def crc16(data):
    """The CRC as the two bytes a frame carries, low byte first."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes((crc & 0xFF, crc >> 8))
