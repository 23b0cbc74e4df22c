#!/usr/bin/python3
"""Draws every picture, drawing and layout file the editor embeds, from code.

    /usr/bin/python3 assets/make_assets.py [--out assets/embedded] [--fonts /usr/share/fonts/opentype/inter]

Needs Debian's python3-pil and python3-numpy, and the Inter faces of fonts-inter for the
lettering. The output is reproducible byte for byte: no clocks, no metadata, fixed random
seeds, and PNGs written by PIL at a fixed compression level. The build embeds the committed
outputs; tests/python/test_make_assets.py checks that they are what this script makes.

Pictures are rendered at a multiple of their size and averaged down, so every edge is
anti-aliased; surfaces are lit from a height field so gradients stay smooth at 200 %.
"""

import argparse
import io
import math
import os
import struct
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont

KNOB_FRAMES = 65
KNOB_FRAME_SIZE = 320
SOURCE_W, SOURCE_H = 1000, 994           # the layout's coordinate space
BK_W, BK_H = 832, 827                    # the embedded panel picture, same proportion
KNOB_CX, KNOB_CY, KNOB_SIZE = 501, 504, 388
SWEEP_DEGREES = 270.0                    # lower left (value 0) over the top to lower right (1)

CREAM = (247, 233, 168)
ACCENT_RED = (255, 88, 70)

LIGHT = np.array([-0.45, -0.6, 0.66])
LIGHT = LIGHT / np.linalg.norm(LIGHT)


# --------------------------------------------------------------------------------------
# helpers

def png_bytes(rgba_u8):
    buf = io.BytesIO()
    Image.fromarray(rgba_u8, "RGBA").save(buf, format="PNG", compress_level=9)
    return buf.getvalue()


def downsample(a, factor):
    """Box average of an (H*f, W*f, C) array."""
    h, w = a.shape[0] // factor, a.shape[1] // factor
    return a.reshape(h, factor, w, factor, -1).mean(axis=(1, 3))


def to_u8(x):
    return np.clip(np.floor(x * 255.0 + 0.5), 0, 255).astype(np.uint8)


def premultiplied_to_rgba(premul, alpha):
    """premul: (H, W, 3) colour times alpha, alpha: (H, W) -> (H, W, 4) uint8, straight alpha."""
    safe = np.where(alpha > 1e-6, alpha, 1.0)
    rgb = np.where(alpha[..., None] > 1e-6, premul / safe[..., None], 0.0)
    return np.dstack([to_u8(rgb), to_u8(alpha)])


def over(dst_premul, dst_alpha, src_rgb, src_alpha):
    """Porter-Duff 'over' of a straight-alpha layer onto a premultiplied canvas (in place)."""
    a = src_alpha[..., None]
    dst_premul *= (1.0 - a)
    dst_premul += src_rgb * a
    dst_alpha *= (1.0 - src_alpha)
    dst_alpha += src_alpha


def smooth_noise(rng, small_shape, out_shape):
    """Value noise: a small random grid enlarged with bicubic interpolation (deterministic)."""
    grid = rng.random(small_shape).astype(np.float32)
    img = Image.fromarray(grid, "F").resize((out_shape[1], out_shape[0]), Image.BICUBIC)
    return np.asarray(img, dtype=np.float64)


def smoothstep(e0, e1, x):
    t = np.clip((x - e0) / (e1 - e0), 0.0, 1.0)
    return t * t * (3.0 - 2.0 * t)


def font(fonts_dir, weight, size):
    return ImageFont.truetype(os.path.join(fonts_dir, "Inter-%s.otf" % weight), size)


def text_mask(shape, text, fnt, centre, spacing=0.0):
    """Coverage mask (float 0..1) of text centred on `centre` = (x, y), with letter spacing."""
    img = Image.new("L", (shape[1], shape[0]), 0)
    draw = ImageDraw.Draw(img)
    widths = [draw.textlength(ch, font=fnt) for ch in text]
    total = sum(widths) + spacing * (len(text) - 1)
    x = centre[0] - total / 2.0
    for ch, w in zip(text, widths):
        draw.text((x, centre[1]), ch, font=fnt, fill=255, anchor="lm")
        x += w + spacing
    return np.asarray(img, dtype=np.float64) / 255.0


