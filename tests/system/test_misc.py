"""The maintenance thread and the board housekeeping on the simulated board:
the three maintenance sockets, the status LED, the reset button and the
watchdog."""

import os
import re
import signal
import subprocess
import time

import pytest

from checks import wait_for

MISC_BANNER = r"\033\[43m>> Misc Thread \.\.\.\033\[40m"
# (protocol table of /proc/<pid>/net, port); TCP only counts while listening.
MISC_SOCKETS = {("udp", 9000), ("udp", 69), ("tcp", 80)}
TCP_LISTEN = "0A"


def gateway_sockets(b):
    """(protocol, local port) of every IPv4 socket the gateway holds, TCP
    ones only while listening: read from the kernel's tables of its network
    namespace, matched by inode against the gateway's descriptors."""
    pid = b.gateway_pid()
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    found = set()
    for proto in ("udp", "tcp"):
        with open("/proc/%d/net/%s" % (pid, proto)) as f:
            for row in f.read().splitlines()[1:]:
                cols = row.split()
                port = int(cols[1].split(":")[1], 16)
                if cols[9] in inodes and (proto == "udp" or cols[3] == TCP_LISTEN):
                    found.add((proto, port))
    return found


# ---------------------------------------------------------------- sockets

@pytest.mark.parametrize("mode", [0, 3, 100])
def test_maintenance_sockets_open_in_modes_with_the_thread(static_board, mode):
    b = static_board(mode=mode)
    b.wait_console(MISC_BANNER, timeout=15)
    assert wait_for(lambda: MISC_SOCKETS <= gateway_sockets(b), "maintenance sockets", 5)
    # The thread serves them: a web connection is accepted (the web site
    # itself answers as far as it is built).
    s = b.lan_connect(80)
    s.close()
    b.wait_console(r">>>Accept \[192\.168\.127\.254:\d+\], connection established: \[1/10\]",
                   timeout=5)


def test_exit_request_closes_the_discovery_and_tftp_sockets(static_board):
    b = static_board(mode=3)
    b.wait_console(MISC_BANNER, timeout=15)
    assert wait_for(lambda: MISC_SOCKETS <= gateway_sockets(b), "maintenance sockets", 5)
    # After the first link actions: a shell command that runs while the
    # signal comes makes the process ignore it.
    b.wait_console(r"Ethernet Cable Connect[\s\S]*Broadcast IP : [\s\S]*Broadcast IP : ",
                   timeout=5)
    b.signal(signal.SIGINT)
    # Within the grace second: the thread saw ExitRequest and closed its UDP
    # sockets; the web socket is left as it is.
    wait_for(lambda: (gateway_sockets(b) & MISC_SOCKETS) == {("tcp", 80)},
             "the UDP sockets closed", 0.9)
    assert b.wait_exit(5) == 0


def test_no_maintenance_sockets_in_virtual_com_port_mode(board_factory):
    b = board_factory(mode=1)
    b.wait_console(r"TMR Virtaul COM Port Start", timeout=15)
    b.wait_console(r"> Virtual COM Port Telent Thread", timeout=5)
    assert not MISC_SOCKETS & gateway_sockets(b)
    assert "Misc Thread" not in b.console_text()


PORT_HOLDER = r"""
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
/* Takes HOLD_PORT (TCP, listening, when HOLD_TCP) on any address, then
   becomes the gateway: the port is taken before the gateway starts. */
int main(int argc, char **argv)
{
    struct sockaddr_in a = {0};
    int s = socket(AF_INET, HOLD_TCP ? SOCK_STREAM : SOCK_DGRAM, 0);
    a.sin_family = AF_INET;
    a.sin_port = htons(HOLD_PORT);
    if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof(a)) != 0)
        return 99;
    if (HOLD_TCP && listen(s, 1) != 0)
        return 99;
    argv[0] = "/usr/bin/gateway";
    execv(argv[0], argv);
    /* An ARM gateway, with no binary format registered for it: through the
       emulator, as the board's start-up starts one. */
    char *emulated[64] = {"/usr/bin/qemu-arm-static", "-L", "/"};
    for (int i = 0; i < argc && i < 60; i++)
        emulated[3 + i] = argv[i];
    setenv("QEMU_SET_ENV", "LD_PRELOAD=/lib/armlink.so", 1);
    execv(emulated[0], emulated);
    return 98;
}
"""


