"""Serial lines of the board: the simulator's end of each line's
pseudo-terminal, and the extra terminal a user's program can open on a line
(sim/boot)."""

import os
import re
import select
import termios
import threading
import time

from simbase import POLL_S


class SerialLine:
    """One serial line of the board: the simulator's end of its pty."""

    def __init__(self, name):
        self.name = name
        self.master, self.slave = os.openpty()
        # The board end stays open here too, so the line never hangs up while
        # the gateway has it closed (between boots).
        os.set_blocking(self.master, False)
        self.slave_path = os.ttyname(self.slave)
        self.initial_attrs = termios.tcgetattr(self.slave)
        # Bytes read_until took from the line beyond its match; the next read
        # hands them out first, so nothing the board sent is lost.
        self.pending = b""

    def reset(self):
        """Line as after power-on: default settings, nothing pending."""
        termios.tcsetattr(self.slave, termios.TCSANOW, self.initial_attrs)
        termios.tcflush(self.slave, termios.TCIOFLUSH)
        self.pending = b""

    def termios(self):
        """[iflag, oflag, cflag, lflag, ispeed, ospeed, cc] as the board set them."""
        return termios.tcgetattr(self.slave)

    def write(self, data):
        if isinstance(data, str):
            data = data.encode()
        while data:
            select.select([], [self.master], [], 1.0)
            try:
                data = data[os.write(self.master, data):]
            except BlockingIOError:
                pass

    def read(self, timeout=0.2):
        """What arrives within `timeout` seconds of quiet."""
        out, self.pending = self.pending, b""
        while select.select([self.master], [], [], timeout)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except (BlockingIOError, OSError):
                break
            if not chunk:
                break
            out += chunk
        return out

    def read_until(self, pattern, timeout=5.0):
        """Bytes up to and including the first match of `pattern` (bytes, str
        or regular expression); raises TimeoutError with what came."""
        if isinstance(pattern, str):
            pattern = pattern.encode()
        if isinstance(pattern, bytes):
            pattern = re.compile(re.escape(pattern))
        out, deadline = self.pending, time.monotonic() + timeout
        self.pending = b""
        while True:
            m = pattern.search(out)
            if m:
                self.pending = out[m.end():]
                return out[:m.end()]
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise TimeoutError("%s: no %r in %r" % (self.name, pattern.pattern, out))
            try:
                out += os.read(self.master, 4096)
            except BlockingIOError:
                pass

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class UserLine:
    """A second pty pair per serial line for a terminal program: its path is
    printed and linked in the run directory; bytes are relayed both ways."""

    def __init__(self, line, link):
        self.line = line
        self.master, self.slave = os.openpty()
        attrs = termios.tcgetattr(self.slave)
        attrs[0] = attrs[1] = 0
        attrs[3] &= ~(termios.ECHO | termios.ICANON | termios.ISIG | termios.IEXTEN)
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        os.symlink(self.path, link)
        self.running = True
        self.thread = threading.Thread(target=self._relay, daemon=True)
        self.thread.start()

    def _relay(self):
        ends = {self.master: self.line.master, self.line.master: self.master}
        while self.running:
            for fd in select.select(list(ends), [], [], POLL_S * 4)[0]:
                try:
                    data = os.read(fd, 4096)
                    os.write(ends[fd], data)  # a full terminal side drops bytes, as a UART would
                except OSError:
                    pass

    def close(self):
        self.running = False
        self.thread.join()
        os.close(self.master)
        os.close(self.slave)
