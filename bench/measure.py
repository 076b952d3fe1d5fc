#!/usr/bin/env python3
"""Starts one program on the current X display and measures it; prints one JSON line.

  measure.py app LABEL IDLE_S CPU_S COMMAND...
      any windowed program (the bare WebKitGTK window, the peer client)
  measure.py client LABEL IDLE_S CPU_S GRACE_S ITEMS_FILE COMMAND...
      the client's whole life: start, close, reopen from the tray inside the grace period, close,
      the window process ending, reopen after it. ITEMS_FILE is the fake panel's registration log
      (tests/e2e/sni.py watcher), which names the tray item to click.

Figures (times from the moment the program is started, or the tray click is sent):
- mapped (*_mapped_ms): a window of the tree is mapped, whatever it shows;
- shown (first_shown_ms): a window of the tree is mapped and shows a picture that is not one flat
  colour;
- painted (first_paint_ms, reopen_*_ms): the window shows its content (at least 4 colours on a
  15x15 grid of samples), i.e. the page or the peer's main view rather than a blank window or a
  splash screen;
- pss_kib: proportional set size of the whole process tree (the program and every descendant,
  e.g. the window process and WebKit's web and network processes), with a per-process split;
  uss_kib, the same tree's private pages. Both fall when other programs on a shared machine map
  the same libraries, so compare readings of one run, and look at the spread;
- cpu_s: CPU time (user + system) the tree used over CPU_S seconds of idling.
Session-bus daemons and wrappers (runuser, unshare, env) are not counted: every program here uses
the session's bus, which the peer gets from its own dbus-run-session only because it runs as
another user.
"""

import json
import os
import signal
import subprocess
import sys
import time

from Xlib import X, display, protocol

NOT_COUNTED = {"runuser", "unshare", "setpriv", "env", "dbus-run-sessio", "dbus-daemon"}
TICKS = os.sysconf("SC_CLK_TCK")
POLL_S = 0.01


def proc_table():
    table = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] == "Z":
            continue
        table[int(pid)] = {"ppid": int(fields[1]), "comm": comm,
                           "cpu": (int(fields[11]) + int(fields[12])) / TICKS}
    return table


def tree(root):
    table = proc_table()
    children = {}
    for pid, info in table.items():
        children.setdefault(info["ppid"], []).append(pid)
    members, frontier = [], [root]
    while frontier:
        pid = frontier.pop()
        if pid not in table:
            continue
        members.append(pid)
        frontier.extend(children.get(pid, []))
    return members, table


def counted(pids, table):
    return [p for p in pids if p in table and table[p]["comm"] not in NOT_COUNTED]


def rollup(pid):
    """(PSS, USS) in KiB. Both fall when another program on the machine maps the same libraries
    (their clean pages stop being private); USS, the pages only this process maps, is a second view
    that the bare window and the peer share the same way."""
    pss = uss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                    uss += int(line.split()[1])
    except OSError:
        pass
    return pss, uss


def pss_reading(root):
    pids, table = tree(root)
    per, uss = {}, 0
    for p in counted(pids, table):
        name = table[p]["comm"]
        pss, private = rollup(p)
        per[name] = per.get(name, 0) + pss
        uss += private
    return {"pss_kib": sum(per.values()), "pss_by_process": per, "uss_kib": uss}


def pss_by_mapping(pid, top=10):
    """Where a process's PSS sits: summed per mapped file (anonymous memory as [anon] and [heap])."""
    sums, name = {}, None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                first = line.split(maxsplit=1)[0]
                if "-" in first and not first.endswith(":"):
                    parts = line.split(maxsplit=5)
                    name = os.path.basename(parts[5].strip()) if len(parts) > 5 else "[anon]"
                    name = name or "[anon]"
                elif first == "Pss:":
                    sums[name] = sums.get(name, 0) + int(line.split()[1])
    except OSError:
        return {}
    return dict(sorted(sums.items(), key=lambda kv: -kv[1])[:top])


def mapped_libraries(pid, needles):
    try:
        with open(f"/proc/{pid}/maps") as f:
            paths = {line.split()[-1] for line in f if "/" in line}
    except OSError:
        return []
    return sorted(os.path.basename(p) for p in paths if any(n in p for n in needles))


def cpu_seconds(root):
    pids, table = tree(root)
    return sum(table[p]["cpu"] for p in counted(pids, table))


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


