#!/usr/bin/env python3
"""Sizes of the PNG files that maptopng writes, beside the peers that only shrink PNG files.

    bench/png_size.py BUILD_DIR [--count N] [--before BUILD_DIR] [--jobs J]

Draws N (1,200) MAP files of mixed kinds and sizes with BUILD_DIR/bench/map_size_pictures,
converts them with BUILD_DIR/maptopng in one run, and measures the PNG files against
`optipng -o2` run over the same PNG files and against Pillow's `optimize=True` PNG of the
same picture (Pillow reads maptopng's file and writes it again; it drops the records chunk).
With --before, a build of an earlier maptopng converts the same files too: its PNG files
form the "before" row, and optipng runs over them as well.

Prints totals, medians and median ratios per kind of picture and for all, how many PNG
files are larger than their MAP file, and how many are larger than the MAP file plus the
PNG format's fixed cost (signature, IHDR, IEND: 57 bytes) plus their PLTE and records
chunks. Reports; never fails on a figure. Needs Pillow, and optipng for its rows.
"""

import argparse
import concurrent.futures
import io
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
from collections import defaultdict

try:
    from PIL import Image
except ImportError:
    sys.exit("png_size.py needs Pillow (Debian: python3-pil; /usr/bin/python3 has it)")

FIXED_COST = 57  # signature 8, IHDR 25, IEND 12


def chunk_sizes(png):
    """Whole sizes (length, type, data, CRC) of the chunks, by type."""
    sizes = defaultdict(int)
    at = 8
    while at + 8 <= len(png):
        (length,) = struct.unpack(">I", png[at:at + 4])
        sizes[png[at + 4:at + 8].decode("latin-1")] += 12 + length
        at += 12 + length
    return sizes


def convert(maptopng, maps, folder):
    os.makedirs(folder)
    for name in maps:
        shutil.copy(name, folder)
    names = sorted(os.path.join(folder, n) for n in os.listdir(folder))
    subprocess.run([maptopng, *names], check=True, stderr=subprocess.DEVNULL)
    return {os.path.basename(n)[:-4]: os.path.join(folder, os.path.basename(n)[:-4] + ".PNG")
            for n in names}


def optimised(pngs, folder, jobs):
    """optipng -o2 over copies of the files, in jobs runs side by side."""
    if shutil.which("optipng") is None:
        return None
    os.makedirs(folder)
    names = sorted(pngs)
    parts = [names[i::jobs] for i in range(jobs)]

    def run(part):
        subprocess.run(["optipng", "-o2", "-quiet", "-dir", folder, *(pngs[n] for n in part)],
                       check=True)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(run, [p for p in parts if p]))
    return {n: os.path.join(folder, n + ".PNG") for n in names}


def pillow_size(path):
    out = io.BytesIO()
    with Image.open(path) as im:
        im.save(out, "PNG", optimize=True)
    return len(out.getvalue())


def pillow_sizes(pngs, jobs):
    names = sorted(pngs)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return dict(zip(names, pool.map(pillow_size, (pngs[n] for n in names))))


def sizes_of(pngs):
    return {n: os.path.getsize(p) for n, p in pngs.items()}


def median_ratio(sizes, peer, names):
    return statistics.median(sizes[n] / peer[n] for n in names)


