#!/usr/bin/python3
"""Command line of the simulated board (sim/boot runs it):

  cli.py boot [MODE] [--ini FILE] [--modbus-ini FILE] [--binary PATH] [--keep]
  cli.py clean          remove what crashed runs left behind
"""

import argparse
import os
import signal
import sys

import rtu_slaves
from board import LAN_IP, LAN_IP2, MODES, START_TIMEOUT_S, Board, mode_string
from cloud import CloudDemo
from lines import UserLine
from meters import Meters
from runs import clean_stale_report
from simbase import REPO_DIR

# Board ports and the host ports tried first for them.
FORWARDS = ((80, 8080, "configuration web site (modes 0, 3, 100)"), (502, 5020, "Modbus TCP"), (21, 2121, "ttyS6 bridge (mode 0)"),
            (54784, 54784, "virtual COM ttyS5 (mode 1)"), (54785, 54785, "virtual COM ttyS6 (mode 1)"),
            (54786, 54786, "virtual COM ttyS10 (mode 1)"))
DISCOVERY_PORT, DISCOVERY_REPLY_PORT = 9000, 9001


TFTP_PORT, TFTP_HOST_PORT = 69, 6969
# Model name a firmware image must carry, by mode string.
MODELS = {"TMR-QA310": "QA310", "TMR-QAM330": "QAM330", "CUS-HALCOR": "QAM310"}


def _forward_any(board, board_port, host_port, reply=None, tftp=False):
    """The forward at host_port, or at a free port when that one is taken."""
    try:
        return board.forward(board_port, host_port, reply, tftp)
    except OSError:
        return board.forward(board_port, 0, reply, tftp)


def tftp_help(port, mode_text):
    """The lines that say how to send a firmware image to the TFTP forward
    at 127.0.0.1:port."""
    model = MODELS.get((mode_text or "").strip(), "MODEL")
    return ("  udp 69         127.0.0.1:%d  TFTP firmware (modes 0, 3, 100): pack a program, send it\n"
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


def cli_boot(opts):
    mode = opts.mode
    mode = int(mode) if mode.isdigit() else mode
    if isinstance(mode, int) and mode not in MODES:
        sys.exit("unknown mode %s: one of %s or a mode string" % (mode, sorted(MODES)))
    board = Board(mode=mode, ini=_read_opt(opts.ini), modbus_ini=_read_opt(opts.modbus_ini),
                  binary=opts.binary, auto_reboot=True, keep=opts.keep)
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
        print("Simulated board %s booted in work mode %s (%s)." % (
            board.id, opts.mode, mode_string(mode)))
        for text in demo.describe() if demo else ():
            print(text)
        print("  console log:   tail -f %s" % os.path.join(board.run_dir, "console.log"))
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
        for board_port, host_port, what in FORWARDS:
            port = _forward_any(board, board_port, host_port)
            ports[board_port] = port
            print("  tcp %-5d      127.0.0.1:%d  %s" % (board_port, port, what))
        port = _forward_any(board, DISCOVERY_PORT, DISCOVERY_PORT, DISCOVERY_REPLY_PORT)
        print("  udp %-5d      127.0.0.1:%d  discovery (replies come back)" % (
            DISCOVERY_PORT, port))
        print("  find it:       %s -a 127.0.0.1 -p %d -r 0 list" % (
            os.path.join(REPO_DIR, "tools", "gwfind"), port))
        if slaves:
            print("  Modbus TCP:    mbpoll -m tcp -p %d 127.0.0.1   (-a UNIT -r REF -c COUNT)" %
                  ports[502])
        print(tftp_help(_forward_any(board, TFTP_PORT, TFTP_HOST_PORT, tftp=True),
                        mode_string(mode)))
        print("  board root:    %s" % board.root)
        print("  LAN peers:     nsenter -t %d -n <program>   (LAN %s and %s)" % (
            board.lan_pid, LAN_IP, LAN_IP2))
        print("Ctrl-C shuts the board down and removes everything it made.")
        sys.stdout.flush()
        seen = 0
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
                    print("The gateway ended (%s, status %s)." % (run.how, run.status))
                    return 0 if run.how == "exit" else 1
            if len(board.resets) > seen:
                seen = len(board.resets)
                print("Board %s (%s); booted again." % (board.resets[-1][0], board.id))
                sys.stdout.flush()
    except KeyboardInterrupt:
        print("\nShutting the board down.")
        return 0
    finally:
        for user in user_lines:
            user.close()
        for one in slaves.values():
            one.stop()
        if meters is not None:
            meters.stop()
        board.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description="The simulated gateway board.")
    sub = parser.add_subparsers(dest="cmd", required=True)
    boot = sub.add_parser("boot", help="boot a board and show how to reach it")
    boot.add_argument("mode", nargs="?", default="3",
                      help="0, 1, 2, 3, 100 or a mode string (default 3)")
    boot.add_argument("--ini", help="preset /tmr.ini")
    boot.add_argument("--modbus-ini", help="preset /tmr-modbus.ini")
    boot.add_argument("--binary", help="gateway binary (default $GATEWAY_BIN or build/gateway)")
    boot.add_argument("--keep", action="store_true",
                      help="keep the run directory (then yours to remove)")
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
