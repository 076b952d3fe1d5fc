"""Records every packet that leaves through one interface until SIGTERM:
    uplink_capture.py INTERFACE
Prints "listening" once the capture runs; at SIGTERM, one JSON list of [destination, protocol,
destination port, source] per packet (port 0 for other than TCP and UDP)."""

import json
import signal
import socket
import struct
import sys

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4

sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
sock.bind((sys.argv[1], 0))
sock.settimeout(0.1)
stopping = False


def stop(*_):
    global stopping
    stopping = True


signal.signal(signal.SIGTERM, stop)
print("listening", flush=True)
seen = []
while not stopping:
    try:
        frame, address = sock.recvfrom(65535)
    except (socket.timeout, InterruptedError):
        continue
    if address[2] != PACKET_OUTGOING or len(frame) < 14:
        continue
    kind = struct.unpack("!H", frame[12:14])[0]
    ip = frame[14:]
    if kind == 0x0800 and len(ip) >= 20:
        header = (ip[0] & 0x0F) * 4
        proto, dst, src = ip[9], socket.inet_ntop(socket.AF_INET, ip[16:20]), socket.inet_ntop(socket.AF_INET, ip[12:16])
    elif kind == 0x86DD and len(ip) >= 40:
        header, proto, dst = 40, ip[6], socket.inet_ntop(socket.AF_INET6, ip[24:40])
        src = socket.inet_ntop(socket.AF_INET6, ip[8:24])
    else:
        continue  # ARP and the like: the local network's own
    port = struct.unpack("!H", ip[header + 2:header + 4])[0] if proto in (6, 17) and len(ip) >= header + 4 else 0
    seen.append([dst, proto, port, src])
print(json.dumps(seen), flush=True)
