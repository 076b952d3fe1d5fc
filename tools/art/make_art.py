#!/usr/bin/python3
"""Draws Tovu, the mascot, and the logo artwork; rerun it to regenerate every picture.

    /usr/bin/python3 tools/art/make_art.py [repository root]

The girl is a 40 x 40 pixel sprite built from simple shapes plus hand-placed face
details, then scaled up with nearest-neighbour sampling so every art pixel stays a
crisp square. Outputs (all 8-bit RGBA PNG unless noted):

    page/assets/character_{idle,busy,connected,failed}.png   1024 x 1024
    page/assets/logo_tovu_face.png                            256 x 256
    page/assets/logo_tovu_wordmark.png                        632 x 135
    backend/icons/tray-colour.png, tray-grey.png              256 x 256
    backend/icons/icon.png (256 x 256), icon.ico (16 to 256)
    packaging/icons/NxN.png                                   the desktop icon at the hicolor
                                                              sizes, 16 to 512
"""

import os
import sys

from PIL import Image, ImageDraw, ImageFont

GRID = 40
CENTRE = (GRID - 1) / 2  # 19.5: the sprite is symmetric about this column line

PALETTE = {
    'hair': (234, 106, 38),
    'hair_hi': (255, 160, 80),
    'hair_sh': (196, 74, 24),
    'hair_ln': (122, 42, 16),
    'skin': (255, 226, 200),
    'skin_sh': (246, 190, 158),
    'skin_ln': (176, 100, 72),
    'blush': (255, 150, 150),
    'eye': (52, 30, 24),
    'eye_lo': (120, 64, 40),
    'white': (255, 255, 255),
    'cream': (255, 244, 220),
    'cream_sh': (236, 214, 172),
    'cream_ln': (168, 132, 88),
    'pina': (255, 150, 46),
    'pina_sh': (228, 116, 24),
    'pina_ln': (150, 66, 14),
    'ribbon': (46, 170, 88),
    'ribbon_sh': (30, 126, 64),
    'ribbon_ln': (20, 86, 44),
    'mouth': (150, 40, 52),
    'tongue': (246, 110, 118),
    'tear': (120, 200, 255),
    'tear_hi': (214, 240, 255),
    'spark': (255, 214, 64),
    'sweat': (150, 214, 255),
}


class Sprite:
    def __init__(self):
        self.px = [[None] * GRID for _ in range(GRID)]

    def get(self, x, y):
        if 0 <= x < GRID and 0 <= y < GRID:
            return self.px[y][x]
        return None

    def put(self, x, y, colour):
        if 0 <= x < GRID and 0 <= y < GRID:
            self.px[y][x] = colour

    def fill(self, mask, colour, line=None):
        """Paints a mask; its own edge pixels take the line colour (layered line art)."""
        for (x, y) in mask:
            edge = any((x + dx, y + dy) not in mask for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)))
            self.put(x, y, line if (line and edge) else colour)

    def mirror_put(self, x, y, colour):
        self.put(x, y, colour)
        self.put(GRID - 1 - x, y, colour)


def ellipse(cx, cy, rx, ry):
    out = set()
    for y in range(GRID):
        for x in range(GRID):
            if ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0:
                out.add((x, y))
    return out


def mirrored(mask):
    return mask | {(GRID - 1 - x, y) for (x, y) in mask}


def rows(spec):
    """Mask from {y: (x0, x1)} inclusive spans on the left half, mirrored."""
    out = set()
    for y, (x0, x1) in spec.items():
        for x in range(x0, x1 + 1):
            out.add((x, y))
    return mirrored(out)


# ---------------------------------------------------------------------------
# The body and the head, shared by every face

def edge_pixels(mask):
    return {(x, y) for (x, y) in mask
            if any((x + dx, y + dy) not in mask for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)))}


HEART = ['.XX..XX.', 'XXXXXXXX', '.XXXXXX.', '..XXXX..', '...XX...']


