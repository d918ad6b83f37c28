"""The device password on the simulated board: set on the web site of an
open board, on the AT console and cleared by the reset button; with it the
site needs a session and the session's CSRF token, logins back off, and a
discovery set request needs its keyed tag and a new counter (gwfind from
the board's LAN)."""

import http.client
import importlib.machinery
import importlib.util
import os
import re
import stat
import sys
import time

import pytest

from conftest import BOARD_IP, LAN_IP, REPO_DIR
from checks import wait_for
from test_at import at_board, reply
from test_discovery import MAC, MISC_BANNER, gwfind, settings
from test_web import multipart_post, raw_exchange

KEY_FILE = "/tmr-admin.key"
PASSWORD = "correct horse 42"
GWFIND = os.path.join(REPO_DIR, "tools", "gwfind")


def request(b, method, path, body=None, cookies=None, ctype=None):
    conn = http.client.HTTPConnection(BOARD_IP, 80, timeout=10)
    conn.sock = b.lan_connect(80)
    headers = {}
    if cookies:
        headers["Cookie"] = "; ".join("%s=%s" % kv for kv in cookies.items())
    if ctype:
        headers["Content-Type"] = ctype
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    data = r.read()
    got = (r.status, r.getheader("Location"), r.msg.get_all("Set-Cookie") or [], data)
    conn.close()
    return got


def form(**fields):
    from urllib.parse import urlencode
    return urlencode(fields)


def post_form(b, path, cookies=None, **fields):
    return request(b, "POST", path, form(**fields), cookies,
                   "application/x-www-form-urlencoded")


def login(b, password=PASSWORD):
    status, location, set_cookies, _ = post_form(b, "/tmr-login", password=password)
    assert status == 302, status
    jar = {}
    for c in set_cookies:
        name, _, rest = c.partition("=")
        jar[name] = rest.split(";")[0]
    return location, jar, set_cookies


@pytest.fixture
def locked_board(static_board):
    """A static work-mode-3 board whose password was set on its open site."""
    b = static_board(mode=3, auto_reboot=True)
    wait_for(lambda: _answers(b), "web site", 15)
    status, _, _, body = request(b, "GET", "/tmr-overview.html")
    assert status == 200 and b"Open: no device password is set" in body
    status, location, _, _ = post_form(b, "/tmr-password", password=PASSWORD, confirm=PASSWORD)
    assert (status, location) == (302, "/tmr-login.html?changed")
    wait_for(lambda: b.path_exists(KEY_FILE), "key file", 5)
    return b


def _answers(b):
    try:
        return request(b, "GET", "/style.css")[0] == 200
    except OSError:
        return False


PAGES = ["/", "/index.html", "/tmr-overview.html", "/tmr-genset.html", "/tmr-ethernet.html",
         "/tmr-uart.html", "/tmr-bridges.html", "/tmr-defaults.html", "/tmr-upgrade.html",
         "/tmr-password.html",
         "/tmr-set.html?code=11&UART-BaudRate=3&UART-DataLength=0&UART-Parity=2&",
         "/tmr-set-ok.html"]
FORM = "code=11&UART-BaudRate=3&UART-DataLength=0&UART-Parity=2&"


def test_password_stored_as_hash_only_in_an_owner_only_file(locked_board):
    b = locked_board
    text = b.read_file(KEY_FILE)
    assert text.startswith("Admin-Password-Hash=$argon2id$v=19$m=4096,t=3,p=1$")
    assert PASSWORD not in text and PASSWORD not in b.console_text()
    assert stat.S_IMODE(os.stat(b.path(KEY_FILE)).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(b.path("/tmr.ini")).st_mode) == 0o600
    assert "argon2" not in b.read_file("/tmr.ini")


