"""Port forwards from this machine's loopback to the board: TCP connections
and UDP datagrams relayed through sockets of the board's LAN."""

import select
import socket
import threading

from simbase import POLL_S

BOARD_IP = "192.168.127.253"  # the board's default static address


class TcpForwarder:
    """127.0.0.1:host_port of this machine to the board's TCP port, each
    connection relayed through a socket of the LAN."""

    def __init__(self, board, board_port, host_port, _unused=None):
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
        try:
            board = self.board.lan_connect(self.board_port, timeout=3.0)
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
    """Datagrams to 127.0.0.1:host_port go to the board's port from the LAN;
    what the board sends to the LAN's reply port comes back to the sender."""

    def __init__(self, board, board_port, host_port, reply_port):
        self.board_port = board_port
        self.host = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.host.bind(("127.0.0.1", host_port))
        self.host_port = self.host.getsockname()[1]
        self.lan = board.lan_socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.lan.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        # Shared with a discovery tool run in the LAN: both get the broadcasts.
        self.lan.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lan.bind(("0.0.0.0", reply_port))
        self.client = None
        self.running = True
        self.thread = threading.Thread(target=self._relay, daemon=True)
        self.thread.start()

    def _relay(self):
        while self.running:
            for s in select.select([self.host, self.lan], [], [], POLL_S * 4)[0]:
                try:
                    data, addr = s.recvfrom(65536)
                    if s is self.host:
                        self.client = addr
                        self.lan.sendto(data, (BOARD_IP, self.board_port))
                    elif self.client is not None:
                        self.host.sendto(data, self.client)
                except OSError:
                    pass

    def close(self):
        self.running = False
        self.thread.join()
        self.host.close()
        self.lan.close()
