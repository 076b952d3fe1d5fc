"""Counts the packets that leave through one interface for a while:
    capture.py INTERFACE SECONDS [dns | to:ADDRESS]
`dns` (the default) counts DNS queries (UDP to port 53) of either family, `to:ADDRESS` every packet
to that IPv4 or IPv6 address. Prints "listening" once the capture runs, then the count."""

import ipaddress
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4

interface, seconds = sys.argv[1], float(sys.argv[2])
what = sys.argv[3] if len(sys.argv) > 3 else "dns"
target = ipaddress.ip_address(what[3:]).packed if what.startswith("to:") else None


def counts(frame):
    kind = struct.unpack("!H", frame[12:14])[0]
    ip = frame[14:]
    if kind == 0x0800 and len(ip) >= 20:
        header, proto, dst = (ip[0] & 0x0F) * 4, ip[9], ip[16:20]
    elif kind == 0x86DD and len(ip) >= 40:
        # Extension headers are not walked: the lab's traffic has none.
        header, proto, dst = 40, ip[6], ip[24:40]
    else:
        return False
    if target is not None:
        return dst == target
    return proto == 17 and len(ip) >= header + 4 and struct.unpack("!H", ip[header + 2:header + 4])[0] == 53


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
    if address[2] == PACKET_OUTGOING and len(frame) >= 14 and counts(frame):
        count += 1
print(count)