class Screen:
    def __init__(self):
        self.d = display.Display()
        self.wm_pid = self.d.intern_atom("_NET_WM_PID")

    def windows(self, pids):
        """Viewable top-level windows of these processes, as (window, width, height)."""
        found, pending = [], [self.d.screen().root]
        while pending:
            win = pending.pop()
            try:
                pending.extend(win.query_tree().children)
                prop = win.get_full_property(self.wm_pid, X.AnyPropertyType)
                if not prop or int(prop.value[0]) not in pids:
                    continue
                if win.get_attributes().map_state != X.IsViewable:
                    continue
                g = win.get_geometry()
                if g.width >= 50 and g.height >= 50:
                    found.append((win, g.width, g.height))
            except Exception:  # windows come and go while we look
                continue
        return found

    @staticmethod
    def picture(win, w, h):
        """(not one flat colour, colours on a 15x15 grid) of the window's current picture."""
        img = win.get_image(0, 0, w, h, X.ZPixmap, 0xFFFFFFFF).data
        stride = len(img) // h
        flat = img == img[:4] * (len(img) // 4)
        colours = set()
        for gy in range(1, 16):
            row = (h * gy // 16) * stride
            for gx in range(1, 16):
                off = row + (w * gx // 16) * 4
                colours.add(bytes(img[off:off + 3]))
        return not flat, len(colours)

    def wait_paint(self, root, t0, limit_s, proc=None, content_limit_s=None, spawned=None):
        """Times (ms from t0) until a window of the tree is mapped, shows a picture and shows its
        content, and the window's id. With a dict `spawned`, also when each process name first
        appears in the tree."""
        mapped = shown = painted = None
        wid = None
        deadline = t0 + limit_s
        while time.monotonic() < deadline and (proc is None or proc.poll() is None):
            pids, table = tree(root)
            if spawned is not None:
                for p in pids:
                    spawned.setdefault(table[p]["comm"], round((time.monotonic() - t0) * 1000))
            for win, w, h in self.windows(set(pids)):
                if mapped is None:
                    mapped = round((time.monotonic() - t0) * 1000)
                try:
                    not_flat, colours = self.picture(win, w, h)
                except Exception:
                    continue
                now = (time.monotonic() - t0) * 1000
                if not_flat and shown is None:
                    shown, wid = now, win.id
                    if content_limit_s is not None:
                        deadline = min(deadline, time.monotonic() + content_limit_s)
                if colours >= 4:
                    painted, wid = now, win.id
                    shown = shown if shown is not None else now
                    return mapped, round(shown), round(painted), wid
            time.sleep(POLL_S)
        return mapped, (round(shown) if shown is not None else None), None, wid

    def wait_unmapped(self, root, limit_s):
        end = time.monotonic() + limit_s
        while time.monotonic() < end:
            pids, _ = tree(root)
            if not self.windows(set(pids)):
                return True
            time.sleep(0.05)
        return False

    def close(self, wid):
        """What a title bar's close button does: WM_DELETE_WINDOW."""
        win = self.d.create_resource_object("window", wid)
        protocols = self.d.intern_atom("WM_PROTOCOLS")
        delete = self.d.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=win, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        win.send_event(event, event_mask=X.NoEventMask)
        self.d.flush()


def start(command):
    t0 = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    return proc, t0


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=15)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def measure_app(label, idle_s, cpu_s, command):
    screen = Screen()
    proc, t0 = start(command)
    # A splash screen counts as shown; its main view (painted) gets a further 30 s.
    _, shown, painted, _ = screen.wait_paint(proc.pid, t0, 120, proc, content_limit_s=30)
    result = {"label": label, "first_shown_ms": shown, "first_paint_ms": painted}
    if proc.poll() is None:
        time.sleep(idle_s)
        result.update(pss_reading(proc.pid))
        pids, table = tree(proc.pid)
        main = [p for p in counted(pids, table) if table[p]["comm"] not in ("WebKitWebProces", "WebKitNetworkPr")]
        if main:
            result["main_pss_by_mapping"] = pss_by_mapping(main[0], 15)
        result["load"] = load_average()
        if cpu_s > 0:
            before = cpu_seconds(proc.pid)
            time.sleep(cpu_s)
            result["cpu_s"] = round(cpu_seconds(proc.pid) - before, 3)
    else:
        result["error"] = f"exited early with code {proc.returncode}"
    stop(proc)
    return result


def newest_item(items_file, seen):
    try:
        with open(items_file) as f:
            lines = [l for l in f if l.strip()]
    except OSError:
        return None
    return json.loads(lines[-1])["service"] if len(lines) > seen else None


def tray_call(item, method, *args):
    import dbus

    name, _, path = item.partition("/")
    obj = dbus.SessionBus().get_object(name, "/" + path if path else "/StatusNotifierItem")
    getattr(obj, method)(*args, dbus_interface="org.kde.StatusNotifierItem")


def web_engine_processes(root):
    pids, table = tree(root)
    left = []
    for p in pids:
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if b"WebKit" in cmd or b"tovuvpn-window" in cmd:
            left.append(table[p]["comm"])
    return left


def measure_client(label, idle_s, cpu_s, grace_s, items_file, command):
    screen = Screen()
    try:
        with open(items_file) as f:
            seen = sum(1 for l in f if l.strip())
    except OSError:
        seen = 0
    proc, t0 = start(command)
    r = {"label": label, "grace_s": grace_s}
    spawned = {}
    mapped, shown, painted, wid = screen.wait_paint(proc.pid, t0, 120, proc, spawned=spawned)
    r["first_mapped_ms"], r["first_shown_ms"], r["first_paint_ms"] = mapped, shown, painted
    r["first_window_process_ms"] = spawned.get("tovuvpn-window")
    item = None
    end = time.monotonic() + 30
    while item is None and time.monotonic() < end:
        item = newest_item(items_file, seen)
        time.sleep(0.1)
    if painted is None or item is None or proc.poll() is not None:
        r["error"] = "no painted window" if painted is None else "no tray item" if item is None else "exited"
        stop(proc)
        return r
    resident = proc.pid

    # Open: the whole tree, split per process.
    time.sleep(idle_s)
    open_pss = pss_reading(resident)
    r["open_pss_kib"], r["open_pss_by_process"] = open_pss["pss_kib"], open_pss["pss_by_process"]
    r["open_uss_kib"] = open_pss["uss_kib"]
    r["load"] = load_average()
    pids, table = tree(resident)
    window = [p for p in pids if table[p]["comm"] == "tovuvpn-window"]
    if window:
        r["window_pss_by_mapping"] = pss_by_mapping(window[0], 15)

    # Closed, inside the grace period: hidden, the window process still alive.
    screen.close(wid)
    t_closed = time.monotonic()
    screen.wait_unmapped(resident, 10)
    time.sleep(min(1.0, grace_s / 4))
    hidden = pss_reading(resident)
    r["hidden_pss_kib"], r["hidden_uss_kib"] = hidden["pss_kib"], hidden["uss_kib"]
    tray_call(item, "Activate", 0, 0)
    t1 = time.monotonic()
    r["reopen_in_grace_mapped_ms"], _, r["reopen_in_grace_ms"], wid2 = screen.wait_paint(resident, t1, 30)
    r["reopen_in_grace_after_close_s"] = round(t1 - t_closed, 2)
    wid = wid2 or wid

    # Closed past the grace period: the resident alone.
    screen.close(wid)
    screen.wait_unmapped(resident, 10)
    end = time.monotonic() + grace_s + 30
    while web_engine_processes(resident) and time.monotonic() < end:
        time.sleep(0.1)
    time.sleep(2)  # let the resident settle after reaping its child
    r["web_engine_left"] = web_engine_processes(resident)
    closed = pss_reading(resident)
    r["closed_pss_kib"], r["closed_pss_by_process"] = closed["pss_kib"], closed["pss_by_process"]
    r["closed_uss_kib"] = closed["uss_kib"]
    r["resident_gui_libraries"] = mapped_libraries(resident, ("libgtk-", "libgdk-3", "libwebkit", "libjavascriptcore"))
    r["resident_pss_by_mapping"] = pss_by_mapping(resident)
    if cpu_s > 0:
        before = cpu_seconds(resident)
        time.sleep(cpu_s)
        r["closed_cpu_s"] = round(cpu_seconds(resident) - before, 3)

    # Reopen after the grace period: a new window process.
    tray_call(item, "Activate", 0, 0)
    t2 = time.monotonic()
    spawned = {}
    r["reopen_after_grace_mapped_ms"], _, r["reopen_after_grace_ms"], _ = screen.wait_paint(
        resident, t2, 60, spawned=spawned)
    r["reopen_after_grace_window_process_ms"] = spawned.get("tovuvpn-window")
    r["load_end"] = load_average()

    # 종료 from the tray menu; a signal if that does not end it.
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run([sys.executable, os.path.join(here, "..", "tests", "e2e", "sni.py"), "click", item, "종료"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30, check=False)
    try:
        proc.wait(timeout=15)
        r["quit_code"] = proc.returncode
    except subprocess.TimeoutExpired:
        r["quit_code"] = None
    stop(proc)
    return r


def main():
    mode, label = sys.argv[1], sys.argv[2]
    idle_s, cpu_s = float(sys.argv[3]), float(sys.argv[4])
    if mode == "client":
        result = measure_client(label, idle_s, cpu_s, float(sys.argv[5]), sys.argv[6], sys.argv[7:])
    else:
        result = measure_app(label, idle_s, cpu_s, sys.argv[5:])
    print(json.dumps(result, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
