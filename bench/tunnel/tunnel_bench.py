"""The real core in the lab (tests/realcore/lab.py), side by side in one run (--part tunnel):
  * connect: "connect" sent -> "connected" event, from idle, against the 0.70 s floor of the
    probe's first wait;
  * disconnect: "disconnect" sent -> core gone, no TUN device, no rules, health port free;
  * switch: connected to A, "connect" to B sent -> "connected" to B;
  * TCP throughput to the far side through the tunnel and directly (iperf3, 3 s each);
  * memory (PSS) of the backend (tovu-headless) and the core while connected.
Medians with min and max over N runs.

--part service, the core started by the tunnel service against the child start, side by side:
  * connect -> connected for a client of an ordinary user through the service, and for a
    client that starts the core itself, in alternation, against the 0.70 s floor;
  * the service's memory (PSS) while a tunnel runs and after it has ended;
  * with --deb, the installed size of the package (core included).

--part watch, the watch over a connected tunnel:
  * what one look costs: bytes on the client's uplink and CPU time of the backend and the core,
    from a minute of looks every second against a minute with none, and so per hour for a few
    intervals;
  * with the product's interval and misses: disruption -> "failed" for a server that goes away
    (its core killed: connections refused) and one that goes silent (its replies dropped), and
    "server back" -> "connected"."""

import argparse
import json
import os
import random
import signal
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


def uplink_bytes():
    out = L.sh("cat", "/sys/class/net/c0/statistics/rx_bytes", "/sys/class/net/c0/statistics/tx_bytes", ns="cli")
    return sum(int(x) for x in out.stdout.split())


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(") ", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def idle_cost(lab, interval_ms, seconds):
    c = L.Client(lab, lab.core, [lab.server("a")], name=f"cost-{interval_ms}-{time.monotonic_ns()}",
                 extra_env={"TOVU_WATCH_INTERVAL_MS": str(interval_ms)})
    try:
        _, state, _ = c.connect("lab-a")
        assert state["state"] == "connected", state
        time.sleep(1)
        pids = [c.proc.pid] + c.cores()
        b0, c0, looks0 = uplink_bytes(), cpu_seconds(pids), len(lab.far_calls())
        time.sleep(seconds)
        looks = sum(1 for call in lab.far_calls()[looks0:] if call["path"] == "/generate_204")
        return uplink_bytes() - b0, cpu_seconds(pids) - c0, looks
    finally:
        c.disconnect()
        c.close()


def watch_part(lab, runs):
    from_watch = idle_cost(lab, 1000, 60)
    baseline = idle_cost(lab, 3_600_000, 60)
    looks = from_watch[2]
    per_look_bytes = (from_watch[0] - baseline[0]) / looks
    per_look_cpu = (from_watch[1] - baseline[1]) / looks
    print(f"one look: {per_look_bytes:.0f} bytes on the uplink, {per_look_cpu * 1000:.2f} ms CPU (backend + core);"
          f" {looks} looks in 60 s, idle baseline {baseline[0]} bytes and {baseline[1]:.2f} s CPU per minute")
    for interval in (5, 10, 15, 30, 60):
        per_hour = 3600 / interval
        print(f"  every {interval:>2} s: {per_hour * per_look_bytes / 1e6:6.2f} MB/h, "
              f"{per_hour * per_look_cpu:6.2f} s CPU/h")

    def disruption(name, down, up):
        noticed, back = [], []
        for _ in range(runs):
            c = L.Client(lab, lab.core, [lab.server("a")], name=f"notice-{time.monotonic_ns()}")
            try:
                _, state, _ = c.connect("lab-a")
                assert state["state"] == "connected", state
                # Anywhere in the watch's cycle, and down for a while of any length.
                time.sleep(random.uniform(1, 16))
                since = c.mark()
                t0 = time.monotonic()
                down()
                event = c.wait_state("failed", since=since, limit=120)
                assert event, "not noticed"
                noticed.append(event["t"] - t0)
                time.sleep(random.uniform(0, 20))
                mark = c.mark()
                t1 = time.monotonic()
                up()
                event = c.wait_state("connected", since=mark, limit=120)
                assert event, "not back"
                back.append(event["t"] - t1)
            finally:
                c.disconnect()
                c.close()
        summary(f"{name}: noticed", noticed, "s", "{:.1f}")
        summary(f"{name}: back", back, "s", "{:.1f}")

    disruption("server gone", lambda: lab.stop("server-a", signal.SIGKILL), lambda: lab.start_server("a"))
    disruption("server silent", lambda: lab.blackhole(True), lambda: lab.blackhole(False))


def service_part(lab, runs, deb):
    service = L.TunnelService(lab, os.path.join(lab.build_dir, "bin", "tovuvpn-tunnel"), lab.core, 64990, 64992)
    through = L.Client(lab, lab.core, [lab.server("a")], name="through-service", user=(64991, [64992]),
                       extra_env={"TOVU_TUNNEL_SOCKET": service.socket})
    child = L.Client(lab, lab.core, [lab.server("a")], name="child-start")
    times = {"service": [], "child": []}
    running, after = [], []
    try:
        for _ in range(runs):
            for name, c, cores in (("service", through, service.cores), ("child", child, child.cores)):
                t0 = time.perf_counter()
                _, state, _ = c.connect("lab-a")
                assert state["state"] == "connected", state
                times[name].append(time.perf_counter() - t0)
                if name == "service":
                    running.append(pss_kib(service.proc.pid) / 1024)
                c.call("disconnect")
                assert L.wait_for(lambda: not cores() and not lab.leftovers(), 5, 0.002)
                if name == "service":
                    time.sleep(0.2)
                    after.append(pss_kib(service.proc.pid) / 1024)
        print(f"sing-box {L.sh(lab.core, 'version').stdout.split()[2]}, {runs} runs each, in alternation")
        for name, label in (("service", "connect via the service"), ("child", "connect, child start")):
            med = summary(label, times[name], "s")
            print(f"{'':<28} {med / FLOOR_S:.2f} x the {FLOOR_S:.2f} s floor")
        summary("PSS service, tunnel up", running, "MiB", "{:.1f}")
        summary("PSS service, after it", after, "MiB", "{:.1f}")
        if deb:
            size = L.sh("dpkg-deb", "-f", deb, "Installed-Size").stdout.strip()
            print(f"{'package installed size':<28} {int(size) / 1024:.1f} MiB ({os.path.basename(deb)})")
    finally:
        through.close()
        child.close()
        service.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--part", choices=["tunnel", "watch", "service"], default="tunnel")
    ap.add_argument("--deb", help="a built package, for its installed size (--part service)")
    args = ap.parse_args()
    lab = L.Lab(os.environ["TOVU_REAL_CORE"], os.environ["TOVU_BUILD_DIR"])
    lab.up()
    if args.part == "service":
        try:
            service_part(lab, args.runs, args.deb)
        finally:
            lab.down()
        return
    if args.part == "watch":
        try:
            watch_part(lab, args.runs)
        finally:
            lab.down()
        return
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
