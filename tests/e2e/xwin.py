#!/usr/bin/env python3
"""X11 and screenshot helpers for the application tests.

  xwin.py close WID            ask the window to close, as a title bar's close button does
  xwin.py mapstate WID         "viewable", "unviewable" or "unmapped"
  xwin.py wmclass WID          the window's WM_CLASS as "name class"
  xwin.py popup WID            exit 0 when the window is a popup (override-redirect: a tooltip, a
                               menu) or no longer there
  xwin.py pixel PNG X Y        the pixel's colour as #rrggbb
  xwin.py is PNG X Y #RRGGBB   exit 0 when the pixel is within a small distance of the colour
  xwin.py diff A.PNG B.PNG      bounding box "X0 Y0 X1 Y1" of the pixels that differ (exit 1 when none)
  xwin.py coloured PNG X0 Y0 X1 Y1   how many pixels in the box are clearly coloured (not grey)
  xwin.py find PNG #RRGGBB     centre "X Y N" of the largest patch of N pixels within a small
                               distance of the colour (exit 1 when there is none)
"""

import sys


def close(wid):
    from Xlib import X, display, protocol

    d = display.Display()
    win = d.create_resource_object("window", wid)
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=win, client_type=protocols,
                                         data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    win.send_event(event, event_mask=X.NoEventMask)
    d.flush()


def mapstate(wid):
    from Xlib import X, display

    d = display.Display()
    state = d.create_resource_object("window", wid).get_attributes().map_state
    return {X.IsViewable: "viewable", X.IsUnviewable: "unviewable"}.get(state, "unmapped")


def rgb(image, x, y):
    return image.convert("RGB").getpixel((x, y))


def find(path, colour, tolerance=10):
    """Centre and size of the largest connected patch of pixels close to `colour`."""
    from PIL import Image

    want = tuple(int(colour.lstrip("#")[i:i + 2], 16) for i in (0, 2, 4))
    image = Image.open(path).convert("RGB")
    w, h = image.size
    px = image.load()
    match = {(x, y) for y in range(h) for x in range(w)
             if all(abs(px[x, y][i] - want[i]) <= tolerance for i in range(3))}
    best = []
    while match:
        stack = [match.pop()]
        patch = []
        while stack:
            x, y = stack.pop()
            patch.append((x, y))
            for n in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                if n in match:
                    match.remove(n)
                    stack.append(n)
        if len(patch) > len(best):
            best = patch
    if not best:
        return None
    n = len(best)
    return sum(p[0] for p in best) // n, sum(p[1] for p in best) // n, n


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "close":
        close(int(args[0], 0))
    elif cmd == "mapstate":
        print(mapstate(int(args[0], 0)))
    elif cmd == "wmclass":
        from Xlib import display

        got = display.Display().create_resource_object("window", int(args[0], 0)).get_wm_class()
        print(*(got or ("", "")))
    elif cmd == "popup":
        from Xlib import display

        try:
            attrs = display.Display().create_resource_object("window", int(args[0], 0)).get_attributes()
        except Exception:
            sys.exit(0)  # gone meanwhile: no window either
        sys.exit(0 if attrs.override_redirect else 1)
    elif cmd == "pixel":
        from PIL import Image

        r, g, b = rgb(Image.open(args[0]), int(args[1]), int(args[2]))
        print(f"#{r:02x}{g:02x}{b:02x}")
    elif cmd == "is":
        from PIL import Image

        have = rgb(Image.open(args[0]), int(args[1]), int(args[2]))
        want = tuple(int(args[3].lstrip("#")[i:i + 2], 16) for i in (0, 2, 4))
        sys.exit(0 if all(abs(have[i] - want[i]) <= 12 for i in range(3)) else 1)
    elif cmd == "diff":
        from PIL import Image, ImageChops

        box = ImageChops.difference(Image.open(args[0]).convert("RGB"), Image.open(args[1]).convert("RGB")).getbbox()
        if not box:
            sys.exit(1)
        print(box[0], box[1], box[2] - 1, box[3] - 1)
    elif cmd == "coloured":
        from PIL import Image

        im = Image.open(args[0]).convert("RGB")
        x0, y0, x1, y1 = (int(a) for a in args[1:5])
        print(sum(1 for x in range(x0, x1 + 1) for y in range(y0, y1 + 1)
                  if max(im.getpixel((x, y))) - min(im.getpixel((x, y))) > 40))
    elif cmd == "find":
        found = find(args[0], args[1])
        if not found:
            sys.exit(1)
        print(*found)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
