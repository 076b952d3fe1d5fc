#!/usr/bin/env python3
"""What a screen reader hears from the real window: reads the application over AT-SPI while the
keyboard alone drives it (xdotool), against the local service and the stand-in core.

  speech.py WINDOW_ID HEALTH_PORT TRANSCRIPT

Listens to the events screen readers act on (children added to or text inserted into a live
region, focus, name changes of the focused object) and checks, step by step: each connection
state change is heard with its text, the focus stays on a named control, and the controls have
the roles and names a listener needs. Writes what was heard to TRANSCRIPT. Exit 1 on a failure.
"""

import os
import re
import socket
import subprocess
import sys
import threading
import time

import pyatspi
from gi.repository import GLib

WID, HEALTH_PORT, TRANSCRIPT = sys.argv[1], int(sys.argv[2]), sys.argv[3]
T0 = time.monotonic()
# The row the list path chooses with the arrow keys (the one after the fastest), as the card then
# names it.
CHOSEN = "대한민국 서울 1"
FOCUS_ROLES_NEVER = {"document web", "scroll pane", "filler", "frame", "application", "panel", "section"}
# Marks drawn for the eye only; none may reach a name or a cell's text.
DECOR = re.compile("[\u2713\u203a\u26a1\u2728\u2605\u25b8\U0001f1e6-\U0001f1ff\U0001f310]")

lock = threading.Lock()
heard = []    # (t, kind, text): what a screen reader speaks
focused = []  # (t, role, name)
problems = []


def now():
    return round(time.monotonic() - T0, 2)


def fresh_name(obj):
    # WebKitGTK changes names without telling: read past the client's cache.
    obj.clear_cache()
    return obj.name or ""


def text_of(obj):
    try:
        t = obj.queryText()
        return t.getText(0, -1)
    except Exception:
        return ""


def attributes(obj):
    try:
        return dict(a.split(":", 1) for a in obj.getAttributes() if ":" in a)
    except Exception:
        return {}


def live(obj):
    """The politeness of the live region the object is in, or None."""
    while obj is not None:
        a = attributes(obj)
        for key in ("container-live", "live"):
            if a.get(key) in ("polite", "assertive"):
                return a[key]
        if obj.getRoleName() in ("status bar", "alert", "log"):
            return "polite"
        if obj.getRoleName() in ("document web", "application"):
            return None
        obj = obj.parent
    return None


def on_event(e):
    try:
        kind = e.type
        if kind.startswith("object:children-changed:add") and live(e.source):
            child = e.any_data
            words = " ".join(filter(None, [fresh_name(child), text_of(child)])) if child else ""
            if words:
                with lock:
                    heard.append((now(), "live", words))
        elif kind.startswith("object:text-changed:insert") and live(e.source):
            with lock:
                heard.append((now(), "live", str(e.any_data)))
        elif kind.startswith("object:state-changed:focused") and e.detail1 == 1:
            role, name = e.source.getRoleName(), fresh_name(e.source)
            with lock:
                focused.append((now(), role, name))
                heard.append((now(), "focus", f"{name} ({role})"))
        elif kind.startswith("object:property-change:accessible-name"):
            if e.source.getState().contains(pyatspi.STATE_FOCUSED):
                with lock:
                    heard.append((now(), "name", fresh_name(e.source)))
    except Exception as x:  # an object gone meanwhile: nothing a reader would say either
        with lock:
            heard.append((now(), "error", repr(x)))


def on_main(fn):
    """Runs fn on the main loop (where AT-SPI is read) and returns its result."""
    box, done = [], threading.Event()

    def run():
        try:
            box.append(fn())
        except Exception as x:
            box.append(x)
        done.set()
        return False

    GLib.idle_add(run)
    if not done.wait(60):
        raise RuntimeError("the main loop did not answer")
    if isinstance(box[0], Exception):
        raise box[0]
    return box[0]


def extents(role, name):
    """Top and height of the first showing object of that role and name, on the screen."""
    for obj, _ in walk(app()):
        if obj.getRoleName() == role and fresh_name(obj) == name and obj.getState().contains(pyatspi.STATE_SHOWING):
            e = obj.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            return e.y, e.height
    return None


