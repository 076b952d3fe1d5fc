#!/usr/bin/env python3
"""What Orca itself says about the real window: the keyboard alone drives it (xdotool) while Orca
speaks through speech-dispatcher, whose log holds every utterance.

  orca.py WINDOW_ID HEALTH_PORT SPEECHD_LOG TRANSCRIPT

A table of steps (keys, then what must be heard and what must not), each followed by Orca's
"where am I" (KP_Enter), which must tell the state just reached and never an older one. Writes
what Orca said per step to TRANSCRIPT. Exit 1 on a failure.

With TOVU_NO_ANNOUNCE=1 (the window announces nothing) it is the control: Orca must speak and
reach the heart, and then the first steps must fail; exit 0 only then.
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

WID, HEALTH_PORT, LOG, TRANSCRIPT = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
QUEUED = re.compile(r"Queueing message \|(.*)\| with priority")
TAGS = re.compile(r"<[^>]*>")
problems = []
CONTROL = os.environ.get("TOVU_NO_ANNOUNCE") == "1"
control_failures = []
transcript = []
offset = 0
said = []


def check(ok, what):
    print(("ok   - " if ok else "FAIL - ") + what, flush=True)
    if not ok:
        problems.append(what)
    return ok


def read_speech():
    """Appends what speech-dispatcher was given since the last read."""
    global offset
    try:
        with open(LOG, "rb") as f:
            f.seek(offset)
            chunk = f.read()
    except FileNotFoundError:
        return
    end = chunk.rfind(b"\n") + 1
    offset += end
    for line in chunk[:end].decode("utf-8", "replace").splitlines():
        m = QUEUED.search(line)
        if m:
            said.append(TAGS.sub("", m.group(1)).strip())


def mark():
    read_speech()
    return len(said)


def since(m):
    read_speech()
    return said[m:]


def key(*keys):
    subprocess.run(["xdotool", "key", "--clearmodifiers", "--delay", "300", *keys], check=True)


def wait_for(m, pattern, seconds=None):
    seconds = seconds or (15 if CONTROL else 40)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if any(re.search(pattern, u) for u in since(m)):
            return True
        time.sleep(0.3)
    return False


def quiet(m, seconds=1.5, limit=15):
    """Waits until Orca has said nothing new for a while."""
    end = time.monotonic() + limit
    n = len(since(m))
    calm = time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.3)
        k = len(since(m))
        if k != n:
            n, calm = k, time.monotonic()
        elif time.monotonic() - calm >= seconds:
            return


def tab_to(name, back=False, limit=14):
    """Tabs until Orca names the control (NAME push button)."""
    want = re.compile(re.escape(name) + r" push button\.?")
    for _ in range(limit):
        m = mark()
        key("shift+Tab" if back else "Tab")
        wait_for(m, r"push button", 5)
        quiet(m, 0.5, 4)
        if any(want.fullmatch(u) for u in since(m)):
            return True
    return False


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


def kill_core():
    """Ends the running stand-in core as a crash would (the record lists every core started)."""
    with open(os.environ["TOVU_STANDIN_RECORD"], encoding="utf-8") as f:
        pids = [json.loads(l)["pid"] for l in f if l.strip()]
    for pid in reversed(pids):
        try:
            os.kill(pid, signal.SIGKILL)
            return
        except ProcessLookupError:
            continue


def connect():
    m = mark()
    key("Return")
    ok = wait_for(m, r"연결됨")
    quiet(m)
    return ok


def step(name, before, keys, must, where, never=()):
    """must: patterns heard in order after the keys; where: what "where am I" must say; never:
    patterns no utterance of the step may match."""
    if before and before() is False:
        check(False, f"{name}: could not get there")
        return
    m = mark()
    for k in keys:
        if callable(k):
            k()
        else:
            key(k)
    got_all = True
    for pat in must:
        if not wait_for(m, pat):
            got_all = False
            break
    quiet(m)
    heard = since(m)
    check(got_all and in_order(heard, must), f"{name}: heard {heard}, want {must} in order")
    w = mark()
    key("KP_Enter")
    wait_for(w, where, 10)
    quiet(w)
    asked = since(w)
    check(any(re.search(where, u) for u in asked), f"{name}: where am I says {asked}, want {where!r}")
    bad = [u for u in heard + asked for p in never if re.search(p, u)]
    check(not bad, f"{name}: nothing stale or unwanted is said ({bad})")
    transcript.append((name, heard, asked))


def in_order(got, want):
    i = 0
    for pat in want:
        j = next((k for k in range(i, len(got)) if re.search(pat, got[k])), None)
        if j is None:
            return False
        i = j + 1
    return True


def main():
    m = mark()
    if not check(wait_for(0, r"^Screen reader on", 60), "Orca is speaking"):
        return
    subprocess.run(["xdotool", "windowfocus", "--sync", WID], check=True)
    if not check(tab_to("연결"), "Tab reaches the heart, named 연결"):
        return
    # Each change is heard with its words; "where am I" tells the state now, never the last one.
    rows = [
        ("connect with the heart", None, ["Return"],
         [r"연결 중…", r"연결됨"], r"연결 해제 push button.*연결됨", [r"연결하려면 탭", r"percent"]),
        ("disconnect with the heart", None, ["Return"],
         [r"연결하려면 탭"], r"^연결 push button.*연결하려면 탭", [r"연결됨"]),
        ("a connect that fails (the core cannot open its port)", hold_port, ["Return"],
         [r"연결 실패"], r"^연결 push button.*연결 실패", [r"연결됨", r"연결하려면 탭"]),
        ("a server chosen from the list connects and is named",
         lambda: (free_port(), tab_to("일본 도쿄 1 자동", back=True)),
         ["Return", "Tab", "Tab", "Down", "Return"],
         [r"연결됨, 대한민국 서울 1"], r"대한민국 서울 1", [r"연결 실패", r"percent"]),
        ("disconnect after it", lambda: tab_to("연결 해제"), ["Return"],
         [r"연결하려면 탭"], r"^연결 push button.*연결하려면 탭", [r"연결됨"]),
        ("a drop (the core killed) is told, then the reconnect and being back", connect, [kill_core],
         [r"연결이 끊어짐", r"다시 연결 중", r"다시 연결됨"], r"연결 해제 push button.*연결됨",
         [r"연결하려면 탭"]),
    ]
    if CONTROL:
        # Orca works (it spoke and named the heart); now the changes must go unheard.
        before = len(problems)
        for row in rows[:2]:
            step(*row)
        control_failures.extend(problems[before:])
        del problems[before:]
        return
    for row in rows:
        step(*row)
    free_port()
    del m


if __name__ == "__main__":
    try:
        main()
    except Exception as x:
        check(False, f"the run stopped: {x!r}")
    with open(TRANSCRIPT, "w", encoding="utf-8") as f:
        for name, heard, asked in transcript:
            f.write(f"## {name}\nheard: {' | '.join(heard)}\nwhere am I: {' | '.join(asked)}\n")
    if CONTROL:
        ok = not problems and bool(control_failures)
        print(f"orca control (announcements off): {len(control_failures)} check(s) failed as they must; "
              f"{'ok' if ok else 'FAIL: the test cannot tell announcing from not'}")
        sys.exit(0 if ok else 1)
    print(f"orca: {len(problems)} problem(s); transcript in {TRANSCRIPT}")
    sys.exit(1 if problems else 0)
