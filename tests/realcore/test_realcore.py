"""The client with the real tunnel core against real VLESS + REALITY servers, in the lab (lab.py).

Run by run.sh inside a private mount, network and PID namespace; TOVU_REAL_CORE names the core,
TOVU_BUILD_DIR the build whose tovu-headless, dev-service and core-standin are used.
"""

import json
import os
import shutil
import signal
import subprocess
import threading
import time
import unittest

import lab as L

CORE = os.environ["TOVU_REAL_CORE"]
BUILD = os.environ["TOVU_BUILD_DIR"]
STANDIN = os.path.join(BUILD, "bin", "core-standin")
PROBE_FAILED = "터널이 트래픽을 전달하지 못함 — 서버 자격증명(uuid)/REALITY 확인 필요"
LAB = None


def plain(payload):
    """A state payload without what the page is told for people (the failure's kind, the advice and
    the next attempt), to compare with the state the client records."""
    if "data" in payload and isinstance(payload["data"], dict):
        return {**payload, "data": plain(payload["data"])}
    return {k: v for k, v in payload.items() if k not in ("kind", "advice", "retry")}


def setUpModule():
    global LAB
    LAB = L.Lab(CORE, BUILD)
    try:
        LAB.up()
    except Exception:
        LAB.down()
        raise


def tearDownModule():
    LAB.down()


class CoreCounter:
    """Samples how many cores of one client run at once, for as long as it is open."""

    def __init__(self, client):
        self.client = client
        self.most = 0
        self.running = True
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while self.running:
            self.most = max(self.most, len(self.client.cores()))
            time.sleep(0.005)

    def close(self):
        self.running = False
        self.thread.join()
        return self.most


class LabTest(unittest.TestCase):
    def client(self, servers=None, **kw):
        c = L.Client(LAB, kw.pop("core", CORE), servers if servers is not None else [LAB.server("a"), LAB.server("b")],
                     name=f"client-{time.monotonic_ns()}", **kw)
        self.addCleanup(self.clean_up, c)
        return c

    def clean_up(self, c):
        c.close()
        # A test that failed half-way must not leave the next one a tunnel.
        if not L.wait_for(lambda: not LAB.leftovers(), 5):
            L.sh("ip", "link", "del", "tun0", ns="cli", check=False)
            for family in ("-4", "-6"):
                for prio in L.TUN_RULE_PRIORITIES:
                    while L.sh("ip", family, "rule", "del", "priority", str(prio), ns="cli",
                               check=False).returncode == 0:
                        pass

    def assert_clean(self, c, limit=1.0):
        clean = L.wait_for(lambda: not c.cores() and not LAB.leftovers(), limit, 0.01)
        self.assertTrue(clean, f"cores {c.cores()}, left {LAB.leftovers()}")

    def assert_connected(self, c, server_id):
        answer, state, _ = c.connect(server_id)
        self.assertEqual(answer.get("ok", "missing"), None, answer)
        self.assertEqual(state["state"], "connected", f"{state}\n" + "\n".join(c.logs()[-20:]))
        self.assertEqual(state["data"]["server"]["id"], server_id)

    def tun_sourced_while_unnumbered(self, c, seconds=6):
        """Packets leaving the uplink with the TUN's own source address while the uplink has no
        IPv4 address for `seconds` (the client connected, its health looks going on); the uplink
        then gets it back and the client is connected again."""
        capture = subprocess.Popen([L.IP, "netns", "exec", "cli", L.PY, os.path.join(L.HERE, "uplink_capture.py"),
                                    "c0"], stdout=subprocess.PIPE, text=True)
        capture.stdout.readline()  # listening
        L.sh("ip", "addr", "del", L.CLI_ADDR + "/24", "dev", "c0", ns="cli")
        try:
            time.sleep(seconds)
        finally:
            L.sh("ip", "addr", "add", L.CLI_ADDR + "/24", "dev", "c0", ns="cli")
            L.sh("ip", "route", "replace", "default", "via", L.SRV_ADDR, ns="cli")
            capture.terminate()
            seen = json.loads(capture.communicate(timeout=10)[0])
        self.assertTrue(L.wait_for(lambda: c.states()[-1]["state"] == "connected", 60), c.states()[-5:])
        return [p for p in seen if p[3].startswith(("172.19.0.", "fdfe:dcba:9876:"))]

    def caller_seen(self):
        """The address the far side sees for a plain request from the client namespace."""
        seen = LAB.direct_request()
        self.assertIsNotNone(seen, "the far side did not answer")
        return seen["caller"]


