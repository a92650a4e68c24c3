"""MAP picture files in memory, over the mapkit C library (libmapkit.so.1).

    import mapkit
    with open("PIC.MAP", "rb") as file:
        picture = mapkit.decode(file.read())
    picture.width, picture.height, picture.pixels, picture.palette_rgb()
    with open("COPY.MAP", "wb") as file:
        file.write(mapkit.encode(picture))

`import mapkit.pillow` lets Pillow open and save MAP files.
"""

import ctypes
import dataclasses
import warnings
from typing import Optional

from . import _native

__version__ = "1.1.0"
__all__ = [
    "MAX_PIXELS",
    "MAX_WIDTH",
    "MapkitError",
    "Picture",
    "TruncatedWarning",
    "decode",
    "encode",
    "library_version",
    "m0_from_rgb",
    "read_chunks",
]

MAX_WIDTH = _native.MAX_WIDTH
MAX_PIXELS = _native.MAX_PIXELS
E0_SIZE = _native.E0_SIZE
M0_SIZE = _native.M0_SIZE


class MapkitError(ValueError):
    """A MAP file or picture the library refused; `status` is the library's status value."""

    def __init__(self, status):
        super().__init__(_native.status_text(status))
        self.status = status


class TruncatedWarning(UserWarning):
    """A MAP file cut short: it was decoded as far as it goes, the rest as zeros."""


def library_version():
    """The version of the libmapkit that was loaded, such as "1.1.0"."""
    return _native.library.mapkit_version_string().decode("ascii")


_BUILTIN_M0 = _native.builtin_m0()
# A 6-bit palette value as an 8-bit colour: times 4, within 8 bits; or in the full range,
# (v << 2) | (v >> 4) of its low 6 bits.
_TIMES_FOUR = bytes((value << 2) & 0xFF for value in range(256))
_FULL_RANGE = bytes((value & 0x3F) << 2 | (value & 0x3F) >> 4 for value in range(256))


@dataclasses.dataclass(repr=False)
class Picture:
    """One MAP picture: palette indexes, rows top to bottom, and the chunk records.

    `e0` and `m0` are the records' whole content (258 and 770 bytes) or None when the file
    has no such chunk. `e0_length` and `m0_length` are the chunks' length words as read (0
    when absent); left at None they become the full lengths, 258 and 770, or 0. `pixels` is
    None for a picture from `read_chunks`, which reads no pixels.
    """

    width: int
    height: int
    pixels: Optional[bytes]
    e0: Optional[bytes] = None
    m0: Optional[bytes] = None
    e0_length: Optional[int] = None
    m0_length: Optional[int] = None

    def __post_init__(self):
        if self.e0_length is None:
            self.e0_length = 0 if self.e0 is None else E0_SIZE
        if self.m0_length is None:
            self.m0_length = 0 if self.m0 is None else M0_SIZE
        self._check()

    def __repr__(self):
        chunks = [name for name in ("e0", "m0") if getattr(self, name) is not None]
        return f"Picture({self.width}x{self.height}, chunks={'+'.join(chunks) or 'none'})"

    def palette_rgb(self, full_range=False):
        """768 bytes of red, green, blue: the colour table `map /B` writes for this picture.

        The M0 chunk's entries from its first to its last index, each 6-bit value times 4
        (within 8 bits); the other entries are black. Without an M0 chunk, the built-in
        palette. With full_range=True each value v becomes (v << 2) | (v >> 4) of its low
        6 bits, so that 63 is 255 (as `maptopng --full-range` colours it).
        """
        m0 = bytes(_BUILTIN_M0 if self.m0 is None else self.m0)
        start, end = 3 * m0[0], 3 * m0[1] + 3
        if end <= start:
            return bytes(768)
        table = _FULL_RANGE if full_range else _TIMES_FOUR
        return bytes(start) + m0[2 + start : 2 + end].translate(table) + bytes(768 - end)

    def _check(self):
        for name in ("width", "height", "e0_length", "m0_length"):
            value = getattr(self, name)
            if not isinstance(value, int) or not 0 <= value <= 0xFFFF:
                raise ValueError(f"{name} must be an integer from 0 to 65535, not {value!r}")
        for name, size in (("e0", E0_SIZE), ("m0", M0_SIZE)):
            content, length = getattr(self, name), getattr(self, name + "_length")
            if content is None:
                if length:
                    raise ValueError(f"{name}_length is {length} but there is no {name}")
                continue
            if len(content) != size:
                raise ValueError(f"{name} must be {size} bytes, not {len(content)}")
            if not length:
                raise ValueError(f"{name}_length is 0 but {name} is given")
        if self.pixels is not None and len(self.pixels) != self.width * self.height:
            raise ValueError(
                f"pixels must be width x height = {self.width * self.height} bytes,"
                f" not {len(self.pixels)}"
            )

    def _to_record(self):
        self._check()
        if self.pixels is None:
            raise ValueError("the picture has no pixels (it came from read_chunks)")
        if len(self.pixels) > MAX_PIXELS:
            raise MapkitError(_native.ERROR_UNSUPPORTED_SIZE)
        record = _native.PictureRecord()
        _native.library.mapkit_picture_init(ctypes.byref(record))
        record.width, record.height = self.width, self.height
        record.e0_length, record.m0_length = self.e0_length, self.m0_length
        if self.e0 is not None:
            ctypes.memmove(record.e0, bytes(self.e0), E0_SIZE)
        if self.m0 is not None:
            ctypes.memmove(record.m0, bytes(self.m0), M0_SIZE)
        ctypes.memmove(record.pixels, bytes(self.pixels), len(self.pixels))
        return record