@pytest.fixture(scope="session")
def port_holder(tmp_path_factory):
    """port_holder(proto, port) -> a static program that holds the port and
    runs the gateway."""
    d = tmp_path_factory.mktemp("holder")
    (d / "holder.c").write_text(PORT_HOLDER)
    made = {}

    def make(proto, port):
        if (proto, port) not in made:
            out = d / ("holder-%s-%d" % (proto, port))
            subprocess.run(["cc", "-static", "-O1", "-DHOLD_PORT=%d" % port,
                            "-DHOLD_TCP=%d" % (proto == "tcp"), "-o", str(out),
                            str(d / "holder.c")], check=True)
            made[(proto, port)] = out.read_bytes()
        return made[(proto, port)]

    return make


@pytest.mark.parametrize("proto, port, message", [
    ("udp", 9000, "sd_search failed\r\n"),
    ("udp", 69, "tftp_sd null\n"),
    ("tcp", 80, "my_misc_thread web_sd failed!\n"),
], ids=["discovery", "tftp", "web"])
def test_taken_maintenance_port_ends_the_process_with_status_0(board_factory, port_holder,
                                                                proto, port, message):
    # The board's start-up runs /fw.bin in place of the installed program.
    b = board_factory(mode=3, boot=False)
    b.write_file("/fw.bin", port_holder(proto, port))
    os.chmod(b.path("/fw.bin"), 0o755)
    b.boot()
    assert b.wait_exit(15) == 0
    console = b.console_text()
    assert "\033[31m" + message in console
    assert "Misc Thread" not in console


# ---------------------------------------------------------------- status LED

# Steps as (level, seconds). The LED steps keep their own times; a step may
# end late by the scheduling of a busy machine, never by a whole sample.
LED_SLACK_S = 0.08
STEADY = [(0, 0.1), (1, 1.8)]
NO_LINK = [(0, 0.1), (1, 0.1), (0, 0.1), (1, 1.8)]


def led_steps(b, since, count, timeout=15):
    """The first `count` whole steps the LED record shows after the level
    change that follows `since` (monotonic seconds): [(level, seconds)]."""
    def enough():
        changes = [e for e in b.led_events() if e[0] > since]
        return changes if len(changes) > count + 1 else None
    changes = wait_for(enough, "%d LED steps" % count, timeout)[1:count + 2]
    return [(level, t1 - t0) for (t0, level), (t1, _) in zip(changes, changes[1:])]


def assert_pattern(steps, pattern):
    """`steps` repeat `pattern`, starting where its longest step ends."""
    start = next(i for i, s in enumerate(steps) if abs(s[1] - 1.8) < LED_SLACK_S) + 1
    played = steps[start:start + len(pattern)]
    assert len(played) == len(pattern), steps
    for (level, seconds), (want_level, want_seconds) in zip(played, pattern):
        assert level == want_level and abs(seconds - want_seconds) < LED_SLACK_S, steps


@pytest.mark.parametrize("mode", [3, 100])
def test_led_shows_the_link_and_its_loss(static_board, mode):
    b = static_board(mode=mode)
    b.wait_console(r"Ethernet Cable Connect", timeout=15)
    booted = time.monotonic()
    assert_pattern(led_steps(b, booted, 5), STEADY)
    b.cable(False)
    b.wait_console(r"Ethernet Cable Disconnect!!!", timeout=5)
    # The new pattern starts with the next cycle of the old one.
    pulled = time.monotonic() + 2 * LED_SLACK_S + 1.9
    assert_pattern(led_steps(b, pulled, 9), NO_LINK)
    b.cable(True)
    b.wait_console(r"Ethernet Cable Connect[\s\S]*Ethernet Cable Connect", timeout=5)
    plugged = time.monotonic() + 2 * LED_SLACK_S + 2.1
    assert_pattern(led_steps(b, plugged, 5), STEADY)


