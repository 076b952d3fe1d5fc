"""The real core in the lab (tests/realcore/lab.py), side by side in one run:
  * connect: "connect" sent -> "connected" event, from idle, against the 0.70 s floor of the
    probe's first wait;
  * disconnect: "disconnect" sent -> core gone, no TUN device, no rules, health port free;
  * switch: connected to A, "connect" to B sent -> "connected" to B;
  * TCP throughput to the far side through the tunnel and directly (iperf3, 3 s each);
  * memory (PSS) of the backend (tovu-headless) and the core while connected.
Medians with min and max over N runs."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "realcore"))
import lab as L  # noqa: E402

FLOOR_S = 0.70


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def iperf(lab, seconds=3):
    out = L.sh("iperf3", "-c", L.FAR_ADDR, "-t", str(seconds), "-J", ns="cli").stdout
    return json.loads(out)["end"]["sum_received"]["bits_per_second"] / 1e6


def summary(name, values, unit, fmt="{:.3f}"):
    med = statistics.median(values)
    print(f"{name:<28} median {fmt.format(med)} {unit}  (min {fmt.format(min(values))}, max {fmt.format(max(values))},"
          f" n={len(values)})")
    return med


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    lab = L.Lab(os.environ["TOVU_REAL_CORE"], os.environ["TOVU_BUILD_DIR"])
    lab.up()
    iperf_server = lab.spawn("iperf3", "far", ["iperf3", "-s", "-B", L.FAR_ADDR])
    L.wait_port("far", L.FAR_ADDR, 5201)
    c = L.Client(lab, lab.core, [lab.server("a"), lab.server("b")])
    connect, disconnect, switch, tunnel_mbps, direct_mbps, backend_mem, core_mem = [], [], [], [], [], [], []
    try:
        for _ in range(args.runs):
            t0 = time.perf_counter()
            _, state, _ = c.connect("lab-a")
            assert state["state"] == "connected", state
            connect.append(time.perf_counter() - t0)
            time.sleep(0.5)
            backend_mem.append(pss_kib(c.proc.pid) / 1024)
            core_mem.append(sum(pss_kib(p) for p in c.cores()) / 1024)
            tunnel_mbps.append(iperf(lab))
            t0 = time.perf_counter()
            _, state, _ = c.connect("lab-b")
            assert state["state"] == "connected", state
            switch.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            c.call("disconnect")
            assert L.wait_for(lambda: not c.cores() and not lab.leftovers(), 5, 0.002)
            disconnect.append(time.perf_counter() - t0)
            direct_mbps.append(iperf(lab))
        print(f"sing-box {L.sh(lab.core, 'version').stdout.split()[2]}, {args.runs} runs, lab of network namespaces")
        med = summary("connect -> connected", connect, "s")
        print(f"{'':<28} {med / FLOOR_S:.2f} x the {FLOOR_S:.2f} s floor")
        summary("disconnect -> all gone", disconnect, "s")
        summary("switch A -> B connected", switch, "s")
        t = summary("TCP through the tunnel", tunnel_mbps, "Mbit/s", "{:.0f}")
        d = summary("TCP direct", direct_mbps, "Mbit/s", "{:.0f}")
        print(f"{'':<28} tunnel/direct {t / d:.2f}")
        summary("PSS tovu-headless", backend_mem, "MiB", "{:.1f}")
        summary("PSS sing-box", core_mem, "MiB", "{:.1f}")
    finally:
        c.close()
        lab.down()


if __name__ == "__main__":
    main()
