"""TFTP from this machine to a simulated board: 127.0.0.1:<port> relayed to
the board's UDP port 69 through sockets of the board's LAN.

A TFTP transfer is told apart by the client's address and port (its
transfer ID), and a server may answer from a new port of its own. So each
client gets a LAN socket of its own, the board's replies go back to that
client from the forwarded port, and the client's later packets follow the
board to whichever port answered last; a new request starts at port 69
again."""

import select
import socket
import struct
import threading

TFTP_PORT = 69
TFTP_RRQ, TFTP_WRQ = 1, 2
MAX_CLIENTS = 16  # the oldest client is forgotten beyond this
WAIT_S = 0.2


class TftpForwarder:
    def __init__(self, board, host_port, board_ip, board_port=TFTP_PORT):
        self.board, self.board_ip, self.board_port = board, board_ip, board_port
        self.host = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.host.bind(("127.0.0.1", host_port))
        self.host_port = self.host.getsockname()[1]
        self.clients = {}  # client address -> [LAN socket, board address it talks to]
        self.running = True
        self.thread = threading.Thread(target=self._relay, daemon=True)
        self.thread.start()

    def _client(self, addr, data):
        entry = self.clients.get(addr)
        if entry is None:
            if len(self.clients) >= MAX_CLIENTS:
                oldest = next(iter(self.clients))
                self.clients.pop(oldest)[0].close()
            lan = self.board.lan_socket(socket.AF_INET, socket.SOCK_DGRAM)
            lan.bind(("0.0.0.0", 0))
            entry = self.clients[addr] = [lan, None]
        opcode = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else 0
        if entry[1] is None or opcode in (TFTP_RRQ, TFTP_WRQ):
            entry[1] = (self.board_ip, self.board_port)
        return entry

    def _relay(self):
        while self.running:
            by_lan = {e[0]: addr for addr, e in self.clients.items()}
            for s in select.select([self.host] + list(by_lan), [], [], WAIT_S)[0]:
                try:
                    data, addr = s.recvfrom(65536)
                    if s is self.host:
                        lan, target = self._client(addr, data)
                        lan.sendto(data, target)
                    elif by_lan[s] in self.clients:
                        self.clients[by_lan[s]][1] = addr
                        self.host.sendto(data, by_lan[s])
                except OSError:
                    pass

    def close(self):
        self.running = False
        self.thread.join()
        self.host.close()
        for lan, _ in self.clients.values():
            lan.close()


# Model name a firmware image must carry, by mode string.
MODELS = {"TMR-QA310": "QA310", "TMR-QAM330": "QAM330", "CUS-HALCOR": "QAM310"}


def forward_tftp(board, board_ip, mode_text, host_port=6969):
    """Forwards host_port (or a free port when it is taken) to the board's
    TFTP port until the board is closed; returns the lines of help that say
    how to send an image."""
    try:
        fwd = TftpForwarder(board, host_port, board_ip)
    except OSError:
        fwd = TftpForwarder(board, 0, board_ip)
    board.forwarders.append(fwd)
    model = MODELS.get((mode_text or "").strip(), "MODEL")
    return ("  udp 69         127.0.0.1:%d  TFTP firmware (modes 0, 3, 100): pack a program, send it\n"
            "                 tools/gwfwpack pack PROGRAM -m %s -o image.bin\n"
            "                 tftp 127.0.0.1 %d -m binary -c put image.bin"
            % (fwd.host_port, model, fwd.host_port))
