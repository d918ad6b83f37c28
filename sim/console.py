"""The board's console: its pseudo-terminal, the log file of every byte the
board wrote, and the waits for console text."""

import os
import re
import select
import termios
import threading
import time

from simbase import POLL_S

DRAIN_TIMEOUT_S = 2.0    # console bytes still in the pty when the board ends
# What a sanitizer build of the gateway prints on the console for a fault.
SANITIZER_REPORT = re.compile(
    r"ERROR: (Address|Leak)Sanitizer[^\n]*|WARNING: ThreadSanitizer[^\n]*|runtime error:[^\n]*")


def sanitizer_reports(text):
    """The fault lines of a sanitizer build in console text."""
    return [m.group(0) for m in SANITIZER_REPORT.finditer(text)]


class Console:
    """The board's console: a pty whose bytes are kept whole in a log file
    (colour codes included) and in memory for the waits."""

    def __init__(self, log_path):
        self.master, self.slave = os.openpty()
        attrs = termios.tcgetattr(self.slave)
        attrs[1] &= ~termios.OPOST  # the log holds the bytes as the board wrote them
        attrs[3] &= ~(termios.ECHO | termios.ICANON)
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.log = open(log_path, "ab")
        self.text = bytearray()
        self.changed = threading.Condition()
        self.marker = None
        self.marker_seen = threading.Event()
        self.running = True
        self.thread = threading.Thread(target=self._relay, daemon=True)
        self.thread.start()

    def _relay(self):
        while self.running:
            if not select.select([self.master], [], [], POLL_S)[0]:
                continue
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                break
            with self.changed:
                if self.marker and self.marker in chunk:
                    chunk = chunk.replace(self.marker, b"")
                    self.marker_seen.set()
                self.text += chunk
                self.log.write(chunk)
                self.log.flush()
                self.changed.notify_all()

    def drain(self):
        """Returns once every byte the board wrote is in the log: a marker
        written behind them comes out last."""
        with self.changed:
            self.marker = b"\0gwsim-drain-%d\0" % time.monotonic_ns()
            self.marker_seen.clear()
        os.write(self.slave, self.marker)
        self.marker_seen.wait(DRAIN_TIMEOUT_S)

    def size(self):
        with self.changed:
            return len(self.text)

    def read(self, since=0):
        with self.changed:
            return bytes(self.text[since:]).decode("utf-8", "replace")

    def wait(self, pattern, timeout, since):
        """The first match of `pattern` in the console after offset `since`."""
        regex = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                m = regex.search(bytes(self.text[since:]).decode("utf-8", "replace"))
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("console: no %r in %r" % (
                        regex.pattern, bytes(self.text[since:])[-2000:]))
                self.changed.wait(min(left, 0.5))

    def close(self):
        self.running = False
        self.thread.join()
        for fd in (self.master, self.slave):
            os.close(fd)
        self.log.close()