def report(rows, peers, kinds):
    """peers: (label, sizes) of the Pillow files the ratios are taken to; the per-kind
    columns are to the last of them."""
    width = max(len(r[0]) for r in rows)
    header = f"{'':{width}}  {'total bytes':>12}  {'median':>7}"
    second = f"{'':{width}}  {'':>12}  {'':>7}"
    for label, _ in peers:
        header += f"  {'x ' + label:>9}"
        second += f"  {'median':>9}"
    for kind in kinds:
        header += f"  {kind:>8}"
        second += f"  {'x ' + peers[-1][0]:>8}"
    print(header)
    print(second)
    for label, sizes in rows:
        names = sorted(sizes)
        line = (f"{label:{width}}  {sum(sizes.values()):>12,}  "
                f"{statistics.median(sizes.values()):>7.0f}")
        for _, peer in peers:
            line += f"  {median_ratio(sizes, peer, names):>9.3f}"
        for kind in kinds:
            kind_names = [n for n in names if n.startswith(kind + "-")]
            line += f"  {median_ratio(sizes, peers[-1][1], kind_names):>8.3f}"
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--count", type=int, default=1200)
    parser.add_argument("--before")
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="png_size.")
    try:
        maps_folder = os.path.join(work, "maps")
        os.makedirs(maps_folder)
        subprocess.run([os.path.join(args.build, "bench", "map_size_pictures"), maps_folder,
                        str(args.count)], check=True)
        maps = sorted(os.path.join(maps_folder, n) for n in os.listdir(maps_folder))
        map_sizes = {os.path.basename(m)[:-4]: os.path.getsize(m) for m in maps}
        kinds = sorted({n.split("-")[0] for n in map_sizes})

        now = convert(os.path.join(args.build, "maptopng"), maps, os.path.join(work, "now"))
        pillow = pillow_sizes(now, args.jobs)
        rows = [("MAP files", map_sizes)]
        peers = []
        if args.before:
            before = convert(os.path.join(args.before, "maptopng"), maps,
                             os.path.join(work, "before"))
            rows.append(("maptopng before", sizes_of(before)))
            before_opt = optimised(before, os.path.join(work, "before-optipng"), args.jobs)
            if before_opt:
                rows.append(("optipng -o2 of those", sizes_of(before_opt)))
            before_pillow = pillow_sizes(before, args.jobs)
            rows.append(("Pillow of those", before_pillow))
            peers.append(("PilB", before_pillow))
        rows.append(("maptopng", sizes_of(now)))
        now_opt = optimised(now, os.path.join(work, "now-optipng"), args.jobs)
        if now_opt:
            rows.append(("optipng -o2 of those", sizes_of(now_opt)))
        rows.append(("Pillow of those", pillow))
        peers.append(("Pil", pillow))

        print(f"{len(maps)} MAP files ({', '.join(kinds)}; "
              f"{sum(1 for m in maps if has_palette(m))} with an M0 chunk)\n")
        report(rows, peers, kinds)
        print("\nPil: Pillow's optimize=True file of the picture in maptopng's PNG file; PilB: of "
              "the picture in the before PNG file (a PLTE of 256 entries).")

        png_sizes = sizes_of(now)
        larger = [n for n in png_sizes if png_sizes[n] > map_sizes[n]]
        over_bound = []
        for n, path in now.items():
            with open(path, "rb") as f:
                chunks = chunk_sizes(f.read())
            bound = map_sizes[n] + FIXED_COST + chunks["PLTE"] + chunks["maPr"]
            if png_sizes[n] > bound:
                over_bound.append((map_sizes[n], png_sizes[n] - bound, n))
        print(f"\nPNG files larger than their MAP file: {len(larger)} of {len(png_sizes)}; "
              f"larger than MAP + {FIXED_COST} + PLTE + records chunk: {len(over_bound)}")
        if over_bound:
            worst = max(over_bound, key=lambda o: o[1])
            print(f"  their MAP files: {min(o[0] for o in over_bound)} to "
                  f"{max(o[0] for o in over_bound)} bytes; most over: {worst[2]}, "
                  f"{worst[1]} bytes (an IDAT chunk costs 18 bytes of its own: length, type, "
                  "zlib header, Adler-32, CRC)")
    finally:
        shutil.rmtree(work)
    return 0


def has_palette(path):
    """Whether the MAP file's chunks before the pixel chunk include an M0 chunk."""
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at + 4 <= len(data) and data[at:at + 1] != b"X":
        if data[at:at + 2] == b"M0":
            return True
        (length,) = struct.unpack("<H", data[at + 2:at + 4])
        at += 4 + length
    return False


if __name__ == "__main__":
    sys.exit(main())