class Documents(LabTest):
    def test_client_documents_pass_the_cores_check(self):
        fingerprints = ["chrome", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random",
                        "randomized", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq",
                        "chrome_pq_psk"]
        records = []
        for n, fp in enumerate(fingerprints):
            records.append(LAB.server("a", id=f"doc-{n}", credentials={
                "fingerprint": fp, "short_id": [L.SHORT_ID, ""][n % 2], "flow": [L.FLOW, ""][(n // 2) % 2]}))
        c = self.client(records)
        for record in records:
            with self.subTest(record=record["credentials"]):
                answer = c.call("connect", {"serverId": record["id"]})
                self.assertEqual(answer.get("ok", "missing"), None, answer)
                doc = os.path.join(LAB.work, "check.json")
                with open(os.path.join(c.store, "run.json")) as src, open(doc, "w") as dst:
                    dst.write(src.read())
                c.disconnect()
                check = subprocess.run([CORE, "check", "-c", doc, "--disable-color"], capture_output=True, text=True)
                self.assertEqual((check.returncode, check.stderr, check.stdout), (0, "", ""))
        self.assert_clean(c, 3)

    def test_refused_records_and_start_failures_fail_with_the_cores_own_line(self):
        """One table, run against the real core and the stand-in: each case's first line of
        failure, as the core prints it, becomes the failure text; a taken health port is said in
        Korean, naming the program that holds it, with the core's line in the log."""
        bad_fp = ("unknown fingerprint", {"credentials": {"fingerprint": "chromium"}}, {}, None,
                  "FATAL[0000] create service: initialize outbound[0]: unknown uTLS fingerprint: chromium")
        bad_key = ("key of the wrong length", {"credentials": {"public_key": "G-k3zsXi0kxKyImar6nuKjOY"}}, {}, None,
                   "FATAL[0000] create service: initialize outbound[0]: invalid public_key")
        long_sid = ("over-long short id", {"credentials": {"short_id": L.SHORT_ID + "00"}}, {}, None,
                    "panic: runtime error: index out of range [8] with length 8")
        no_cap = ("no CAP_NET_ADMIN", {}, {"wrap": ["/usr/bin/setpriv", "--bounding-set=-net_admin",
                                                    "--inh-caps=-net_admin", "--"]}, {"TOVU_STANDIN_MODE": "fatal"},
                  "FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: open tun: "
                  "TUNSETIFF: operation not permitted")
        port_held = ("health port held", {}, {"hold": True}, None,
                     "FATAL[0000] start service: start inbound/mixed[health-in]: listen tcp 127.0.0.1:12080: "
                     "bind: address already in use")
        for core_name, core in (("real core", CORE), ("stand-in", STANDIN)):
            for name, changes, how, standin_env, line in (bad_fp, bad_key, long_sid, no_cap, port_held):
                with self.subTest(core=core_name, case=name):
                    holder = None
                    if how.get("hold"):
                        holder = L.hold_port()
                        holder.stdout.readline()
                        holder.stdout.close()
                    try:
                        env = standin_env if core is STANDIN else None
                        wrap = how.get("wrap") if core is CORE else None
                        c = self.client([LAB.server("a", **json.loads(json.dumps(changes)))], core=core,
                                        extra_env=env, wrap=wrap)
                        _, state, since = c.connect("lab-a")
                        message = line
                        if holder:
                            message = (f"연결 확인용 로컬 포트(127.0.0.1:{L.HEALTH_PORT})를 다른 프로그램이 이미 쓰고 "
                                       f"있습니다: python3 (PID {holder.pid}). 그 프로그램을 끈 뒤 다시 연결하세요")
                        self.assertEqual(plain(state),
                                         {"state": "failed", "data": {"reason": "CORE_ERROR", "message": message}},
                                         "\n".join(c.logs()))
                        self.assertEqual(state["data"]["kind"], "port_in_use" if holder else "core_refused")
                        self.assertEqual([s["state"] for s in c.states(since)], ["connecting", "failed"])
                        self.assertIn(line, c.logs())
                        if holder:
                            holder.kill()
                            holder.wait()
                            holder = None
                        self.assert_clean(c, 3)
                        c.close()
                    finally:
                        if holder:
                            holder.kill()
                            holder.wait()


class Tunnel(LabTest):
    def test_connect_carries_traffic_and_disconnect_leaves_nothing(self):
        c = self.client()
        self.assertEqual(self.caller_seen(), L.CLI_ADDR)
        self.assert_connected(c, "lab-a")
        # Traffic leaves through the server: the far side sees its egress, never the client.
        self.assertEqual(self.caller_seen(), L.EGRESS["a"])
        devices = [d["ifname"] for d in LAB.tun_devices()]
        self.assertEqual(len(devices), 1, devices)
        self.assertEqual(LAB.tun_address(devices[0]), ([("172.19.0.1", 30)], 1500))
        self.assertTrue(LAB.tun_rules() and LAB.table_2022())
        test = c.call("connection_test")
        self.assertEqual(test, {"id": test["id"], "ok": {"ip": L.EGRESS["a"], "via_vpn": True}})
        probes = [call for call in LAB.far_calls() if call["path"] == "/generate_204"]
        self.assertTrue(probes and all(p["caller"] in L.EGRESS.values() for p in probes), probes)

        c.disconnect()
        # "idle" comes once the core and its routes are gone: a test started at that very moment
        # goes out directly and gets its answer.
        test = c.call("connection_test")
        self.assertEqual(test.get("ok"), {"ip": L.CLI_ADDR, "via_vpn": False}, test)
        self.assert_clean(c, 1.0)
        self.assertEqual(self.caller_seen(), L.CLI_ADDR)
        self.assertIn("[sing-box 종료(요청)]", c.logs())

        # At once again, on the same port and device.
        self.assert_connected(c, "lab-a")
        self.assertEqual(self.caller_seen(), L.EGRESS["a"])
        c.disconnect()
        self.assert_clean(c)

    def test_client_killed_while_connected_leaves_no_tunnel(self):
        c = self.client()
        self.assert_connected(c, "lab-a")
        core = c.cores()
        c.kill()
        # The core hears of its parent's death and takes its routes and rules with it.
        self.assertTrue(L.wait_for(lambda: not any(L.pid_alive(p) for p in core) and not LAB.leftovers(), 3),
                        LAB.leftovers())
        self.assertEqual(self.caller_seen(), L.CLI_ADDR)
        again = self.client()
        self.assert_connected(again, "lab-b")
        self.assertEqual(self.caller_seen(), L.EGRESS["b"])

    def test_quit_while_connected_leaves_no_tunnel(self):
        c = self.client()
        self.assert_connected(c, "lab-a")
        c.proc.send_signal(signal.SIGTERM)
        self.assertEqual(c.proc.wait(10), 0)
        self.assert_clean(c, 1.0)

    def test_failures_never_connect_and_leave_nothing(self):
        target_down = "handshake target down"
        cases = [
            # name, record changes, client options, what the user is told it was
            ("server down", {"port": 7443}, {}, "server_down"),
            ("wrong public key", {"credentials": {"public_key": LAB.keys["b"][1]}}, {}, "credentials_refused"),
            ("wrong uuid", {}, {"vpn_uuid": "11111111-2222-4333-8444-555555555555"}, "credentials_refused"),
            ("wrong SNI", {"credentials": {"sni": "other.lab.example"}}, {}, "credentials_refused"),
            (target_down, {}, {}, "credentials_refused"),
        ]
        for name, changes, kw, kind in cases:
            with self.subTest(case=name):
                if name == target_down:
                    LAB.stop("tls-target")
                try:
                    c = self.client([LAB.server("a", **changes)], **kw)
                    _, state, since = c.connect("lab-a")
                    states = [s["state"] for s in c.states(since)]
                    self.assertNotIn("connected", states)
                    self.assertEqual(plain(state), {"state": "failed",
                                                    "data": {"reason": "CORE_ERROR", "message": PROBE_FAILED}})
                    self.assertEqual(state["data"]["kind"], kind)
                    self.assert_clean(c, 3)
                    self.assertEqual(self.caller_seen(), L.CLI_ADDR)
                    c.close()
                finally:
                    if name == target_down:
                        LAB.start_tls_target()

    def test_a_host_named_fatal_keeps_the_connection(self):
        c = self.client()
        self.assert_connected(c, "lab-a")
        since = c.mark()
        # The local proxy is the client's: its pair is in the document.
        with open(os.path.join(c.store, "run.json")) as f:
            user = json.load(f)["inbounds"][1]["users"][0]
        proxy = f"http://{user['username']}:{user['password']}@127.0.0.1:{L.HEALTH_PORT}"
        for host in ("fatal.lab.example", "www.fatal-error.example"):
            out = L.sh(L.PY, os.path.join(L.HERE, "fetch.py"), f"http://{host}/FATAL[0000]", "5", proxy,
                       ns="cli", check=False)
            self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(L.wait_for(lambda: any("fatal-error.example" in line for line in c.logs()), 5), c.logs())
        time.sleep(0.5)
        self.assertEqual(c.states(since), [])
        self.assertEqual(self.caller_seen(), L.EGRESS["a"])

    def test_switching_servers_keeps_one_core_and_the_last_command(self):
        c = self.client()
        counter = CoreCounter(c)
        try:
            with self.subTest("A then B"):
                self.assert_connected(c, "lab-a")
                self.assert_connected(c, "lab-b")
                self.assertEqual(self.caller_seen(), L.EGRESS["b"])
            with self.subTest("A, B, A without waiting"):
                since = c.mark()
                ids = [c.send("connect", {"serverId": s}) for s in ("lab-a", "lab-b", "lab-a")]
                for call_id in ids:
                    self.assertIsNotNone(c.answer(call_id))
                event = c.wait_state("connected", "failed", since=since)
                self.assertEqual(event["payload"]["state"], "connected")
                self.assertEqual(event["payload"]["data"]["server"]["id"], "lab-a")
                time.sleep(1.0)  # nothing of the earlier attempts comes later
                self.assertEqual(c.states()[-1]["state"], "connected")
                self.assertEqual(self.caller_seen(), L.EGRESS["a"])
            with self.subTest("A then B while B is down"):
                LAB.stop("server-b")
                try:
                    _, state, _ = c.connect("lab-b")
                    self.assertEqual(state["state"], "failed")
                    self.assertTrue(L.wait_for(lambda: not c.cores() and not LAB.leftovers(), 3))
                    self.assertEqual(self.caller_seen(), L.CLI_ADDR)
                finally:
                    LAB.start_server("b")
        finally:
            self.assertEqual(counter.close(), 1, "never two cores at once")

    def test_name_lookups_do_not_leak_past_the_tunnel(self):
        def lookups_on_uplink():
            capture = subprocess.Popen([L.IP, "netns", "exec", "cli", L.PY, os.path.join(L.HERE, "capture.py"),
                                        "c0", "3"], stdout=subprocess.PIPE, text=True)
            capture.stdout.readline()  # listening
            L.sh("getent", "hosts", "leak-test.lab.example", ns="cli", check=False, timeout=10)
            count = int(capture.communicate(timeout=10)[0])
            capture.stdout.close()
            return count

        c = self.client()
        # Without the tunnel the lookup goes out of the uplink: the capture can see it.
        self.assertGreater(lookups_on_uplink(), 0)
        self.assert_connected(c, "lab-a")
        self.assertEqual(lookups_on_uplink(), 0)


    def test_the_health_port_carries_only_the_clients_own_requests(self):
        # Another user runs the script from a folder it can read: the checkout may be root's alone.
        script = os.path.join(LAB.work, "proxy_try.py")
        shutil.copy(os.path.join(L.HERE, "proxy_try.py"), script)
        os.chmod(LAB.work, 0o755)
        os.chmod(script, 0o644)

        def try_port(tag, user=None, credentials=None):
            wrap = [L.SETPRIV, f"--reuid={user}", f"--regid={user}", "--clear-groups", "--"] if user else []
            out = L.sh(*wrap, L.PY, script, str(L.HEALTH_PORT), L.FAR_ADDR, tag,
                       *([credentials] if credentials else []), ns="cli")
            return json.loads(out.stdout)

        def far_paths(tag):
            return sorted(call["path"] for call in LAB.far_calls() if call["path"].startswith("/" + tag))

        c = self.client(extra_env={"TOVU_WATCH_INTERVAL_MS": "300"})
        self.assert_connected(c, "lab-a")
        with open(os.path.join(c.store, "run.json")) as f:
            users = json.load(f)["inbounds"][1]["users"]
        self.assertEqual(len(users), 1)
        nobody = 65534
        refused = "HTTP/1.1 407 Proxy Authentication Required"
        self.assertEqual(try_port("nobody", user=nobody), [[refused], [refused], [refused]])
        # With the pair the same requests go through: the refusals above are the credentials' doing.
        pair = users[0]["username"] + ":" + users[0]["password"]
        got = try_port("owner", credentials=pair)
        self.assertEqual(got[:2], [["HTTP/1.1 200 OK"], ["HTTP/1.1 200 Connection established", "HTTP/1.1 200 OK"]])
        time.sleep(0.5)
        self.assertEqual(far_paths("nobody"), [])
        self.assertIn("/owner-plain", far_paths("owner"))
        # The watch keeps looking with the pair: probes keep arriving and the state holds.
        probes = len([call for call in LAB.far_calls() if call["path"] == "/generate_204"])
        self.assertTrue(L.wait_for(lambda: len([call for call in LAB.far_calls()
                                                if call["path"] == "/generate_204"]) >= probes + 3, 10))
        self.assertEqual(c.states()[-1]["state"], "connected")

    def test_ipv6_goes_into_the_tunnel_or_nowhere(self):
        def on_uplink(what, action):
            capture = subprocess.Popen([L.IP, "netns", "exec", "cli", L.PY, os.path.join(L.HERE, "capture.py"),
                                        "c0", "3", what], stdout=subprocess.PIPE, text=True)
            capture.stdout.readline()  # listening
            result = action()
            count = int(capture.communicate(timeout=10)[0])
            capture.stdout.close()
            return count, result

        def fetch6():
            return LAB.direct_request(host=L.FAR_ADDR6)

        def lookup6():
            return L.sh(L.PY, "-c", DNS_QUERY, L.FAR_ADDR6, "leak6-test.lab.example", ns="cli", check=False)

        to_far6 = "to:" + L.FAR_ADDR6
        c = self.client()
        # Without the tunnel both leave through the uplink, where the capture sees them.
        count, seen = on_uplink(to_far6, fetch6)
        self.assertEqual(((seen or {}).get("caller"), count > 0), (L.CLI_ADDR6, True))
        self.assertGreater(on_uplink("dns", lookup6)[0], 0)

        self.assert_connected(c, "lab-a")
        device = LAB.tun_devices()[0]["ifname"]
        self.assertEqual(LAB.tun_address6(device), [("fdfe:dcba:9876::1", 126)])
        # The server side has IPv6, so the connection goes through the server.
        count, seen = on_uplink(to_far6, fetch6)
        self.assertEqual(((seen or {}).get("caller"), count), (L.SRV_FAR_ADDR6, 0))
        self.assertEqual(on_uplink("dns", lookup6)[0], 0)
        self.assertEqual(self.caller_seen(), L.EGRESS["a"])

        c.disconnect()
        self.assert_clean(c, 1.0)
        self.assertEqual((fetch6() or {}).get("caller"), L.CLI_ADDR6)
        self.assertEqual(self.caller_seen(), L.CLI_ADDR)


# One AAAA query over UDP to an IPv6 resolver: DNS_QUERY SERVER NAME; waits a second for an answer.
DNS_QUERY = """
import socket, struct, sys
server, name = sys.argv[1], sys.argv[2]
query = struct.pack("!HHHHHH", 0x7a7a, 0x0100, 1, 0, 0, 0)
query += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\\0" + struct.pack("!HH", 28, 1)
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.settimeout(1)
s.sendto(query, (server, 53))
try:
    s.recv(512)
except OSError:
    pass
"""

WATCH_MS = 2000
STOPPED_ANSWERING = "연결이 응답하지 않음 — 터널로 트래픽이 흐르지 않습니다"


class Healing(LabTest):
    """A tunnel that stops carrying traffic after "connected" is noticed and brought back."""

    def healing_client(self, **kw):
        c = self.client(extra_env={"TOVU_WATCH_INTERVAL_MS": str(WATCH_MS)}, **kw)
        counter = CoreCounter(c)
        self.addCleanup(lambda: self.assertLessEqual(counter.close(), 1, "never two cores at once"))
        return c

    def test_disruptions_are_noticed_and_healed(self):
        def kill_server():
            LAB.stop("server-a", signal.SIGKILL)

        def kill_own_core(c):
            for pid in c.cores():
                os.kill(pid, signal.SIGKILL)

        moved = "10.200.1.3"
        rows = [
            # name, disruption, restoration, (state, message) it leaves first, or None if it may stay up
            ("server's core killed, then started again", lambda c: kill_server(), lambda: LAB.start_server("a"),
             STOPPED_ANSWERING),
            ("server silently unreachable", lambda c: LAB.blackhole(True), lambda: LAB.blackhole(False),
             STOPPED_ANSWERING),
            ("the client's own core killed", kill_own_core, lambda: None, "sing-box 프로세스가 종료됨"),
            ("the uplink changes address and default route", lambda c: LAB.move_uplink(L.CLI_ADDR, moved),
             lambda: None, None),
        ]
        for name, disrupt, restore, message in rows:
            with self.subTest(row=name):
                c = self.healing_client()
                restored = False
                try:
                    self.assert_connected(c, "lab-a")
                    since = c.mark()
                    disrupt(c)
                    if message:
                        event = c.wait_state("failed", since=since, limit=30)
                        self.assertIsNotNone(event, f"still {c.states()[-1]} after the disruption")
                        self.assertEqual(plain(event["payload"]["data"]), {"reason": "CORE_ERROR", "message": message})
                        failed_at = c.events.index(event)
                        time.sleep(2)  # the client's own attempts go on meanwhile
                        restore()
                        restored = True
                        event = c.wait_state("connected", since=failed_at, limit=45)
                        self.assertIsNotNone(event, "\n".join(c.logs()[-30:]))
                        self.assertTrue(any(line.startswith("[reconnect]") for line in c.logs()))
                    else:
                        time.sleep(WATCH_MS / 1000 * 3)
                        self.assertTrue(L.wait_for(lambda: c.states()[-1]["state"] == "connected", 45),
                                        c.states(since))
                    self.assertEqual(c.states()[-1]["state"], "connected", c.states(since))
                    self.assertEqual(c.states()[-1]["data"]["server"]["id"], "lab-a")
                    self.assertEqual(self.caller_seen(), L.EGRESS["a"])
                    # Each automatic attempt is an ordinary one: connecting, then connected or failed.
                    kinds = [s["state"] for s in c.states(since)]
                    self.assertNotIn("idle", kinds)
                    self.assertNotIn("disconnecting", kinds)
                    c.disconnect()
                    self.assertTrue(L.wait_for(lambda: not c.cores() and not LAB.tun_devices(), 3))
                finally:
                    if not restored:
                        restore()
                    if name.startswith("the uplink"):
                        LAB.move_uplink(moved, L.CLI_ADDR)
                    self.clean_up(c)

    def test_without_the_service_an_unnumbered_uplink_sends_the_tuns_address(self):
        # The control for the service's source guard: a child start has none, and the capture sees
        # the core's dials leave with the TUN's address.
        c = self.healing_client()
        self.assert_connected(c, "lab-a")
        leaked = self.tun_sourced_while_unnumbered(c)
        self.assertNotEqual(leaked, [], "the capture saw no packet with the TUN's source address")
        print(f"\nno source guard: {len(leaked)} packets with the TUN's address left the uplink", flush=True)
        c.disconnect()

    def test_a_new_uplink_looks_through_the_tunnel_at_once(self):
        # A long interval: a look right after the change is the change's own.
        c = self.client(extra_env={"TOVU_WATCH_INTERVAL_MS": "600000"})
        moved = "10.200.1.3"
        self.assert_connected(c, "lab-a")
        time.sleep(0.5)
        seen = len(LAB.far_calls())
        LAB.move_uplink(L.CLI_ADDR, moved)
        try:
            looked = L.wait_for(lambda: [x for x in LAB.far_calls()[seen:] if x["path"] == "/generate_204"], 5)
            self.assertTrue(looked, "\n".join(c.logs()[-10:]))
            self.assertIn("[health] 네트워크 변경 — 터널을 바로 확인합니다", c.logs())
            self.assertTrue(L.wait_for(lambda: c.states()[-1]["state"] == "connected", 30), c.states())
            self.assertEqual(self.caller_seen(), L.EGRESS["a"])
        finally:
            LAB.move_uplink(moved, L.CLI_ADDR)

    def test_a_disconnect_stops_recovery_at_once(self):
        for when in ("during a pause", "during an attempt"):
            with self.subTest(when=when):
                c = self.healing_client()
                self.assert_connected(c, "lab-a")
                if when == "during an attempt":
                    # The server stays away, so the attempt is still probing when the user says stop.
                    LAB.stop("server-a")
                since = c.mark()
                try:
                    for pid in c.cores():
                        os.kill(pid, signal.SIGKILL)
                    self.assertIsNotNone(c.wait_state("failed", since=since, limit=10))
                    if when == "during an attempt":
                        self.assertIsNotNone(c.wait_state("connecting", since=since, limit=10))
                        self.assertTrue(L.wait_for(lambda: c.cores(), 5))
                    c.disconnect()
                    self.assertEqual(c.states()[-1]["state"], "idle")
                    # A core killed outright leaves its ip rules (their table empties with its
                    # device): no core, no device, no route, the way out is direct again.
                    self.assertTrue(L.wait_for(lambda: not c.cores() and not LAB.tun_devices()
                                               and not LAB.table_2022() and not LAB.port_bound(), 3))
                    time.sleep(4)  # past the pauses: nothing comes back
                    self.assertEqual(c.states()[-1]["state"], "idle")
                    self.assertEqual(c.cores(), [])
                    self.assertEqual(self.caller_seen(), L.CLI_ADDR)
                finally:
                    if when == "during an attempt":
                        LAB.start_server("a")
                    self.clean_up(c)

    def test_with_the_setting_off_a_drop_stays_failed(self):
        c = self.healing_client()
        answer = c.call("set_auto_reconnect", {"enabled": False})
        self.assertEqual(answer.get("ok", "missing"), None, answer)
        self.assertEqual(c.call("get_auto_reconnect")["ok"], False)
        self.assert_connected(c, "lab-a")
        since = c.mark()
        LAB.blackhole(True)
        try:
            event = c.wait_state("failed", since=since, limit=30)
            self.assertIsNotNone(event, "the watch still tells the truth with the setting off")
            self.assertEqual(event["payload"]["data"]["message"], STOPPED_ANSWERING)
        finally:
            LAB.blackhole(False)
        time.sleep(5)
        self.assertEqual([s["state"] for s in c.states(since)], ["failed"])
        self.assert_clean(c, 3)
        self.assertEqual(self.caller_seen(), L.CLI_ADDR)
        # Kept for the next start.
        with open(os.path.join(c.store, "settings.json")) as f:
            self.assertEqual(json.load(f), {"auto_reconnect": False, "kill_switch": False})

    def test_switching_the_setting_off_ends_an_automatic_attempt_under_way(self):
        c = self.healing_client()
        self.assert_connected(c, "lab-a")
        since = c.mark()
        LAB.blackhole(True)
        try:
            self.assertIsNotNone(c.wait_state("failed", since=since, limit=30))
            attempt = c.wait_state("connecting", since=since, limit=10)
            self.assertIsNotNone(attempt, "an automatic attempt follows the drop")
        finally:
            LAB.blackhole(False)
        # The server answers again, so the attempt would connect if it went on.
        switched = c.mark()
        self.assertEqual(c.call("set_auto_reconnect", {"enabled": False}).get("ok", "missing"), None)
        time.sleep(5)
        states = c.states(switched)
        self.assertEqual([s["state"] for s in states], ["failed"], states)
        self.assertEqual(states[0]["data"]["message"], STOPPED_ANSWERING)
        self.assert_clean(c, 3)
        self.assertEqual(self.caller_seen(), L.CLI_ADDR)


# The tunnel service's own user, a desktop user at this machine's screen, a user logged in only
# over ssh, and the group whose members may start a tunnel from anywhere.
SERVICE_UID = 64990
USER_UID = 64991
REMOTE_UID = 64993
ALLOWED_GID = 64992
SESSIONS = [{"id": "2", "uid": USER_UID, "active": True, "remote": False},
            {"id": "7", "uid": REMOTE_UID, "active": True, "remote": True}]
SERVICE_EXE = os.path.join(BUILD, "bin", "tovuvpn-tunnel")


class Service(LabTest):
    """The client as an ordinary user, with no capability at all, through the tunnel service."""

    @classmethod
    def setUpClass(cls):
        cls.service = L.TunnelService(LAB, SERVICE_EXE, CORE, SERVICE_UID, ALLOWED_GID, SESSIONS)

    @classmethod
    def tearDownClass(cls):
        cls.service.close()

    def user_client(self, uid=USER_UID, groups=()):
        return self.client(user=(uid, list(groups)), extra_env={"TOVU_TUNNEL_SOCKET": self.service.socket})

    def assert_no_core(self, limit):
        gone = L.wait_for(lambda: not self.service.cores() and not LAB.leftovers(), limit, 0.01)
        self.assertTrue(gone, f"cores {self.service.cores()}, left {LAB.leftovers()}\n{self.service.logs()}")

    def test_an_ordinary_user_connects_and_only_the_core_holds_a_right(self):
        c = self.user_client()
        client = L.proc_status(c.proc.pid)
        self.assertEqual(client["uid"], [USER_UID] * 4)
        self.assertEqual({k: client[k] for k in ("CapPrm", "CapEff", "CapAmb")}, {"CapPrm": 0, "CapEff": 0, "CapAmb": 0})

        self.assert_connected(c, "lab-a")
        self.assertEqual(self.caller_seen(), L.EGRESS["a"])
        cores = self.service.cores()
        self.assertEqual(len(cores), 1, cores)
        core = L.proc_status(cores[0])
        self.assertEqual(core["uid"], [SERVICE_UID] * 4)
        self.assertEqual((core["CapEff"], core["CapPrm"], core["CapBnd"]), (L.CAP_NET_ADMIN,) * 3)
        # The core runs the service's own document; the client's run.json is only its record.
        document = os.path.join(self.service.state, "run.json")
        st = os.stat(document)
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (SERVICE_UID, 0o600))
        self.assertTrue(os.path.exists(os.path.join(c.store, "run.json")))
        with open(f"/proc/{cores[0]}/cmdline") as f:
            self.assertIn(document, f.read().split("\0"))

        c.disconnect()
        self.assert_no_core(1.0)
        self.assertEqual(self.caller_seen(), L.CLI_ADDR)
        self.assertIn("[sing-box 종료(요청)]", c.logs())
        # And again at once: the service takes the next start.
        self.assert_connected(c, "lab-b")
        self.assertEqual(self.caller_seen(), L.EGRESS["b"])
        # A switch: the service takes the new start once the old core is gone.
        self.assert_connected(c, "lab-a")
        self.assertEqual(self.caller_seen(), L.EGRESS["a"])
        self.assertEqual(len(self.service.cores()), 1)
        c.disconnect()
        self.assert_no_core(1.0)

    def test_a_killed_client_or_core_leaves_nothing(self):
        c = self.user_client()
        self.assert_connected(c, "lab-a")
        self.assertTrue(LAB.tun_rules() and LAB.table_2022())
        c.kill()
        t0 = time.monotonic()
        self.assert_no_core(5)
        print(f"\nservice: a killed client's core gone in {time.monotonic() - t0:.3f} s", flush=True)
        self.assertEqual(self.caller_seen(), L.CLI_ADDR)

        # Killed outright the core removes nothing itself; the service cleans up after it.
        c = self.user_client()
        self.assertEqual(c.call("set_auto_reconnect", {"enabled": False}).get("ok", "missing"), None)
        self.assert_connected(c, "lab-b")
        since = c.mark()
        os.kill(self.service.cores()[0], signal.SIGKILL)
        event = c.wait_state("failed", since=since, limit=10)
        self.assertIsNotNone(event, "\n".join(c.logs()[-10:]))
        self.assertEqual(plain(event["payload"]["data"]), {"reason": "CORE_ERROR", "message": "sing-box 프로세스가 종료됨"})
        self.assert_no_core(3)
        self.assertEqual(self.caller_seen(), L.CLI_ADDR)

    def test_an_unnumbered_uplink_never_sends_the_tuns_address(self):
        c = self.client(user=(USER_UID, []), extra_env={"TOVU_TUNNEL_SOCKET": self.service.socket,
                                                        "TOVU_WATCH_INTERVAL_MS": str(WATCH_MS)})
        self.assert_connected(c, "lab-a")
        self.assertEqual(self.tun_sourced_while_unnumbered(c), [], self.service.logs()[-2000:])
        self.assertEqual(self.caller_seen(), L.EGRESS["a"])
        c.disconnect()
        self.assert_no_core(3)
        self.assertIsNone(self.switch_table(), "the guard outlived the core")

    # ---- the kill switch ----------------------------------------------------------------------

    def switch_table(self):
        out = L.sh("nft", "list", "table", "inet", "tovuvpn", ns="cli", check=False)
        return out.stdout if out.returncode == 0 else None

    def held(self):
        """Whether the kill switch's chain is in the table (the source guard's stays while a core runs)."""
        return "chain output {" in (self.switch_table() or "")

    def capture(self):
        proc = subprocess.Popen([L.IP, "netns", "exec", "cli", L.PY, os.path.join(L.HERE, "uplink_capture.py"), "c0"],
                                stdout=subprocess.PIPE, text=True)
        proc.stdout.readline()  # listening

        def leaks():
            proc.terminate()
            seen = json.loads(proc.communicate(timeout=10)[0])
            # The server's address and port, and the local network: the uplink's own prefix (the
            # router is the server's host here) and IPv6 link-local multicast (router solicitations,
            # listener reports). Anything else left outside the tunnel.
            return [p for p in seen if not ((p[0], p[2]) == (L.SRV_ADDR, L.PORTS["a"]) or
                                            p[0].startswith(("10.200.1.", "ff02:", "fe80:")))]
        return leaks

    def switched_client(self):
        c = self.user_client()
        self.assertEqual(c.call("set_kill_switch", {"enabled": True}).get("ok", "missing"), None)
        c.call("set_auto_reconnect", {"enabled": True})
        return c

    def assert_lifted_within(self, limit):
        t0 = time.monotonic()
        self.assertTrue(L.wait_for(lambda: not self.held(), limit, 0.02), self.service.logs()[-2000:])
        self.assertIsNotNone(LAB.direct_request(timeout=3), "direct traffic after the lift")
        return time.monotonic() - t0

    def test_kill_switch_holds_through_disruptions(self):
        def kill_service_core(c):
            for pid in self.service.cores():
                os.kill(pid, signal.SIGKILL)

        rows = [
            # name, disruption, restoration
            ("server killed, then started again", lambda c: LAB.stop("server-a", signal.SIGKILL),
             lambda: LAB.start_server("a")),
            ("the client's core killed", kill_service_core, lambda: None),
            ("server silent, then answering again", lambda c: LAB.blackhole(True), lambda: LAB.blackhole(False)),
        ]
        c = self.switched_client()
        self.assert_connected(c, "lab-a")
        table = self.switch_table()
        self.assertIn(f"ip daddr {L.SRV_ADDR} meta l4proto {{ tcp, udp }} th dport {L.PORTS['a']} accept", table or "")
        self.assertEqual(self.caller_seen(), L.EGRESS["a"])
        for name, disrupt, restore in rows:
            with self.subTest(row=name):
                since = c.mark()
                leaks = self.capture()
                t0 = time.monotonic()
                disrupt(c)
                try:
                    self.assertIsNotNone(c.wait_state("failed", since=since, limit=40), "\n".join(c.logs()[-20:]))
                    # Held while it is down: a direct request goes nowhere.
                    self.assertIsNone(LAB.direct_request(timeout=2))
                    self.assertTrue(self.held())
                finally:
                    restore()
                self.assertIsNotNone(c.wait_state("connected", since=since, limit=60), "\n".join(c.logs()[-30:]))
                held = time.monotonic() - t0
                self.assertEqual(leaks(), [])
                self.assertIn("[kill switch] 다시 연결될 때까지 터널 밖으로 나가는 트래픽을 막습니다", c.logs())
                self.assertEqual(self.caller_seen(), L.EGRESS["a"])
                print(f"\nkill switch: {name}: traffic held {held:.1f} s until connected again", flush=True)
        # A server that is down: held while connecting, lifted once the attempt stays failed.
        LAB.stop("server-b", signal.SIGKILL)
        try:
            leaks = self.capture()
            answer, state, _ = c.connect("lab-b")
            self.assertEqual(state["state"], "failed", state)
            self.assertEqual([p for p in leaks() if not (p[0], p[2]) == (L.SRV_ADDR, L.PORTS["b"])], [])
            self.assert_lifted_within(5)
        finally:
            LAB.start_server("b")

    def test_kill_switch_is_lifted_by_the_user_and_after_a_crash(self):
        # name, how it ends, the bound for direct traffic again (generous: a loaded machine)
        rows = [
            ("disconnect", lambda c: c.disconnect(), 3),
            ("the setting off", lambda c: c.call("set_kill_switch", {"enabled": False}), 3),
            ("quit", lambda c: c.close(), 3),
            ("the client SIGKILLed: after the grace", lambda c: c.kill(), 25),
        ]
        for name, end, bound in rows:
            with self.subTest(row=name):
                c = self.switched_client()
                self.assert_connected(c, "lab-a")
                self.assertTrue(self.held())
                end(c)
                if "grace" in name:
                    time.sleep(3)
                    self.assertTrue(self.held(), "held in the grace")
                took = self.assert_lifted_within(bound)
                print(f"\nkill switch: lifted {took:.2f} s after {name}", flush=True)
                c.close()
                self.assert_no_core(5)
                # The guard goes with the core's end, right after its rules: soon after, not at once.
                tables = lambda: L.sh("nft", "list", "tables", ns="cli").stdout.strip()
                self.assertTrue(L.wait_for(lambda: tables() == "", 5), tables())

    def test_a_user_over_ssh_is_refused_unless_an_administrator_lets_them_in(self):
        c = self.user_client(REMOTE_UID)
        answer, state, _ = c.connect("lab-a")
        self.assertEqual(state["state"], "failed", (state, self.service.logs()[-1000:]))
        self.assertEqual(state["data"]["reason"], "CORE_ERROR", state)
        self.assertEqual(answer.get("err"), state["data"]["message"], answer)
        self.assertEqual(self.service.cores(), [])
        self.assertEqual(LAB.leftovers(), {})
        c.close()
        # A member of the administrator's group may.
        c = self.user_client(REMOTE_UID, [ALLOWED_GID])
        self.assert_connected(c, "lab-a")
        c.disconnect()
        self.assert_no_core(1.0)


class Application(LabTest):
    """The installed programs (resident and window) in the client namespace, under a virtual
    display with a private session bus and a fake panel, driven from the tray."""

    def cli(self, argv, env, log):
        proc = subprocess.Popen([L.IP, "netns", "exec", "cli"] + argv, env=env, stdout=log, stderr=log,
                                stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    def start_resident(self, extra_env=None):
        """The resident started hidden in the client namespace, with a session bus, a fake panel and a
        private system bus; returns its process, the tray's click, its core's path and the bus."""
        bin_dir = os.path.join(BUILD, "bin")
        for program in ("tovuvpn", "tovuvpn-window"):
            self.assertTrue(os.path.exists(os.path.join(bin_dir, program)), f"build {program} first")
        work = os.path.join(LAB.work, f"app-{time.monotonic_ns()}")
        run = os.path.join(work, "run")
        os.makedirs(run)
        for program in ("tovuvpn", "tovuvpn-window"):
            subprocess.run(["cp", os.path.join(bin_dir, program), run], check=True)
        core = os.path.join(run, "sing-box")
        subprocess.run(["cp", CORE, core], check=True)
        servers = os.path.join(work, "servers.json")
        with open(servers, "w") as f:
            json.dump({"servers": [LAB.server("a"), LAB.server("b")]}, f)
        log = open(os.path.join(work, "app.log"), "wb")
        self.addCleanup(log.close)
        service = subprocess.Popen([L.IP, "netns", "exec", "cli", os.path.join(bin_dir, "dev-service"), "--port", "0",
                                    "--servers", servers, "--vpn-uuid", LAB.uuid, "--exit-on-stdin-eof"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (service.stdin.close(), service.wait(), service.stdout.close()))
        port = int(service.stdout.readline().split()[1])
        with open(os.path.join(L.ROOT, "backend", "tovu.config.toml")) as f:
            config = f.read()
        config = config.replace('api_base_url = "https://api.tovu.example/"', f'api_base_url = "http://127.0.0.1:{port}/"')
        config = "\n".join('direct_link_url = ""' if line.startswith("direct_link_url") else line
                           for line in config.splitlines())
        with open(os.path.join(run, "tovu.config.toml"), "w") as f:
            f.write(config)

        # No resolvectl on the core's path, as for tovu-headless (lab.Client).
        env = {"PATH": "/nonexistent", "HOME": work, "LC_ALL": "C.UTF-8", "XDG_DATA_HOME": os.path.join(work, "data"),
               "XDG_CONFIG_HOME": os.path.join(work, "config"), "XDG_CACHE_HOME": os.path.join(work, "cache"),
               "XDG_RUNTIME_DIR": work, "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11",
               "TOVU_IP_LOOKUP_URL": f"http://{L.FAR_ADDR}/ip?format=json",
               "TOVU_AD_DOCUMENT_URL": f"http://127.0.0.1:{port}/ads/desktop.json"}
        env.update(extra_env or {})
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen([L.IP, "netns", "exec", "cli", "Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                 "1280x1024x24", "-nolisten", "tcp"], pass_fds=(write_fd,), stdout=log, stderr=log)
        self.addCleanup(lambda: (xvfb.kill(), xvfb.wait()))
        os.close(write_fd)
        with os.fdopen(read_fd) as display:
            env["DISPLAY"] = ":" + display.readline().strip()
        for variable in ("DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"):
            # Abstract sockets are per network namespace: each bus runs in the client's.
            bus = subprocess.Popen([L.IP, "netns", "exec", "cli", "dbus-daemon", "--session", "--nofork",
                                    "--print-address=1"], stdout=subprocess.PIPE, stderr=log, text=True)
            self.addCleanup(lambda bus=bus: (bus.kill(), bus.wait(), bus.stdout.close()))
            env[variable] = bus.stdout.readline().strip()
        items = os.path.join(work, "items.jsonl")
        sni = os.path.join(L.ROOT, "tests", "e2e", "sni.py")
        self.cli(["/usr/bin/python3", sni, "watcher", items], env, log)
        # The resident holds the backend and the tray; the core beside it is the real one.
        app = self.cli([os.path.join(run, "tovuvpn"), "--hidden"], env, log)
        self.assertTrue(L.wait_for(lambda: os.path.exists(items) and os.path.getsize(items) > 0, 60),
                        "the tray never registered")
        with open(items) as f:
            item = json.loads(f.readline())["service"]

        def tray(label):
            out = subprocess.run([L.IP, "netns", "exec", "cli", "/usr/bin/python3", sni, "click", item, label],
                                 env=env, capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stderr)

        self.app_env, self.app_run = env, run
        return app, tray, core, env["DBUS_SYSTEM_BUS_ADDRESS"]

    def command(self, *args):
        """`tovuvpn ARGS` in the client namespace, as the user would type it beside the running client."""
        return subprocess.run([L.IP, "netns", "exec", "cli", os.path.join(self.app_run, "tovuvpn"), *args],
                              env=self.app_env, capture_output=True, text=True, timeout=180)

    def through(self, egress, limit):
        return L.wait_for(lambda: (LAB.direct_request(timeout=1) or {}).get("caller") == egress, limit, 0.5)

    def test_tray_connect_then_quit_leaves_no_tunnel(self):
        app, tray, core, _ = self.start_resident()
        tray("연결")
        self.assertTrue(self.through(L.EGRESS["a"], 90), "the tray's connect never carried traffic through A")
        self.assertEqual(len(L.pids_running(core)), 1)
        tray("종료")
        self.assertEqual(app.wait(60), 0)
        self.assertTrue(L.wait_for(lambda: not L.pids_running(core) and not LAB.leftovers(), 3), LAB.leftovers())
        self.assertEqual(self.caller_seen(), L.CLI_ADDR)

    def test_command_line_connect_and_disconnect(self):
        app, tray, core, _ = self.start_resident()
        out = self.command("connect", "lab-a")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertRegex(out.stdout, r"^connected: .*\(lab-a")
        self.assertTrue(self.through(L.EGRESS["a"], 30), "connected, but traffic does not leave through A")
        status = self.command("status", "--json")
        self.assertEqual(status.returncode, 0, status.stderr)
        state = json.loads(status.stdout)
        self.assertEqual((state["state"], state["server"]["id"]), ("connected", "lab-a"))
        out = self.command("disconnect")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(self.through(L.CLI_ADDR, 20), "traffic still leaves through the tunnel after disconnect")
        self.assertTrue(L.wait_for(lambda: not L.pids_running(core) and not LAB.leftovers(), 5), LAB.leftovers())
        tray("종료")
        self.assertEqual(app.wait(60), 0)

    def test_a_resume_looks_through_the_tunnel_at_once(self):
        # A long interval: any look right after the resume is the resume's own.
        app, tray, core, system_bus = self.start_resident({"TOVU_WATCH_INTERVAL_MS": "600000"})
        login = subprocess.Popen([L.IP, "netns", "exec", "cli", "/usr/bin/python3", os.path.join(L.HERE, "login1.py"),
                                  system_bus], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (login.stdin.close(), login.wait(), login.stdout.close()))
        self.assertEqual(login.stdout.readline().strip(), "ready")
        tray("연결")
        self.assertTrue(self.through(L.EGRESS["a"], 90))
        # Connected: the connect's own probe has passed (the device carries traffic before that).
        self.assertTrue(L.wait_for(lambda: any(c["path"] == "/generate_204" for c in LAB.far_calls()), 10))
        time.sleep(0.5)

        def resume():
            seen = len(LAB.far_calls())
            login.stdin.write("resume\n")
            login.stdin.flush()
            self.assertEqual(login.stdout.readline().strip(), "sent")
            return seen

        def looked_since(seen):
            return [c for c in LAB.far_calls()[seen:] if c["path"] == "/generate_204"]

        with self.subTest("alive after a stop: one look, nothing else"):
            stopped = [app.pid] + L.pids_running(core)
            for pid in stopped:
                os.kill(pid, signal.SIGSTOP)
            time.sleep(5)
            for pid in stopped:
                os.kill(pid, signal.SIGCONT)
            seen = resume()
            self.assertTrue(L.wait_for(lambda: looked_since(seen), 5), "no look after the resume")
            self.assertEqual({c["caller"] for c in looked_since(seen)}, {L.EGRESS["a"]})
            self.assertEqual(self.caller_seen(), L.EGRESS["a"])
        with self.subTest("dead: the look fails, the client lets go and comes back with the server"):
            LAB.stop("server-a", signal.SIGKILL)
            try:
                resume()
                self.assertTrue(self.through(L.CLI_ADDR, 20), "the dead tunnel was never let go")
            finally:
                LAB.start_server("a")
            self.assertTrue(self.through(L.EGRESS["a"], 60), "the tunnel did not come back with the server")
            self.assertEqual(len(L.pids_running(core)), 1)
        tray("종료")
        self.assertEqual(app.wait(60), 0)

if __name__ == "__main__":
    unittest.main(verbosity=2)