def test_led_is_not_driven_without_housekeeping(static_board):
    b = static_board(mode=0)
    b.wait_console(MISC_BANNER, timeout=15)
    assert b.led_events() == []


# ---------------------------------------------------------------- reset button

def count_down(b, since=None):
    return [int(v) for v in re.findall(r"\[Default\] Count down =(-?\d+)\n",
                                      b.console_text() if since is None
                                      else b.console.read(since))]


def test_button_held_three_seconds_counts_4_3_2_and_nothing_else(static_board):
    b = static_board(mode=3)
    b.wait_console(r"Ethernet Cable Connect", timeout=15)
    mark = b.console_mark()
    pressed = time.monotonic()
    b.press_button()
    times = []
    for value in (4, 3, 2):
        b.wait_console(r"Count down =%d\n" % value, timeout=2, since=mark)
        times.append(time.monotonic())
    # Held 3 s less a little: the value 1 falls due 3 s after the first
    # sample that saw the press, which is never before the press itself.
    time.sleep(max(0.0, pressed + 2.9 - time.monotonic()))
    b.release_button()
    time.sleep(1.5)  # a 1 (or more) would come within a second
    assert count_down(b, mark) == [4, 3, 2]
    assert all(abs(t1 - t0 - 1.0) < 0.1 for t0, t1 in zip(times, times[1:])), times
    assert b.running() and b.rebooted() == 0 and b.path_exists("/tmr.ini")
    assert "Reboot." not in b.console_text()


def test_button_held_five_seconds_clears_logs_and_settings_and_reboots(static_board):
    b = static_board(mode=3, modbus_ini="[Modbus]\n",
                     files={"/log/2026122401.txt": "reading\n", "/log/2026122402.txt": "r\n"})
    b.wait_console(r"Ethernet Cable Connect", timeout=15)
    mark = b.console_mark()
    b.press_button()
    try:
        b.wait_console(r"Count down =4\n", timeout=2, since=mark)
        pressed = time.monotonic()
        b.wait_console(r"\n\nReboot\.\n", timeout=7, since=mark)
        reset_after = time.monotonic() - pressed
        assert b.wait_exit(10) is None  # the board's reboot, not an exit
    finally:
        b.release_button()
    # Timed from the first sample that saw the press, as the count-down is:
    # the reset comes with the -1, five seconds after the 4.
    assert 4.9 < reset_after < 5.3
    assert count_down(b, mark) == [4, 3, 2, 1, 0, -1]
    assert b.rebooted() == 1
    assert os.listdir(b.path("/log")) == []
    assert not b.path_exists("/tmr.ini") and not b.path_exists("/tmr-modbus.ini")


# ---------------------------------------------------------------- watchdog

def test_missing_watchdog_ends_cloud_mode_with_status_1(board_factory):
    b = board_factory(mode=100, watchdog=False)
    assert b.wait_exit(15) == 1
    assert "\033[31mwatchdog open failed!!!\n" in b.console_text()


def test_starved_watchdog_resets_the_board(static_board):
    b = static_board(mode=100)
    b.wait_console(r"\033\[43m>> Open watchdog ok  \(10\)\.\.\.\033\[40m\n", timeout=15)
    assert wait_for(lambda: b.devices.watchdog_state()[1] >= 2, "watchdog feeds", 5)
    assert b.devices.watchdog_state()[2:] == (10, True)
    # Once a second while the loop runs: over 4 s, 4 feeds (one more or
    # less by where the window falls).
    fed = b.devices.watchdog_state()[1]
    time.sleep(4.0)
    assert 3 <= b.devices.watchdog_state()[1] - fed <= 5
    first = b.run
    # A launcher loop that stops (here the whole process) stops the feeds.
    b.signal(signal.SIGSTOP)
    stopped = time.monotonic()
    b.wait_next_boot(first, timeout=20)
    assert first.how == "watchdog" and b.resets[-1][0] == "watchdog"
    assert time.monotonic() - stopped > 9.0
