"""A network lab on one machine for the real tunnel core.

Three network namespaces joined by veth pairs, with addresses only inside 10.200.0.0/16 and no
route out of the lab:

    cli  10.200.1.2 --- 10.200.1.1  srv  10.200.2.1 --- 10.200.2.2  far
         (client, service,              (two VLESS + REALITY         (the "sites": probe
          the client's core)             servers, the TLS target)      answers, IP lookup)

Each link also has a unique-local IPv6 prefix (fd00:200:1::/64 and fd00:200:2::/64, lab-only), and
the far side answers on its IPv6 address too.

The server namespace forwards between its two links, so the client reaches the far side directly
when no tunnel is up (and the far side then sees 10.200.1.2); through a server the far side sees
that server's egress address. The server namespace has no default route: whatever a core sends
to an outside address (the client document's fixed DNS resolver) finds no route there.

Everything runs inside a private mount, network and PID namespace (see run.sh), so the named
namespaces, their mounts and every process die with the run.
"""

import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

CLI_ADDR = "10.200.1.2"
SRV_ADDR = "10.200.1.1"
SRV_FAR_ADDR = "10.200.2.1"
FAR_ADDR = "10.200.2.2"
CLI_ADDR6 = "fd00:200:1::2"
SRV_ADDR6 = "fd00:200:1::1"
SRV_FAR_ADDR6 = "fd00:200:2::1"
FAR_ADDR6 = "fd00:200:2::2"
# Egress addresses of the two servers, on the server namespace's far link.
EGRESS = {"a": "10.200.2.11", "b": "10.200.2.12"}
PORTS = {"a": 8443, "b": 9443}
TLS_TARGET_PORT = 4443
SNI = "tls.lab.example"
SHORT_ID = "0123456789abcdef"
FLOW = "xtls-rprx-vision"
# Host names the server cores resolve to the far side through their own hosts table.
FAR_NAMES = ["cp.cloudflare.com", "www.gstatic.com", "ip.lab.example", "fatal.lab.example",
             "www.fatal-error.example"]
HEALTH_PORT = 12080
IP = shutil.which("ip") or "/usr/sbin/ip"
SETPRIV = shutil.which("setpriv") or "/usr/bin/setpriv"
PY = sys.executable
TUN_RULE_PRIORITIES = range(9000, 9011)


def sh(*argv, check=True, ns=None, **kw):
    if ns:
        argv = (IP, "netns", "exec", ns) + argv
    return subprocess.run(argv, check=check, capture_output=True, text=True, **kw)


def wait_for(pred, limit=10.0, step=0.05):
    deadline = time.monotonic() + limit
    while True:
        value = pred()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purposes.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


def pids_running(exe):
    """Processes whose executable is `exe` (compared as real paths)."""
    want = os.path.realpath(exe)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            target = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if target.removesuffix(" (deleted)") == want and pid_alive(int(entry)):
            found.append(int(entry))
    return found


