"""Test pictures made by `map /E`, and what `map` decodes them into, for comparison.

MAPKIT_LIBRARY names the library under test and MAP_EXECUTABLE the `map` program; CTest
sets both to the build tree's.
"""

import os
import random
import struct
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
SAMPLE = SOURCE_DIR / "sample" / "SAMPLE.MAP"
sys.path.insert(0, str(SOURCE_DIR / "python"))


def map_executable():
    path = os.environ.get("MAP_EXECUTABLE")
    if not path:
        pytest.fail("MAP_EXECUTABLE must name the map program (CTest sets it)")
    return path


def run_map(folder, *arguments):
    """Runs map in folder (short relative names: map takes at most 79 characters)."""
    result = subprocess.run(
        [map_executable(), *arguments],
        cwd=folder,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0 and "Done" in result.stdout, result.stdout + result.stderr


def chunk(tag, content):
    return tag + struct.pack("<H", len(content)) + content


def e0_content(seed):
    return bytes((seed * 7 + i * 13) & 0xFF for i in range(258))


def m0_content(first, last, seed):
    return bytes([first, last]) + bytes((seed + i * 5) % 64 for i in range(768))


def literal_pixel_chunk(width, height, stream, tag=b"X0"):
    """A pixel chunk whose LZW codes are the bytes of stream, each a 9-bit literal (at most
    256 of them, one block)."""
    assert len(stream) <= 256
    bits = sum(byte << (9 * i) for i, byte in enumerate(stream))
    coded = bits.to_bytes((9 * len(stream) + 7) // 8, "little")
    header = struct.pack("<HHB", width, height, 11)
    return chunk(tag, header + coded)


class MapPicture:
    """A MAP file and what map decodes it into: its binary image and its bitmap."""

    def __init__(self, folder, name, e0=None, m0=None):
        self.folder, self.name = folder, name
        self.path = folder / f"{name}.MAP"
        self.e0, self.m0 = e0, m0
        run_map(folder, self.path.name, f"{name}.BIN")
        run_map(folder, self.path.name, f"{name}.BMP", "/B")
        self.data = self.path.read_bytes()
        self.pixels = (folder / f"{name}.BIN").read_bytes()
        self.width, self.height, self.palette_rgb, bitmap_rows = read_bitmap(
            (folder / f"{name}.BMP").read_bytes()
        )
        assert bitmap_rows == self.pixels

    def __repr__(self):
        return self.name


def read_bitmap(data):
    """(width, height, 768 bytes of RGB, rows top-down) of an 8-bit bitmap map wrote."""
    width, height = struct.unpack_from("<ii", data, 18)
    table = data[54:1078]
    rgb = b"".join(bytes((table[i + 2], table[i + 1], table[i])) for i in range(0, 1024, 4))
    padded = (width + 3) // 4 * 4
    rows = [data[1078 + r * padded : 1078 + r * padded + width] for r in range(height)]
    return width, height, rgb, b"".join(reversed(rows))


def encode_with_map(folder, name, pixels, grid_width=None, e0=None, m0=None):
    """PIC.MAP made by `map /E` from a binary image, with the records from a palette file."""
    (folder / f"{name}.BIN").write_bytes(pixels)
    arguments = [f"{name}.BIN", f"{name}.MAP", "/E"]
    if e0 is not None or m0 is not None:
        palette_file = (chunk(b"E0", e0) if e0 else b"") + (chunk(b"M0", m0) if m0 else b"")
        (folder / f"{name}P.MAP").write_bytes(palette_file)
        arguments.append(f"/P{name}P.MAP")
    if grid_width:
        arguments.append(f"/W{grid_width}")
    run_map(folder, *arguments)
    (folder / f"{name}.BIN").unlink()
    return MapPicture(folder, name, e0, m0)


def make_pictures(folder):
    generator = random.Random(12)
    sample_copy = folder / "SAMPLE.MAP"
    sample_copy.write_bytes(SAMPLE.read_bytes())
    sample_m0 = SAMPLE.read_bytes()[4:774]
    gradient = bytes((x + y) & 0xFF for y in range(200) for x in range(320))
    runs = bytes(generator.choice((0x90, 0x90, 7, 255)) for _ in range(3 * 100))
    noise = bytes(generator.randrange(256) for _ in range(7 * 40))
    return [
        MapPicture(folder, "SAMPLE", m0=sample_m0),
        encode_with_map(folder, "FULL", gradient, e0=e0_content(1), m0=m0_content(0, 255, 3)),
        encode_with_map(folder, "RANGE", noise, grid_width=7, m0=m0_content(16, 31, 9)),
        encode_with_map(folder, "BARE", runs, grid_width=100),
        encode_with_map(folder, "E0ONLY", noise[:160], grid_width=160, e0=e0_content(5)),
    ]


@pytest.fixture(scope="session")
def pictures(tmp_path_factory):
    return make_pictures(tmp_path_factory.mktemp("pictures"))
