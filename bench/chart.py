#!/usr/bin/python3
"""Draws compare.py's summary as a bar chart: wall and CPU time of each tool as
multiples of the zlib floor, per input and for the folder of textures.

    /usr/bin/python3 bench/compare.py --only 4096 > compare.txt
    /usr/bin/python3 bench/chart.py compare.txt doc/compare.png ["NOTE"]

Needs Pillow (tools/bootstrap compare). The machine line of the output goes
under the chart, so a chart always says where it was measured, followed by
the note (the date, the commit, anything else running).
"""

import re
import sys
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

TOOLS = [("surfex", (31, 119, 180)), ("zlib floor", (150, 150, 150)),
         ("ImageMagick", (214, 39, 40)), ("Pillow", (44, 160, 44))]
MEASURES = ["wall time", "CPU time"]


def parse(text):
    """(machine line, [(input, {tool: (wall, cpu)})]) from compare.py's output."""
    machine = next((line.strip() for line in text.splitlines() if line.startswith("machine:")), "")
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("Summary:"))
    heads = re.split(r"\s{2,}", lines[start + 1].strip())
    rows = []
    for line in lines[start + 2:]:
        if not line.strip():
            break
        cells = dict(zip(heads, re.split(r"\s{2,}", line.strip())))
        ratios = {"zlib floor": (1.0, 1.0)}
        for tool, _ in TOOLS[:1] + TOOLS[2:]:
            match = re.fullmatch(r"([\d.]+)/([\d.]+)/[\d.]+", cells.get(tool, ""))
            if match:
                ratios[tool] = (float(match.group(1)), float(match.group(2)))
        rows.append((cells["input"], ratios))
    return machine, rows


def font(size):
    for name in ("DejaVuSans.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"):
        try:
            return ImageFont.truetype(name, size)
        except OSError:
            continue
    return ImageFont.load_default()


def draw(machine, rows, out, note):
    label_w, panel_w, gap, bar_h, top = 250, 330, 30, 7, 64
    group_h = bar_h * len(TOOLS) + 10
    height = top + group_h * len(rows) + 70
    width = label_w + 2 * panel_w + gap + 20
    image = Image.new("RGB", (width, height), "white")
    pen = ImageDraw.Draw(image)
    small, normal = font(12), font(14)
    pen.text((10, 8), "Whole conversion to PNG, as a multiple of the zlib floor (shorter is faster)",
             fill="black", font=normal)
    scale_max = max(2.5, max(v for _, r in rows for pair in r.values() for v in pair) * 1.05)
    for m, measure in enumerate(MEASURES):
        x0 = label_w + m * (panel_w + gap)
        pen.text((x0, 34), measure, fill="black", font=normal)
        for tick in range(int(scale_max) + 1):
            x = x0 + tick * panel_w / scale_max
            pen.line([(x, top - 4), (x, top + group_h * len(rows))],
                     fill=(120, 120, 120) if tick == 1 else (225, 225, 225))
            pen.text((x - 3, top + group_h * len(rows) + 2), str(tick), fill="black", font=small)
        for i, (name, ratios) in enumerate(rows):
            y = top + i * group_h
            if m == 0:
                pen.text((10, y + group_h / 2 - 8), name, fill="black", font=small)
            for t, (tool, colour) in enumerate(TOOLS):
                if tool not in ratios:
                    continue
                value = ratios[tool][m]
                pen.rectangle([x0, y + t * bar_h, x0 + value * panel_w / scale_max, y + (t + 1) * bar_h - 2],
                              fill=colour)
    legend_y = height - 42
    x = 10
    for tool, colour in TOOLS:
        pen.rectangle([x, legend_y + 3, x + 12, legend_y + 13], fill=colour)
        pen.text((x + 16, legend_y), tool, fill="black", font=small)
        x += 30 + int(pen.textlength(tool, font=small))
    where = machine.removeprefix("machine: ").split("; ")[0]
    pen.text((10, height - 20), f"bench/compare.py, medians; {where}" + (f"; {note}" if note else ""),
             fill=(80, 80, 80), font=small)
    image.convert("P", palette=Image.ADAPTIVE, colors=32).save(out, optimize=True)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: chart.py COMPARE_OUTPUT PNG [NOTE]")
    machine, rows = parse(Path(sys.argv[1]).read_text())
    if not rows:
        sys.exit("chart.py: no summary rows in the output")
    draw(machine, rows, sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else "")
    return 0


if __name__ == "__main__":
    sys.exit(main())
