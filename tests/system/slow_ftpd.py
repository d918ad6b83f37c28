"""An FTP server of the board's LAN that takes uploads slowly but steadily,
as one behind a thin link does: a small receive window on its data
connections and a read rate of its own. Run in the LAN namespace:
slow_ftpd.py ADDRESS PORT ROOT USER PASSWORD BYTES_PER_SECOND"""

import socket
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, PassiveDTP, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

# Small enough that the upload's tail waiting in it drains within a second.
RECEIVE_BUFFER = 4096


class SmallWindowPassiveDTP(PassiveDTP):
    def listen(self, num):
        # Accepted data connections take the listener's window.
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        super().listen(num)


def main():
    host, port, root, user, password, rate = sys.argv[1:7]
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elradfmwMT")
    ThrottledDTPHandler.read_limit = int(rate)
    FTPHandler.authorizer = authorizer
    FTPHandler.passive_dtp = SmallWindowPassiveDTP
    FTPHandler.dtp_handler = ThrottledDTPHandler
    FTPServer((host, int(port)), FTPHandler).serve_forever()


if __name__ == "__main__":
    main()
