#!/usr/bin/env python3
"""The benchmark's table from measure.py's JSON lines: median and [min-max] over the runs.

  summary.py RESULTS.jsonl CPU_S GRACE_MS
"""

import json
import statistics
import sys


def main():
    path, cpu_s, grace_ms = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    rows = {}
    for line in open(path):
        if line.strip():
            r = json.loads(line)
            rows.setdefault(r["label"], []).append(r)

    def values(label, key):
        return [r[key] for r in rows.get(label, []) if r.get(key) is not None]

    def med(label, key):
        v = values(label, key)
        return statistics.median(v) if v else None

    def cell(label, key, unit):
        v = values(label, key)
        n = len(rows.get(label, []))
        if not v:
            return f"none (0/{n})"
        scale, fmt = {"MiB": (1 / 1024, "{:.1f}"), "ms": (1, "{:.0f}"), "s": (1, "{:.2f}")}[unit]
        m, lo, hi = (fmt.format(x * scale) for x in (statistics.median(v), min(v), max(v)))
        missing = f" ({len(v)}/{n})" if len(v) < n else ""
        return f"{m} {unit} [{lo}-{hi}]{missing}"

    table = [
        ("first paint at start", [("client", "first_paint_ms", "ms"), ("bare", "first_paint_ms", "ms"),
                                  ("bare+tuned", "first_paint_ms", "ms"), ("riseup-vpn", "first_shown_ms", "ms")]),
        ("  of which until mapped", [("client", "first_mapped_ms", "ms")]),
        ("  window process started", [("client", "first_window_process_ms", "ms")]),
        ("peer's main view at start", [("riseup-vpn", "first_paint_ms", "ms")]),
        ("PSS, window open", [("client", "open_pss_kib", "MiB"), ("bare", "pss_kib", "MiB"),
                              ("bare+tuned", "pss_kib", "MiB"), ("riseup-vpn", "pss_kib", "MiB")]),
        ("USS, window open", [("client", "open_uss_kib", "MiB"), ("bare", "uss_kib", "MiB"),
                              ("bare+tuned", "uss_kib", "MiB"), ("riseup-vpn", "uss_kib", "MiB")]),
        ("PSS, hidden in grace", [("client", "hidden_pss_kib", "MiB")]),
        ("USS, hidden in grace", [("client", "hidden_uss_kib", "MiB")]),
        ("PSS, closed after grace", [("client", "closed_pss_kib", "MiB")]),
        ("USS, closed after grace", [("client", "closed_uss_kib", "MiB")]),
        ("reopen inside grace", [("client", "reopen_in_grace_ms", "ms")]),
        ("  of which until mapped", [("client", "reopen_in_grace_mapped_ms", "ms")]),
        ("reopen after grace", [("client", "reopen_after_grace_ms", "ms")]),
        ("  of which until mapped", [("client", "reopen_after_grace_mapped_ms", "ms")]),
        ("  window process started", [("client", "reopen_after_grace_window_process_ms", "ms")]),
        (f"idle CPU over {cpu_s:.0f} s", [("client", "closed_cpu_s", "s"), ("riseup-vpn", "cpu_s", "s")]),
    ]
    subjects = ["client", "bare", "bare+tuned", "riseup-vpn"]
    print()
    print(f"grace period {grace_ms} ms; median [min-max] over runs; the peer's first paint is its first"
          " window with a picture (its splash screen)")
    print(f'{"":28}' + "".join(f"{s:>28}" for s in subjects))
    for title, cells in table:
        line = {s: "" for s in subjects}
        for label, key, unit in cells:
            line[label] = cell(label, key, unit)
        print(f"{title:28}" + "".join(f"{line[s]:>28}" for s in subjects))
    extra = [label for label in rows if label not in subjects and label != "warm-up"]
    for label in extra:
        print(f"{label:28}first paint {cell(label, 'first_paint_ms', 'ms')}, PSS {cell(label, 'pss_kib', 'MiB')}")
    loads = [r["load"] for rs in rows.values() for r in rs if "load" in r]
    if loads:
        print(f"load average (1 min) during the readings: {min(loads):.1f}-{max(loads):.1f}")

    print()
    print("targets (medians):")

    def verdict(ok):
        return "met" if ok else "MISSED"

    closed, peer = med("client", "closed_pss_kib"), med("riseup-vpn", "pss_kib")
    if closed and peer:
        print(f"  closed-window PSS <= 0.1 x riseup-vpn: {closed / 1024:.1f} MiB = {closed / peer:.3f} x"
              f" ({peer / 1024:.1f} MiB) -> {verdict(closed <= 0.1 * peer)}")
    closed_u, peer_u = med("client", "closed_uss_kib"), med("riseup-vpn", "uss_kib")
    if closed_u and peer_u:
        print(f"    the same in USS: {closed_u / 1024:.1f} MiB = {closed_u / peer_u:.3f} x ({peer_u / 1024:.1f} MiB)")
    opened, tuned = med("client", "open_pss_kib"), med("bare+tuned", "pss_kib")
    if opened and tuned:
        print(f"  open-window PSS within 5 % of the tuned bare window: {opened / tuned * 100 - 100:+.1f} %"
              f" -> {verdict(opened <= tuned * 1.05)}")
    opened_u, tuned_u = med("client", "open_uss_kib"), med("bare+tuned", "uss_kib")
    if opened_u and tuned_u:
        print(f"    the same in USS: {opened_u / tuned_u * 100 - 100:+.1f} %")
    after, first = med("client", "reopen_after_grace_ms"), med("client", "first_paint_ms")
    if after and first:
        pairs = [(r["reopen_after_grace_ms"], r["first_paint_ms"]) for r in rows.get("client", [])
                 if r.get("reopen_after_grace_ms") and r.get("first_paint_ms")]
        slower = sum(1 for a, f in pairs if a > f)
        print(f"  reopen after grace no slower than first start: {after:.0f} ms vs {first:.0f} ms"
              f" (slower in {slower} of {len(pairs)} runs) -> {verdict(after <= first)}")
    inside = med("client", "reopen_in_grace_ms")
    if inside is not None:
        print(f"  reopen inside grace < 100 ms: {inside:.0f} ms -> {verdict(inside < 100)}")
    cpu = med("client", "closed_cpu_s")
    if cpu is not None:
        share = cpu / cpu_s * 100
        print(f"  resident idle CPU near zero: {cpu:.2f} s over {cpu_s:.0f} s = {share:.2f} % of a core"
              f" -> {verdict(share < 0.2)}")

    print()
    print("the grace period (medians):")
    hidden = med("client", "hidden_pss_kib")
    if hidden and closed:
        print(f"  costs {(hidden - closed) / 1024:.1f} MiB while it runs ({hidden / 1024:.1f} MiB hidden,"
              f" {closed / 1024:.1f} MiB after)")
    if inside is not None and after:
        print(f"  gains {after - inside:.0f} ms on a reopen inside it ({inside:.0f} ms vs {after:.0f} ms)")

    client = rows.get("client", [])
    if client:
        print()
        print("where the client's memory is (medians, MiB):")
        for key, title in (("open_pss_by_process", "window open"), ("closed_pss_by_process", "closed")):
            names = sorted({n for r in client for n in r.get(key, {})})
            parts = [f"{n} {statistics.median([r[key][n] for r in client if n in r.get(key, {})]) / 1024:.1f}"
                     for n in names]
            print(f"  {title}: " + ", ".join(parts))
        last = client[-1]
        top = ", ".join(f"{n} {v / 1024:.2f}" for n, v in last.get("resident_pss_by_mapping", {}).items())
        print(f"  resident closed, largest mappings (last run): {top}")
        top = ", ".join(f"{n} {v / 1024:.2f}" for n, v in last.get("window_pss_by_mapping", {}).items())
        if top:
            print(f"  window process open, largest mappings (last run): {top}")
        bare = rows.get("bare+tuned", [])
        if bare and bare[-1].get("main_pss_by_mapping"):
            top = ", ".join(f"{n} {v / 1024:.2f}" for n, v in bare[-1]["main_pss_by_mapping"].items())
            print(f"  tuned bare window's UI process, largest mappings (last run): {top}")
        print(f"  GTK/WebKit libraries mapped in the resident: {last.get('resident_gui_libraries') or 'none'}")
        left = sorted({n for r in client for n in r.get("web_engine_left", [])})
        print(f"  window or web-engine processes left after the grace period: {left or 'none'}")
        codes = sorted({str(r.get("quit_code")) for r in client})
        print(f"  exit code after 종료: {', '.join(codes)}")
        errors = [r["error"] for rs in rows.values() for r in rs if "error" in r]
        if errors:
            print(f"  errors: {errors}")


if __name__ == "__main__":
    main()
