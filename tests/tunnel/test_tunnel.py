"""tovuvpn-tunnel as packaged: a non-root user with only CAP_NET_ADMIN, callers of other users on its
socket, the login manager asked on a (private) system bus, the stand-in core as its core."""

import errno
import json
import os
import queue
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

BUILD = os.environ["TOVU_BUILD_DIR"]
PY = os.environ.get("TOVU_PYTHON", "/usr/bin/python3")
HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE_UID = 2000
ALLOW_GID = 3000  # the group "tovuvpn", the service's default
CALLER_UIDS = (1001, 1002, 1101, 1102, 4242)
WAIT = 10  # seconds for any one answer: generous for a loaded machine, never reached when it works
CAP_NET_ADMIN = 1 << 12

SERVER = {
    "id": "kr-1", "name": "서울 1", "host": "203.0.113.7", "port": 443, "load_percent": 3,
    "is_free": True, "country_code": "KR",
    "credentials": {"uuid": "11111111-2222-3333-4444-555555555555", "flow": "xtls-rprx-vision",
                    "sni": "www.example.com", "public_key": "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0",
                    "short_id": "0123abcd", "fingerprint": "chrome"},
}


def start_line(**change):
    request = {"op": "start", "server": json.loads(json.dumps(SERVER)), "log_level": "info",
               "proxy_username": "0123abcd", "proxy_password": "456789abcdef"}
    for key, value in change.items():
        if key in ("log_level", "op", "proxy_username", "proxy_password"):
            request[key] = value
        elif key in SERVER["credentials"]:
            request["server"]["credentials"][key] = value
        else:
            request["server"][key] = value
    return (json.dumps(request, ensure_ascii=False) + "\n").encode()


STOP = b'{"op":"stop"}\n'
KILL = b'{"op":"kill"}\n'


def eventually(check, timeout=WAIT, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True).stdout


class Lab:
    """The folders, the private system bus and the stand-in login manager, shared by all tests."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tovu-tunnel-")
        os.chmod(self.root, 0o755)
        self.bin = os.path.join(self.root, "bin")
        os.mkdir(self.bin)
        # The service and its core live together, as installed: the core is found beside it.
        shutil.copy2(os.path.join(BUILD, "bin", "tovuvpn-tunnel"), self.bin)
        shutil.copy2(os.path.join(BUILD, "bin", "core-standin"), os.path.join(self.bin, "sing-box"))
        self.core = os.path.realpath(os.path.join(self.bin, "sing-box"))
        shutil.copy2(os.path.join(HERE, "caller.py"), self.root)
        os.chmod(os.path.join(self.root, "caller.py"), 0o644)
        sh("ip", "link", "set", "lo", "up")
        self.users()
        bus_dir = os.path.join(self.root, "bus")
        os.mkdir(bus_dir)
        os.chmod(bus_dir, 0o755)
        config = os.path.join(bus_dir, "system.conf")
        with open(config, "w") as f:
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={bus_dir}/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
""")
        self.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, text=True)
        self.bus_address = self.bus.stdout.readline().strip()
        self.login1 = subprocess.Popen([PY, os.path.join(HERE, "login1.py"), self.bus_address],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.login1.stdout.readline().strip() == "ready"

    def users(self):
        """Names for our ids, in this mount namespace only: the bus resolves every peer's user, and
        the service resolves its group by name, as on a real system."""
        with open("/etc/passwd") as f:
            passwd = [l for l in f if l.split(":")[0] not in ("tovuvpn-tunnel",)]
        with open("/etc/group") as f:
            group = [l for l in f if l.split(":")[0] not in ("tovuvpn", "tovuvpn-tunnel")]
        passwd.append(f"tovuvpn-tunnel:x:{SERVICE_UID}:{SERVICE_UID}::/nonexistent:/usr/sbin/nologin\n")
        group.append(f"tovuvpn-tunnel:x:{SERVICE_UID}:\n")
        group.append(f"tovuvpn:x:{ALLOW_GID}:\n")
        for uid in CALLER_UIDS:
            passwd.append(f"caller{uid}:x:{uid}:{uid}::/nonexistent:/usr/sbin/nologin\n")
            group.append(f"caller{uid}:x:{uid}:\n")
        for name, lines in (("passwd", passwd), ("group", group)):
            path = os.path.join(self.root, name)
            with open(path, "w") as f:
                f.writelines(lines)
            os.chmod(path, 0o644)
            sh("mount", "--bind", path, "/etc/" + name)

    def sessions(self, *listed):
        self.login1.stdin.write(json.dumps(list(listed)) + "\n")
        self.login1.stdin.flush()
        assert self.login1.stdout.readline().strip() == "ok"

    def close(self):
        self.login1.stdin.close()
        for p in (self.login1, self.bus):
            p.terminate()
            p.wait()
            p.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)


