#!/usr/bin/python3
"""Draws the images under vesk-web/static: logos, favicons, menu icons and
signal indicators. Run it after changing a drawing and commit the PNGs; the
build only ships them. Needs Debian's python3-cairo."""

import math
import os
import sys

import cairo

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vesk-web", "static")

TEAL = (0.0, 0.545, 0.541)       # brand colour, matches the tile colour
TEAL_DARK = (0.0, 0.40, 0.40)
INK = (0.17, 0.22, 0.27)
GREY = (0.78, 0.80, 0.82)
WHITE = (1, 1, 1)


def surface(w, h):
    s = cairo.ImageSurface(cairo.FORMAT_ARGB32, w, h)
    return s, cairo.Context(s)


def save(s, rel):
    path = os.path.join(ROOT, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    s.write_to_png(path)


def rounded(c, x, y, w, h, r):
    c.new_sub_path()
    c.arc(x + w - r, y + r, r, -math.pi / 2, 0)
    c.arc(x + w - r, y + h - r, r, 0, math.pi / 2)
    c.arc(x + r, y + h - r, r, math.pi / 2, math.pi)
    c.arc(x + r, y + r, r, math.pi, 3 * math.pi / 2)
    c.close_path()


def tile(c, size, colour=TEAL):
    grad = cairo.LinearGradient(0, 0, 0, size)
    grad.add_color_stop_rgb(0, *colour)
    grad.add_color_stop_rgb(1, *[v * 0.8 for v in colour])
    rounded(c, 0, 0, size, size, size * 0.22)
    c.set_source(grad)
    c.fill()


def mark(c, cx, cy, r, fg=WHITE):
    """The product mark: a hexagon holding a chevron (a 'V' made of two strokes)."""
    c.save()
    c.set_source_rgb(*fg)
    c.set_line_width(r * 0.16)
    c.set_line_join(cairo.LINE_JOIN_ROUND)
    for i in range(6):
        a = math.pi / 6 + i * math.pi / 3
        (c.move_to if i == 0 else c.line_to)(cx + r * math.cos(a), cy + r * math.sin(a))
    c.close_path()
    c.stroke()
    c.set_line_cap(cairo.LINE_CAP_ROUND)
    c.set_line_width(r * 0.2)
    c.move_to(cx - r * 0.45, cy - r * 0.35)
    c.line_to(cx, cy + r * 0.42)
    c.line_to(cx + r * 0.45, cy - r * 0.35)
    c.stroke()
    c.restore()


# Icon glyphs, drawn in a 48x48 box in white on the tile.
def g_wlan(c):
    c.set_line_cap(cairo.LINE_CAP_ROUND)
    c.set_line_width(3.6)
    for r in (8, 15, 22):
        c.arc(24, 36, r, math.radians(225), math.radians(315))
        c.stroke()
    c.arc(24, 36, 3, 0, 2 * math.pi)
    c.fill()


def g_wwan(c):
    c.set_line_cap(cairo.LINE_CAP_ROUND)
    c.set_line_join(cairo.LINE_JOIN_ROUND)
    c.set_line_width(3.2)
    c.move_to(24, 20)
    c.line_to(17, 39)
    c.move_to(24, 20)
    c.line_to(31, 39)
    c.move_to(19.5, 32)
    c.line_to(28.5, 32)
    c.stroke()
    c.arc(24, 17, 3, 0, 2 * math.pi)
    c.fill()
    for side in (-1, 1):
        for r in (7, 12):
            a0, a1 = (math.radians(-40), math.radians(40)) if side > 0 else (math.radians(140), math.radians(220))
            c.arc(24, 17, r, a0, a1)
            c.stroke()


def g_connection(c):
    c.set_line_width(3.2)
    c.set_line_join(cairo.LINE_JOIN_ROUND)
    rounded(c, 12, 12, 24, 19, 3)
    c.stroke()
    for x in (17, 22, 27, 32):
        c.rectangle(x - 1.2, 15, 2.4, 6)
        c.fill()
    c.rectangle(21, 31, 6, 6)
    c.fill()
    c.rectangle(22.4, 37, 3.2, 5)
    c.fill()


def g_dhcp(c):
    c.set_line_width(3)
    c.set_line_cap(cairo.LINE_CAP_ROUND)
    rounded(c, 17, 8, 14, 11, 2)
    c.fill()
    c.move_to(24, 19)
    c.line_to(24, 27)
    c.move_to(12, 27)
    c.line_to(36, 27)
    for x in (12, 24, 36):
        c.move_to(x, 27)
        c.line_to(x, 32)
    c.stroke()
    for x in (12, 24, 36):
        rounded(c, x - 5, 32, 10, 8, 1.5)
        c.fill()


def g_nat(c):
    c.set_line_width(3.4)
    c.set_line_cap(cairo.LINE_CAP_ROUND)
    c.set_line_join(cairo.LINE_JOIN_ROUND)
    c.move_to(10, 18)
    c.line_to(34, 18)
    c.move_to(28, 12)
    c.line_to(35, 18)
    c.line_to(28, 24)
    c.move_to(38, 31)
    c.line_to(14, 31)
    c.move_to(20, 25)
    c.line_to(13, 31)
    c.line_to(20, 37)
    c.stroke()


def g_vpn(c):
    c.set_line_width(3.6)
    c.arc(24, 21, 7.5, math.pi, 2 * math.pi)
    c.line_to(31.5, 24)
    c.move_to(16.5, 24)
    c.line_to(16.5, 21)
    c.stroke()
    rounded(c, 12, 23, 24, 17, 3)
    c.fill()
    c.set_operator(cairo.OPERATOR_CLEAR)
    c.arc(24, 30, 2.6, 0, 2 * math.pi)
    c.fill()
    c.rectangle(22.8, 30, 2.4, 6)
    c.fill()
    c.set_operator(cairo.OPERATOR_OVER)


def g_container(c):
    c.set_line_width(3)
    c.set_line_join(cairo.LINE_JOIN_ROUND)
    top = [(24, 9), (38, 16), (24, 23), (10, 16)]
    c.move_to(*top[0])
    for p in top[1:]:
        c.line_to(*p)
    c.close_path()
    c.fill()
    c.move_to(10, 20)
    c.line_to(24, 27)
    c.line_to(38, 20)
    c.line_to(38, 32)
    c.line_to(24, 40)
    c.line_to(10, 32)
    c.close_path()
    c.fill()


def g_swu(c):
    c.set_line_width(3.6)
    c.set_line_cap(cairo.LINE_CAP_ROUND)
    c.set_line_join(cairo.LINE_JOIN_ROUND)
    c.move_to(24, 9)
    c.line_to(24, 29)
    c.move_to(16, 21)
    c.line_to(24, 29)
    c.line_to(32, 21)
    c.move_to(11, 30)
    c.line_to(11, 38)
    c.line_to(37, 38)
    c.line_to(37, 30)
    c.stroke()


def g_time(c):
    c.set_line_width(3.4)
    c.set_line_cap(cairo.LINE_CAP_ROUND)
    c.arc(24, 24, 14, 0, 2 * math.pi)
    c.stroke()
    c.move_to(24, 15)
    c.line_to(24, 24)
    c.line_to(31, 28)
    c.stroke()


def g_status(c):
    for i, h in enumerate((10, 18, 14, 26)):
        x = 11 + i * 7.5
        rounded(c, x, 38 - h, 5, h, 1.2)
        c.fill()
    c.set_line_width(2.4)
    c.move_to(9, 40.5)
    c.line_to(39, 40.5)
    c.stroke()


def g_settings(c):
    teeth, r_out, r_in = 8, 15, 11.5
    for i in range(teeth * 2):
        a = i * math.pi / teeth
        r = r_out if i % 2 == 0 else r_in
        w = math.pi / teeth * 0.5
        for da in (-w, w):
            (c.move_to if (i == 0 and da < 0) else c.line_to)(24 + r * math.cos(a + da), 24 + r * math.sin(a + da))
    c.close_path()
    c.fill()
    c.set_operator(cairo.OPERATOR_CLEAR)
    c.arc(24, 24, 5, 0, 2 * math.pi)
    c.fill()
    c.set_operator(cairo.OPERATOR_OVER)


ICONS = {
    "wwan/images/icon_wwan.png": g_wwan,
    "wlan/images/icon_wlan.png": g_wlan,
    "connection/images/icon_connection.png": g_connection,
    "dhcp/images/icon_dhcp.png": g_dhcp,
    "nat/images/icon_nat.png": g_nat,
    "vpn/images/icon_vpn.png": g_vpn,
    "container/images/icon_container.png": g_container,
    "swu/images/icon_swu.png": g_swu,
    "time_settings/images/icon_time.png": g_time,
    "status/images/icon_status.png": g_status,
    "settings/images/icon_settings.png": g_settings,
}


def icon(rel, glyph, size=96):
    s, c = surface(size, size)
    tile(c, size)
    c.scale(size / 48, size / 48)
    c.set_source_rgb(*WHITE)
    glyph(c)
    save(s, rel)


def favicon(rel, size):
    s, c = surface(size, size)
    tile(c, size)
    mark(c, size / 2, size / 2, size * 0.34)
    save(s, rel)


def logo(rel, height, dark_text):
    width = int(height * 4.2)
    s, c = surface(width, height)
    c.save()
    c.scale(height / 64, height / 64)
    tile(c, 64)
    mark(c, 32, 32, 21)
    c.restore()
    c.select_font_face("DejaVu Sans", cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_BOLD)
    c.set_font_size(height * 0.52)
    c.set_source_rgb(*(INK if dark_text else WHITE))
    c.move_to(height * 1.2, height * 0.70)
    c.show_text("VESK")
    c.select_font_face("DejaVu Sans", cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)
    c.set_source_rgb(*(TEAL if dark_text else (0.75, 0.93, 0.92)))
    c.show_text(" Web")
    save(s, rel)


def wlan_signal(level):
    s, c = surface(48, 48)
    c.set_line_cap(cairo.LINE_CAP_ROUND)
    c.set_line_width(4)
    for i, r in enumerate((9, 17, 25, 33)):
        c.set_source_rgb(*(TEAL if level > i + 1 or (level == 4 and i == 3) else GREY))
        c.arc(24, 42, r, math.radians(225), math.radians(315))
        c.stroke()
    c.set_source_rgb(*(TEAL if level > 0 else GREY))
    c.arc(24, 42, 3.5, 0, 2 * math.pi)
    c.fill()
    save(s, "wlan/images/wlan_signal-%d.png" % level)


def cell_signal(level):
    s, c = surface(48, 48)
    for i in range(3):
        h = 12 + i * 11
        c.set_source_rgb(*(TEAL if level > i else GREY))
        rounded(c, 8 + i * 12, 42 - h, 8, h, 2)
        c.fill()
    save(s, "nwstatbar/images/signalq_%d.png" % level)


def main():
    for rel, glyph in ICONS.items():
        icon(rel, glyph)
    favicon("common/favicon/favicon-16x16.png", 16)
    favicon("common/favicon/favicon-32x32.png", 32)
    favicon("common/favicon/apple-touch-icon.png", 180)
    favicon("common/favicon/android-chrome-192x192.png", 192)
    favicon("common/images/logo_header.png", 40)
    logo("login/images/logo_login.png", 72, dark_text=True)
    # The WLAN indicator: 0 (no arcs lit) to 4 (all lit).
    for level in range(5):
        wlan_signal(level)
    for level in range(4):
        cell_signal(level)
    return 0


if __name__ == "__main__":
    sys.exit(main())
