"""The mapkit C library, loaded through ctypes: its picture record and its functions."""

import ctypes
import os

LIBRARY_NAME = "libmapkit.so.1"
LIBRARY_VARIABLE = "MAPKIT_LIBRARY"
MAJOR_VERSION = 1

MAX_WIDTH = 320
MAX_PIXELS = 64000
E0_SIZE = 258
M0_SIZE = 770

OK = 0
WARNING_TRUNCATED = 1
ERROR_BAD_ARGUMENT = -1
ERROR_UNSUPPORTED_SIZE = -2
ERROR_BUFFER_TOO_SMALL = -3


class PictureRecord(ctypes.Structure):
    """struct mapkit_picture, field for field."""

    _fields_ = [
        ("width", ctypes.c_uint16),
        ("height", ctypes.c_uint16),
        ("e0_length", ctypes.c_uint16),
        ("m0_length", ctypes.c_uint16),
        ("e0", ctypes.c_uint8 * E0_SIZE),
        ("m0", ctypes.c_uint8 * M0_SIZE),
        ("pixels", ctypes.c_uint8 * MAX_PIXELS),
    ]


def _missing_library(name, reason):
    return ImportError(
        f"mapkit needs the MAP picture library {LIBRARY_NAME} and could not load {name}"
        f" ({reason}). Install it with `cmake --install build` from the map sources (then"
        f" `ldconfig`), or set {LIBRARY_VARIABLE} to the library's path."
    )


def _load():
    name = os.environ.get(LIBRARY_VARIABLE) or LIBRARY_NAME
    # A FIFO or a device would hang the loader or feed it anything.
    if os.path.exists(name) and not os.path.isfile(name):
        raise _missing_library(name, "not an ordinary file")
    try:
        library = ctypes.CDLL(name)
    except OSError as error:
        raise _missing_library(name, error) from None
    try:
        _declare(library)
    except AttributeError as error:
        raise _missing_library(name, f"not the mapkit library: {error}") from None
    major = library.mapkit_version_number() // 10000
    if major != MAJOR_VERSION:
        version = library.mapkit_version_string().decode("ascii", "replace")
        raise _missing_library(name, f"version {version}, this package needs {MAJOR_VERSION}.x")
    return library


def _declare(library):
    picture_p = ctypes.POINTER(PictureRecord)
    size_p = ctypes.POINTER(ctypes.c_size_t)
    signatures = {
        "mapkit_version_number": (ctypes.c_uint, []),
        "mapkit_version_string": (ctypes.c_char_p, []),
        "mapkit_status_string": (ctypes.c_char_p, [ctypes.c_int]),
        "mapkit_picture_init": (None, [picture_p]),
        "mapkit_decode": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t, picture_p]),
        "mapkit_read_chunks": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t, picture_p]),
        "mapkit_encode_bound": (ctypes.c_size_t, [ctypes.c_uint, ctypes.c_uint]),
        "mapkit_encode": (
            ctypes.c_int,
            [picture_p, ctypes.c_void_p, ctypes.c_size_t, size_p],
        ),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments


library = _load()


def status_text(status):
    return library.mapkit_status_string(status).decode("ascii", "replace")


def builtin_m0():
    """The M0 content a picture without an M0 chunk is coloured by."""
    record = PictureRecord()
    library.mapkit_picture_init(ctypes.byref(record))
    return bytes(record.m0)