class Lab:
    def __init__(self, core, build_dir):
        self.core = core
        self.build_dir = build_dir
        self.work = tempfile.mkdtemp(prefix="tovu-lab.")
        self.procs = {}
        self.keys = {}

    # ---- the namespaces -----------------------------------------------------------------------

    def up(self):
        # Named namespaces live under /run/netns; a tmpfs of our own keeps them out of the host's.
        os.makedirs("/run/netns", exist_ok=True)
        sh("mount", "-t", "tmpfs", "tmpfs", "/run/netns")
        sh("ip", "link", "set", "lo", "up")
        for ns in ("cli", "srv", "far"):
            sh("ip", "netns", "add", ns)
            sh("ip", "link", "set", "lo", "up", ns=ns)
        sh("ip", "link", "add", "c0", "netns", "cli", "type", "veth", "peer", "s0", "netns", "srv")
        sh("ip", "link", "add", "s1", "netns", "srv", "type", "veth", "peer", "f0", "netns", "far")
        for ns, dev, addr in (("cli", "c0", CLI_ADDR), ("srv", "s0", SRV_ADDR), ("srv", "s1", SRV_FAR_ADDR),
                              ("far", "f0", FAR_ADDR)):
            sh("ip", "addr", "add", addr + "/24", "dev", dev, ns=ns)
            sh("ip", "link", "set", dev, "up", ns=ns)
        for ns, dev, addr in (("cli", "c0", CLI_ADDR6), ("srv", "s0", SRV_ADDR6), ("srv", "s1", SRV_FAR_ADDR6),
                              ("far", "f0", FAR_ADDR6)):
            sh("ip", "-6", "addr", "add", addr + "/64", "dev", dev, "nodad", ns=ns)
        for addr in EGRESS.values():
            sh("ip", "addr", "add", addr + "/32", "dev", "s1", ns="srv")
        sh("ip", "route", "add", "default", "via", SRV_ADDR, ns="cli")
        sh("ip", "route", "add", "10.200.1.0/24", "via", SRV_FAR_ADDR, ns="far")
        sh("ip", "-6", "route", "add", "default", "via", SRV_ADDR6, ns="cli")
        sh("ip", "-6", "route", "add", "fd00:200:1::/64", "via", SRV_FAR_ADDR6, ns="far")
        sh("sysctl", "-qw", "net.ipv4.ip_forward=1", ns="srv")
        sh("sysctl", "-qw", "net.ipv6.conf.all.forwarding=1", ns="srv")
        # A new address on the uplink outlives the old one it replaces (see move_uplink).
        sh("sysctl", "-qw", "net.ipv4.conf.c0.promote_secondaries=1", ns="cli")
        # The client namespace resolves names through the far side: the lookups a leak test
        # watches for on the client's uplink.
        resolv = os.path.join(self.work, "resolv.conf")
        with open(resolv, "w") as f:
            f.write(f"nameserver {FAR_ADDR}\noptions timeout:1 attempts:1\n")
        sh("mount", "--bind", resolv, "/etc/resolv.conf")
        self.start_far()
        self.start_tls_target()
        for name in ("a", "b"):
            self.keys[name] = self.keypair()
        self.uuid = self.core_output("generate", "uuid")
        for name in ("a", "b"):
            self.start_server(name)

    def down(self):
        for name in list(self.procs):
            self.stop(name)
        shutil.rmtree(self.work, ignore_errors=True)

    # ---- processes ----------------------------------------------------------------------------

    def spawn(self, name, ns, argv, **kw):
        log = open(os.path.join(self.work, name + ".log"), "ab")
        kw.setdefault("stdout", log)
        kw.setdefault("stderr", log)
        with log:
            proc = subprocess.Popen([IP, "netns", "exec", ns] + argv, **kw)
        self.procs[name] = proc
        return proc

    def stop(self, name, sig=signal.SIGTERM):
        proc = self.procs.pop(name, None)
        if proc and proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def log(self, name):
        try:
            with open(os.path.join(self.work, name + ".log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def core_output(self, *args):
        return subprocess.run([self.core, *args], check=True, capture_output=True, text=True).stdout.strip()

    def keypair(self):
        out = self.core_output("generate", "reality-keypair")
        pairs = dict(line.split(": ", 1) for line in out.splitlines())
        return pairs["PrivateKey"], pairs["PublicKey"]

    def start_far(self):
        self.spawn("far", "far", [PY, os.path.join(HERE, "far.py"), FAR_ADDR,
                                  os.path.join(self.work, "far-calls.jsonl")])
        self.spawn("far6", "far", [PY, os.path.join(HERE, "far.py"), FAR_ADDR6,
                                   os.path.join(self.work, "far-calls.jsonl")])
        wait_port("far", FAR_ADDR, 80)
        wait_port("far", FAR_ADDR6, 80)

    def start_tls_target(self):
        fixtures = os.path.join(ROOT, "backend", "tests", "fixtures")
        self.spawn("tls-target", "srv", [PY, os.path.join(HERE, "tls_target.py"), "127.0.0.1",
                                         str(TLS_TARGET_PORT), os.path.join(fixtures, "loopback-cert.pem"),
                                         os.path.join(fixtures, "loopback-key.pem")])
        wait_port("srv", "127.0.0.1", TLS_TARGET_PORT)

    def server_config(self, name):
        return {
            "log": {"level": "info", "timestamp": True},
            "dns": {"servers": [{"type": "hosts", "tag": "hosts",
                                 "predefined": {host: FAR_ADDR for host in FAR_NAMES}}],
                    "final": "hosts"},
            "inbounds": [{
                "type": "vless", "tag": "vless-in", "listen": SRV_ADDR, "listen_port": PORTS[name],
                "users": [{"uuid": self.uuid, "flow": FLOW}],
                "tls": {"enabled": True, "server_name": SNI,
                        "reality": {"enabled": True,
                                    "handshake": {"server": "127.0.0.1", "server_port": TLS_TARGET_PORT},
                                    "private_key": self.keys[name][0], "short_id": ["", SHORT_ID]}},
            }],
            "outbounds": [{"type": "direct", "tag": "direct", "inet4_bind_address": EGRESS[name],
                           "domain_resolver": "hosts"}],
            "route": {"final": "direct"},
        }

    def start_server(self, name):
        path = os.path.join(self.work, f"server-{name}.json")
        with open(path, "w") as f:
            json.dump(self.server_config(name), f)
        self.spawn("server-" + name, "srv", [self.core, "run", "-c", path, "--disable-color"])
        wait_port("srv", SRV_ADDR, PORTS[name])

    def server(self, name, **changes):
        """A server record for the client's list, pointing at lab server `name`."""
        creds = {"uuid": "00000000-0000-4000-8000-00000000000" + ("1" if name == "a" else "2"),
                 "flow": FLOW, "sni": SNI, "public_key": self.keys[name][1], "short_id": SHORT_ID,
                 "fingerprint": "chrome"}
        creds.update(changes.pop("credentials", {}))
        record = {"id": "lab-" + name, "name": "Lab " + name.upper(), "host": SRV_ADDR, "port": PORTS[name],
                  "load_percent": 10 if name == "a" else 20, "is_free": True, "country_code": "KR",
                  "credentials": creds}
        record.update(changes)
        return record

    # ---- what the lab sees ----------------------------------------------------------------------

    def far_calls(self):
        path = os.path.join(self.work, "far-calls.jsonl")
        calls = []
        try:
            with open(path) as f:
                for line in f:
                    if line.endswith("\n"):
                        calls.append(json.loads(line))
        except OSError:
            pass
        return calls

    def direct_request(self, path="/hello", host=FAR_ADDR, timeout=3.0):
        """A plain HTTP GET from the client namespace; the far side's answer (caller and path)."""
        where = f"[{host}]" if ":" in host else host
        out = sh(PY, os.path.join(HERE, "fetch.py"), f"http://{where}{path}", str(timeout), ns="cli",
                 check=False)
        if out.returncode != 0:
            return None
        return json.loads(out.stdout)

    def tun_devices(self):
        out = sh("ip", "-j", "link", "show", "type", "tun", ns="cli").stdout
        return json.loads(out or "[]")

    def tun_address(self, dev):
        out = json.loads(sh("ip", "-j", "addr", "show", "dev", dev, ns="cli").stdout)
        return [(a["local"], a["prefixlen"]) for a in out[0].get("addr_info", []) if a["family"] == "inet"], \
            out[0]["mtu"]

    def tun_address6(self, dev):
        out = json.loads(sh("ip", "-j", "addr", "show", "dev", dev, ns="cli").stdout)
        return [(a["local"], a["prefixlen"]) for a in out[0].get("addr_info", [])
                if a["family"] == "inet6" and a.get("scope") == "global"]

    def table_2022(self):
        """Table 2022's routes of both families."""
        routes = []
        for family in ("-4", "-6"):
            out = sh("ip", family, "-j", "route", "show", "table", "2022", ns="cli", check=False)
            routes += json.loads(out.stdout or "[]") if out.returncode == 0 else []
        return routes

    def tun_rules(self):
        rules = []
        for family in ("-4", "-6"):
            out = json.loads(sh("ip", family, "-j", "rule", "show", ns="cli").stdout or "[]")
            rules += [r for r in out if r.get("priority") in TUN_RULE_PRIORITIES]
        return rules

    def blackhole(self, on):
        """The server side stops answering the client without a word: its replies are dropped."""
        sh("ip", "route", "add" if on else "del", "blackhole", CLI_ADDR + "/32", ns="srv")

    def move_uplink(self, old, new):
        """The client's uplink takes a new address; its default route comes back with it."""
        sh("ip", "addr", "add", new + "/24", "dev", "c0", ns="cli")
        sh("ip", "addr", "del", old + "/24", "dev", "c0", ns="cli")
        sh("ip", "route", "replace", "default", "via", SRV_ADDR, ns="cli")

    def port_bound(self, port=HEALTH_PORT):
        out = sh("ss", "-Hltn", f"sport = :{port}", ns="cli").stdout
        return bool(out.strip())

    def leftovers(self):
        """What a stopped core may leave in the client namespace: empty when clean."""
        left = {}
        if self.tun_devices():
            left["tun"] = [d["ifname"] for d in self.tun_devices()]
        if self.table_2022():
            left["table 2022"] = self.table_2022()
        if self.tun_rules():
            left["rules"] = self.tun_rules()
        if self.port_bound():
            left["health port"] = HEALTH_PORT
        return left


CAP_NET_ADMIN = 1 << 12


def proc_status(pid):
    """The fields of /proc/<pid>/status that say who a process is and what it may do."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    caps = {k: int(fields[k], 16) for k in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")}
    return {"uid": [int(x) for x in fields["Uid"].split()], **caps}


class TunnelService:
    """The tunnel service in the client namespace, started as its unit starts it: its own user,
    CAP_NET_ADMIN as its only (ambient) capability, the core in a root-owned folder, its document
    in a folder only it can write, callers on a Unix socket."""

    def __init__(self, lab, exe, core, uid, allow_gid, sessions=()):
        self.uid = uid
        self.procs = []
        os.chmod(lab.work, 0o755)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8"}
        if sessions:
            self.add_accounts(lab, [uid] + [s["uid"] for s in sessions], [allow_gid])
            env["DBUS_SYSTEM_BUS_ADDRESS"] = self.start_login_manager(lab, sessions)
        lib = os.path.join(lab.work, "service-lib")
        os.makedirs(lib)
        self.core = os.path.join(lib, "sing-box")
        shutil.copy(core, self.core)
        os.chmod(self.core, 0o755)
        run = os.path.join(lab.work, "service-run")
        self.state = os.path.join(run, "state")
        os.makedirs(self.state)
        for d, mode in ((run, 0o755), (self.state, 0o700)):
            os.chown(d, uid, uid)
            os.chmod(d, mode)
        self.socket = os.path.join(run, "tunnel.sock")
        # Debian's TUN node is open to everyone (0666): a container's may be root's alone. The
        # run's own mount namespace gets a node as the machines we ship to have it.
        tun = "/dev/net/tun"
        if os.stat(tun).st_mode & 0o777 != 0o666:
            dev = os.path.join(lab.work, "dev")
            os.makedirs(dev)
            sh("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", dev)
            os.mknod(os.path.join(dev, "tun"), 0o666 | stat.S_IFCHR, os.makedev(10, 200))
            os.chmod(os.path.join(dev, "tun"), 0o666)
            sh("mount", "--bind", os.path.join(dev, "tun"), tun)
        self.log_path = os.path.join(lab.work, "service.log")
        self.log = open(self.log_path, "wb")
        argv = [IP, "netns", "exec", "cli", SETPRIV, f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                "--inh-caps=-all,+net_admin", "--ambient-caps=-all,+net_admin", "--bounding-set=-all,+net_admin",
                "--", exe, "--listen", self.socket, "--core", self.core, "--state-dir", self.state,
                "--allow-group", str(allow_gid), "--idle-exit", "3600"]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, env=env)
        if not wait_for(lambda: os.path.exists(self.socket), 10):
            self.close()
            raise RuntimeError("the tunnel service did not listen:\n" + self.logs())

    @staticmethod
    def add_accounts(lab, users, groups):
        """Accounts of the lab's users as the machine's own, within the run's private mounts: the
        bus looks its callers up."""
        for name, lines in (("passwd", [f"lab{uid}:x:{uid}:{uid}::/nonexistent:/usr/sbin/nologin" for uid in users]),
                            ("group", [f"lab{gid}:x:{gid}:" for gid in sorted(set(users) | set(groups))])):
            copy = os.path.join(lab.work, name)
            with open(f"/etc/{name}") as f, open(copy, "w") as out:
                out.write(f.read() + "".join(line + "\n" for line in lines))
            os.chmod(copy, 0o644)
            sh("mount", "--bind", copy, f"/etc/{name}")

    def start_login_manager(self, lab, sessions):
        """A system bus of the lab's own, every user welcome, with the login manager's stand-in
        owning `sessions`; its address."""
        socket_path = os.path.join(lab.work, "system_bus_socket")
        config = os.path.join(lab.work, "system-bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    f'<busconfig><type>system</type><listen>unix:path={socket_path}</listen><auth>EXTERNAL</auth>'
                    '<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>'
                    '<allow receive_sender="*"/></policy></busconfig>\n')
        bus = subprocess.Popen([IP, "netns", "exec", "cli", "dbus-daemon", "--config-file", config, "--nofork",
                                "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(bus)
        address = bus.stdout.readline().strip()
        login = subprocess.Popen([IP, "netns", "exec", "cli", "/usr/bin/python3", os.path.join(HERE, "login1.py"), address,
                                  json.dumps(list(sessions))], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(login)
        if login.stdout.readline().strip() != "ready":
            raise RuntimeError("the login manager's stand-in did not start")
        return address

    def cores(self):
        return pids_running(self.core)

    def logs(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        for p in self.procs:
            p.kill()
            p.wait()


def wait_port(ns, host, port, limit=15.0):
    def listening():
        where = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        return sh("ss", "-Hltn", f"src {where}", ns=ns).stdout.strip() != ""
    if not wait_for(listening, limit):
        raise RuntimeError(f"nothing listens on {host}:{port} in {ns}")


class Client:
    """tovu-headless in the client namespace, in a folder of its own with the core beside it,
    driven by JSON lines."""

    def __init__(self, lab, core, servers, name="client", vpn_uuid=None, extra_env=None, wrap=None,
                 service_flags=(), user=None):
        self.lab = lab
        self.dir = os.path.join(lab.work, name)
        os.makedirs(self.dir)
        servers_file = os.path.join(self.dir, "servers.json")
        with open(servers_file, "w") as f:
            json.dump({"servers": servers}, f)
        service_argv = [os.path.join(lab.build_dir, "bin", "dev-service"), "--port", "0",
                        "--servers", servers_file, "--vpn-uuid", vpn_uuid or lab.uuid,
                        "--exit-on-stdin-eof", *service_flags]
        self.service = subprocess.Popen([IP, "netns", "exec", "cli"] + service_argv, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        line = self.service.stdout.readline()
        if not line.startswith("listening "):
            raise RuntimeError("dev-service did not start")
        port = int(line.split()[1])
        shutil.copy(os.path.join(lab.build_dir, "bin", "tovu-headless"), self.dir)
        self.core_path = os.path.join(self.dir, "sing-box")
        shutil.copy(core, self.core_path)
        with open(os.path.join(self.dir, "tovu.config.toml"), "w") as f:
            f.write(f'api_base_url = "http://127.0.0.1:{port}/"\nservers_timeout_secs = 3\n'
                    'servers_max_attempts = 1\nserver_id = "fallback-1"\nserver_name = "Fallback"\n'
                    f'server_host = "{SRV_ADDR}"\nserver_port = 1\nsni = "{SNI}"\npublic_key = "PK"\n')
        env = {
            # No resolvectl on the core's path: it would change the host's resolver, which is
            # not per namespace.
            "PATH": "/nonexistent",
            "HOME": self.dir,
            "XDG_DATA_HOME": os.path.join(self.dir, "data"),
            "TOVU_IP_LOOKUP_URL": f"http://{FAR_ADDR}/ip?format=json",
            "TOVU_AD_DOCUMENT_URL": f"http://127.0.0.1:{port}/ads/desktop.json",
            "LC_ALL": "C.UTF-8",
        }
        env.update(extra_env or {})
        if user:
            # An ordinary user: its own folder, its own uid and groups, no capability at all.
            uid, groups = user
            for top, dirs, files in os.walk(self.dir):
                for name_ in [top] + [os.path.join(top, n) for n in dirs + files]:
                    os.chown(name_, uid, uid)
            wrap = [SETPRIV, f"--reuid={uid}", f"--regid={uid}",
                    f"--groups={','.join(map(str, groups))}" if groups else "--clear-groups",
                    "--inh-caps=-all", "--bounding-set=-all", "--"] + (wrap or [])
        argv = [IP, "netns", "exec", "cli"] + (wrap or []) + [os.path.join(self.dir, "tovu-headless")]
        self.stderr = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                     cwd=self.dir, env=env, text=True, bufsize=1)
        self.closed = False
        self.lines = []
        self.events = []
        self.answers = {}
        self.cond = threading.Condition()
        self.next_id = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # As the page does at start: the list is what connect picks servers from.
        listed = self.call("list_servers")
        if not listed or "ok" not in listed:
            raise RuntimeError(f"list_servers: {listed}")

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            with self.cond:
                self.lines.append(msg)
                if "event" in msg:
                    msg["t"] = time.monotonic()
                    self.events.append(msg)
                elif "id" in msg:
                    self.answers[msg["id"]] = msg
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    @property
    def store(self):
        return os.path.join(self.dir, "data", "rav.uzovuda.dazirez")

    def send(self, cmd, args=None):
        with self.cond:
            self.next_id += 1
            call_id = self.next_id
        self.proc.stdin.write(json.dumps({"id": call_id, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        return call_id

    def answer(self, call_id, limit=30.0):
        with self.cond:
            self.cond.wait_for(lambda: call_id in self.answers or self.proc.poll() is not None, limit)
            return self.answers.get(call_id)

    def call(self, cmd, args=None, limit=30.0):
        return self.answer(self.send(cmd, args), limit)

    def states(self, since=0):
        with self.cond:
            return [e["payload"] for e in self.events[since:] if e["event"] == "vpn://state"]

    def logs(self):
        with self.cond:
            return [e["payload"] for e in self.events if e["event"] == "vpn://log"]

    def mark(self):
        with self.cond:
            return len(self.events)

    def wait_state(self, *wanted, since=0, limit=30.0):
        """The first state event after `since` whose state is one of `wanted`."""
        def found():
            for e in self.events[since:]:
                if e["event"] == "vpn://state" and e["payload"]["state"] in wanted:
                    return e
            return None
        with self.cond:
            self.cond.wait_for(lambda: found() is not None, limit)
            return found()

    def connect(self, server_id, limit=30.0):
        """Connects and waits for the attempt's outcome; the last state event (connected or failed)."""
        since = self.mark()
        answer = self.call("connect", {"serverId": server_id}, limit)
        event = self.wait_state("connected", "failed", since=since, limit=limit)
        return answer, event["payload"] if event else None, since

    def disconnect(self):
        since = self.mark()
        answer = self.call("disconnect")
        self.wait_state("idle", since=since)
        return answer

    def cores(self):
        return pids_running(self.core_path)

    def close(self):
        if self.closed:
            return
        self.closed = True
        try:
            self.proc.stdin.close()  # the client's end of input: it cleans up and quits
        except OSError:
            pass
        if self.proc.poll() is None:
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()
        self.reader.join(5)
        self.proc.stdout.close()
        try:
            self.service.stdin.close()
        except OSError:
            pass
        if self.service.poll() is None:
            try:
                self.service.wait(5)
            except subprocess.TimeoutExpired:
                self.service.kill()
                self.service.wait()
        self.service.stdout.close()
        for pid in self.cores():
            os.kill(pid, signal.SIGKILL)

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self.reader.join(5)


def hold_port(ns_port=HEALTH_PORT):
    """A listener of another program on the client's health port (a child in the client ns)."""
    return subprocess.Popen([IP, "netns", "exec", "cli", PY, "-c",
                             "import socket,sys,time\n"
                             "s=socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen()\n"
                             "print('held', flush=True); time.sleep(3600)", str(ns_port)],
                            stdout=subprocess.PIPE, text=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
