"""mapkit.decode, encode and read_chunks against what map writes."""

import os
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

import mapkit
from conftest import SOURCE_DIR, chunk, e0_content, literal_pixel_chunk, m0_content, run_map


def test_decode_gives_what_map_decodes(pictures):
    for picture in pictures:
        decoded = mapkit.decode(picture.data)
        assert (decoded.width, decoded.height) == (picture.width, picture.height), picture
        assert decoded.pixels == picture.pixels, picture
        assert decoded.palette_rgb() == picture.palette_rgb, picture
        assert (decoded.e0, decoded.m0) == (picture.e0, picture.m0), picture
        assert decoded.e0_length == (258 if picture.e0 else 0)
        assert decoded.m0_length == (770 if picture.m0 else 0)


def test_decoded_pictures_encode_to_the_same_file(pictures):
    for picture in pictures:
        assert mapkit.encode(mapkit.decode(picture.data)) == picture.data, picture


def test_a_picture_made_in_python_encodes_as_map_does(pictures):
    full = next(p for p in pictures if p.name == "FULL")
    made = mapkit.Picture(320, 200, full.pixels, e0=full.e0, m0=full.m0)
    assert mapkit.encode(made) == full.data


def test_read_chunks_takes_the_records_and_the_stated_size(pictures):
    palette_file = chunk(b"M0", m0_content(2, 9, 4)) + chunk(b"E0", e0_content(8))
    records = mapkit.read_chunks(palette_file)
    assert (records.width, records.height, records.pixels) == (0, 0, None)
    assert (records.e0, records.m0) == (e0_content(8), m0_content(2, 9, 4))
    # The size as the header states it, also one no picture can have.
    header = mapkit.read_chunks(literal_pixel_chunk(400, 300, b""))
    assert (header.width, header.height) == (400, 300)
    with pytest.raises(ValueError, match="no pixels"):
        mapkit.encode(header)


def test_an_x1_picture_unpacks_as_map_unpacks_it(tmp_path):
    data = literal_pixel_chunk(5, 2, bytes.fromhex("21 43 65 87 A9 CB"), tag=b"X1")
    (tmp_path / "NIBBLE.MAP").write_bytes(data)
    run_map(tmp_path, "NIBBLE.MAP", "NIBBLE.BIN")
    picture = mapkit.decode(data)
    assert picture.pixels == (tmp_path / "NIBBLE.BIN").read_bytes()
    assert picture.pixels == bytes([1, 2, 3, 4, 5, 7, 8, 9, 10, 11])


def test_damaged_and_truncated_files_decode_as_map_decodes_them(pictures, tmp_path):
    full = next(p for p in pictures if p.name == "FULL")
    stream_start = 262 + 774 + 9
    damaged = bytearray(full.data)
    for offset in range(stream_start + 40, len(damaged), 97):
        damaged[offset] ^= 0x5A
    truncated = full.data[: stream_start + 300]
    for name, data, warns in (("DAMAGED", bytes(damaged), None), ("CUT", truncated, True)):
        (tmp_path / f"{name}.MAP").write_bytes(data)
        run_map(tmp_path, f"{name}.MAP", f"{name}.BIN")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            picture = mapkit.decode(data)
        assert picture.pixels == (tmp_path / f"{name}.BIN").read_bytes(), name
        if warns is not None:
            assert [w.category for w in caught] == [mapkit.TruncatedWarning], name
    with pytest.warns(mapkit.TruncatedWarning):
        cut_chunk = mapkit.read_chunks(full.data[:100])
    assert cut_chunk.e0_length == 258


def test_refusals_raise_with_the_library_status():
    too_wide = literal_pixel_chunk(321, 1, b"")
    with pytest.raises(mapkit.MapkitError) as refused:
        mapkit.decode(too_wide)
    assert refused.value.status == -2
    assert str(refused.value) and str(refused.value) != "unknown status"
    for width, height in ((321, 1), (320, 201)):
        picture = mapkit.Picture(width, height, bytes(width * height))
        with pytest.raises(mapkit.MapkitError) as refused:
            mapkit.encode(picture)
        assert refused.value.status == -2
    assert isinstance(refused.value, ValueError)


@pytest.mark.parametrize(
    "arguments, message",
    [
        ((2, 2, b"abc"), "pixels must be"),
        ((1, 1, b"x", b"short"), "e0 must be 258 bytes"),
        ((1, 1, b"x", None, bytes(770), None, 0), "m0_length is 0"),
        ((1, 1, b"x", None, None, None, 770), "no m0"),
        ((70000, 1, b""), "width must be"),
    ],
)
def test_inconsistent_pictures_are_refused(arguments, message):
    with pytest.raises(ValueError, match=message):
        mapkit.Picture(*arguments)