def app():
    desk = pyatspi.Registry.getDesktop(0)
    for i in range(desk.childCount):
        a = desk.getChildAtIndex(i)
        if a is not None and a.getRoleName() == "application" and fresh_name(a) == "TovuVPN":
            return a
    return None


def page_process():
    """The id of the process the page's document comes from, or None while there is none."""
    try:
        a = app()
        for obj, _ in walk(a) if a is not None else ():
            if obj.getRoleName() == "document web":
                return obj.get_process_id()
    except Exception:  # the tree changing under the walk
        pass
    return None


def walk(obj, depth=0):
    yield obj, depth
    for i in range(obj.childCount):
        c = obj.getChildAtIndex(i)
        if c is not None:
            yield from walk(c, depth + 1)


def screen():
    """The showing part of the page: (role, name, text, states) of every object."""
    a = app()
    out = []
    for obj, _ in walk(a):
        st = obj.getState()
        if obj.getRoleName() not in ("application", "frame") and not st.contains(pyatspi.STATE_SHOWING):
            continue
        out.append((obj.getRoleName(), fresh_name(obj), text_of(obj),
                    {s for s in ("focusable", "enabled", "checked") if st.contains(getattr(pyatspi, "STATE_" + s.upper()))}))
    return out


def check(ok, what):
    print(("ok   - " if ok else "FAIL - ") + what, flush=True)
    if not ok:
        problems.append(what)
    return ok


def key(*keys):
    subprocess.run(["xdotool", "key", "--clearmodifiers", "--delay", "250", *keys], check=True)


def wait_until(pred, seconds=45):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.2)
    return pred()


def marks():
    with lock:
        return len(heard), len(focused)


def live_since(mark):
    with lock:
        return [t for _, k, t in heard[mark[0]:] if k == "live"]


def focus_since(mark):
    with lock:
        return focused[mark[1]:]


def last_focus():
    with lock:
        return focused[-1][1:] if focused else None


def heard_in_order(got, want):
    """want: texts or patterns, in order; an item ("?", text) may be missing. Other utterances may
    come between (the region is polite), but each wanted one must come after the one before."""
    i = 0
    for w in want:
        optional = isinstance(w, tuple)
        pat = w[1] if optional else w
        j = next((k for k in range(i, len(got)) if (pat.fullmatch(got[k]) if hasattr(pat, "fullmatch") else got[k] == pat)), None)
        if j is None:
            if optional:
                continue
            return False
        i = j + 1
    return True


def step(name, keys, want_heard, want_focus, settle=None):
    """Presses keys, waits until the wanted utterances are heard (or time runs out) and checks
    the utterances, that no focus event went to an unnamed or container object, and where the
    focus is now."""
    mark = marks()
    for k in keys:
        key(k)
    wait_until(lambda: heard_in_order(live_since(mark), want_heard) and (settle is None or settle()))
    got = live_since(mark)
    check(heard_in_order(got, want_heard), f"{name}: heard {got}, want {[w if not isinstance(w, tuple) else w[1] + '?' for w in want_heard]}")
    lost = [f for f in focus_since(mark) if not f[2] or f[1] in FOCUS_ROLES_NEVER]
    check(not lost, f"{name}: the focus never went to an unnamed object or a container ({lost})")
    if want_focus is not None:
        # Once the change is heard, the focus stays on the named control.
        wait_until(lambda: on_main(focus_now) == want_focus, 10)
        check(on_main(focus_now) == want_focus, f"{name}: focus on {on_main(focus_now)}, want {want_focus}")


def focus_now():
    """The deepest object holding the focus, as (role, name), read fresh from the application."""
    best = None
    for obj, depth in walk(app()):
        obj.clear_cache()
        if obj.getState().contains(pyatspi.STATE_FOCUSED) and (best is None or depth > best[1]):
            best = (obj, depth)
    return (best[0].getRoleName(), fresh_name(best[0])) if best else None


def tab_to(name, role="push button", limit=14, back=False):
    for _ in range(limit):
        if last_focus() == (role, name):
            return True
        key("shift+Tab" if back else "Tab")
        time.sleep(0.4)
    return last_focus() == (role, name)


