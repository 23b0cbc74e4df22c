#!/usr/bin/python3
"""Draws the columns of a CSV file as lines over its first column, as an SVG picture for docs/.

    tools/plot_csv.py data.csv picture.svg --title "..." [--xlabel ...] [--ylabel ...]
                      [--ymin V] [--ymax V] [--xlog]

The first row names the columns; the first column is x, every other column is one line. The
measurements come from our own tests and tools, so the pictures are made where the numbers are,
with nothing beyond the Python standard library.
"""

import argparse
import csv
import math
import sys

WIDTH, HEIGHT = 760, 420
LEFT, RIGHT, TOP, BOTTOM = 70, 20, 40, 60
COLOURS = ["#1f5fa8", "#c8452c", "#2e8b57", "#8a4fb0", "#b8860b", "#444444"]


def nice_ticks(lo, hi, count=6):
    if hi <= lo:
        hi = lo + 1.0
    raw = (hi - lo) / count
    magnitude = 10 ** math.floor(math.log10(raw))
    step = min((m * magnitude for m in (1, 2, 2.5, 5, 10) if m * magnitude >= raw), default=raw)
    first = math.ceil(lo / step) * step
    ticks = []
    value = first
    while value <= hi + step * 1e-9:
        ticks.append(round(value, 10))
        value += step
    return ticks


def read_columns(path):
    with open(path, newline="") as f:
        rows = [r for r in csv.reader(f) if r]
    names = rows[0]
    data = [[float(v) for v in r] for r in rows[1:]]
    if not data:
        sys.exit(f"{path}: no data rows")
    return names, [[row[i] for row in data] for i in range(len(names))]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("csv")
    p.add_argument("svg")
    p.add_argument("--title", required=True)
    p.add_argument("--xlabel", default="")
    p.add_argument("--ylabel", default="")
    p.add_argument("--ymin", type=float)
    p.add_argument("--ymax", type=float)
    p.add_argument("--xlog", action="store_true")
    a = p.parse_args()

    names, columns = read_columns(a.csv)
    xs = columns[0]
    fx = (lambda v: math.log10(v)) if a.xlog else (lambda v: v)
    finite = [v for c in columns[1:] for v in c if math.isfinite(v)]
    ylo = a.ymin if a.ymin is not None else min(finite)
    yhi = a.ymax if a.ymax is not None else max(finite)
    if yhi <= ylo:
        yhi = ylo + 1.0
    xlo, xhi = fx(min(xs)), fx(max(xs))
    if xhi <= xlo:
        xhi = xlo + 1.0
    pw, ph = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM

    def px(x):
        return LEFT + (fx(x) - xlo) / (xhi - xlo) * pw

    def py(y):
        y = min(max(y, ylo), yhi)
        return TOP + (1 - (y - ylo) / (yhi - ylo)) * ph

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
           f'<text x="{WIDTH / 2}" y="22" text-anchor="middle" font-size="15">{a.title}</text>']
    for t in nice_ticks(ylo, yhi):
        y = py(t)
        out.append(f'<line x1="{LEFT}" y1="{y:.1f}" x2="{LEFT + pw}" y2="{y:.1f}" stroke="#ddd"/>')
        out.append(f'<text x="{LEFT - 6}" y="{y + 4:.1f}" text-anchor="end">{t:g}</text>')
    xticks = ([10 ** e for e in range(math.floor(xlo), math.ceil(xhi) + 1) if xlo <= e <= xhi]
              if a.xlog else nice_ticks(xlo, xhi))
    for t in xticks:
        x = px(t)
        out.append(f'<line x1="{x:.1f}" y1="{TOP}" x2="{x:.1f}" y2="{TOP + ph}" stroke="#eee"/>')
        out.append(f'<text x="{x:.1f}" y="{TOP + ph + 16}" text-anchor="middle">{t:g}</text>')
    out.append(f'<rect x="{LEFT}" y="{TOP}" width="{pw}" height="{ph}" fill="none" stroke="#888"/>')
    out.append(f'<text x="{LEFT + pw / 2}" y="{HEIGHT - 18}" text-anchor="middle">{a.xlabel}</text>')
    out.append(f'<text x="16" y="{TOP + ph / 2}" text-anchor="middle" '
               f'transform="rotate(-90 16 {TOP + ph / 2})">{a.ylabel}</text>')

    for i, (name, ys) in enumerate(zip(names[1:], columns[1:])):
        colour = COLOURS[i % len(COLOURS)]
        points = " ".join(f"{px(x):.1f},{py(y):.1f}" for x, y in zip(xs, ys) if math.isfinite(y))
        out.append(f'<polyline points="{points}" fill="none" stroke="{colour}" stroke-width="1.5"/>')
        ly = TOP + 14 + 16 * i
        out.append(f'<line x1="{LEFT + pw - 170}" y1="{ly - 4}" x2="{LEFT + pw - 150}" y2="{ly - 4}" '
                   f'stroke="{colour}" stroke-width="2"/>')
        out.append(f'<text x="{LEFT + pw - 145}" y="{ly}">{name}</text>')
    out.append("</svg>")
    with open(a.svg, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
