"""Counts the DNS queries (UDP to port 53) that leave through one interface for a while:
    capture.py INTERFACE SECONDS
Prints "listening" once the capture runs, then the count."""

import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4

interface, seconds = sys.argv[1], float(sys.argv[2])
sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
sock.bind((interface, 0))
sock.settimeout(0.1)
print("listening", flush=True)
count = 0
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    try:
        frame, address = sock.recvfrom(65535)
    except socket.timeout:
        continue
    if address[2] != PACKET_OUTGOING or len(frame) < 14 + 20 + 8:
        continue
    if struct.unpack("!H", frame[12:14])[0] != 0x0800:  # IPv4
        continue
    ip = frame[14:]
    header = (ip[0] & 0x0F) * 4
    if ip[9] == 17 and struct.unpack("!H", ip[header + 2:header + 4])[0] == 53:
        count += 1
print(count)
