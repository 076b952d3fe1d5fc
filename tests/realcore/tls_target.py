"""A local TLS 1.3 server, the REALITY servers' handshake target: it completes handshakes and
closes. Its ServerHello carries an X25519 key share (OpenSSL's first group).
    tls_target.py ADDRESS PORT CERT KEY"""

import socket
import ssl
import sys
import threading

address, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.minimum_version = ssl.TLSVersion.TLSv1_3
context.load_cert_chain(cert, key)


def serve(conn):
    try:
        with context.wrap_socket(conn, server_side=True) as tls:
            tls.settimeout(5)
            tls.recv(1)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


listener = socket.create_server((address, port), reuse_port=False)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