def test_every_page_and_form_needs_a_session_and_its_csrf_token(locked_board):
    b = locked_board
    for path in PAGES:
        status, location, _, _ = request(b, "GET", path)
        assert (status, location) == (302, "/tmr-login.html"), path
    assert request(b, "GET", "/tmr-login.html")[0] == 200
    assert "tmr_sid" not in b.read_file("/tmr.ini")
    assert not b.path_exists("/tmp/save-restart.tmp")

    location, jar, set_cookies = login(b)
    assert location == "/tmr-overview.html"
    sid = next(c for c in set_cookies if c.startswith("tmr_sid="))
    assert re.fullmatch(r"tmr_sid=[0-9a-f]{32}; HttpOnly; Path=/; SameSite=Strict", sid), sid
    status, _, _, body = request(b, "GET", "/tmr-overview.html", cookies=jar)
    assert status == 200 and ("Logged in as admin from %s." % LAN_IP).encode() in body

    # A second session: its CSRF token is no good for the first.
    _, jar2, _ = login(b)
    for query in ("", "csrf=%s&" % jar2["tmr_csrf"], "csrf=%s&" % ("0" * 32)):
        status, _, _, _ = request(b, "GET", "/tmr-set.html?" + query + FORM, cookies=jar)
        assert status == 403, query
        assert request(b, "GET", "/tmr-set-ok.html?" + query, cookies=jar)[0] == 403
    assert not b.path_exists("/tmp/save-restart.tmp")
    b.wait_console(r"Web request /tmr-set\.html from %s refused: no or wrong CSRF token"
                   % re.escape(LAN_IP))
    # An upload without a session, and with one but another's token: no body is taken.
    image = b"\0" * 256 + os.urandom(2000)
    mark = b.console_mark()
    got, _ = raw_exchange(b, multipart_post(b, image), timeout=10)
    assert got.startswith(b"HTTP/1.1 403 Forbidden\r\n")
    head = multipart_post(b, image).replace(b"POST /tmr-fw-refused.html",
                                            b"POST /tmr-fw-refused.html?csrf=" +
                                            jar2["tmr_csrf"].encode())
    head = head.replace(b"Host: board\r\n", b"Host: board\r\nCookie: tmr_sid=%s\r\n"
                        % jar["tmr_sid"].encode())
    got, _ = raw_exchange(b, head, timeout=10)
    assert got.startswith(b"HTTP/1.1 403 Forbidden\r\n")
    # A large one sent as a slow link sends it: the body still coming is
    # drained while the refusal goes out, so the client can read the answer
    # when its send is done instead of meeting a reset in the middle of it.
    upload = multipart_post(b, b"\0" * 256 + os.urandom(1 << 20))
    s = b.lan_connect(80)
    try:
        for at in range(0, len(upload), 32768):
            s.sendall(upload[at:at + 32768])
            time.sleep(0.005)
        s.settimeout(10)
        got = s.recv(65536)
    except OSError as e:
        got = repr(e).encode()
    finally:
        s.close()
    assert got.startswith(b"HTTP/1.1 403 Forbidden\r\n"), got[:80]
    time.sleep(0.3)
    assert "Web Post recv." not in b.console.read(mark)

    # The right token: the form applies.
    csrf = "csrf=%s&" % jar["tmr_csrf"]
    assert request(b, "GET", "/tmr-set.html?" + csrf + FORM, cookies=jar)[0] == 200
    assert request(b, "GET", "/tmr-set-ok.html?" + csrf, cookies=jar)[0] == 200
    wait_for(lambda: "\r\nUART-BaudRate=3\r\n" in b.read_file("/tmr.ini"), "saved", 5)

    # Logout ends the session (as the idle time does): the cookie opens nothing.
    status, location, set_cookies, _ = request(b, "GET", "/tmr-logout.html?" + csrf, cookies=jar)
    assert (status, location) == (302, "/tmr-login.html?bye")
    assert any(c.startswith("tmr_sid=; Max-Age=0") for c in set_cookies)
    for path in PAGES:
        assert request(b, "GET", path, cookies=jar)[:2] == (302, "/tmr-login.html"), path
    assert request(b, "GET", "/tmr-overview.html", cookies=jar2)[0] == 200


