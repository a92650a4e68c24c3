"""Pillow support for MAP pictures.

After `import mapkit.pillow`, `Image.open("PIC.MAP")` gives a "P" image (decoded when it is
loaded) and `im.save("PIC.MAP")` writes one, so every format Pillow reads or writes
converts to and from MAP.

Opening sets `info["map_e0"]` and `info["map_m0"]` to the E0 and M0 records' content when
the file has them. Saving takes mode "P" or "L" (the grey values are the indexes) and these
options:

- `m0=`: the M0 record's 770 bytes (first index, last index, 256 triples of 6-bit values),
  or None for no M0 chunk. Without it, a "P" image opened from a MAP file whose palette
  still holds the colours it opened with keeps that file's M0 chunk (or its lack of one);
  any other "P" image gets an M0 chunk made from its palette (`mapkit.m0_from_rgb`), or
  none when its palette has no entries; an "L" image gets none.
- `e0=`: the E0 record's 258 bytes, or None for none; without it, `info["map_e0"]`.
"""

import io
import warnings

from PIL import Image, ImageFile, ImagePalette

import mapkit
from mapkit import _native

FORMAT = "MAP"
EXTENSION = ".map"  # Pillow compares extensions in lower case, so this covers ".MAP"

# Larger files are refused, as the PNG tools refuse them: no picture a MAP file can hold
# needs more.
MAX_FILE_SIZE = 64 << 20


def _accept(prefix):
    """Whether the first bytes begin a MAP file: an E0 or M0 chunk's tag, or the header of a
    pixel chunk of a size the library can hold.

    An E0 or M0 chunk of any length counts, as map reads them (an odd one is misread, but
    read): what follows is for opening to find. A pixel chunk is known by its first tag
    byte, 'X', alone (the second only tells the packing), so "X0", "X1" and any other "X?"
    count; the size is what keeps such a header from claiming other files.
    """
    if len(prefix) < 4:
        return False
    if prefix[:2] in (b"E0", b"M0"):
        return True
    if prefix[:1] == b"X" and len(prefix) >= 8:
        width, height = prefix[4] | prefix[5] << 8, prefix[6] | prefix[7] << 8
        return _fits(width, height) and width * height > 0
    return False


def _fits(width, height):
    return width <= mapkit.MAX_WIDTH and width * height <= mapkit.MAX_PIXELS


def _set_mode(image, mode):
    # Pillow 10.1 made Image.mode a read-only property over _mode; Pillow 9 keeps mode as a
    # plain attribute and never reads _mode. Setting _mode, and mode where it is a plain
    # attribute, works under both.
    image._mode = mode
    if not isinstance(getattr(type(image), "mode", None), property):
        image.mode = mode


class MapImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "MAP picture"

    def _open(self):
        name = self.filename if isinstance(self.filename, str) and self.filename else "MAP file"
        # The file is read once, whole: loading decodes these bytes.
        if _remaining_size(self.fp) > MAX_FILE_SIZE:
            raise _too_large(name)
        data = self.fp.read(MAX_FILE_SIZE + 1)
        if len(data) > MAX_FILE_SIZE:
            raise _too_large(name)
        _, picture = mapkit._read_chunks_status(data)
        if picture.width == 0 or picture.height == 0:
            raise SyntaxError("not a MAP picture: no pixel chunk, or an empty picture")
        if not _fits(picture.width, picture.height):
            raise OSError(
                f"unsupported MAP picture size {picture.width} x {picture.height}: pictures"
                f" are at most {mapkit.MAX_WIDTH} pixels wide and {mapkit.MAX_PIXELS:,}"
                " pixels in all"
            )
        self._size = (picture.width, picture.height)  # the form Pillow 9 and later accept
        _set_mode(self, "P")
        self._map_m0 = picture.m0
        self._map_rgb = picture.palette_rgb()
        self.palette = ImagePalette.raw("RGB", self._map_rgb)
        if picture.e0 is not None:
            self.info["map_e0"] = picture.e0
        if picture.m0 is not None:
            self.info["map_m0"] = picture.m0
        # A plain tuple: Pillow 9 knows no tile type, newer Pillow still takes tuples.
        self.tile = [(FORMAT, (0, 0) + self.size, 0, (name, data))]


def _remaining_size(fp):
    """How many bytes fp holds from where it is, or 0 when it cannot tell."""
    try:
        here = fp.tell()
        end = fp.seek(0, io.SEEK_END)
        fp.seek(here)
    except (AttributeError, OSError, ValueError):
        return 0
    return end - here


def _too_large(name):
    return OSError(
        f"{name}: larger than {MAX_FILE_SIZE >> 20} MiB, which no MAP picture needs; refused"
    )


class MapDecoder(ImageFile.PyDecoder):
    """Decodes the whole file at once through the library, from the bytes opening read."""

    # Pulling the file keeps Pillow from feeding it in again: the bytes come with the tile.
    _pulls_fd = True

    def decode(self, buffer):
        name, data = self.args
        status, picture = mapkit._decode_status(data)
        if status == _native.WARNING_TRUNCATED:
            warnings.warn(f"{name}: {mapkit._truncated_text()}", mapkit.TruncatedWarning)
        self.set_as_raw(picture.pixels)
        return -1, 0


def _records(im, options):
    """(e0, m0) for saving im: content bytes or None."""
    e0 = options["e0"] if "e0" in options else im.info.get("map_e0")
    if "m0" in options:
        return e0, options["m0"]
    if im.mode == "L":
        return e0, None
    rgb = bytes(im.getpalette("RGB") or b"")
    if isinstance(im, MapImageFile) and rgb == im._map_rgb:
        return e0, im._map_m0
    if not rgb:  # newer Pillow makes "P" images without palette entries
        return e0, None
    return e0, mapkit.m0_from_rgb(rgb)


def _save(im, fp, filename):
    if im.mode not in ("P", "L"):
        raise ValueError(
            f"cannot save mode {im.mode} as MAP: MAP pictures are palette indexes, mode \"P\""
            " or \"L\" (convert it first, e.g. im.convert(\"P\"))"
        )
    width, height = im.size
    if width == 0 or height == 0:
        raise ValueError(
            f"cannot save a picture of {width} x {height} pixels as MAP: it has no pixels"
        )
    if width > mapkit.MAX_WIDTH:
        raise ValueError(
            f"cannot save a picture {width} pixels wide as MAP: rows are at most"
            f" {mapkit.MAX_WIDTH} pixels"
        )
    if width * height > mapkit.MAX_PIXELS:
        raise ValueError(
            f"cannot save a picture of {width} x {height} = {width * height:,} pixels as MAP:"
            f" at most {mapkit.MAX_PIXELS:,}"
        )
    e0, m0 = _records(im, im.encoderinfo)
    picture = mapkit.Picture(width, height, im.tobytes(), e0=e0, m0=m0)
    fp.write(mapkit.encode(picture))


Image.register_open(FORMAT, MapImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, EXTENSION)
Image.register_decoder(FORMAT, MapDecoder)
