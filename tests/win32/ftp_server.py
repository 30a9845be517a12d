"""The FTP server of the Windows tests, on the Linux side of 127.0.0.1.

    python3 ftp_server.py ROOT USER PASSWORD PORT_FILE

Serves ROOT to USER on a free port of 127.0.0.1 and writes that port to
PORT_FILE once it listens. Runs until it is stopped.
"""
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    root, user, password, port_file = sys.argv[1:5]
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.auth_failed_timeout = 0
    server = FTPServer(("127.0.0.1", 0), handler)
    port = server.socket.getsockname()[1]
    partial = port_file + ".partial"
    with open(partial, "w") as out:
        out.write(f"{port}\n")
    os.replace(partial, port_file)  # readers never see half a number
    logging.basicConfig(level=logging.INFO)
    server.serve_forever()


if __name__ == "__main__":
    main()
