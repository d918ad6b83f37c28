#!/usr/bin/python3
"""Command line of the simulated board (sim/boot runs it):

  cli.py boot [MODE] [--ini FILE] [--modbus-ini FILE] [--binary PATH] [--keep]
              [--mac MAC] [--port-base N]
  cli.py clean          remove what crashed runs left behind
"""

import argparse
import ipaddress
import os
import shutil
import signal
import sys

import rtu_slaves
from board import BOARD_IP, LAN_IP, LAN_IP2, MODES, START_TIMEOUT_S, Board, mode_string
from cloud import CloudDemo
from devices import DEFAULT_MAC, default_eeprom_image
from lines import UserLine
from meters import Meters
from runs import RUN_DIR, clean_stale_report
from simbase import REPO_DIR

# Services a work mode offers and their forwards from this machine:
# (board port, host port tried first, offset from --port-base, what, work
# modes, kind). The misc thread (web, discovery, TFTP) runs in 0, 3 and 100.
MISC_MODES = (0, 3, 100)
SERVICES = (
    (80, 8080, 0, "configuration web site", MISC_MODES, "tcp"),
    (502, 5020, 1, "Modbus TCP", (3,), "tcp"),
    (21, 2121, 2, "ttyS6 bridge", (0,), "tcp"),
    (54784, 54784, 3, "virtual COM port of ttyS5", (1,), "tcp"),
    (54785, 54785, 4, "virtual COM port of ttyS6", (1,), "tcp"),
    (54786, 54786, 5, "virtual COM port of ttyS10", (1,), "tcp"),
    (9000, 9000, 6, "discovery (replies come back)", MISC_MODES, "discovery"),
    (69, 6969, 7, "TFTP firmware", MISC_MODES, "tftp"),
)
DISCOVERY_REPLY_PORT = 9001
PORT_BASE_SPAN = 8
# The LAN the forwards reach the board in.
LAN_NET = ipaddress.IPv4Network("192.168.127.0/24")
# Seconds between two looks at the board's address.
ADDRESS_LOOK_S = 2.0
# Model name a firmware image must carry, by mode string.
MODELS = {"TMR-QA310": "QA310", "TMR-QAM330": "QAM330", "CUS-HALCOR": "QAM310"}


class CliError(Exception):
    pass


def mode_number(mode):
    text = mode_string(mode)
    return next((n for n, t in MODES.items() if t == text), None)


def mac_bytes(text):
    """Six bytes of a MAC address written with ':' or '-'; a multicast one
    cannot be a board's."""
    groups = text.replace("-", ":").split(":")
    try:
        mac = bytes(int(g, 16) for g in groups)
    except ValueError:
        mac = b""
    if len(mac) != 6 or any(len(g) != 2 for g in groups):
        raise argparse.ArgumentTypeError("%r is not a MAC address (like 02:12:34:56:78:9B)" % text)
    if mac[0] & 1:
        raise argparse.ArgumentTypeError("%s is a multicast address: no board has it" % text)
    return mac


def mac_text(mac):
    return ":".join("%02X" % b for b in mac)


def _forward(board, board_port, host_port, fixed, reply=None, tftp=False):
    """The forward at host_port; without `fixed`, at a free port when that
    one is taken."""
    try:
        return board.forward(board_port, host_port, reply, tftp)
    except OSError as err:
        if fixed:
            raise CliError("port %d of this machine is taken (%s): choose another --port-base"
                           % (host_port, err.strerror or err))
        return board.forward(board_port, 0, reply, tftp)


def tftp_help(port, mode_text):
    """The lines that say how to send a firmware image to the TFTP forward
    at 127.0.0.1:port."""
    model = MODELS.get((mode_text or "").strip(), "MODEL")
    return ("  udp 69         127.0.0.1:%d  TFTP firmware: pack a program, send it\n"
            "                 tools/gwfwpack pack PROGRAM -m %s -o image.bin\n"
            "                 tftp 127.0.0.1 %d -m binary -c put image.bin"
            % (port, model, port))


def _read_opt(path):
    if path is None:
        return None
    with open(path) as f:
        return f.read()


def _interrupt(*_):
    raise KeyboardInterrupt()


def exit_code(run, mode_no):
    """sim/boot's status for a gateway that ended: its own status when not 0;
    0 for work mode 2, which starts no service and ends; 1 otherwise."""
    if run.how == "exit" and run.status:
        return min(int(run.status), 255)
    if run.how == "exit" and mode_no == 2:
        return 0
    return 1