def body_layers(s):
    P = PALETTE
    # Blouse with puffed sleeves: rounded shoulders down to the bottom edge.
    blouse = set()
    for y in range(28, GRID):
        hw = min(13.5, 5.5 + (y - 27) * 2.3)
        for x in range(GRID):
            if abs(x - CENTRE) <= hw:
                blouse.add((x, y))
    blouse |= mirrored(ellipse(7.6, 34.6, 3.6, 4.6))
    s.fill(blouse, P['cream'], P['cream_ln'])

    # Pinafore: the front panel and the straps over the shoulders.
    pina = set()
    for y in range(32, GRID):
        hw = min(9.5, 6.5 + (y - 32) * 1.5)
        for x in range(GRID):
            if abs(x - CENTRE) <= hw:
                pina.add((x, y))
    straps = set()
    for y in range(28, 33):
        for x in (12, 13, 14):
            straps.add((x + (y - 28) // 3, y))
    straps = mirrored(straps)
    s.fill(pina | straps, P['pina'], P['pina_ln'])
    # Shade along the right side and under the straps.
    for (x, y) in pina:
        if x >= 27 and s.get(x, y) == P['pina']:
            s.put(x, y, P['pina_sh'])
    for x in range(14, 26):
        if s.get(x, 33) == P['pina']:
            s.put(x, 33, P['pina_sh'])
    # Buttons where the straps meet the panel.
    s.mirror_put(14, 32, P['cream'])
    # A little heart on the front.
    for j, line in enumerate(HEART):
        for i, ch in enumerate(line):
            if ch == 'X':
                s.put(16 + i, 34 + j, P['cream'])
    s.put(17, 34, P['white'])

    # Neck.
    neck = {(x, y) for x in range(17, 23) for y in range(25, 30)}
    s.fill(neck, P['skin_sh'], P['skin_ln'])

    # Peter Pan collar: two round flaps meeting under the chin.
    flap = {(x, y) for (x, y) in ellipse(16.0, 29.9, 4.6, 2.5) if x <= 19}
    s.fill(mirrored(flap), P['cream'], P['cream_ln'])
    for (x, y) in mirrored(flap):
        if y == 31 and s.get(x, y) == P['cream']:
            s.put(x, y, P['cream_sh'])
    # Ribbon bow at the collar.
    for (x, y) in ((17, 29), (18, 29), (19, 29), (18, 30), (17, 30), (18, 28)):
        s.mirror_put(x, y, P['ribbon'])
    s.mirror_put(19, 29, P['ribbon_sh'])
    s.mirror_put(17, 28, P['ribbon_sh'])
    s.mirror_put(19, 30, P['ribbon_sh'])


def braid(s, side):
    """One braid hanging in front of the shoulder; side -1 is on our left."""
    P = PALETTE

    def flip(mask):
        return mask if side < 0 else {(GRID - 1 - x, y) for (x, y) in mask}

    def X(x):
        return x if side < 0 else GRID - 1 - x

    centres = [(8.0, 21.5), (7.4, 24.5), (7.2, 27.5), (7.2, 30.3)]
    lobes = [flip(ellipse(cx, cy, 2.9, 1.95)) for (cx, cy) in centres]
    whole = set().union(*lobes)
    s.fill(whole, P['hair'], P['hair_ln'])
    # Each plait overlaps the one above it: a shade arc marks the seam.
    for lobe in lobes[1:]:
        for (x, y) in lobe:
            if (x, y - 1) not in lobe and (x, y) not in edge_pixels(whole):
                s.put(x, y, P['hair_sh'])
    for i, (cx, cy) in enumerate(centres):
        s.put(X(int(round(cx)) - 1), int(round(cy)), P['hair_hi'])
        s.put(X(int(round(cx))), int(round(cy)), P['hair_hi'])
    # Ribbon tie and the tuft below it.
    tie = {(x, y) for x in range(5, 10) for y in (32, 33)} | {(4, 31), (10, 31), (4, 34), (10, 34)}
    s.fill(flip(tie), P['ribbon'], None)
    for (x, y) in ((4, 31), (10, 31), (4, 34), (10, 34), (5, 34), (9, 34)):
        s.put(X(x), y, P['ribbon_sh'])
    s.put(X(7), 33, P['ribbon_sh'])
    tuft = {(x, y) for x in range(6, 9) for y in (34, 35)} | {(5, 35), (9, 35), (5, 36), (7, 36), (9, 36)}
    s.fill(flip(tuft), P['hair'], P['hair_ln'])
    s.put(X(7), 35, P['hair_hi'])


# Lowest row the fringe reaches in each column: clumps with notches between them.
FRINGE = {
    8: 22, 9: 21, 10: 19, 11: 16, 12: 15, 13: 14, 14: 14, 15: 13, 16: 13, 17: 13, 18: 12, 19: 11,
    20: 11, 21: 12, 22: 12, 23: 13, 24: 13, 25: 13, 26: 14, 27: 14, 28: 15, 29: 16, 30: 19, 31: 21,
}


def head_layers(s):
    P = PALETTE
    braid(s, -1)
    braid(s, 1)

    # Hair mass behind the face.
    cap = {(x, y) for (x, y) in ellipse(CENTRE, 14.0, 12.9, 12.0) if y <= 21}
    s.fill(cap, P['hair'], P['hair_ln'])

    face = ellipse(CENTRE, 18.2, 10.4, 8.9)
    s.fill(face, P['skin'], P['skin_ln'])

    fringe = {(x, y) for (x, y) in face | cap if x in FRINGE and y <= FRINGE[x]}
    fringe |= {(x, y) for (x, y) in cap if x not in FRINGE}
    hair = (cap - face) | fringe
    # Repaint the hair in front of the face, keeping one outline around the whole head.
    for (x, y) in fringe:
        s.put(x, y, P['hair'])
    for (x, y) in edge_pixels(hair):
        if (x, y) in fringe:
            s.put(x, y, P['hair_ln'])
    # Fringe tips: shade instead of a hard line where they lie on the forehead.
    for x, low in FRINGE.items():
        if (x, low + 1) in face and s.get(x, low + 1) == P['skin'] and 11 <= x <= 28:
            s.put(x, low + 1, P['skin_sh'])
    # A stray tuft on top.
    for (x, y) in ((21, 0), (22, 0), (20, 1), (23, 1), (19, 2)):
        s.put(x, y, P['hair_ln'])
    for (x, y) in ((21, 1), (22, 1), (20, 2), (21, 2)):
        s.put(x, y, P['hair'])
    # Shine across the crown.
    for (x, y) in ((11, 7), (12, 6), (13, 6), (14, 5), (15, 5), (16, 5), (12, 7),
                   (23, 5), (24, 5), (25, 6), (26, 6), (27, 7)):
        s.put(x, y, P['hair_hi'])
    # Strands in the fringe.
    for (x, y) in ((14, 11), (14, 12), (15, 10), (19, 9), (19, 10), (20, 9), (20, 10), (25, 10), (25, 11), (24, 12)):
        s.put(x, y, P['hair_sh'])


# ---------------------------------------------------------------------------
# Faces

EYE_L = (13, 16)  # top-left cell of the left eye; the right eye mirrors it


def eyes_open(s, top=16):
    P = PALETTE
    x0 = EYE_L[0]
    for dy, row in enumerate(('.EE', 'EWE', 'EEE', 'ELE')):
        for dx, ch in enumerate(row):
            c = {'E': P['eye'], 'W': P['white'], 'L': P['eye_lo']}.get(ch)
            if c:
                s.put(x0 + dx, top + dy, c)
                # Mirrored, so the highlights face each other like a real pair of eyes.
                s.put(GRID - 1 - (x0 + dx), top + dy, c)
    s.mirror_put(x0 - 1, top, P['eye'])


def blush(s, y=21):
    P = PALETTE
    for x in (12, 13, 14):
        s.mirror_put(x, y, P['blush'])


def face_idle(s):
    P = PALETTE
    eyes_open(s)
    blush(s)
    for (x, y) in ((18, 22), (19, 23), (20, 23), (21, 22)):
        s.put(x, y, P['mouth'])


def face_busy(s):
    P = PALETTE
    eyes_open(s, top=15)
    blush(s)
    # A small round "oh".
    for (x, y) in ((19, 22), (20, 22), (18, 23), (21, 23), (18, 24), (21, 24), (19, 25), (20, 25)):
        s.put(x, y, P['mouth'])
    for (x, y) in ((19, 23), (20, 23), (19, 24), (20, 24)):
        s.put(x, y, P['tongue'])
    s.put(19, 23, P['mouth'])
    s.put(20, 23, P['mouth'])
    # A sweat drop beside the head.
    drop = ['..L..', '.LSL.', 'LSSSL', 'LWSSL', '.LLL.']
    for j, line in enumerate(drop):
        for i, ch in enumerate(line):
            c = {'L': (64, 134, 196), 'S': P['sweat'], 'W': P['white']}.get(ch)
            if c:
                s.put(32 + i, 9 + j, c)


def face_connected(s):
    P = PALETTE
    # Happy closed eyes: two little arches.
    for (x, y) in ((12, 18), (13, 17), (14, 17), (15, 18)):
        s.mirror_put(x, y, P['eye'])
        s.mirror_put(x, y, P['eye'])
    s.mirror_put(13, 16, P['eye'])
    s.mirror_put(14, 16, P['eye'])
    s.mirror_put(12, 17, P['eye'])
    s.mirror_put(15, 17, P['eye'])
    s.mirror_put(13, 17, P['skin'])
    s.mirror_put(14, 17, P['skin'])
    for y in (20, 21):
        for x in (11, 12, 13):
            s.mirror_put(x, y, P['blush'])
    # Wide open smile.
    mouth = ['MMMMMM', 'MWWWWM', 'MTTTTM', '.MTTM.', '..MM..']
    for j, line in enumerate(mouth):
        for i, ch in enumerate(line):
            c = {'M': P['mouth'], 'W': P['white'], 'T': P['tongue']}.get(ch)
            if c:
                s.put(17 + i, 22 + j, c)
    s.put(18, 24, P['mouth'])
    s.put(21, 24, P['mouth'])
    # Sparkles.
    for (cx, cy) in ((4, 8), (35, 5)):
        for (dx, dy) in ((0, -1), (-1, 0), (0, 0), (1, 0), (0, 1)):
            s.put(cx + dx, cy + dy, P['spark'])
    s.put(36, 16, P['spark'])
    s.put(2, 14, P['spark'])


def face_failed(s):
    P = PALETTE
    # Sad eyes, lids lowered.
    x0 = EYE_L[0]
    for dy, row in enumerate(('EEE', 'EWE', 'ELE')):
        for dx, ch in enumerate(row):
            c = {'E': P['eye'], 'W': P['white'], 'L': P['eye_lo']}.get(ch)
            s.put(x0 + dx, 17 + dy, c)
            s.put(GRID - 1 - (x0 + dx), 17 + dy, c)
    # Worried brows, inner ends raised.
    for (x, y) in ((12, 16), (13, 16), (14, 15), (15, 15)):
        s.mirror_put(x, y, P['skin_ln'])
    # Tears running down the cheeks.
    for (x, y) in ((13, 20), (13, 21), (12, 22), (13, 22), (14, 22), (13, 23)):
        s.mirror_put(x, y, P['tear'])
    s.mirror_put(12, 22, P['tear_hi'])
    s.mirror_put(11, 21, P['blush'])
    s.mirror_put(11, 20, P['blush'])
    # Wobbly frown.
    for (x, y) in ((19, 23), (20, 23), (18, 24), (21, 24), (17, 25), (22, 25)):
        s.put(x, y, P['mouth'])


FACES = {
    'idle': face_idle,
    'busy': face_busy,
    'connected': face_connected,
    'failed': face_failed,
}


def build(face):
    s = Sprite()
    body_layers(s)
    head_layers(s)
    FACES[face](s)
    return s


def to_image(s, cell, box=None):
    """Renders the sprite (or the box x0, y0, x1, y1 of it) with square cells."""
    x0, y0, x1, y1 = box or (0, 0, GRID, GRID)
    img = Image.new('RGBA', (x1 - x0, y1 - y0), (0, 0, 0, 0))
    for y in range(y0, y1):
        for x in range(x0, x1):
            c = s.get(x, y)
            if c is not None:
                img.putpixel((x - x0, y - y0), c + (255,))
    return img.resize(((x1 - x0) * cell, (y1 - y0) * cell), Image.NEAREST)


def on_canvas(img, size):
    canvas = Image.new('RGBA', (size, size), (0, 0, 0, 0))
    canvas.paste(img, ((size - img.width) // 2, (size - img.height) // 2), img)
    return canvas


def greyscale(img):
    r, g, b, a = img.split()
    lum = Image.merge('RGB', (r, g, b)).convert('L')
    return Image.merge('RGBA', (lum, lum, lum, a))


# The close crop for the face logo and the tray: hair, face and collar.
FACE_BOX = (5, 0, 35, 30)


def face_logo(face='idle'):
    s = build(face)
    return on_canvas(to_image(s, 8, FACE_BOX), 256)


# The sizes of the desktop icon (hicolor theme directories NxN).
DESKTOP_ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)


def desktop_icon(size):
    """The face logo at any size, with the 256 px logo's margin (1/16 a side).

    Where the crop fits a whole number of pixels per art pixel it stays crisp; the small sizes in
    between are filtered down from a large rendering, since a 30-pixel face cannot stay square there.
    """
    box_w = FACE_BOX[2] - FACE_BOX[0]
    content = round(size * 15 / 16)
    s = build('idle')
    if content % box_w == 0:
        img = to_image(s, content // box_w, FACE_BOX)
    else:
        img = to_image(s, 16, FACE_BOX).resize((content, content), Image.LANCZOS)
    return on_canvas(img, size)


def wordmark():
    W, H = 632, 135
    font_path = '/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf'
    text = 'TovuVPN'
    colour = (0x2b, 0x2b, 0x2b, 255)
    # Find the largest size that fits with a small margin; a same-colour stroke makes it heavier.
    size = 150
    while True:
        font = ImageFont.truetype(font_path, size)
        stroke = max(2, size // 24)
        l, t, r, b = ImageDraw.Draw(Image.new('RGBA', (1, 1))).textbbox((0, 0), text, font=font, stroke_width=stroke)
        if r - l <= W - 16 and b - t <= H - 16:
            break
        size -= 1
    img = Image.new('RGBA', (W, H), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    x = (W - (r - l)) // 2 - l
    y = (H - (b - t)) // 2 - t
    d.text((x, y), text, font=font, fill=colour, stroke_width=stroke, stroke_fill=colour)
    return img


def save_png(img, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    assert img.mode == 'RGBA'
    img.save(path, 'PNG', optimize=True)
    print(path, img.size)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
    assets = os.path.join(root, 'page', 'assets')
    icons = os.path.join(root, 'backend', 'icons')

    for face in FACES:
        save_png(on_canvas(to_image(build(face), 18), 1024), os.path.join(assets, 'character_%s.png' % face))

    logo = face_logo('idle')
    save_png(logo, os.path.join(assets, 'logo_tovu_face.png'))
    save_png(wordmark(), os.path.join(assets, 'logo_tovu_wordmark.png'))

    tray = face_logo('idle')
    save_png(tray, os.path.join(icons, 'tray-colour.png'))
    save_png(greyscale(tray), os.path.join(icons, 'tray-grey.png'))
    save_png(logo, os.path.join(icons, 'icon.png'))
    ico = os.path.join(icons, 'icon.ico')
    logo.save(ico, format='ICO', sizes=[(16, 16), (24, 24), (32, 32), (48, 48), (64, 64), (128, 128), (256, 256)])
    print(ico)

    desktop = os.path.join(root, 'packaging', 'icons')
    for size in DESKTOP_ICON_SIZES:
        save_png(desktop_icon(size), os.path.join(desktop, '%dx%d.png' % (size, size)))


if __name__ == '__main__':
    main()