def _from_record(record, with_pixels):
    pixels = bytes(record.pixels)[: record.width * record.height] if with_pixels else None
    return Picture(
        record.width,
        record.height,
        pixels,
        e0=bytes(record.e0) if record.e0_length else None,
        m0=bytes(record.m0) if record.m0_length else None,
        e0_length=record.e0_length,
        m0_length=record.m0_length,
    )


def _call_reader(function, data):
    data = bytes(data)
    record = _native.PictureRecord()
    status = function(data, len(data), ctypes.byref(record))
    if status < 0:
        raise MapkitError(status)
    return status, record


def _warn_truncated(status):
    if status == _native.WARNING_TRUNCATED:
        warnings.warn(_truncated_text(), TruncatedWarning, stacklevel=3)


def _decode_status(data):
    """decode without the warning: (status, Picture), for callers that word it themselves."""
    status, record = _call_reader(_native.library.mapkit_decode, data)
    return status, _from_record(record, with_pixels=True)


def _read_chunks_status(data):
    """read_chunks without the warning: (status, Picture)."""
    status, record = _call_reader(_native.library.mapkit_read_chunks, data)
    return status, _from_record(record, with_pixels=False)


def _truncated_text():
    """The library's words for a file cut short, which TruncatedWarning carries."""
    return _native.status_text(_native.WARNING_TRUNCATED)


def decode(data):
    """Decodes a whole MAP file (bytes) into a Picture, as `map` decodes it.

    A file cut short is decoded as far as it goes, with a TruncatedWarning. A picture the
    library cannot hold raises MapkitError.
    """
    status, picture = _decode_status(data)
    _warn_truncated(status)
    return picture


def read_chunks(data):
    """Reads the chunks of a MAP file (bytes) as `map` reads a palette file.

    Gives a Picture with the records and the size the pixel chunk states (0 x 0 without
    one), and no pixels. A chunk cut short gives a TruncatedWarning.
    """
    status, picture = _read_chunks_status(data)
    _warn_truncated(status)
    return picture


def encode(picture):
    """Encodes a Picture into the bytes of a MAP file, as `map /E` writes it.

    The E0 and M0 records go in when present, as whole chunks, then the pixels.
    """
    record = picture._to_record()
    capacity = max(_native.library.mapkit_encode_bound(record.width, record.height), 1)
    output = ctypes.create_string_buffer(capacity)
    written = ctypes.c_size_t(0)
    status = _native.library.mapkit_encode(
        ctypes.byref(record), output, capacity, ctypes.byref(written)
    )
    if status < 0:
        raise MapkitError(status)
    return output.raw[: written.value]


def m0_from_rgb(rgb):
    """M0 content for a palette of 8-bit red, green, blue triples (1 to 256 of them).

    Each value v becomes the 6-bit min((v + 2) // 4, 63); the first index is 0 and the last
    the palette's last entry. Entries past it are zero.
    """
    rgb = bytes(rgb)
    if not rgb or len(rgb) % 3 or len(rgb) > 768:
        raise ValueError(f"a palette is 1 to 256 triples of bytes, not {len(rgb)} bytes")
    m0 = bytearray(M0_SIZE)
    m0[0], m0[1] = 0, len(rgb) // 3 - 1
    m0[2 : 2 + len(rgb)] = bytes(min((value + 2) // 4, 63) for value in rgb)
    return bytes(m0)
