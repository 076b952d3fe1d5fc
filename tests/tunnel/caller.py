"""A caller of the tunnel service, run as any user (setpriv): passes stdin's bytes to the service's
socket and the service's bytes to stdout, untouched. Stdin's end closes the connection.
    caller.py SOCKET"""

import os
import socket
import sys
import threading

sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(sys.argv[1])


def to_stdout():
    while True:
        data = sock.recv(65536)
        if not data:
            break
        os.write(1, data)
    os._exit(0)


threading.Thread(target=to_stdout, daemon=True).start()
while True:
    data = os.read(0, 65536)
    if not data:
        break
    sock.sendall(data)
sock.close()
os._exit(0)