def test_m0_from_rgb_rounds_to_six_bits():
    values = [0, 1, 2, 5, 6, 129, 250, 251, 252, 255]
    m0 = mapkit.m0_from_rgb(bytes(values) + bytes(2))
    assert m0[:2] == bytes([0, 3])
    assert list(m0[2:14]) == [0, 0, 1, 1, 2, 32, 63, 63, 63, 63, 0, 0]
    assert m0[14:] == bytes(770 - 14)
    assert mapkit.m0_from_rgb(bytes(768))[1] == 255
    for bad in (b"", b"ab", bytes(771)):
        with pytest.raises(ValueError):
            mapkit.m0_from_rgb(bad)


def test_an_absent_palette_gives_the_built_in_colours():
    rgb = mapkit.Picture(1, 1, b"\0").palette_rgb()
    assert rgb[:3] == bytes(3)
    assert rgb[16 * 3 : 17 * 3] == bytes([252, 252, 252])
    assert rgb[255 * 3 :] == bytes([220, 220, 220])


def test_full_range_colours_stretch_every_six_bit_value_over_the_byte():
    m0 = bytearray(m0_content(0, 255, 1))
    m0[1] = 63
    m0[2 : 2 + 192] = bytes(v for v in range(64) for _ in range(3))
    m0[2 + 5] = 64 + 63  # above 63: its low 6 bits, as the times-four colours take them
    picture = mapkit.Picture(1, 1, b"\0", m0=bytes(m0))
    full = picture.palette_rgb(full_range=True)
    assert [full[3 * v] for v in range(64)] == [v << 2 | v >> 4 for v in range(64)]
    assert (full[3], full[5], full[3 * 63], full[3 * 64 :]) == (4, 255, 255, bytes(576))
    assert picture.palette_rgb()[3 * 63] == 252 and picture.palette_rgb()[5] == 252


def test_library_version_is_one():
    assert mapkit.library_version().startswith("1.")


def import_in_a_new_interpreter(env_changes, timeout=None):
    env = dict(os.environ, PYTHONPATH=str(SOURCE_DIR / "python"), **env_changes)
    env = {k: v for k, v in env.items() if v is not None}
    return subprocess.run(
        [sys.executable, "-c", "import mapkit; print(mapkit.library_version())"],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def test_the_library_is_found_by_its_soname_or_from_mapkit_library():
    library = Path(os.environ["MAPKIT_LIBRARY"])
    by_soname = import_in_a_new_interpreter(
        {"MAPKIT_LIBRARY": None, "LD_LIBRARY_PATH": str(library.parent)}
    )
    assert by_soname.returncode == 0 and by_soname.stdout.startswith("1."), by_soname.stderr
    missing = import_in_a_new_interpreter({"MAPKIT_LIBRARY": "/nonexistent/libmapkit.so.1"})
    assert "ImportError" in missing.stderr
    assert "libmapkit.so.1" in missing.stderr and "MAPKIT_LIBRARY" in missing.stderr


def test_sizes_and_lengths_up_to_65535_are_taken():
    picture = mapkit.read_chunks(chunk(b"E0", e0_content(1))[:2] + b"\xff\xff" + e0_content(1))
    assert picture.e0_length == 65535
    stated = mapkit.read_chunks(literal_pixel_chunk(65535, 65535, b""))
    assert (stated.width, stated.height) == (65535, 65535)


def test_the_truncated_warning_points_at_the_caller(pictures):
    full = next(p for p in pictures if p.name == "FULL")
    for read in (mapkit.decode, mapkit.read_chunks):
        with pytest.warns(mapkit.TruncatedWarning) as caught:
            read(full.data[:100])
        assert caught[0].filename == __file__, read.__name__


# Loads the package over the library with its version number changed to 2.0.0.
OTHER_MAJOR = """
import ctypes
real = ctypes.CDLL
class OtherMajor:
    def __init__(self, name):
        self._library = real(name)
        self.mapkit_version_number = lambda: 20000
        self.mapkit_version_number.restype = None
    def __getattr__(self, name):
        return getattr(self._library, name)
ctypes.CDLL = OtherMajor
import mapkit
"""


def test_a_library_of_another_major_version_or_not_a_file_is_refused(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(SOURCE_DIR / "python"))
    other = subprocess.run(
        [sys.executable, "-c", OTHER_MAJOR], env=env, capture_output=True, text=True
    )
    assert "ImportError" in other.stderr and "needs 1.x" in other.stderr, other.stderr
    fifo = tmp_path / "libmapkit.so.1"
    os.mkfifo(fifo)
    for name in (fifo, tmp_path):
        refused = import_in_a_new_interpreter({"MAPKIT_LIBRARY": str(name)}, timeout=20)
        assert "ImportError" in refused.stderr and "not an ordinary file" in refused.stderr