def kept_console_path(mac):
    name = "last-console.log" if mac is None else "last-console-%s.log" % mac_text(mac).replace(
        ":", "")
    return os.path.join(RUN_DIR, name)


def keep_console(board, mac):
    """The whole console of the run (every boot) where the next run does not
    remove it; its path, or None when it could not be kept."""
    dest = kept_console_path(mac)
    try:
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copyfile(os.path.join(board.run_dir, "console.log"), dest)
    except OSError:
        return None
    return dest


def say_address(board):
    """A changed board address: the forwards follow it inside the LAN, or
    it is said plainly that they cannot."""
    change = board.follow_address()
    if change is None:
        return
    old, new = change
    if ipaddress.IPv4Address(new) in LAN_NET:
        print("The board's address is now %s (was %s): the forwards follow it." % (new, old))
    else:
        print("The board's address is now %s (was %s), outside the LAN %s: the forwards "
              "cannot reach it until it has an address in that network again." % (
                  new, old, LAN_NET))
    sys.stdout.flush()


def cli_boot(opts):
    mode = opts.mode
    mode = int(mode) if mode.isdigit() else mode
    if isinstance(mode, int) and mode not in MODES:
        sys.exit("unknown mode %s: one of %s or a mode string" % (mode, sorted(MODES)))
    mode_no = mode_number(mode)
    device_kw = {} if opts.mac is None else {"eeprom": default_eeprom_image(mac=opts.mac)}
    board = Board(mode=mode, ini=_read_opt(opts.ini), modbus_ini=_read_opt(opts.modbus_ini),
                  binary=opts.binary, auto_reboot=True, keep=opts.keep, **device_kw)
    user_lines, slaves, meters = [], {}, None
    try:
        if opts.ini is None:
            # The default settings ask for DHCP, which work modes 0 and 1 never
            # run: the board starts with its static address instead, where the
            # forwards point.
            board.boot_in_mode(mode, {"DHCP": 0}, timeout=30, boot=False)
        demo = None
        if mode_string(mode) == MODES[100]:
            demo = CloudDemo(board, settings=opts.ini is None)
        board.boot()
        print("Simulated board %s booted in work mode %s (%s), MAC %s." % (
            board.id, opts.mode, mode_string(mode), mac_text(opts.mac or DEFAULT_MAC)))
        for text in demo.describe() if demo else ():
            print(text)
        print("  console log:   tail -f %s" % os.path.join(board.run_dir, "console.log"))
        print("                 (kept after the run as %s)" % kept_console_path(opts.mac))
        # RTU slave simulators on every line in work mode 3.
        slaves = rtu_slaves.start_boot_slaves(board) if mode_string(mode) == MODES[3] else {}
        meters = None
        if mode_string(mode) == MODES[100]:
            # The demo device table's meters answer on the polled line.
            meters = Meters(board.line("ttyS5"))
        for name, line in board.lines.items():
            if name in slaves:
                print("  /dev/%-7s    %s" % (name, rtu_slaves.describe(slaves[name].units)))
                continue
            if meters is not None and name == "ttyS5":
                print("  /dev/ttyS5     meter simulator: units 1-6 of the demo device table")
                continue
            user = UserLine(line, os.path.join(board.run_dir, name))
            user_lines.append(user)
            print("  /dev/%-7s    %s  (also %s)" % (name, user.path,
                                                  os.path.join(board.run_dir, name)))
        ports = {}
        fixed = opts.port_base is not None
        for board_port, host_port, offset, what, modes, kind in SERVICES:
            if mode_no not in modes:
                continue
            want = opts.port_base + offset if fixed else host_port
            if kind == "tcp":
                ports[board_port] = _forward(board, board_port, want, fixed)
                print("  tcp %-5d      127.0.0.1:%d  %s" % (board_port, ports[board_port], what))
            elif kind == "discovery":
                ports[board_port] = _forward(board, board_port, want, fixed, DISCOVERY_REPLY_PORT)
                print("  udp %-5d      127.0.0.1:%d  %s" % (board_port, ports[board_port], what))
                print("  find it:       %s -a 127.0.0.1 -p %d -r 0 list" % (
                    os.path.join(REPO_DIR, "tools", "gwfind"), ports[board_port]))
            else:
                ports[board_port] = _forward(board, board_port, want, fixed, tftp=True)
                print(tftp_help(ports[board_port], mode_string(mode)))
        if 80 in ports:
            print("  web site:      http://127.0.0.1:%d/  (status tab: /tmr-status.html)" %
                  ports[80])
        if slaves:
            print("  Modbus TCP:    mbpoll -m tcp -p %d 127.0.0.1   (-a UNIT -r REF -c COUNT)" %
                  ports[502])
        if mode_no == 2:
            print("  work mode 2 starts no service: the gateway ends after start-up")
        print("  board root:    %s" % board.root)
        print("  LAN peers:     nsenter -t %d -n <program>   (LAN %s and %s, board %s)" % (
            board.lan_pid, LAN_IP, LAN_IP2, BOARD_IP))
        print("Ctrl-C shuts the board down and removes everything it made.")
        sys.stdout.flush()
        seen = 0
        looked = 0.0
        while True:
            run = board.run
            if run.down.wait(0.5):
                if run.how in ("reboot", "watchdog"):
                    # The supervisor marks the run down before it boots the
                    # next one: give it that time before calling the board gone.
                    try:
                        board.wait_next_boot(run, START_TIMEOUT_S * 2)
                    except TimeoutError:
                        pass
                if board.run is run:  # not booted again
                    code = exit_code(run, mode_no)
                    print("The gateway ended (%s, status %s); sim/boot ends with status %d." % (
                        run.how, run.status, code))
                    return code
            if len(board.resets) > seen:
                seen = len(board.resets)
                print("Board %s (%s); booted again." % (board.resets[-1][0], board.id))
                sys.stdout.flush()
            looked += 0.5
            if looked >= ADDRESS_LOOK_S:
                looked = 0.0
                say_address(board)
    except KeyboardInterrupt:
        print("\nShutting the board down.")
        return 0
    except CliError as err:
        print("sim/boot: %s" % err, file=sys.stderr)
        return 2
    finally:
        for user in user_lines:
            user.close()
        for one in slaves.values():
            one.stop()
        if meters is not None:
            meters.stop()
        kept = keep_console(board, opts.mac)
        board.close()
        if kept:
            print("The console log of this run is kept in %s." % kept)


