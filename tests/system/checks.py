"""Waits and socket checks the system tests share: a condition polled until
it holds, exact receives, and connections the board closes."""

import socket
import time

POLL_S = 0.05


def wait_for(condition, what="condition", timeout=10.0):
    """Polls `condition` until it returns a true value, which is returned;
    fails with `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, "timed out waiting for %s" % what
        time.sleep(POLL_S)


def recv_exact(s, n, timeout=5.0):
    """n bytes, or fewer when the connection ends or `timeout` passes (so a
    comparison with the bytes expected shows what came)."""
    s.settimeout(timeout)
    out = b""
    try:
        while len(out) < n:
            chunk = s.recv(n - len(out))
            if not chunk:
                break
            out += chunk
    except TimeoutError:
        pass
    return out


def closed_by_board(s, timeout=5.0, unread_ok=True):
    """True when the board ends the connection within `timeout` seconds.
    Whatever it still sends first is read and dropped, unless `unread_ok`
    is False: then the end must come before any byte."""
    s.settimeout(timeout)
    try:
        while True:
            data = s.recv(4096)
            if data == b"":
                return True
            if not unread_ok:
                return False
    except ConnectionResetError:
        return True
    except (TimeoutError, socket.timeout):
        return False