def screen_checks(label, want):
    """Roles and names of one screen: no control exposed as a combo box, every focusable control
    named, no decorative mark in any name or cell text, and the wanted (role, name) pairs there."""
    objs = on_main(screen)
    combos = [o[:2] for o in objs if o[0] == "combo box"]
    check(not combos, f"{label}: no control is a combo box ({combos})")
    unnamed = [o[:3] for o in objs if "focusable" in o[3] and not o[1] and o[0] not in ("document web", "scroll pane")]
    check(not unnamed, f"{label}: every focusable control has a name ({unnamed})")
    decor = [o[:3] for o in objs if DECOR.search(o[1]) or (o[0] in ("table cell", "push button", "radio button") and DECOR.search(o[2]))]
    check(not decor, f"{label}: no decorative mark is read ({decor})")
    pairs = {(o[0], o[1]) for o in objs}
    missing = [w for w in want if w not in pairs]
    check(not missing, f"{label}: roles and names present, missing {missing}")
    return objs


def scenario(first_page):
    if not wait_until(lambda: on_main(app) is not None, 60):
        check(False, "an application named TovuVPN is on the accessibility bus")
        return
    check(True, "the application's accessible name is TovuVPN")
    # This reader started after the window, as one a user turns on later does: the page's process
    # of then could not learn what it listens for, so the page must come back in one that can.
    check(wait_until(lambda: on_main(page_process) not in (None, first_page), 60),
          f"a reader that starts after the window gets the page from a process that knows it (was {first_page})")
    ready = lambda: ("paragraph", "연결하려면 탭") in {(r, t) for r, _, t, _ in on_main(screen)}
    check(wait_until(ready, 60), "the page is up: the status reads 연결하려면 탭")
    subprocess.run(["xdotool", "windowfocus", "--sync", WID], check=True)

    # The home screen in Tab order: named stops only, and round again from the last to the first.
    home = [("push button", "설정"), ("push button", "프리미엄"), ("push button", "FREE 요금제, 프리미엄"),
            ("push button", "일본 도쿄 1 자동"), ("push button", "새로고침"), ("push button", "연결"),
            ("push button", "로그"), ("push button", "광고"), ("push button", "설정")]
    mark = marks()
    for _ in home:
        key("Tab")
        time.sleep(0.4)
    wait_until(lambda: len(focus_since(mark)) >= len(home), 10)
    check([f[1:] for f in focus_since(mark)] == home, f"Tab goes round the home screen's named controls: {[f[1:] for f in focus_since(mark)]}")
    key("shift+Tab")
    wait_until(lambda: last_focus() == ("push button", "광고"), 10)
    check(last_focus() == ("push button", "광고"), f"Shift+Tab from the first control goes to the last: {last_focus()}")
    screen_checks("home", [("heading", "TovuVPN"), ("status bar", ""), ("image", "Tovu, 미소 짓는 얼굴")])
    # On the smallest screen the window must fit, the log's header and the ad bar are on it.
    if os.environ.get("TOVU_A11Y_SCREEN"):
        height = int(os.environ["TOVU_A11Y_SCREEN"].split("x")[1])
        for name in ("로그", "광고"):
            where = on_main(lambda name=name: extents("push button", name))
            check(where is not None and where[0] >= 0 and where[0] + where[1] <= height,
                  f"on a screen {height} high, {name} is on it ({where})")

    # Connection states from the heart alone, then from the server list: one table. Each row:
    # what, how to get there, the keys, what must be heard (in order; ("?", x) may be skipped when
    # the state passes within one frame), where the focus must be after.
    held = []

    def hold_port():
        # The last core may still be closing its port: wait for it.
        end = time.monotonic() + 30
        while True:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", HEALTH_PORT))
                break
            except OSError:
                s.close()
                if time.monotonic() > end:
                    raise
                time.sleep(0.5)
        s.listen(1)
        held.append(s)

    def free_port():
        while held:
            held.pop().close()

    # The failure is heard in words with what to try; the core's own line stays in the log.
    failed = re.compile(r"연결 실패\s+다른 프로그램이 .+", re.S)
    connected = re.compile(r"연결됨, .+")
    rows = [
        ("connect with the heart", lambda: tab_to("연결"), ["Return"],
         ["연결 중…", connected], ("push button", "연결 해제")),
        ("disconnect with the heart", None, ["Return"],
         [("?", "연결 해제 중…"), "연결하려면 탭"], ("push button", "연결")),
        ("a connect that fails (the core cannot open its port)", hold_port, ["Return"],
         [("?", "연결 중…"), failed], ("push button", "연결")),
        ("choosing a server in the list connects: the busy bar takes the focus, then the card",
         lambda: (free_port(), tab_to("일본 도쿄 1 자동", back=True)),
         ["Return", "Tab", "Tab", "Down", "Return"],
         ["연결 중…", connected], ("push button", CHOSEN)),
        ("disconnect after it", lambda: tab_to("연결 해제"), ["Return"],
         [("?", "연결 해제 중…"), "연결하려면 탭"], ("push button", "연결")),
    ]
    for name, before, keys, want, focus in rows:
        if before:
            before()
        step(name, keys, want, focus)
    free_port()

    # The list path in detail, from the focus events the last connect gave.
    with lock:
        path = [f[1:] for f in focused]
    seen = lambda item: item in path
    check(seen(("push button", "뒤로")), "opening the server list puts the focus on its back button")
    check(seen(("radio button", "가장 빠른 서버 (자동)")), "Tab reaches the chosen row of the list")
    check(seen(("progress bar", "연결 중…")), "the busy bar that takes the focus is named")

    # Inside the dialogs: roles, names, no combo boxes, and the log row.
    tab_to("설정", back=True)
    key("Return")
    wait_until(lambda: last_focus() == ("push button", "뒤로"), 10)
    # What shows of it at the window's size; the log row further down is reached by Tab below.
    screen_checks("settings", [("dialog", "설정"), ("radio button", "자동 (시스템 설정 따름)"),
                               ("toggle button", "연결이 끊기면 자동으로 다시 연결 켬"),
                               ("toggle button", "킬 스위치 끔")])
    key("Escape")
    tab_to("프리미엄")
    key("Return")
    wait_until(lambda: last_focus() == ("push button", "뒤로"), 10)
    objs = screen_checks("premium", [("dialog", "프리미엄")])
    cells = [t for r, _, t, _ in objs if r == "table cell"]
    check("전체" in cells and "5대" in cells, f"premium cells read their values alone ({cells})")
    key("Escape")
    tab_to(CHOSEN)
    key("Return")
    wait_until(lambda: last_focus() == ("push button", "뒤로"), 10)
    objs = screen_checks("server list", [("dialog", "서버 선택"), ("radio button", "가장 빠른 서버 (자동)")])
    radios = [o for o in objs if o[0] == "radio button"]
    check(sum("checked" in o[3] for o in radios) == 1, f"one row is checked ({[(o[1], sorted(o[3])) for o in radios]})")
    # One Tab stop: from the back button, Tab, Tab reach the checked row, the next Tab leaves the rows.
    mark = marks()
    key("Tab", "Tab", "Tab")
    wait_until(lambda: len(focus_since(mark)) >= 3, 10)
    got = [f[1:] for f in focus_since(mark)]
    check([g[0] for g in got] == ["push button", "radio button", "push button"],
          f"the list's rows are one Tab stop ({got})")
    key("Escape")

    tab_to("설정", back=True)
    key("Return")
    wait_until(lambda: last_focus() == ("push button", "뒤로"), 10)
    tab_to("연결 로그 보기", back=True)
    mark = marks()
    key("Return")
    wait_until(lambda: len(focus_since(mark)) >= 1, 10)
    check(last_focus() is not None and last_focus()[1] == "로그" and last_focus()[0] != "push button",
          f"연결 로그 보기 puts the focus on the log ({last_focus()})")


def main():
    # The page is there before this reader starts listening.
    if not wait_until(lambda: page_process() is not None, 60):
        check(False, "the page's document is on the accessibility bus")
    first_page = page_process()
    types = ["object:children-changed", "object:text-changed:insert", "object:state-changed:focused",
             "object:property-change:accessible-name"]
    pyatspi.Registry.registerEventListener(on_event, *types)

    def drive():
        try:
            scenario(first_page)
        except Exception as x:
            check(False, f"the run stopped: {x!r}")
        GLib.idle_add(lambda: pyatspi.Registry.stop())

    threading.Thread(target=drive, daemon=True).start()
    pyatspi.Registry.start()
    with open(TRANSCRIPT, "w", encoding="utf-8") as f:
        for t, k, text in heard:
            f.write(f"{t:7.2f} {k:5} {text}\n")
    print(f"a11y: {len(problems)} problem(s); transcript in {TRANSCRIPT}")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