def main(argv=None):
    parser = argparse.ArgumentParser(description="The simulated gateway board.")
    sub = parser.add_subparsers(dest="cmd", required=True)
    boot = sub.add_parser(
        "boot", prog="sim/boot", help="boot a board and show how to reach it",
        description="Boots a simulated board in a work mode and prints how to reach the "
                    "services of that mode from this machine; Ctrl-C shuts it down and "
                    "removes everything it made.",
        epilog="exit status: 0 after Ctrl-C (or a work-mode-2 gateway, which ends by "
               "design); the gateway's own status when it ends with one (255 for a "
               "missing work mode, ...); 1 when it ended otherwise; 2 for a port of "
               "--port-base that is taken. The console of the run is kept in "
               "sim/run/last-console.log (last-console-<MAC>.log with --mac).")
    boot.add_argument("mode", nargs="?", default="3",
                      help="0, 1, 2, 3, 100 or a mode string (default 3)")
    boot.add_argument("--ini", help="preset /tmr.ini")
    boot.add_argument("--modbus-ini", help="preset /tmr-modbus.ini")
    boot.add_argument("--binary", help="gateway binary (default $GATEWAY_BIN or build/gateway)")
    boot.add_argument("--keep", action="store_true",
                      help="keep the run directory (then yours to remove)")
    boot.add_argument("--mac", type=mac_bytes,
                      help="the board's own MAC address (default %s), so that two boards "
                           "on one machine are told apart" % mac_text(DEFAULT_MAC))
    boot.add_argument("--port-base", type=int, metavar="N",
                      help="fixed forward ports N..N+%d (web, Modbus, ttyS6, the three "
                           "virtual COM ports, discovery, TFTP) instead of the defaults; a "
                           "taken one is an error" % (PORT_BASE_SPAN - 1))
    sub.add_parser("clean", help="remove what crashed runs left behind")
    opts = parser.parse_args(argv)
    if os.geteuid() != 0:
        sys.exit("the simulated board needs root (namespaces, mounts, veth)")
    if opts.cmd == "clean":
        removed, failures = clean_stale_report()
        for d in removed:
            print("removed", d)
        for text in failures:
            print("could not clean up:", text, file=sys.stderr)
        return 1 if failures else 0
    # Termination by signal takes the same way out as Ctrl-C.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _interrupt)
    return cli_boot(opts)


if __name__ == "__main__":
    sys.exit(main())
