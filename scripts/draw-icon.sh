#!/usr/bin/env bash
# Draws the application icon, resources/quellora-raza.png (1024 × 1024): the application mark,
# four corner brackets around a square, on a dark rounded tile. Needs ImageMagick's convert.
set -euo pipefail
cd "$(dirname "$0")/.."
draw=$(python3 - <<'PY'
s = 29  # pixels per unit of the mark's 24-unit grid, centred on the 1024-pixel tile
def f(u): return 512 + (u - 12) * s
h = 1.3  # half the bracket stroke (2.6 units), square-capped
segments = [((3.5, 9.5), (3.5, 3.5)), ((3.5, 3.5), (9.5, 3.5)), ((14.5, 3.5), (20.5, 3.5)),
            ((20.5, 3.5), (20.5, 9.5)), ((20.5, 14.5), (20.5, 20.5)), ((20.5, 20.5), (14.5, 20.5)),
            ((9.5, 20.5), (3.5, 20.5)), ((3.5, 20.5), (3.5, 14.5))]
print("fill '#1d1c1a' stroke none roundrectangle 64,64 960,960 200,200")
print("fill '#ece9df'")
for a, b in segments:
    x0, x1 = sorted([a[0], b[0]]); y0, y1 = sorted([a[1], b[1]])
    print(f"rectangle {f(x0 - h):.2f},{f(y0 - h):.2f} {f(x1 + h):.2f},{f(y1 + h):.2f}")
print(f"fill '#e0603f' roundrectangle {f(9.25):.2f},{f(9.25):.2f} {f(14.75):.2f},{f(14.75):.2f} 29,29")
PY
)
convert -size 1024x1024 xc:none -draw "$draw" -strip -define png:compression-level=9 PNG32:resources/quellora-raza.png
