"""Port forwards from this machine's loopback to the board: TCP connections
and UDP datagrams (discovery, TFTP) relayed through sockets of the board's
LAN."""

import select
import socket
import struct
import threading

from simbase import POLL_S

BOARD_IP = "192.168.127.253"  # the board's default static address
MAX_CLIENTS = 16  # senders of a forward; the oldest is forgotten beyond this
TFTP_RRQ, TFTP_WRQ = 1, 2


class TcpForwarder:
    """127.0.0.1:host_port of this machine to the board's TCP port, each
    connection relayed through a socket of the LAN."""

    def __init__(self, board, board_port, host_port):
        self.board, self.board_port = board, board_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", host_port))
        self.listener.listen(8)
        self.host_port = self.listener.getsockname()[1]
        self.running = True
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while self.running:
            if not select.select([self.listener], [], [], POLL_S * 4)[0]:
                continue
            try:
                client, _ = self.listener.accept()
            except OSError:
                continue
            t = threading.Thread(target=self._relay, args=(client,), daemon=True)
            self.threads.append(t)
            t.start()

    def _relay(self, client):
        # A board's forwards follow its address (Board.address) when it changes.
        host = getattr(self.board, "address", None)
        try:
            board = (self.board.lan_connect(self.board_port, timeout=3.0) if host is None else
                     self.board.lan_connect(self.board_port, host=host, timeout=3.0))
        except OSError:
            client.close()
            return
        pair = {client: board, board: client}
        try:
            while self.running:
                for s in select.select(list(pair), [], [], POLL_S * 4)[0]:
                    data = s.recv(65536)
                    if not data:
                        return
                    pair[s].sendall(data)
        except OSError:
            pass
        finally:
            client.close()
            board.close()

    def close(self):
        self.running = False
        for t in list(self.threads):
            t.join()
        self.listener.close()


class UdpForwarder:
    """Datagrams to 127.0.0.1:host_port go to the board's port from a LAN
    socket, and what comes back to that socket goes back to the sender.

    reply_port: the board answers by broadcast to that LAN port, so every
    sender shares the one socket bound to it, and the latest sender gets
    what arrives. Otherwise each sender has a LAN socket of its own, told
    apart as a TFTP server tells its clients apart (by address and port).
    restarts: a predicate on a sender's datagram, for a server that answers
    from a new port of its own (TFTP): the sender's later datagrams follow
    the port that answered last, and one the predicate holds for (a new
    request) goes to board_port again. board_ip: None follows the board's
    address (Board.address)."""

    def __init__(self, board, board_port, host_port, reply_port=None, board_ip=None,
                 restarts=None):
        self.board, self.board_ip, self.board_port = board, board_ip, board_port
        self.restarts = restarts
        self.host = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.host.bind(("127.0.0.1", host_port))
        self.host_port = self.host.getsockname()[1]
        self.shared = None
        if reply_port is not None:
            self.shared = board.lan_socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.shared.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            # Shared with a discovery tool run in the LAN: both get the broadcasts.
            self.shared.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.shared.bind(("0.0.0.0", reply_port))
        self.clients = {}  # sender -> [LAN socket, board address it talks to]
        self.answers_to = {}  # LAN socket -> the sender its datagrams go back to
        self.running = True
        self.thread = threading.Thread(target=self._relay, daemon=True)
        self.thread.start()

    def _client(self, addr, data):
        entry = self.clients.get(addr)
        if entry is None:
            if len(self.clients) >= MAX_CLIENTS:
                lan = self.clients.pop(next(iter(self.clients)))[0]
                if lan is not self.shared:
                    self.answers_to.pop(lan)
                    lan.close()
            lan = self.shared
            if lan is None:
                lan = self.board.lan_socket(socket.AF_INET, socket.SOCK_DGRAM)
                lan.bind(("0.0.0.0", 0))
            entry = self.clients[addr] = [lan, None]
        if entry[1] is None or (self.restarts is not None and self.restarts(data)):
            entry[1] = (self.board_ip or getattr(self.board, "address", BOARD_IP),
                        self.board_port)
        self.answers_to[entry[0]] = addr
        return entry

    def _relay(self):
        while self.running:
            lans = set(self.answers_to)
            if self.shared is not None:
                lans.add(self.shared)
            for s in select.select([self.host] + list(lans), [], [], POLL_S * 4)[0]:
                try:
                    data, addr = s.recvfrom(65536)
                    if s is self.host:
                        lan, target = self._client(addr, data)
                        lan.sendto(data, target)
                    # Nobody to answer yet, or a sender forgotten in this pass:
                    # the datagram is dropped.
                    elif s in self.answers_to:
                        sender = self.answers_to[s]
                        if self.restarts is not None:
                            self.clients[sender][1] = addr
                        self.host.sendto(data, sender)
                except OSError:
                    pass

    def close(self):
        self.running = False
        self.thread.join()
        self.host.close()
        for lan in set(self.answers_to) | ({self.shared} if self.shared else set()):
            lan.close()


def tftp_request(data):
    """A read or write request: a new transfer, which starts at the server's
    well-known port."""
    return len(data) >= 2 and struct.unpack("!H", data[:2])[0] in (TFTP_RRQ, TFTP_WRQ)