def shift(a, dx, dy):
    out = np.zeros_like(a)
    h, w = a.shape[:2]
    ys, yd = (slice(0, h - dy), slice(dy, h)) if dy >= 0 else (slice(-dy, h), slice(0, h + dy))
    xs, xd = (slice(0, w - dx), slice(dx, w)) if dx >= 0 else (slice(-dx, w), slice(0, w + dx))
    out[yd, xd] = a[ys, xs]
    return out


def blur(a, radius):
    img = Image.fromarray(a.astype(np.float32), "F")
    from PIL import ImageFilter
    return np.asarray(img.filter(ImageFilter.GaussianBlur(radius)), dtype=np.float64)


# --------------------------------------------------------------------------------------
# the knob

def knob_angle(value):
    """Pointer angle in radians, clockwise from straight up."""
    return math.radians(-SWEEP_DEGREES / 2.0 + SWEEP_DEGREES * value)


def render_knob(value, size=KNOB_FRAME_SIZE, ss=3, shadow=True):
    """One knob frame: (size, size, 4) uint8 RGBA on a transparent ground."""
    n = size * ss
    c = (n - 1) / 2.0
    y, x = np.mgrid[0:n, 0:n].astype(np.float64)
    dx, dy = (x - c) / n, (y - c) / n          # in units of the frame side
    r = np.hypot(dx, dy)
    theta = np.arctan2(dx, -dy)                 # clockwise from up, screen space
    phi = knob_angle(value)
    local = theta - phi                         # angle in the knob's own (rotating) frame

    R = 0.405                                   # rim at the ridges
    scallops = 22
    groove = 0.5 + 0.5 * np.cos(scallops * local)
    r_edge = R * (1.0 - 0.045 * groove ** 3)
    r_cap = 0.285

    # Height field: skirt slopes from the cap's lip down to the scalloped edge; the cap is a
    # shallow dome with a rounded lip; a fine groove separates them.
    t = np.clip((r - r_cap) / np.maximum(r_edge - r_cap, 1e-6), 0.0, 1.0)
    skirt = 0.62 - 0.30 * t ** 1.6
    dome = 0.68 + 0.05 * (1.0 - (r / r_cap) ** 2)
    lip = smoothstep(r_cap - 0.012, r_cap, r)
    height = np.where(r < r_cap, dome - 0.04 * lip, skirt)
    height *= 0.55 * n                          # slope scale in pixels

    gy, gx = np.gradient(height)
    normal = np.dstack([-gx, -gy, np.ones_like(gx) * 1.0])
    normal /= np.linalg.norm(normal, axis=2, keepdims=True)
    ndotl = np.clip(normal @ LIGHT, 0.0, 1.0)
    half = LIGHT + np.array([0.0, 0.0, 1.0])
    half /= np.linalg.norm(half)
    specular = np.clip(normal @ half, 0.0, 1.0)

    inside = r < r_edge
    on_cap = r < r_cap

    # Albedo: darker grey skirt; brushed aluminium cap with concentric fibres and a conical
    # sheen that stays put while the knob turns, as real brushed metal does.
    rng = np.random.default_rng(7)
    fibre_table = rng.random(4096)
    fibres = fibre_table[np.clip((r * 9000).astype(int), 0, 4095)]
    cap_albedo = 0.50 + 0.035 * (fibres - 0.5) + 0.09 * np.cos(2.0 * (theta + 0.6)) ** 2
    skirt_albedo = 0.30 + 0.05 * (1.0 - groove)
    albedo = np.where(on_cap, cap_albedo, skirt_albedo)
    shininess = np.where(on_cap, 40.0, 18.0)
    specular_strength = np.where(on_cap, 0.20, 0.35)

    shade = albedo * (0.38 + 0.78 * ndotl) + specular_strength * specular ** shininess
    # ambient occlusion where the skirt meets the ground
    shade *= 1.0 - 0.35 * smoothstep(0.80, 1.0, r / R)
    rgb = np.dstack([shade * 0.985, shade, shade * 1.02])

    # Pointer: a white bar on the cap with round ends and a faint engraved shadow.
    ux, uy = math.sin(phi), -math.cos(phi)
    a0, a1, half_w = 0.095, 0.262, 0.0165

    def segment_distance(ox, oy):
        px, py = dx - ox, dy - oy
        s = np.clip(px * ux + py * uy, a0, a1)
        return np.hypot(px - s * ux, py - s * uy)

    pointer = segment_distance(0.0, 0.0) < half_w
    pointer_shadow = (segment_distance(0.0, 0.004) < half_w * 1.25) & on_cap & ~pointer
    rgb = np.where(pointer_shadow[..., None], rgb * 0.55, rgb)
    white = 0.96 + 0.04 * (normal @ LIGHT)[..., None]
    rgb = np.where(pointer[..., None], white * np.array([1.0, 0.995, 0.98]), rgb)

    coverage = inside.astype(np.float64)
    premul = np.zeros((n, n, 3))
    alpha = np.zeros((n, n))
    if shadow:
        d = np.hypot(dx, dy - 0.018)
        sh = 0.55 * np.exp(-np.maximum(d - R * 0.93, 0.0) ** 2 / (2 * 0.022 ** 2))
        sh = np.where(d < R * 0.93, 0.55, sh)
        over(premul, alpha, np.zeros((n, n, 3)), sh)
    over(premul, alpha, np.clip(rgb, 0.0, 1.0), coverage)

    premul = downsample(premul, ss)
    alpha = downsample(alpha[..., None], ss)[..., 0]
    return premultiplied_to_rgba(premul, alpha)