def session(sid, uid, active=True, remote=False, klass="user"):
    return {"id": sid, "uid": uid, "active": active, "remote": remote, "class": klass}


def cores(lab):
    """Pids of processes running the core (this PID namespace's own /proc)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == lab.core:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def proc_status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def hold_line(address="203.0.113.7", port=443):
    return (json.dumps({"op": "hold", "address": address, "port": port}) + "\n").encode()


LIFT = b'{"op":"lift"}\n'
HELD = {"switch": "held"}
IP_TRANSPARENT, IPV6_TRANSPARENT = 19, 75  # any source address, and routed as such
LIFTED = {"switch": "lifted"}


def kill_switch_table():
    """The product's table as nftables lists it, or None."""
    out = subprocess.run(["nft", "list", "table", "inet", "tovuvpn"], capture_output=True, text=True)
    return out.stdout if out.returncode == 0 else None


def tables():
    return sh("nft", "list", "tables").split()


def leaves(address, port, source=None):
    """Whether a UDP datagram to address:port (from `source`, which need not be the machine's)
    gets past the output hook (a drop there is EPERM)."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        if source:
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, IPV6_TRANSPARENT, 1)
            else:
                s.setsockopt(socket.IPPROTO_IP, IP_TRANSPARENT, 1)
            s.bind((source, 0))
        try:
            s.sendto(b"x", (address, port))
            return True
        except PermissionError as e:
            if e.errno != errno.EPERM:
                raise
            return False


# Where a datagram goes and whether the held switch lets it out; the server is 203.0.113.7:443, the
# machine's own network 198.18.0.0/24 and 2001:db8:1::/64 (uplink()).
HELD_TRAFFIC = [
    ("the server's address and port", "203.0.113.7", 443, True),
    ("the server's address, another port", "203.0.113.7", 444, False),
    ("another address, the server's port", "203.0.113.8", 443, False),
    ("DNS to a public resolver", "8.8.8.8", 53, False),
    ("a public IPv6 address", "2001:db8::1", 443, False),
    ("a private network the machine is not on", "10.1.2.3", 9, False),
    ("another private network", "192.168.1.1", 53, False),
    ("unique-local IPv6 elsewhere", "fd00::1", 9, False),
    ("site multicast", "239.1.2.3", 9, False),
    ("the router", "198.18.0.1", 53, True),
    ("the LAN", "198.18.0.77", 9, True),
    ("the IPv6 router", "2001:db8:1::1", 53, True),
    ("link-local", "169.254.1.1", 9, True),
    ("IPv6 link-local", "fe80::1%up0", 9, True),
    ("link-local multicast (mDNS)", "224.0.0.251", 5353, True),
    ("IPv6 link-local multicast", "ff02::fb%up0", 5353, True),
    ("broadcast", "255.255.255.255", 67, True),
    ("loopback", "127.0.0.1", 9, True),
]


GUARD_CHAIN = """\tchain tun_source {
\t\ttype filter hook output priority filter; policy accept;
\t\toifname "lo" accept
\t\toifname "tun*" accept
\t\tip saddr 172.19.0.0/30 drop
\t\tip6 saddr fdfe:dcba:9876::/126 drop
\t}
"""

# While a core runs: what leaves with the TUN's source address (up0 is the uplink, tun9 stands for
# the core's TUN device).
GUARDED_TRAFFIC = [
    ("the TUN's address out of the uplink", "172.19.0.1", "198.18.0.77", False),
    ("the TUN's other address out of the uplink", "172.19.0.2", "203.0.113.7", False),
    ("the TUN's IPv6 address out of the uplink", "fdfe:dcba:9876::1", "2001:db8:1::77", False),
    ("the TUN's IPv6 prefix to a public address", "fdfe:dcba:9876::3", "2001:db8::1", False),
    ("the uplink's own address", "198.18.0.2", "198.18.0.77", True),
    ("the uplink's own IPv6 address", "2001:db8:1::2", "2001:db8::1", True),
    ("next to the TUN's network", "172.19.0.4", "198.18.0.77", True),
    ("the TUN's address into the TUN device", "172.19.0.1", "10.99.0.1", True),
    ("the TUN's IPv6 address into the TUN device", "fdfe:dcba:9876::1", "fd99::1", True),
    ("the TUN's address over loopback", "172.19.0.1", "127.0.0.1", True),
]


class Service:
    def __init__(self, lab, *extra, idle_exit=60, env=None, core=True):
        self.lab = lab
        self.dir = tempfile.mkdtemp(dir=lab.root, prefix="svc-")
        os.chmod(self.dir, 0o755)
        os.chown(self.dir, SERVICE_UID, SERVICE_UID)
        self.socket = os.path.join(self.dir, "tunnel.sock")
        self.state = os.path.join(self.dir, "state")
        args = ["setpriv", f"--reuid={SERVICE_UID}", f"--regid={SERVICE_UID}", "--clear-groups",
                "--inh-caps=-all,+net_admin", "--ambient-caps=-all,+net_admin", "--bounding-set=-all,+net_admin",
                "--", os.path.join(lab.bin, "tovuvpn-tunnel"), "--listen", self.socket, "--state-dir", self.state,
                "--idle-exit", str(idle_exit), "--stop-grace", "1500",
                "--proxy-port", "12080"]
        if core:
            args += ["--core", os.path.join(lab.bin, "sing-box")]
        environment = {"PATH": "/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS": lab.bus_address}
        environment.update(env or {})
        self.log_path = os.path.join(self.dir, "service.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(args + list(extra), env=environment, stdout=self.log, stderr=self.log)
        eventually(lambda: os.path.exists(self.socket) or self.proc.poll() is not None, what="the service's socket")
        if self.proc.poll() is not None:
            raise AssertionError("the service ended at start:\n" + self.journal())

    def journal(self):
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class Caller:
    """One connection to the service, from `uid` (primary group `gid`, supplementary `groups`)."""

    def __init__(self, service, uid, gid=None, groups=()):
        ids = [f"--reuid={uid}", f"--regid={uid if gid is None else gid}"]
        ids.append("--groups=" + ",".join(map(str, groups)) if groups else "--clear-groups")
        self.proc = subprocess.Popen(["setpriv", *ids, "--", PY, os.path.join(service.lab.root, "caller.py"),
                                      service.socket], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.replies = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.replies.put(json.loads(line))
        self.proc.stdout.close()
        self.replies.put(None)

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def recv(self, timeout=WAIT):
        try:
            reply = self.replies.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no answer from the service") from None
        if reply is None:
            raise AssertionError("the service closed the connection")
        return reply

    def silent(self, seconds=0.3):
        """Nothing arrives for a short while (used only where nothing is the answer)."""
        try:
            return self.replies.get(timeout=seconds) is None
        except queue.Empty:
            return True

    def until(self, key):
        """Replies up to and including the first with `key`."""
        got = []
        while True:
            got.append(self.recv())
            if key in got[-1]:
                return got

    def start(self, **change):
        self.send(start_line(**change))
        return self.recv()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass


class TunnelServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def setUp(self):
        self.lab.sessions()
        self.callers = []
        self.service = None
        sh("ip", "-4", "rule", "flush", check=False)  # nothing of an earlier test's left to confuse us
        sh("ip", "-4", "rule", "add", "priority", "32766", "table", "main")
        sh("nft", "flush", "ruleset")

    def tearDown(self):
        for c in self.callers:
            c.close()
        if self.service:
            self.service.stop()
            if not getattr(self._outcome, "success", True):
                print("\n--- service log ---\n" + self.service.journal())
        eventually(lambda: not cores(self.lab), what="no core left")

    def start_service(self, *extra, **kw):
        self.service = Service(self.lab, *extra, **kw)
        return self.service

    def caller(self, uid, gid=None, groups=()):
        c = Caller(self.service, uid, gid, groups)
        self.callers.append(c)
        return c

    def started(self, c, **change):
        reply = c.start(**change)
        self.assertIn("started", reply, reply)
        pid = reply["started"]
        self.assertEqual(cores(self.lab), [pid])
        # The core's lines stream, up to the stand-in's last start line.
        lines = []
        while not lines or "sing-box started" not in lines[-1]:
            reply = c.recv()
            self.assertIn("line", reply, reply)
            lines.append(reply["line"])
        self.assertIn("tcp server started at 127.0.0.1:12080", lines[0])
        return pid

    def stopped(self, c, pid, request=STOP):
        c.send(request)
        replies = c.until("exit")
        eventually(lambda: pid not in cores(self.lab), what="the core gone")
        self.assertFalse(os.path.exists(os.path.join(self.service.state, "run.json")), "the identity stays behind")
        return replies[-1]["exit"]

    def assert_no_core(self):
        self.assertEqual(cores(self.lab), [])
        self.assertFalse(os.path.exists(os.path.join(self.service.state, "run.json")))

    # ---- who may start ------------------------------------------------------------------------

    def test_sessions_decide_for_users_outside_the_group(self):
        self.start_service()
        cases = [
            ("active local session", [session("c1", 1001)], None),
            ("another user's session only", [session("c2", 4242)], "로그인해 있지"),
            ("remote session only", [session("c3", 1001, remote=True)], "원격"),
            ("no session", [], "로그인해 있지"),
            ("inactive local session", [session("c4", 1001, active=False)], "활성"),
            ("a greeter's session", [session("c5", 1001, klass="greeter")], "사용자 세션"),
        ]
        for name, listed, refusal in cases:
            with self.subTest(name):
                self.lab.sessions(*listed)
                c = self.caller(1001)
                if refusal is None:
                    pid = self.started(c)
                    self.assertEqual(self.stopped(c, pid), 0)
                else:
                    reply = c.start()
                    self.assertIn("refused", reply, reply)
                    self.assertIn(refusal, reply["refused"])
                    # How an administrator allows it: the group.
                    self.assertIn("usermod -aG tovuvpn", reply["refused"])
                    self.assert_no_core()
                c.close()

    def test_root_and_the_group_need_no_session(self):
        self.start_service()
        for name, uid, gid, groups in [("supplementary group", 1101, 1101, [ALLOW_GID]),
                                       ("primary group", 1102, ALLOW_GID, []), ("root", 0, 0, [])]:
            with self.subTest(name):
                c = self.caller(uid, gid, groups)
                pid = self.started(c)
                self.assertEqual(self.stopped(c, pid), 0)
                c.close()
        self.assertIn("allowed: group", self.service.journal())

    def test_without_a_login_manager_only_the_group_gets_through(self):
        # A bus that is not there, and one that takes the connection and never says a word.
        mute_path = os.path.join(self.lab.root, "mute_bus")
        mute = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        mute.bind(mute_path)
        os.chmod(mute_path, 0o666)
        mute.listen(8)
        self.addCleanup(mute.close)
        for name, address in [("no bus", "unix:path=/nonexistent/bus"), ("a mute bus", "unix:path=" + mute_path)]:
            with self.subTest(name):
                self.start_service(env={"DBUS_SYSTEM_BUS_ADDRESS": address})
                c = self.caller(1001)
                began = time.monotonic()
                reply = c.start()
                self.assertIn("logind", reply.get("refused", ""), reply)
                # Bounded by the service's own time-out (2.5 s), not by the bus.
                self.assertLess(time.monotonic() - began, WAIT)
                self.assert_no_core()
                member = self.caller(1101, groups=[ALLOW_GID])
                self.stopped(member, self.started(member))
                for caller in self.callers:
                    caller.close()
                self.service.stop()

    # ---- one core on the machine --------------------------------------------------------------

    def test_one_core_at_a_time_and_each_caller_stops_only_its_own(self):
        self.start_service()
        self.lab.sessions(session("a", 1001))
        first = self.caller(1001)
        pid = self.started(first)

        again = first.start()
        self.assertIn("이 연결", again.get("refused", ""), again)
        other_user = self.caller(1101, groups=[ALLOW_GID])
        reply = other_user.start()
        self.assertIn("다른 사용자", reply.get("refused", ""), reply)
        same_user = self.caller(1001)
        reply = same_user.start()
        self.assertIn("같은 사용자", reply.get("refused", ""), reply)
        # Their stops and kills touch nothing of the first caller's (no core of their own: no answer).
        for c in (other_user, same_user):
            c.send(STOP)
            c.send(KILL)
            self.assertTrue(c.silent())
        self.assertEqual(cores(self.lab), [pid])
        self.assertEqual(self.stopped(first, pid), 0)
        # Once it is gone, the next caller may start.
        self.stopped(other_user, self.started(other_user), request=KILL)

    # ---- what a request may carry -------------------------------------------------------------

    def test_hostile_requests_are_refused_and_the_connection_stays_usable(self):
        self.start_service()
        c = self.caller(0)
        good = start_line()
        cases = [
            ("port 0", start_line(port=0), "port"),
            ("port 70000", start_line(port=70000), "port"),
            ("unknown fingerprint", start_line(fingerprint="netscape"), "fingerprint"),
            ("line break in the name", start_line(name="a\nb"), "control"),
            ("a path as the id", start_line(id="../../etc/shadow"), "path separator"),
            ("unknown log level", start_line(log_level="verbose"), "log_level"),
            ("a quote in the proxy password", start_line(proxy_password='a"b'), "proxy credentials"),
            ("an extra member", good[:-2] + b',"config":"/etc/shadow"}\n', "unexpected members"),
            ("invalid UTF-8", good.replace(b"kr-1", b"kr-\xc3\x28"), "JSON"),
            ("malformed line", b'{"op":"start",\n', "JSON"),
            ("not an object", b'["stop"]\n', "not an object"),
            ("unknown op", b'{"op":"shell"}\n', "unknown op"),
            ("100 KiB line", b'{"op":"stop","pad":"' + b"x" * (100 * 1024) + b'"}\n', "바이트보다 깁니다"),
        ]
        for name, line, says in cases:
            with self.subTest(name):
                c.send(line)
                reply = c.recv()
                self.assertIn("refused", reply, reply)
                self.assertIn(says, reply["refused"])
                self.assert_no_core()
        # One answer each, nothing more: the over-long line was skipped to its end, not read as more.
        self.assertTrue(c.silent())
        self.stopped(c, self.started(c))

    # ---- a core's end ---------------------------------------------------------------------------

    def test_a_killed_caller_takes_its_core_with_it(self):
        self.start_service()
        c = self.caller(1101, groups=[ALLOW_GID])
        pid = self.started(c)
        sh("ip", "rule", "add", "priority", "9001", "table", "2022")
        c.proc.kill()
        eventually(lambda: pid not in cores(self.lab), timeout=5, what="the core gone after its caller")
        eventually(lambda: "9001:" not in sh("ip", "-4", "rule", "show"), what="its rule removed")
        self.assertIn("connection closed", self.service.journal())

    def test_a_core_killed_from_outside_is_cleaned_up_before_its_exit_is_told(self):
        self.start_service()
        c = self.caller(0)
        pid = self.started(c)
        # Two at one priority: each is deleted in turn.
        sh("ip", "-4", "rule", "add", "priority", "9005", "from", "10.1.0.0/16", "table", "2022")
        sh("ip", "-4", "rule", "add", "priority", "9005", "from", "10.2.0.0/16", "table", "2022")
        sh("ip", "-6", "rule", "add", "priority", "9010", "table", "2022")
        sh("ip", "-4", "route", "add", "10.250.0.0/24", "dev", "lo", "table", "2022")
        sh("ip", "-4", "rule", "add", "priority", "9100", "table", "2022")  # not the core's
        os.kill(pid, signal.SIGKILL)
        replies = c.until("exit")
        self.assertIsNone(replies[-1]["exit"])
        # Told only once the rules are gone: checked right after the exit arrived, without waiting.
        rules4, rules6 = sh("ip", "-4", "rule", "show"), sh("ip", "-6", "rule", "show")
        self.assertNotIn("9005:", rules4)
        self.assertNotIn("9010:", rules6)
        self.assertIn("9100:", rules4)
        self.assertEqual(sh("ip", "-4", "route", "show", "table", "2022").strip(), "")
        self.assertEqual(cores(self.lab), [])
        # The connection outlives its core: a new start on it works.
        self.stopped(c, self.started(c))

    def test_the_service_stopping_stops_the_core(self):
        self.start_service()
        c = self.caller(0)
        pid = self.started(c)
        self.service.proc.send_signal(signal.SIGTERM)
        self.assertEqual(c.until("exit")[-1]["exit"], 0)
        self.assertEqual(self.service.proc.wait(WAIT), 0)
        self.assertNotIn(pid, cores(self.lab))

    # ---- what the core gets ---------------------------------------------------------------------

    def test_the_core_runs_as_the_service_with_net_admin_only(self):
        # No --core: the core beside the service's executable. The service's own variables stay its own.
        self.start_service(core=False, env={"TOVU_STANDIN_MODE": "fatal", "LD_PRELOAD": "/nonexistent.so"})
        self.assertEqual(stat.S_IMODE(os.stat(self.service.state).st_mode), 0o700)
        # Open to every local user: the policy, not the file mode, decides who gets a core.
        self.assertEqual(stat.S_IMODE(os.stat(self.service.socket).st_mode), 0o666)
        c = self.caller(0)
        pid = self.started(c)
        document = os.stat(os.path.join(self.service.state, "run.json"))
        self.assertEqual(stat.S_IMODE(document.st_mode), 0o600)
        self.assertEqual(document.st_uid, SERVICE_UID)
        with open(os.path.join(self.service.state, "run.json")) as f:
            run = json.load(f)
        self.assertEqual(run["outbounds"][0]["server"], SERVER["host"])
        status = proc_status(pid)
        self.assertEqual(status["Uid"].split(), [str(SERVICE_UID)] * 4)
        self.assertEqual(int(status["CapEff"], 16), CAP_NET_ADMIN)
        self.assertEqual(int(status["CapAmb"], 16), CAP_NET_ADMIN)
        with open(f"/proc/{pid}/environ", "rb") as f:
            names = sorted(v.split(b"=", 1)[0].decode() for v in f.read().split(b"\0") if v)
        self.assertEqual(names, ["HOME", "LANG", "PATH"])
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")[1:-1]
        self.assertEqual(argv, [b"run", b"-c", os.path.join(self.service.state, "run.json").encode(),
                                b"--disable-color"])
        # Nothing of the identity reaches the journal.
        self.stopped(c, pid)
        self.assertNotIn(SERVER["credentials"]["uuid"], self.service.journal())
        self.assertNotIn(SERVER["credentials"]["public_key"], self.service.journal())

    # ---- the kill switch ----------------------------------------------------------------------

    def uplink(self):
        """A veth uplink with public-looking addresses and default routes, so datagrams have
        somewhere to go and only the output hook decides."""
        sh("ip", "link", "del", "up0", check=False)
        sh("ip", "link", "add", "up0", "type", "veth", "peer", "name", "up0-far")
        sh("ip", "link", "set", "up0-far", "up")
        sh("ip", "link", "set", "up0", "up")
        sh("ip", "addr", "add", "198.18.0.2/24", "dev", "up0")
        sh("ip", "-6", "addr", "add", "2001:db8:1::2/64", "dev", "up0", "nodad")
        sh("ip", "route", "replace", "default", "via", "198.18.0.1")
        sh("ip", "-6", "route", "replace", "default", "via", "2001:db8:1::1", "dev", "up0")

    def tun_standin(self):
        """A device named as the core's TUN is, with a network of its own."""
        sh("ip", "link", "del", "tun9", check=False)
        sh("ip", "link", "add", "tun9", "type", "veth", "peer", "name", "tun9-far")
        sh("ip", "link", "set", "tun9-far", "up")
        sh("ip", "link", "set", "tun9", "up")
        sh("ip", "route", "add", "10.99.0.0/24", "dev", "tun9")
        sh("ip", "-6", "route", "add", "fd99::/64", "dev", "tun9")

    def held(self, c, address="203.0.113.7", port=443):
        c.send(hold_line(address, port))
        self.assertEqual(c.recv(), HELD)
        return kill_switch_table()

    def test_kill_switch_rules_hold_and_lift(self):
        self.uplink()
        self.start_service()
        c = self.caller(1101, groups=[ALLOW_GID])
        table = self.held(c)
        self.assertEqual(table, """table inet tovuvpn {
\tchain output {
\t\ttype filter hook output priority filter; policy drop;
\t\toifname "lo" accept
\t\toifname "tun*" accept
\t\tip daddr 203.0.113.7 meta l4proto { tcp, udp } th dport 443 accept
\t\tudp sport 68 udp dport 67 accept
\t\tudp sport 546 udp dport 547 accept
\t\tip daddr { 169.254.0.0/16, 198.18.0.0/24, 224.0.0.0/24, 255.255.255.255 } accept
\t\tip6 daddr { 2001:db8:1::/64, fe80::/10, ff02::/16 } accept
\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept
\t}
}
""")
        self.assertEqual(tables(), ["table", "inet", "tovuvpn"], "the only table is ours")
        for name, address, port, allowed in HELD_TRAFFIC:
            with self.subTest(name):
                self.assertEqual(leaves(address, port), allowed)
        # Holding again (the next server) replaces the rules as a whole.
        table = self.held(c, "2001:db8::7", 8443)
        self.assertIn("ip6 daddr 2001:db8::7 meta l4proto { tcp, udp } th dport 8443 accept", table)
        self.assertNotIn("203.0.113.7", table)
        self.assertTrue(leaves("2001:db8::7", 8443))
        self.assertFalse(leaves("203.0.113.7", 443))
        c.send(LIFT)
        self.assertEqual(c.recv(), LIFTED)
        self.assertIsNone(kill_switch_table())
        self.assertEqual(tables(), [])
        self.assertTrue(leaves("8.8.8.8", 53))
        # A lift with nothing held is answered alike.
        c.send(LIFT)
        self.assertEqual(c.recv(), LIFTED)

    def test_kill_switch_is_changed_only_by_its_holder(self):
        self.start_service()
        holder = self.caller(1101, groups=[ALLOW_GID])
        table = self.held(holder)
        for name, uid, groups in [("another connection of the same user", 1101, [ALLOW_GID]),
                                  ("another user", 1102, [ALLOW_GID]), ("root", 0, [])]:
            with self.subTest(name):
                other = self.caller(uid, groups=groups)
                for request in (hold_line("198.51.100.1", 443), LIFT):
                    other.send(request)
                    reply = other.recv()
                    self.assertIn("킬 스위치를 쥐고", reply.get("refused", ""), reply)
                self.assertEqual(kill_switch_table(), table)
        # Someone not allowed to start a core cannot block the network either.
        stranger = self.caller(4242)
        stranger.send(hold_line())
        self.assertIn("refused", stranger.recv())
        self.assertEqual(kill_switch_table(), table)

    def test_bad_holds_are_refused_and_set_nothing(self):
        self.start_service()
        c = self.caller(0)
        for name, line in [
            ("a name", hold_line("vpn.example.com")),
            ("a prefix", hold_line("203.0.113.0/24")),
            ("a scoped address", hold_line("fe80::1%lo")),
            ("a set", hold_line("{ 1.2.3.4, 5.6.7.8 }")),
            ("rule text", hold_line('1.2.3.4 accept; oifname "up0"')),
            ("port zero", hold_line(port=0)),
            ("port too large", hold_line(port=65536)),
            ("port as text", b'{"op":"hold","address":"1.2.3.4","port":"443"}\n'),
            ("an extra member", b'{"op":"hold","address":"1.2.3.4","port":443,"rules":""}\n'),
            ("lift with members", b'{"op":"lift","all":true}\n'),
        ]:
            with self.subTest(name):
                c.send(line)
                self.assertIn("refused", c.recv())
                self.assertIsNone(kill_switch_table())
        self.held(c)

    def test_kill_switch_outlives_its_holder_for_the_grace_only(self):
        self.start_service("--hold-grace", "2")
        first = self.caller(1101, groups=[ALLOW_GID])
        self.held(first)
        first.close()
        # Within the grace: still held; another user cannot take it, the same user's new client can.
        time.sleep(0.5)
        self.assertIsNotNone(kill_switch_table())
        other = self.caller(1102, groups=[ALLOW_GID])
        other.send(hold_line())
        self.assertIn("refused", other.recv())
        second = self.caller(1101, groups=[ALLOW_GID])
        self.held(second, "203.0.113.9", 443)
        time.sleep(2.5)
        self.assertIn("203.0.113.9", kill_switch_table() or "", "a taken-over switch has no grace running")
        # Its new holder gone too, and nobody takes it over: lifted after the grace.
        begun = time.monotonic()
        second.close()
        eventually(lambda: kill_switch_table() is None, what="the switch lifted after the grace")
        self.assertGreater(time.monotonic() - begun, 1.5)
        self.assertIn("grace over", self.service.journal())

    def test_kill_switch_survives_cores_and_keeps_the_service_but_not_its_stop(self):
        # A leftover table of a service that died is removed when it starts again.
        subprocess.run(["nft", "-f", "-"], input="table inet tovuvpn { chain output { type filter hook "
                       "output priority filter; policy drop; }; }\n", text=True, check=True)
        svc = self.start_service(idle_exit=1)
        eventually(lambda: kill_switch_table() is None, what="the leftover table removed")
        holder = self.caller(1101, groups=[ALLOW_GID])
        table = self.held(holder)
        # The core's start, exit and kill do not touch it.
        core_caller = self.caller(1101, groups=[ALLOW_GID])
        self.stopped(core_caller, self.started(core_caller), request=KILL)
        self.assertEqual(kill_switch_table(), table)
        # The holder gone, the grace (10 s) running: no idle exit.
        holder.close()
        core_caller.close()
        time.sleep(2)
        self.assertIsNone(svc.proc.poll(), "the service left while a switch held")
        self.assertEqual(kill_switch_table(), table)
        svc.stop()
        self.assertIsNone(kill_switch_table(), "the service's stop leaves the table")
        self.assertIn("kill switch lifted (service stopping)", svc.journal())

    # ---- the TUN's source guard ------------------------------------------------------------------

    def test_source_guard_drops_the_tuns_address_elsewhere_while_a_core_runs(self):
        self.uplink()
        self.tun_standin()
        self.start_service()
        c = self.caller(1101, groups=[ALLOW_GID])
        pid = self.started(c)
        self.assertEqual(kill_switch_table(), "table inet tovuvpn {\n" + GUARD_CHAIN + "}\n")
        for name, source, address, allowed in GUARDED_TRAFFIC:
            with self.subTest(name):
                self.assertEqual(leaves(address, 9, source), allowed)
        self.stopped(c, pid)
        self.assertIsNone(kill_switch_table(), "the guard outlived its core")
        self.assertTrue(leaves("198.18.0.77", 9, "172.19.0.1"))
        # A core killed from outside takes the guard along too, and the next core brings it back.
        pid = self.started(c)
        self.assertIn("chain tun_source", kill_switch_table() or "")
        os.kill(pid, signal.SIGKILL)
        c.until("exit")
        self.assertIsNone(kill_switch_table())

    def test_source_guard_and_kill_switch_keep_each_other(self):
        self.uplink()
        self.start_service()
        holder = self.caller(1101, groups=[ALLOW_GID])
        hold_only = self.held(holder)
        self.assertNotIn("tun_source", hold_only)
        chain_output = hold_only[len("table inet tovuvpn {\n"):]
        both = "table inet tovuvpn {\n" + GUARD_CHAIN + "\n" + chain_output
        c = self.caller(1101, groups=[ALLOW_GID])
        # Held first, core after: the core's end leaves the hold as it was.
        pid = self.started(c)
        self.assertEqual(kill_switch_table(), both)
        self.assertFalse(leaves("198.18.0.77", 9, "172.19.0.1"), "the hold lets the LAN out, the guard not")
        self.stopped(c, pid)
        self.assertEqual(kill_switch_table(), hold_only)
        # Core first, lifted while it runs: the guard stays; held again: both again.
        pid = self.started(c)
        holder.send(LIFT)
        self.assertEqual(holder.recv(), LIFTED)
        self.assertEqual(kill_switch_table(), "table inet tovuvpn {\n" + GUARD_CHAIN + "}\n")
        self.assertEqual(self.held(holder), both)
        self.stopped(c, pid, request=KILL)
        self.assertEqual(kill_switch_table(), hold_only)
        holder.send(LIFT)
        self.assertEqual(holder.recv(), LIFTED)
        self.assertEqual(tables(), [])

    def test_source_guard_switched_off_by_the_administrator(self):
        self.uplink()
        self.start_service("--source-guard", "off")
        c = self.caller(0)
        pid = self.started(c)
        self.assertIsNone(kill_switch_table())
        self.assertTrue(leaves("198.18.0.77", 9, "172.19.0.1"))
        self.held(c)
        self.assertNotIn("tun_source", kill_switch_table())
        self.stopped(c, pid)

    def test_idle_service_exits_by_itself(self):
        svc = self.start_service(idle_exit=1)
        c = self.caller(0)
        self.stopped(c, self.started(c))
        # A connection keeps it, even without a core.
        time.sleep(1.5)
        self.assertIsNone(svc.proc.poll())
        c.close()
        self.assertEqual(svc.proc.wait(WAIT), 0)
        self.assertIn("idle", svc.journal())


if __name__ == "__main__":
    unittest.main()
