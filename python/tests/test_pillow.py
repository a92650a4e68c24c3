"""mapkit.pillow: MAP files opened and saved through Pillow, against what map writes."""

import io
import os
import subprocess
import sys
import warnings

import pytest
from PIL import Image, UnidentifiedImageError

import mapkit
import mapkit.pillow
from conftest import (
    SOURCE_DIR,
    MapPicture,
    chunk,
    e0_content,
    literal_pixel_chunk,
    m0_content,
    run_map,
)


def saved(image, **options):
    output = io.BytesIO()
    image.save(output, "MAP", **options)
    return output.getvalue()


def palette_image(width, height, rgb):
    image = Image.new("P", (width, height))
    image.putpalette(rgb)
    image.putdata([(x * 7 + y * 3) % (len(rgb) // 3) for y in range(height) for x in range(width)])
    return image


def test_opening_gives_what_map_decodes(pictures, monkeypatch):
    decodes = []
    decode = mapkit._decode_status
    monkeypatch.setattr(mapkit, "_decode_status", lambda data: decodes.append(1) or decode(data))
    for picture in pictures:
        decodes.clear()
        with Image.open(picture.path) as image:
            size = (picture.width, picture.height)
            assert (image.format, image.mode, image.size) == ("MAP", "P", size), picture
            assert image.info.get("map_e0") == picture.e0, picture
            assert image.info.get("map_m0") == picture.m0, picture
            assert decodes == [], picture  # opening reads the chunks, loading decodes
            image.load()
            assert decodes == [1], picture
            assert image.tobytes() == picture.pixels, picture
            assert bytes(image.getpalette("RGB")) == picture.palette_rgb, picture


def committed_map_files():
    """The repository's MAP files (the fuzz seeds: odd pictures, cut ones, palette files),
    each content once."""
    files = {path.read_bytes(): path for path in sorted(SOURCE_DIR.glob("fuzz/corpus/*/*.MAP"))}
    return [pytest.param(path, id=path.name) for path in files.values()]


def records_map_takes(folder, palette_file):
    """(e0, m0) as map writes them into a MAP file made with palette_file as /P."""
    (folder / "ONE.BIN").write_bytes(bytes(320))
    run_map(folder, "ONE.BIN", "REC.MAP", "/E", f"/P{palette_file}")
    data, records = (folder / "REC.MAP").read_bytes(), {}
    while data[:2] in (b"E0", b"M0"):
        length = data[2] | data[3] << 8
        records[data[:2]], data = data[4 : 4 + length], data[4 + length :]
    return records.get(b"E0"), records.get(b"M0")


@pytest.mark.filterwarnings("ignore::mapkit.TruncatedWarning")
@pytest.mark.parametrize("path", committed_map_files())
def test_the_repository_s_map_files_open_as_map_reads_them(path, tmp_path):
    (tmp_path / "PIC.MAP").write_bytes(path.read_bytes())
    e0, m0 = records_map_takes(tmp_path, "PIC.MAP")
    picture = MapPicture(tmp_path, "PIC", e0, m0)
    if not picture.pixels:  # no pixel chunk, or no rows
        with pytest.raises(UnidentifiedImageError):
            Image.open(picture.path)
        return
    with Image.open(picture.path) as image:
        assert (image.mode, image.size) == ("P", (picture.width, picture.height))
        assert (image.info.get("map_e0"), image.info.get("map_m0")) == (e0, m0)
        assert image.tobytes() == picture.pixels
        assert bytes(image.getpalette("RGB")) == picture.palette_rgb


def test_open_then_save_gives_the_identical_file(pictures, tmp_path):
    for picture in pictures:
        with Image.open(picture.path) as image:
            image.save(tmp_path / "COPY.MAP")
            image.save(tmp_path / "copy.map")
        assert (tmp_path / "COPY.MAP").read_bytes() == picture.data, picture
        assert (tmp_path / "copy.map").read_bytes() == picture.data, picture


def test_a_palette_image_made_in_pillow_saves_and_reopens(tmp_path):
    # Colours that 6 bits hold exactly, a palette of 20 entries.
    rgb = bytes((i * 4 * k) % 256 for i in range(20) for k in (1, 3, 7))
    image = palette_image(37, 11, rgb)
    image.save(tmp_path / "MADE.MAP")
    with Image.open(tmp_path / "MADE.MAP") as reopened:
        assert reopened.tobytes() == image.tobytes()
        assert bytes(reopened.getpalette("RGB"))[: len(rgb)] == rgb
        m0 = reopened.info["map_m0"]
        assert m0[:2] == bytes([0, 19])
        assert "map_e0" not in reopened.info
    run_map(tmp_path, "MADE.MAP", "MADE.BIN")
    assert (tmp_path / "MADE.BIN").read_bytes() == image.tobytes()


def test_map_to_png_and_back_keeps_the_indexes(pictures, tmp_path):
    for picture in pictures:
        with Image.open(picture.path) as image:
            image.save(tmp_path / "PIC.png")
        with Image.open(tmp_path / "PIC.png") as png:
            assert png.format == "PNG"
            png.save(tmp_path / "BACK.MAP")
        back = mapkit.decode((tmp_path / "BACK.MAP").read_bytes())
        assert back.pixels == picture.pixels, picture
        # The PNG's palette came from the MAP file and goes back into its M0 chunk.
        assert back.palette_rgb() == picture.palette_rgb, picture


def test_an_opened_image_with_a_new_palette_gets_an_m0_made_from_it(pictures):
    bare = next(p for p in pictures if p.name == "BARE")
    with Image.open(bare.path) as image:
        assert mapkit.decode(saved(image)).m0 is None
        image.putpalette(bytes(range(48)))
        m0 = mapkit.decode(saved(image)).m0
    assert m0[:2] == bytes([0, 15])
    assert list(m0[2:8]) == [0, 0, 1, 1, 1, 1]


def test_the_save_options_choose_the_records(pictures):
    full = next(p for p in pictures if p.name == "FULL")
    other_e0, other_m0 = e0_content(40), m0_content(3, 200, 41)
    with Image.open(full.path) as image:
        cases = [
            ({"m0": other_m0}, full.e0, other_m0),
            ({"e0": other_e0}, other_e0, full.m0),
            ({"e0": None, "m0": None}, None, None),
        ]
        for options, e0, m0 in cases:
            picture = mapkit.decode(saved(image, **options))
            assert (picture.e0, picture.m0) == (e0, m0), options
            assert picture.pixels == full.pixels
        # A copy is no longer the opened file: its M0 comes from the palette, its E0 from info.
        copy = mapkit.decode(saved(image.copy()))
    assert copy.e0 == full.e0
    assert copy.m0 == mapkit.m0_from_rgb(full.palette_rgb)


def test_grey_images_save_their_values_as_indexes(tmp_path):
    grey = Image.frombytes("L", (300, 3), bytes(range(256)) * 3 + bytes(900 - 768))
    picture = mapkit.decode(saved(grey))
    assert (picture.pixels, picture.m0, picture.e0) == (grey.tobytes(), None, None)
    m0 = m0_content(0, 255, 6)
    assert mapkit.decode(saved(grey, m0=m0, e0=e0_content(2))).m0 == m0


@pytest.mark.parametrize(
    "image, message",
    [
        (Image.new("RGB", (8, 8)), "mode RGB"),
        (Image.new("PA", (8, 8)), "mode PA"),
        (Image.new("P", (321, 1)), "321 pixels wide"),
        (Image.new("L", (320, 201)), "64,320 pixels"),
        (Image.new("P", (0, 0)), "no pixels"),
        (Image.new("P", (5, 0)), "no pixels"),
        (Image.new("L", (0, 5)), "no pixels"),
    ],
    ids=["RGB", "PA", "too wide", "too many pixels", "0 x 0", "5 x 0", "0 x 5"],
)
def test_refusals_write_no_file(image, message, tmp_path):
    with pytest.raises(ValueError, match=message):
        image.save(tmp_path / "REFUSED.MAP")
    assert not (tmp_path / "REFUSED.MAP").exists()
    output = io.BytesIO()
    with pytest.raises(ValueError, match=message):
        image.save(output, "MAP")
    assert output.getvalue() == b""


def test_bad_records_in_the_options_are_refused():
    with pytest.raises(ValueError, match="m0 must be 770 bytes"):
        saved(Image.new("P", (4, 4)), m0=b"short")


def test_a_truncated_file_opens_and_decodes_on_load_with_a_warning(pictures, tmp_path):
    full = next(p for p in pictures if p.name == "FULL")
    (tmp_path / "CUT.MAP").write_bytes(full.data[:2000])
    run_map(tmp_path, "CUT.MAP", "CUT.BIN")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with Image.open(tmp_path / "CUT.MAP") as image:
            assert caught == []  # nothing is decoded yet
            image.load()
            pixels = image.tobytes()
    assert [w.category for w in caught] == [mapkit.TruncatedWarning]
    assert "CUT.MAP" in str(caught[0].message)
    assert pixels == (tmp_path / "CUT.BIN").read_bytes()


def test_a_damaged_file_decodes_as_map_decodes_it(pictures, tmp_path):
    sample = next(p for p in pictures if p.name == "SAMPLE")
    damaged = bytearray(sample.data)
    for offset in range(800, len(damaged), 61):
        damaged[offset] = 0xFF - damaged[offset]
    (tmp_path / "BAD.MAP").write_bytes(damaged)
    run_map(tmp_path, "BAD.MAP", "BAD.BIN")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", mapkit.TruncatedWarning)
        with Image.open(tmp_path / "BAD.MAP") as image:
            assert image.tobytes() == (tmp_path / "BAD.BIN").read_bytes()


# 12 whole E0 chunks, a short one and an M0 chunk: 4,096 bytes before the pixel chunk.
BLOCK_OF_CHUNKS = (
    chunk(b"E0", e0_content(1)) * 12
    + chunk(b"E0", bytes(174))
    + chunk(b"M0", m0_content(0, 255, 2))
)
assert len(BLOCK_OF_CHUNKS) == 4096


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize(
    "tag, records",
    [
        (b"X2", b""),
        (b"X3", b""),
        (b"X0", BLOCK_OF_CHUNKS),
        # Length 9: 4 words are read, and the chunk's last byte, "X", begins the next tag.
        (b"X0", b"E0\x09\x00" + bytes(range(8))),
    ],
    ids=["X2 as X0", "X3 as X1", "header after the first block", "odd E0 length"],
)
def test_pixel_chunks_open_as_map_reads_them(tag, records, tmp_path):
    # Bit 0 of the tag's second byte packs two pixels a byte: 5 x 2 takes 6 bytes, else 10.
    stream = bytes.fromhex("21 43 65 87 A9 CB" + ("" if tag[1] & 1 else " 0D 1E 2F 30"))
    data = records + literal_pixel_chunk(5, 2, stream, tag=tag)
    (tmp_path / "TAG.MAP").write_bytes(data)
    run_map(tmp_path, "TAG.MAP", "TAG.BIN")
    with Image.open(tmp_path / "TAG.MAP") as image:
        assert image.size == (5, 2)
        assert image.tobytes() == (tmp_path / "TAG.BIN").read_bytes()
        assert image.info.get("map_m0") == (m0_content(0, 255, 2) if b"M0" in records else None)


def test_a_stated_size_no_picture_can_have_is_refused_on_opening(tmp_path):
    wide = chunk(b"M0", m0_content(0, 255, 1)) + literal_pixel_chunk(400, 2, b"")
    (tmp_path / "WIDE.MAP").write_bytes(wide)
    with pytest.raises(OSError, match="400 x 2"):
        Image.open(tmp_path / "WIDE.MAP")


@pytest.mark.parametrize(
    "data",
    [
        b"not a picture at all, just some text\n",
        chunk(b"M0", m0_content(0, 255, 1)) + chunk(b"E0", e0_content(1)),  # a palette file
        chunk(b"E0", e0_content(1)) + b"ZZ" + bytes(20),
        b"X0\x05\x00\x00\x00\x00\x00\x0b",  # an empty picture
        b"M0",
        literal_pixel_chunk(400, 2, b""),  # a size no picture has, with no chunk before it
    ],
    ids=["text", "palette file", "unknown tag", "empty picture", "two bytes", "400 wide"],
)
def test_files_that_are_no_map_picture_fall_through(data, tmp_path):
    (tmp_path / "NOT.MAP").write_bytes(data)
    with pytest.raises(UnidentifiedImageError):
        Image.open(tmp_path / "NOT.MAP")


def files_of_every_format_pillow_writes():
    """(format, bytes) of a small picture in each format this Pillow saves, in the first
    mode it takes."""
    Image.init()
    files = []
    for format_name in sorted(set(Image.SAVE) - {"MAP"}):
        for mode in ("RGB", "P", "L", "1", "F"):
            output = io.BytesIO()
            try:
                Image.new(mode, (16, 16)).save(output, format_name)
            except Exception:  # a mode or a codec this format or this build does not have
                continue
            files.append(pytest.param(format_name, output.getvalue(), id=format_name))
            break
    return files


@pytest.mark.parametrize("format_name, data", files_of_every_format_pillow_writes())
def test_other_formats_are_not_claimed(format_name, data):
    assert not mapkit.pillow._accept(data[:16])
    try:
        reopened = Image.open(io.BytesIO(data))
    except UnidentifiedImageError:
        return  # a format Pillow writes but does not read
    with reopened:
        assert reopened.format != "MAP"


def test_the_extension_is_registered():
    assert Image.registered_extensions()[".map"] == "MAP"


def test_loading_decodes_the_bytes_that_opening_read(pictures, tmp_path):
    full = next(p for p in pictures if p.name == "FULL")
    bare = next(p for p in pictures if p.name == "BARE")
    path = tmp_path / "CHANGING.MAP"
    path.write_bytes(full.data)
    with Image.open(path) as image:
        path.write_bytes(bare.data)
        assert image.size == (full.width, full.height)
        assert image.tobytes() == full.pixels


# Run in a child of its own, whose peak memory tells what opening and loading took (VmHWM:
# getrusage's peak would start from the parent's, which an exec keeps).
MEMORY_PROBE = """
import sys
from PIL import Image
import mapkit.pillow
def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
before = peak()
try:
    with Image.open(sys.argv[1]) as image:
        image.load()
        print("loaded", image.size[0], image.size[1])
except OSError as error:
    print("refused", error)
print(peak() - before)
"""


def peak_of_opening(path):
    """What the child printed, and how many bytes its peak memory grew by."""
    env = dict(os.environ, PYTHONPATH=str(SOURCE_DIR / "python"))
    result = subprocess.run(
        [sys.executable, "-c", MEMORY_PROBE, str(path)], env=env, capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    said, grown = result.stdout.rsplit("\n", 2)[:2]
    return said, int(grown) * 1024


def test_a_file_is_read_once_and_files_over_64_mib_are_refused(tmp_path):
    # 40 MiB of E0 chunks before a 1 x 1 picture: one copy of the file, not two.
    e0 = chunk(b"E0", e0_content(3))
    count = (40 << 20) // len(e0)
    large = tmp_path / "LARGE.MAP"
    large.write_bytes(e0 * count + literal_pixel_chunk(1, 1, b"\x07"))
    said, grown = peak_of_opening(large)
    assert said == "loaded 1 1"
    # Under the sanitizers' allocator freed memory stays held a while: no bound to see.
    sanitized = "libasan" in os.environ.get("LD_PRELOAD", "")
    assert sanitized or grown < 1.5 * large.stat().st_size, grown
    # Past the limit: refused before it is read.
    huge = tmp_path / "HUGE.MAP"
    with open(huge, "wb") as file:
        file.write(e0)
        file.truncate(mapkit.pillow.MAX_FILE_SIZE + 1)
    said, grown = peak_of_opening(huge)
    assert said.startswith("refused") and "64 MiB" in said, said
    assert sanitized or grown < 8 << 20, grown