def knob_values():
    return [i / (KNOB_FRAMES - 1) for i in range(KNOB_FRAMES)]


def frame_set_blob(pngs, width, height):
    """The frame-set blob: "QFS1", count, width, height, (offset, size) per frame, the PNGs."""
    header = b"QFS1" + struct.pack("<Iii", len(pngs), width, height)
    offset = 16 + 8 * len(pngs)
    table = b""
    for p in pngs:
        table += struct.pack("<II", offset, len(p))
        offset += len(p)
    return header + table + b"".join(pngs)


# --------------------------------------------------------------------------------------
# the panel

def render_panel(fonts_dir, knob_frame0, ss=2):
    """bk.png: a wooden box front with lettering, a scale ring and the knob at 0."""
    w, h = BK_W * ss, BK_H * ss
    k = w / SOURCE_W                             # source units -> canvas pixels
    rng = np.random.default_rng(1994)
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)

    # Walnut: long horizontal grain, slow warps, fine fibres, a few darker streaks.
    warp = smooth_noise(rng, (6, 5), (h, w)) * 2.0 + smooth_noise(rng, (24, 6), (h, w)) * 0.6
    rings = (y / h) * 15.0 + warp * 2.2 + 0.35 * np.sin(x / w * 3.1 + warp)
    grain = 0.5 + 0.5 * np.sin(rings * 2.0 * np.pi)
    grain = grain ** 2.2
    fibre = smooth_noise(rng, (h // 3, 40), (h, w))
    streak = smooth_noise(rng, (40, 4), (h, w))
    tone = 0.62 - 0.20 * grain - 0.08 * (fibre - 0.5) - 0.10 * smoothstep(0.6, 0.9, streak)
    tone += 0.05 * (smooth_noise(rng, (3, 3), (h, w)) - 0.5)
    light_wood = np.array([0.60, 0.40, 0.23])
    dark_wood = np.array([0.30, 0.17, 0.09])
    rgb = dark_wood + (light_wood - dark_wood) * np.clip(tone, 0.0, 1.0)[..., None] * 1.25

    # Lacquer sheen from the upper left, and a vignette toward the box's edges.
    sheen = np.exp(-(((x / w - 0.28) / 0.55) ** 2 + ((y / h - 0.15) / 0.45) ** 2))
    rgb = rgb * (0.86 + 0.22 * sheen[..., None])
    ex = np.minimum(x, w - 1 - x) / w
    ey = np.minimum(y, h - 1 - y) / h
    vignette = smoothstep(0.0, 0.16, np.minimum(ex, ey * 1.0))
    rgb *= (0.62 + 0.38 * vignette)[..., None]

    # Box edges: a bevel lit from above, then a routed groove framing the face.
    border = 14 * ss
    e = np.minimum(np.minimum(x, w - 1 - x), np.minimum(y, h - 1 - y))
    bevel = e < border
    top_lit = (y < h - 1 - y) & (y <= np.minimum(x, w - 1 - x))
    left_lit = (x <= y) & (x <= h - 1 - y) & (x < w - 1 - x)
    bevel_gain = np.where(top_lit, 1.22, np.where(left_lit, 1.08, 0.72))
    rgb = np.where(bevel[..., None], rgb * bevel_gain[..., None], rgb)
    groove_d = np.abs(e - 26 * ss)
    groove = np.exp(-(groove_d / (1.6 * ss)) ** 2)
    groove_hi = np.exp(-((e - 26 * ss - 2.2 * ss) / (1.2 * ss)) ** 2)
    rgb *= (1.0 - 0.45 * groove)[..., None]
    rgb += 0.07 * groove_hi[..., None]

    # Lower band that the quality selector and the pills sit on: a darker inlay strip.
    band_top = (SOURCE_H - 118) * (h / SOURCE_H)
    band = smoothstep(band_top - 2 * ss, band_top + 2 * ss, y) * (e >= 26 * ss + 3 * ss)
    rgb *= (1.0 - 0.28 * band)[..., None]
    band_edge = np.exp(-((y - band_top) / (1.2 * ss)) ** 2) * (e >= 26 * ss + 3 * ss)
    rgb += 0.06 * band_edge[..., None]

    def paint(mask, colour, strength=1.0):
        a = np.clip(mask * strength, 0.0, 1.0)[..., None]
        return rgb * (1.0 - a) + np.array(colour) / 255.0 * a

    # Lettering: silkscreened cream, with a faint dark edge below for depth.
    title_font = font(fonts_dir, "Bold", int(74 * k))
    title = text_mask((h, w), "AURELINE", title_font, (w / 2.0, 165 * k), spacing=18 * k)
    rgb = paint(shift(title, 0, int(2 * ss)), (20, 10, 4), 0.45)
    rgb = paint(title, CREAM, 0.96)
    rule_y = 222 * k
    rule = np.exp(-((y - rule_y) / (1.1 * ss)) ** 2) * (np.abs(x - w / 2.0) < 120 * k)
    rgb = paint(rule, CREAM, 0.55)

    # The scale ring: eleven dots from the lower left over the top to the lower right,
    # larger at both ends and in the middle, with 0 and 100 under the ends.
    cx, cy = KNOB_CX * k, KNOB_CY * (h / SOURCE_H)
    ring_r = 232 * k
    dots = np.zeros((h, w))
    for i in range(11):
        a = knob_angle(i / 10.0)
        px, py = cx + ring_r * math.sin(a), cy - ring_r * math.cos(a)
        rad = (7.5 if i in (0, 5, 10) else 5.0) * k
        d = np.hypot(x - px, y - py)
        dots = np.maximum(dots, np.clip(rad - d + 0.5, 0.0, 1.0))
    rgb = paint(shift(dots, 0, int(1.5 * ss)), (20, 10, 4), 0.5)
    rgb = paint(dots, CREAM, 0.95)
    label_font = font(fonts_dir, "Medium", int(34 * k))
    for value, text in ((0.0, "0"), (1.0, "100")):
        a = knob_angle(value)
        px = cx + (ring_r + 10 * k) * math.sin(a)
        py = cy - (ring_r + 10 * k) * math.cos(a) + 50 * k
        m = text_mask((h, w), text, label_font, (px, py))
        rgb = paint(shift(m, 0, int(1.5 * ss)), (20, 10, 4), 0.45)
        rgb = paint(m, CREAM, 0.95)

    # The recess the knob sits in: a soft dark well, then the knob at its lowest setting.
    side = KNOB_SIZE * k
    well = np.exp(-np.maximum(np.hypot(x - cx, y - cy) - side * 0.40, 0.0) ** 2 / (2 * (14 * k) ** 2))
    rgb *= (1.0 - 0.35 * well)[..., None]

    panel = np.dstack([to_u8(np.clip(rgb, 0.0, 1.0)), np.full((h, w), 255, np.uint8)])
    img = Image.fromarray(panel, "RGBA").resize((BK_W, BK_H), Image.BOX)
    knob = Image.fromarray(knob_frame0, "RGBA")
    kside = int(round(KNOB_SIZE * BK_W / SOURCE_W))
    knob = knob.resize((kside, kside), Image.LANCZOS)
    kx = int(round(KNOB_CX * BK_W / SOURCE_W - kside / 2.0))
    ky = int(round(KNOB_CY * BK_H / SOURCE_H - kside / 2.0))
    img.alpha_composite(knob, (kx, ky))
    return np.asarray(img)


# --------------------------------------------------------------------------------------
# quality selector pictures

def render_quality(fonts_dir, pro, ss=4):
    w, h = 240 * ss, 60 * ss
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    premul = np.zeros((h, w, 3))
    alpha = np.zeros((h, w))

    label = text_mask((h, w), "Quality", font(fonts_dir, "Medium", 25 * ss), (58 * ss, 30 * ss))
    over(premul, alpha, np.zeros((h, w, 3)), shift(label, 0, ss) * 0.5)
    over(premul, alpha, np.broadcast_to(np.array(CREAM) / 255.0, (h, w, 3)), label)

    bx0, by0, bx1, by1, rad = 124 * ss, 8 * ss, 234 * ss, 52 * ss, 11 * ss
    qx = np.clip(x, bx0 + rad, bx1 - rad)
    qy = np.clip(y, by0 + rad, by1 - rad)
    dist = np.hypot(x - qx, y - qy) - rad
    box = np.clip(0.5 - dist, 0.0, 1.0)
    rim = np.clip(0.5 - np.abs(dist + 1.0 * ss), 0.0, 1.0)
    t = (y - by0) / (by1 - by0)
    if pro:
        top, bottom, text_colour = np.array([0.96, 0.94, 0.88]), np.array([0.80, 0.77, 0.69]), np.zeros(3) + 0.09
    else:
        top, bottom, text_colour = np.array([0.20, 0.20, 0.22]), np.array([0.08, 0.08, 0.09]), np.array(CREAM) / 255.0
    fill = top + (bottom - top) * np.clip(t, 0.0, 1.0)[..., None]
    over(premul, alpha, np.zeros((h, w, 3)), shift(box, 0, ss) * 0.45)
    over(premul, alpha, fill, box)
    over(premul, alpha, np.broadcast_to(np.ones(3) * (0.3 if pro else 0.45), (h, w, 3)), rim * 0.6)
    word = text_mask((h, w), "Pro" if pro else "Lite", font(fonts_dir, "Bold", 27 * ss),
                     ((bx0 + bx1) / 2.0, 30 * ss))
    over(premul, alpha, np.broadcast_to(text_colour, (h, w, 3)), word)

    return premultiplied_to_rgba(downsample(premul, ss), downsample(alpha[..., None], ss)[..., 0])


# --------------------------------------------------------------------------------------
# the about logo: a red disc holding a white quill stroke above a white and red wordmark, on a
# transparent ground so the about card's grey shows round it

ABOUT_LOGO_W, ABOUT_LOGO_H = 600, 472    # 300 % of the 100-point square it is drawn in, twice


def render_about_logo(fonts_dir, ss=4):
    w, h = ABOUT_LOGO_W * ss, ABOUT_LOGO_H * ss
    k = w / 2481.0                           # the design's own units: a 2481 x 1950 canvas
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    premul = np.zeros((h, w, 3))
    alpha = np.zeros((h, w))
    red = np.broadcast_to(np.array(ACCENT_RED) / 255.0, (h, w, 3))
    white = np.ones((h, w, 3))

    cx, cy, rad = w / 2.0, 760.0 * k, 430.0 * k
    disc = np.clip(rad - np.hypot(x - cx, y - cy) + 0.5, 0.0, 1.0)
    over(premul, alpha, red, disc)

    # The quill: a curved white stroke (a parabola) tapering to a point, inside the disc.
    t = np.clip((x - (cx - 250 * k)) / (500.0 * k), 0.0, 1.0)
    curve_y = cy + (210 - 420 * t + 140 * np.sin(np.pi * t)) * k
    thickness = (90 * np.sin(np.pi * t) ** 0.7 * (1.0 - 0.55 * t) + 2) * k   # a feather: round at both ends
    stroke = np.clip(thickness / 2.0 - np.abs(y - curve_y) + 0.5, 0.0, 1.0)
    stroke *= (x > cx - 250 * k) & (x < cx + 250 * k)
    over(premul, alpha, white, stroke)

    size = int(round(250 * k))
    bold, regular = font(fonts_dir, "Bold", size), font(fonts_dir, "Regular", size)
    wl, wr = bold.getlength("quillfen"), regular.getlength("Sound")
    x0 = (w - wl - wr) / 2.0
    left = text_mask((h, w), "quillfen", bold, (x0 + wl / 2.0, 1520 * k))
    right = text_mask((h, w), "Sound", regular, (x0 + wl + wr / 2.0, 1520 * k))
    over(premul, alpha, white, left)
    over(premul, alpha, red, right)
    return premultiplied_to_rgba(downsample(premul, ss), downsample(alpha[..., None], ss)[..., 0])


# --------------------------------------------------------------------------------------
# vector drawings

POWER_ARC = "M7.87 5.60A9 9 0 1 0 16.13 5.60"
POWER_LINE = "M12 2.25V12.15"


def power_svg(group_opacity, colours):
    head = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="24px" height="26px" viewBox="0 0 24 26">\n'
            '<g opacity="%s" fill="none" stroke-width="2.75" stroke-linecap="round">\n' % group_opacity)
    body = ""
    for colour in colours:
        # The dark stroke lies under the light one, one unit lower: a shadow that lifts the
        # symbol off the wood.
        transform = ' transform="translate(0 1)"' if colour == "#000000" and len(colours) > 1 else ""
        body += ('<g stroke="%s"%s>\n<path d="%s"/>\n<path d="%s"/>\n</g>\n'
                 % (colour, transform, POWER_ARC, POWER_LINE))
    return (head + body + "</g>\n</svg>\n").encode("utf-8")


def cog_path(cx=10.0, cy=15.0, teeth=8, r_out=7.4, r_in=5.6, r_hole=2.6):
    """A cog outline: trapezoid teeth on a round body, with a round hole (even-odd fill)."""
    pts = []
    step = 2.0 * math.pi / teeth
    for i in range(teeth):
        a = i * step
        for frac, r in ((-0.30, r_in), (-0.18, r_out), (0.18, r_out), (0.30, r_in)):
            ang = a + frac * step
            pts.append((cx + r * math.sin(ang), cy - r * math.cos(ang)))
    d = "M%.2f %.2f" % pts[0]
    for i in range(1, len(pts)):
        if i % 4 == 0:
            # between teeth the body follows its circle
            d += "A%.2f %.2f 0 0 1 %.2f %.2f" % (r_in, r_in, pts[i][0], pts[i][1])
        else:
            d += "L%.2f %.2f" % pts[i]
    d += "A%.2f %.2f 0 0 1 %.2f %.2fZ" % (r_in, r_in, pts[0][0], pts[0][1])
    d += "M%.2f %.2fA%.2f %.2f 0 1 0 %.2f %.2fA%.2f %.2f 0 1 0 %.2f %.2fZ" % (
        cx, cy - r_hole, r_hole, r_hole, cx, cy + r_hole, r_hole, r_hole, cx, cy - r_hole)
    return d


def config_svg(over_state):
    d = cog_path()
    head = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="20px" height="30px" viewBox="0 0 20 30">\n')
    if not over_state:
        body = ('<defs>\n<filter id="shadow" x="-50%%" y="-50%%" width="200%%" height="200%%">\n'
                '<feGaussianBlur stdDeviation="1"/>\n</filter>\n</defs>\n'
                '<g opacity="0.322775">\n'
                '<path d="%s" fill="#000000" fill-opacity="0.1" fill-rule="evenodd" transform="translate(0 1)" filter="url(#shadow)"/>\n'
                '<path d="%s" fill="#FFFFFF" fill-rule="evenodd"/>\n</g>\n' % (d, d))
    else:
        body = ('<defs>\n<linearGradient id="shade" x1="0" y1="0" x2="0" y2="1">\n'
                '<stop offset="0" stop-color="#FFFFFF" stop-opacity="0.5"/>\n'
                '<stop offset="1" stop-color="#000000" stop-opacity="0.5"/>\n'
                '</linearGradient>\n</defs>\n'
                '<path d="%s" fill="#FFFFFF" fill-opacity="0.64" fill-rule="evenodd"/>\n'
                '<path d="%s" fill="url(#shade)" fill-opacity="0.16" fill-rule="evenodd"/>\n' % (d, d))
    return (head + body + "</svg>\n").encode("utf-8")


# --------------------------------------------------------------------------------------
# the layout description

def layout_json():
    lines = [
        "{",
        '  "comment": "Layout coordinates are in bk.png native pixels (1000 x 994).",',
        '  "source_image_size": { "w": %d, "h": %d },' % (SOURCE_W, SOURCE_H),
        '  "wood_box": { "x": 0, "y": 0, "w": %d, "h": %d },' % (SOURCE_W, SOURCE_H),
        '  "knob": {',
        '    "comment": "size is the bounding-box side length. Initial value ~= 0.39 * bk_short_side; '
        'tune by editing this file and rebuilding.",',
        '    "cx": %d, "cy": %d, "size": %d' % (KNOB_CX, KNOB_CY, KNOB_SIZE),
        "  },",
        '  "filmstrip": { "knob_frames": %d }' % KNOB_FRAMES,
        "}",
    ]
    return ("\r\n".join(lines) + "\r\n").encode("utf-8")


# --------------------------------------------------------------------------------------

def build(fonts_dir):
    """Every output file: name -> bytes."""
    out = {}
    frames = [render_knob(v) for v in knob_values()]
    out["knob_filmstrip.bin"] = frame_set_blob([png_bytes(f) for f in frames], KNOB_FRAME_SIZE, KNOB_FRAME_SIZE)
    out["bk.png"] = png_bytes(render_panel(fonts_dir, frames[0]))
    out["quality_lite.png"] = png_bytes(render_quality(fonts_dir, pro=False))
    out["quality_pro.png"] = png_bytes(render_quality(fonts_dir, pro=True))
    out["about_logo.png"] = png_bytes(render_about_logo(fonts_dir))
    out["PowerButton.svg"] = power_svg("0.40", ["#000000", "#FFFFFF"])
    out["PowerButtonOver.svg"] = power_svg("0.72", ["#FFFFFF"])
    out["PowerButtonOn.svg"] = power_svg("1.0", ["#000000", "#FF5846"])
    out["PowerButtonOnOver.svg"] = power_svg("1.0", ["#FF8578"])
    out["ConfigButton.svg"] = config_svg(over_state=False)
    out["ConfigButtonOver.svg"] = config_svg(over_state=True)
    out["layout.json"] = layout_json()
    return out


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(here, "embedded"))
    parser.add_argument("--fonts", default="/usr/share/fonts/opentype/inter")
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    for name, data in sorted(build(args.fonts).items()):
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(data)
        print("%-24s %9d bytes" % (name, len(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