def test_failed_logins_back_off_per_address_and_are_logged(locked_board):
    b = locked_board
    assert login(b, "wrong")[0] == "/tmr-login.html?failed"
    b.wait_console(r"Web login failed from %s \(1 in a row, next try in 1 s\)" % re.escape(LAN_IP))
    # Within the second even the right password is not tried.
    assert login(b)[0] == "/tmr-login.html?wait"
    b.wait_console(r"Web login from %s refused: wait 1 s" % re.escape(LAN_IP))
    time.sleep(1.1)
    assert login(b, "wrong again")[0] == "/tmr-login.html?failed"
    b.wait_console(r"\(2 in a row, next try in 2 s\)")
    time.sleep(1.1)
    assert login(b)[0] == "/tmr-login.html?wait"
    time.sleep(1.0)
    assert login(b)[0] == "/tmr-overview.html"


def load_gwfind():
    loader = importlib.machinery.SourceFileLoader("gwfind_tool", GWFIND)
    spec = importlib.util.spec_from_loader("gwfind_tool", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


def escaped(data):
    return "".join(chr(c) if 32 <= c < 127 and c != 92 else "\\x%02x" % c for c in data)


def test_discovery_set_needs_the_tag_and_a_new_counter(locked_board, tmp_path):
    b = locked_board
    shown = gwfind(b, "show", MAC).stdout
    assert re.search(r"(?m)^Auth Counter +0$", shown), shown
    before = settings(b)

    # Without the password, with a wrong one: nothing changes.
    mark = b.console_mark()
    assert gwfind(b, "set", MAC, "--alias", "nopass", wait=0).returncode == 0
    b.wait_console(r"Discovery set refused from %s: no authentication" % re.escape(LAN_IP),
                   since=mark)
    wrong = tmp_path / "wrong"
    wrong.write_text("not it\n")
    assert gwfind(b, "set", MAC, "--alias", "wrong", "--password-file", str(wrong),
                  "--no-wait").returncode == 0
    b.wait_console(r"Discovery set refused from \S+: wrong authentication", since=mark)
    time.sleep(0.5)
    assert settings(b) == before and b.rebooted() == 0

    # A good one applies; sent again (captured), it is a replay, also after the restart.
    tool = load_gwfind()
    key = tool.discovery_key(PASSWORD.encode(), MAC)
    text = tool.authenticated(tool.set_request(MAC, {"Alias Name": "Pump 7"}), key, 1)
    run = b.run
    assert gwfind(b, "send", escaped(text), wait=0).returncode == 0
    b.wait_next_boot(run, timeout=20)
    b.wait_console(MISC_BANNER, timeout=20)
    assert settings(b)["AliasName"] == "Pump 7"
    mark = b.console_mark()
    assert gwfind(b, "send", escaped(text), wait=0).returncode == 0
    b.wait_console(r"Discovery set refused from \S+: counter already used \(replay\)", since=mark)

    # gwfind with the password from its environment.
    r = b.lan_exec([sys.executable, GWFIND, "-i", "br0", "-w", "3", "set", MAC, "--alias",
                    "Pump 8", "--no-wait"], timeout=30, text=True, env=dict(os.environ,
                                                               GWFIND_PASSWORD=PASSWORD))
    assert r.returncode == 0, r.stderr
    wait_for(lambda: settings(b).get("AliasName") == "Pump 8", "applied", 20)
    wait_for(lambda: b.rebooted() == 2, "the restart", 20)


def test_reset_button_clears_the_password(locked_board):
    b = locked_board
    b.press_button()
    try:
        b.wait_console(r"\n\nReboot\.\n", timeout=10)
    finally:
        b.release_button()
    assert not b.path_exists(KEY_FILE)


def test_at_command_sets_and_clears_the_password_unseen_on_the_console(board_factory):
    b, line = at_board(board_factory)
    assert reply(line, "AT+SET_ADMIN_PASSWORD=%s\r" % PASSWORD) == b"\r\nOK\r\n"
    assert b.read_file(KEY_FILE).startswith("Admin-Password-Hash=$argon2id$")
    assert PASSWORD not in b.console_text()
    b.wait_console(r"atcomm >> AT\+SET_ADMIN_PASSWORD=\*+\r?\n")
    too_long = "x" * 129
    assert reply(line, "AT+SET_ADMIN_PASSWORD=%s\r" % too_long) == b"\r\nERROR\r\n"
    assert b.path_exists(KEY_FILE)
    assert reply(line, "AT+SET_ADMIN_PASSWORD=\r") == b"\r\nOK\r\n"
    assert not b.path_exists(KEY_FILE)
