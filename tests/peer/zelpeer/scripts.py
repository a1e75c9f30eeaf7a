"""Drawing scripts of the render server.

A script is a function taking a Canvas; each drawing call on the canvas makes
one downstream command (zelpeer.commands) and notes how it changes the
picture (zelpeer.model), and canvas.flush() ends a batch (the server sends an
N_FLUSH there). expected(name) draws a script into a fresh model: the picture
the client must end up with, whatever the network did in between.

Add a script by decorating a function with @script("name").
"""

from . import commands as C
from .model import Frame

SCRIPTS = {}


def script(name):
    def reg(fn):
        SCRIPTS[name] = fn
        return fn
    return reg


class Canvas:
    """Collects commands in batches; every command carries apply(frame)."""

    def __init__(self):
        self.batches = [[]]

    def _add(self, cmd, apply):
        cmd.apply = apply
        self.batches[-1].append(cmd)
        return cmd

    def flush(self):
        if self.batches[-1]:
            self.batches.append([])

    def result(self):
        return [b for b in self.batches if b]

    # Drawing calls: same arguments as the builders in zelpeer.commands.
    def set_display(self, w, h):
        return self._add(C.set_display(w, h), lambda f: f.set_display(w, h))

    def fill(self, x, y, w, h, argb):
        return self._add(C.fill(x, y, w, h, argb), lambda f: f.fill(x, y, w, h, argb))

    def ropfill(self, x, y, w, h, rgb, rop):
        return self._add(C.ropfill(x, y, w, h, rgb, rop), lambda f: f.ropfill(x, y, w, h, rgb, rop))

    def copy(self, sx, sy, x, y, w, h):
        return self._add(C.copy(sx, sy, x, y, w, h), lambda f: f.copy(sx, sy, x, y, w, h))

    def glyph(self, x, y, w, h, argb, bitmap):
        return self._add(C.glyph(x, y, w, h, argb, bitmap), lambda f: f.glyph(x, y, w, h, argb, bitmap))

    def bilevel(self, x, y, w, h, bg, fg, bitmap):
        return self._add(C.bilevel(x, y, w, h, bg, fg, bitmap), lambda f: f.bilevel(x, y, w, h, bg, fg, bitmap))

    def set32(self, x, y, w, h, pixels):
        return self._add(C.set32(x, y, w, h, pixels), lambda f: f.set32(x, y, w, h, pixels))

    def set32_array(self, x, y, a):
        """set32 of a numpy array (h x w), made fast."""
        h, w = a.shape
        return self._add(C.set32_array(x, y, a), lambda f: f.set32(x, y, w, h, a))

    def set24(self, x, y, w, h, pixels):
        return self._add(C.set24(x, y, w, h, pixels), lambda f: f.set24(x, y, w, h, pixels))

    def set_cursor(self, hx, hy, w, h, fg, bg, pointer, mask):
        return self._add(C.set_cursor(hx, hy, w, h, fg, bg, pointer, mask),
                         lambda f: f.set_cursor(hx, hy, w, h, fg, bg, pointer, mask))

    def set_pointer(self, x, y):
        return self._add(C.set_pointer(x, y), lambda f: f.set_pointer(x, y))

    # Text: a 3 x 5 font, each dot drawn scale x scale, one glyph command
    # per run of characters that fits a bitmap of 516 bytes.
    def text(self, x, y, string, argb, scale=2):
        adv = 4 * scale
        h = 5 * scale
        per = max(1, min(len(string), (516 // h) * 8 // adv))
        for k in range(0, len(string), per):
            part = string[k:k + per]
            rows = text_rows(part, scale)
            w = len(rows[0])
            self.glyph(x + k * adv, y, w, h, argb, C.pack_bits(rows, w))
        return len(string) * adv


FONT = {
    "A": ".#.|#.#|###|#.#|#.#", "B": "##.|#.#|##.|#.#|##.", "C": ".##|#..|#..|#..|.##", "D": "##.|#.#|#.#|#.#|##.",
    "E": "###|#..|##.|#..|###", "F": "###|#..|##.|#..|#..", "G": ".##|#..|#.#|#.#|.##", "H": "#.#|#.#|###|#.#|#.#",
    "I": "###|.#.|.#.|.#.|###", "J": "..#|..#|..#|#.#|.#.", "K": "#.#|#.#|##.|#.#|#.#", "L": "#..|#..|#..|#..|###",
    "M": "#.#|###|###|#.#|#.#", "N": "##.|#.#|#.#|#.#|#.#", "O": ".#.|#.#|#.#|#.#|.#.", "P": "##.|#.#|##.|#..|#..",
    "Q": ".#.|#.#|#.#|##.|.##", "R": "##.|#.#|##.|#.#|#.#", "S": ".##|#..|.#.|..#|##.", "T": "###|.#.|.#.|.#.|.#.",
    "U": "#.#|#.#|#.#|#.#|###", "V": "#.#|#.#|#.#|#.#|.#.", "W": "#.#|#.#|###|###|#.#", "X": "#.#|#.#|.#.|#.#|#.#",
    "Y": "#.#|#.#|.#.|.#.|.#.", "Z": "###|..#|.#.|#..|###", "0": ".#.|#.#|#.#|#.#|.#.", "1": ".#.|##.|.#.|.#.|###",
    "2": "##.|..#|.#.|#..|###", "3": "##.|..#|.#.|..#|##.", "4": "#.#|#.#|###|..#|..#", "5": "###|#..|##.|..#|##.",
    "6": ".##|#..|###|#.#|###", "7": "###|..#|.#.|.#.|.#.", "8": "###|#.#|###|#.#|###", "9": "###|#.#|###|..#|##.",
    ":": "...|.#.|...|.#.|...", ".": "...|...|...|...|.#.", "-": "...|...|###|...|...", " ": "...|...|...|...|...",
    "/": "..#|..#|.#.|#..|#..", "!": ".#.|.#.|.#.|...|.#.",
}


def text_rows(string, scale=1):
    """Rows of '.'/'#' for a string in the 3 x 5 font (one blank column after
    each character); unknown characters draw as a box."""
    rows = [""] * 5
    for ch in string.upper():
        pat = FONT.get(ch, "###|#.#|#.#|#.#|###").split("|")
        for r in range(5):
            rows[r] += pat[r] + "."
    return ["".join(c * scale for c in row) for row in rows for _ in range(scale)]


ARROW = [
    "#...............",
    "##..............",
    "#o#.............",
    "#oo#............",
    "#ooo#...........",
    "#oooo#..........",
    "#ooooo#.........",
    "#oooooo#........",
    "#ooooooo#.......",
    "#oooooooo#......",
    "#ooooo#####.....",
    "#oo#oo#.........",
    "#o#.#oo#........",
    "##..#oo#........",
    "#....#oo#.......",
    ".....####.......",
]


def arrow_planes():
    """The pointer plane (set: foreground) and the mask plane (set: drawn)."""
    pointer = C.pack_bits([[1 if c == "#" else 0 for c in row] for row in ARROW], 16)
    mask = C.pack_bits([[0 if c == "." else 1 for c in row] for row in ARROW], 16)
    return pointer, mask


def pattern(w, h, fn):
    return C.pack_bits([[1 if fn(x, y) else 0 for x in range(w)] for y in range(h)], w)


def window(cv, x, y, w, h, title, title_rgb, lines):
    cv.fill(x, y, w, h, 0xFF202020)                     # frame
    cv.fill(x + 2, y + 2, w - 4, 18, title_rgb)          # title bar
    cv.text(x + 6, y + 6, title, 0xFFFFFFFF)
    cv.bilevel(x + w - 18, y + 4, 14, 14, 0xFFC03030, 0xFFFFFFFF,
               pattern(14, 14, lambda i, j: 3 <= i <= 10 and 3 <= j <= 10 and (i == j or i == 13 - j)))
    cv.fill(x + 2, y + 22, w - 4, h - 24, 0xFFF4F4F0)   # client area
    for k, line in enumerate(lines):
        cv.text(x + 8, y + 28 + 14 * k, line, 0xFF101010)


@script("desktop")
def desktop(cv, width=800, height=600):
    """A desktop: wallpaper, icons, two windows (the second a copy of the
    first), a taskbar with a clock, scrolling text, a highlighted selection
    and an arrow cursor."""
    W, H = width, height
    cv.set_display(W, H)
    cv.fill(0, 0, W, H, 0xFF2F6F8F)
    # Wallpaper corner: a 32-bit gradient and a 24-bit tile.
    for ty in range(0, 32, 16):
        for tx in range(0, 64, 32):
            px = [((tx + i) * 4 & 0xFF) << 16 | ((ty + j) * 8 & 0xFF) << 8 | 0x80
                  for j in range(16) for i in range(32)]
            cv.set32(W - 80 + tx, 16 + ty, 32, 16, px)
    cv.set24(W - 80, 56, 20, 20, [(i * 12) << 16 | (j * 12) << 8 | (255 - i * 12) for j in range(20) for i in range(20)])
    cv.flush()
    # Icons with labels.
    for k, label in enumerate(("HOME", "TRASH", "NET")):
        ix, iy = 24, 24 + 72 * k
        cv.bilevel(ix, iy, 32, 32, 0xFF2F6F8F, 0xFFE8D070,
                   pattern(32, 32, lambda i, j, k=k: (4 <= i < 28 and 6 <= j < 28) and (k == 0 or (i + j + k) % 5)))
        cv.text(ix - 4, iy + 38, label, 0xFFFFFFFF, scale=1)
    cv.flush()
    # Taskbar.
    cv.fill(0, H - 32, W, 32, 0xFFC0C0C0)
    cv.fill(0, H - 32, W, 2, 0xFFFFFFFF)
    cv.bilevel(4, H - 28, 56, 24, 0xFF30A030, 0xFFFFFFFF,
               C.pack_bits([("." * 4 + r + "." * 56)[:56] for r in [""] * 7 + text_rows("START", 2) + [""] * 7], 56))
    cv.text(W - 70, H - 22, "12:34", 0xFF000000)
    cv.flush()
    # A window, then a second one made by copying it (overlapping the
    # first) and retitled.
    lines = ["HELLO FROM THE SERVER", "LINE 2: FILLS COPIES", "LINE 3: GLYPHS 0123", "LINE 4: 456789 !",
             "LINE 5: THE END"]
    window(cv, 120, 60, 360, 200, "EDITOR - NOTES.TXT", 0xFF2050A0, lines)
    cv.flush()
    cv.copy(120, 60, 300, 200, 360, 200)
    cv.fill(302, 202, 356, 18, 0xFF806020)
    cv.text(306, 206, "COPY OF EDITOR", 0xFFFFFFFF)
    cv.flush()
    # Scroll the second window's text up one line (source below the
    # destination), clear the freed line and write a new one.
    cv.copy(302, 240, 302, 226, 356, 158)
    cv.fill(302, 384, 356, 14, 0xFFF4F4F0)
    cv.text(308, 228 + 14 * 4, "LINE 6: SCROLLED", 0xFF101010)
    cv.flush()
    # The icons move right by 8 pixels (source left of the destination on
    # the same rows), and the old strip is repainted.
    cv.copy(16, 20, 24, 20, 64, 220)
    cv.fill(16, 20, 8, 220, 0xFF2F6F8F)
    cv.flush()
    # Selection highlight (xor), an inverted box, a masked strip (and), and
    # fills through the other reduced operations.
    cv.ropfill(126, 86, 180, 12, 0xFFFFFF, 6)
    cv.ropfill(460, 64, 14, 14, 0x000000, 10)
    cv.ropfill(124, 480, 120, 8, 0x00FF00, 1)
    cv.ropfill(250, 480, 40, 8, 0x000000, 7)
    cv.ropfill(300, 480, 40, 8, 0x123456, 7)
    cv.ropfill(350, 480, 40, 8, 0x000000, 0)
    cv.flush()
    # The cursor and where the pointer is.
    pointer, mask = arrow_planes()
    cv.set_cursor(0, 0, 16, 16, 0x000000, 0xFFFFFF, pointer, mask)
    cv.set_pointer(W // 2, H // 2)
    cv.flush()


@script("basic")
def basic(cv, width=160, height=120):
    """A small picture of one of each drawing: for quick runs."""
    cv.set_display(width, height)
    cv.fill(0, 0, width, height, 0xFF336699)
    cv.fill(10, 10, 60, 40, 0x80FF8000)
    cv.text(12, 60, "ZEL 42", 0xFFFFFFFF)
    cv.bilevel(80, 10, 16, 16, 0xFF000000, 0xFF00FF00, pattern(16, 16, lambda i, j: (i ^ j) & 4))
    cv.set32(100, 40, 16, 8, [(i * 16) << 16 | j * 32 for j in range(8) for i in range(16)])
    cv.flush()
    cv.copy(10, 10, 20, 20, 60, 40)
    cv.ropfill(0, 100, width, 10, 0xFFFFFF, 6)
    pointer, mask = arrow_planes()
    cv.set_cursor(1, 2, 16, 16, 0x102030, 0xF0E0D0, pointer, mask)
    cv.flush()


@script("text")
def text(cv, width=320, height=240):
    """A page of words, one glyph command each (a few hundred small
    commands), in coloured lines, with a scroll half-way."""
    cv.set_display(width, height)
    cv.fill(0, 0, width, height, 0xFFFFFFF0)
    words = "THE QUICK BROWN FOX JUMPS OVER 13 LAZY DOGS AND 7 CATS".split()
    colours = (0xFF000000, 0xFF800000, 0xFF008000, 0xFF000080)
    n = 0
    for line in range(26):
        if line == 12:
            # Scroll six lines up.
            cv.copy(0, 64, 0, 4, width, height - 64)
            cv.fill(0, height - 60, width, 60, 0xFFFFFFF0)
            cv.flush()
        x = 4
        y = 4 + 10 * (line if line < 12 else line - 6)
        while True:
            word = words[n % len(words)]
            if x + 4 * len(word) > width - 4:
                break
            cv.text(x, y, word, colours[n % 4], scale=1)
            x += 4 * len(word) + 4
            n += 1
        cv.flush()


@script("photos")
def photos(cv, width=480, height=320):
    """A long stream that does not compress: the frame covered with noise
    (32-bit tiles of 32 x 16, one row of tiles a batch: some 30 KB, about
    600 KB in all), then a window over it, a strip copied from the noise and
    a caption. For runs that lose hundreds of kilobytes of one key's
    keystream (sent uncompressed: the server's compressor is slow)."""
    import random
    rng = random.Random(58)
    cv.set_display(width, height)
    cv.fill(0, 0, width, height, 0xFF404850)
    cv.text(8, 8, "PHOTOS", 0xFFFFFFFF)
    cv.flush()
    for ty in range(0, height, 16):
        for tx in range(0, width, 32):
            w, h = min(32, width - tx), min(16, height - ty)
            cv.set32(tx, ty, w, h, [rng.getrandbits(24) for _ in range(w * h)])
        cv.flush()
    window(cv, 40, 40, 200, 90, "VIEWER", 0xFF2050A0, ["NOISE ABOVE", "AND BELOW"])
    cv.copy(0, 200, 250, 60, 200, 48)
    cv.text(250, 112, "A COPY OF THE NOISE", 0xFFFFFF00)
    cv.flush()


@script("noise")
def noise(cv, width=480, height=320, nbytes=4_000_000, seed=64):
    """Megabytes of drawing made fast, for a server streaming at a pace:
    32-bit noise tiles of 32 x 16 (2 KB a command) over the whole frame,
    pass after pass, one row of tiles a batch, until nbytes of commands are
    drawn; then a caption. Noise does not compress: sent uncompressed or as
    literal-only LZ."""
    import numpy as np
    rng = np.random.default_rng(seed)
    cv.set_display(width, height)
    cv.fill(0, 0, width, height, 0xFF304030)
    cv.text(8, 8, "NOISE", 0xFFFFFFFF)
    cv.flush()
    drawn = 0
    while drawn < nbytes:
        for ty in range(0, height, 16):
            h = min(16, height - ty)
            row = rng.integers(0, 1 << 24, size=(h, width), dtype=np.uint32)
            for tx in range(0, width, 32):
                drawn += len(cv.set32_array(tx, ty, row[:, tx:tx + 32]).body) + 4
            cv.flush()
            if drawn >= nbytes:
                break
    cv.text(8, height - 20, "THE END OF THE NOISE", 0xFFFFFF00)
    cv.flush()


_BUILT = {}


def build(name, **kw):
    """The batches of a script (the last one built is kept: the server
    writes the expected picture and then sends the same script, which may
    be megabytes; the commands are not changed by sending)."""
    key = (name, tuple(sorted(kw.items())))
    if key not in _BUILT:
        cv = Canvas()
        SCRIPTS[name](cv, **kw)
        _BUILT.clear()
        _BUILT[key] = cv.result()
    return _BUILT[key]


def expected(name, **kw):
    """The model picture after every command of the script."""
    f = Frame()
    for batch in build(name, **kw):
        for cmd in batch:
            cmd.apply(f)
    return f
