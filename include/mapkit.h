/* mapkit: MAP picture files in memory.
 *
 * A MAP file holds one picture of palette indexes (at most 64,000 pixels in rows of at most
 * 320), compressed by a run-length layer (escape byte 0x90) under an LZW layer of 9 to 11 bit
 * codes, and optionally a palette chunk "M0" (256 colours of 6-bit red, green, blue) and an
 * opaque chunk "E0". This library decodes and encodes such files, and writes and reads the
 * forms the `map` program converts them to and from (an 8-bit Windows bitmap, a raw binary
 * image and a hex listing), all on memory the caller owns.
 *
 * Conventions:
 * - Every function returns at once with a status or a size; nothing is printed, nothing is
 *   allocated, and there is no global or static state that changes: calls on different
 *   pictures may run in any number of threads at once.
 * - A status is MAPKIT_OK (0), a positive warning (the call succeeded), or a negative
 *   MAPKIT_ERROR_... value. These values never change between releases.
 * - No function reads outside the input it is given or writes outside the output it is
 *   given, whatever the input holds. Sizes are checked before anything is written; only
 *   mapkit_encode, whose size is known only once it is done, may fill part of a buffer that
 *   turns out too small (never past its capacity).
 * - Stack: every call takes up to about 60 KB (the decoder's window and dictionary, the
 *   encoder's string table) and runs on a thread of 64 KiB.
 */
#ifndef MAPKIT_H
#define MAPKIT_H

#include <stddef.h>
#include <stdint.h>

#define MAPKIT_VERSION_MAJOR 1
#define MAPKIT_VERSION_MINOR 1
#define MAPKIT_VERSION_PATCH 0
#define MAPKIT_VERSION_NUMBER \
  (MAPKIT_VERSION_MAJOR * 10000 + MAPKIT_VERSION_MINOR * 100 + MAPKIT_VERSION_PATCH)
#define MAPKIT_VERSION_STRING "1.1.0"

#define MAPKIT_MAX_WIDTH 320
#define MAPKIT_MAX_PIXELS 64000

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(MAPKIT_STATIC)
#define MAPKIT_API
#elif defined(MAPKIT_BUILDING)
#define MAPKIT_API __declspec(dllexport)
#else
#define MAPKIT_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define MAPKIT_API __attribute__((visibility("default")))
#else
#define MAPKIT_API
#endif

#ifdef __cplusplus
#define MAPKIT_NOEXCEPT noexcept
extern "C" {
#else
#define MAPKIT_NOEXCEPT
#endif

/* Statuses. */
#define MAPKIT_OK 0
/* Decoded, but the picture's codes ran past the end of the data (a file cut short): the
 * rest was read as zeros, as `map` decodes such a file. Also given when the content of a
 * chunk or the pixel chunk's header is cut. */
#define MAPKIT_WARNING_TRUNCATED 1
/* A null pointer, or a grid width above MAPKIT_MAX_WIDTH. */
#define MAPKIT_ERROR_BAD_ARGUMENT (-1)
/* A picture wider than MAPKIT_MAX_WIDTH or of more than MAPKIT_MAX_PIXELS pixels, or one
 * of rows without pixels (0 x N, N > 0). A picture of no rows (W x 0, 0 x 0) is not refused:
 * it is an empty picture. */
#define MAPKIT_ERROR_UNSUPPORTED_SIZE (-2)
/* The output buffer cannot hold the result. */
#define MAPKIT_ERROR_BUFFER_TOO_SMALL (-3)
/* A bitmap that is not an 8-bit uncompressed Windows bitmap. */
#define MAPKIT_ERROR_BITMAP_FORMAT (-4)
/* A bitmap whose size a picture cannot have (negative, too wide, too many pixels). */
#define MAPKIT_ERROR_BITMAP_SIZE (-5)
/* A bitmap that ends before its rows do. */
#define MAPKIT_ERROR_BITMAP_TRUNCATED (-6)

/* One picture with its chunk records. Records are held as their chunks hold them; a
 * length of 0 marks a record absent, and its content then still holds what it held. */
typedef struct mapkit_picture {
  uint16_t width;        /* pixels per row */
  uint16_t height;       /* rows */
  uint16_t e0_length;    /* the E0 chunk's length word as read; 0: no E0 chunk */
  uint16_t m0_length;    /* the M0 chunk's length word as read; 0: no M0 chunk */
  uint8_t e0[258];       /* E0 content */
  uint8_t m0[770];       /* M0 content: first index, last index, 256 triples of 6-bit r, g, b */
  uint8_t pixels[64000]; /* palette indexes, row r at r * width */
} mapkit_picture;

/* MAPKIT_VERSION_NUMBER and MAPKIT_VERSION_STRING of the library linked. */
MAPKIT_API unsigned mapkit_version_number(void) MAPKIT_NOEXCEPT;
MAPKIT_API const char *mapkit_version_string(void) MAPKIT_NOEXCEPT;

/* A static English text for every status, never NULL ("unknown status" for values that are
 * none of the above). */
MAPKIT_API const char *mapkit_status_string(int status) MAPKIT_NOEXCEPT;

/* The state a conversion starts from: width and height 0, no E0 (e0_length 0, content
 * zeros), no M0 (m0_length 0) with m0 holding first index 0, last index 255 and the
 * built-in palette. Pixels are left as they are. */
MAPKIT_API void mapkit_picture_init(mapkit_picture *picture) MAPKIT_NOEXCEPT;

/* Decodes the MAP file data[0..size) into picture, which is first set to
 * mapkit_picture_init's state. Chunks fill the records as they come (a chunk overwrites only
 * the bytes it holds), X1 pictures are unpacked, and a damaged stream gives the same result
 * as `map` gives. A file without a pixel chunk gives a 0 x 0 picture. Pixels past
 * width * height are unspecified.
 * MAPKIT_OK, MAPKIT_WARNING_TRUNCATED, or MAPKIT_ERROR_UNSUPPORTED_SIZE (width and height
 * are then 0; mapkit_read_chunks tells the size the file gives) or MAPKIT_ERROR_BAD_ARGUMENT
 * (data may be NULL when size is 0). */
MAPKIT_API int mapkit_decode(const void *data, size_t size, mapkit_picture *picture) MAPKIT_NOEXCEPT;

/* Reads the chunks only, as a palette file is read: the records, and width and height from
 * the pixel chunk's header whatever they are (no size check, no pixels). picture is first set
 * to mapkit_picture_init's state. MAPKIT_OK, MAPKIT_WARNING_TRUNCATED (a chunk cut short) or
 * MAPKIT_ERROR_BAD_ARGUMENT. */
MAPKIT_API int mapkit_read_chunks(const void *data, size_t size, mapkit_picture *picture) MAPKIT_NOEXCEPT;

/* The capacity that lets mapkit_encode code every picture of this size at full speed,
 * whatever its pixels and records: an upper bound of the file, and 24 KiB past it in which
 * mapkit_encode works. 0 for a size no picture can have. */
MAPKIT_API size_t mapkit_encode_bound(unsigned width, unsigned height) MAPKIT_NOEXCEPT;

/* Encodes the picture into out[0..capacity) as `map /E` writes it: the E0 record when
 * e0_length is not 0 and the M0 record when m0_length is not 0, each as a whole chunk (length
 * 258 or 770), then one X0 chunk. *written is the file's size. MAPKIT_OK,
 * MAPKIT_ERROR_BUFFER_TOO_SMALL (*written is 0; out may hold part of the file, nothing past
 * capacity), MAPKIT_ERROR_UNSUPPORTED_SIZE or MAPKIT_ERROR_BAD_ARGUMENT.
 * With a capacity of mapkit_encode_bound or more, the end of the buffer is its working
 * storage: the bytes past the file are not kept. With less, the file is the same, coded
 * up to four times slower (no working storage), and may still fail as too small. */
MAPKIT_API int mapkit_encode(const mapkit_picture *picture, void *out, size_t capacity,
                             size_t *written) MAPKIT_NOEXCEPT;

/* The forms `map` writes a decoded picture in, and reads pictures to encode from.
 *
 * grid_width: 0 keeps the picture's rows; 1 to MAPKIT_MAX_WIDTH re-cuts the pixels into
 * rows of that length, floor(width * height / grid_width) of them, as `map /Wnn` does.
 *
 * The writers check the capacity before they write anything: with
 * MAPKIT_ERROR_BUFFER_TOO_SMALL, out is untouched and *written is 0. Their sizes come from
 * the ..._size functions, which give 0 for a size no picture can have or a bad grid width. */

/* An 8-bit uncompressed Windows bitmap (BMP), rows bottom-up, colour table from picture's m0
 * (entries first index to last index, each 6-bit value times 4; the other entries 0): the
 * file `map /B` writes. The m0 content is used whether m0_length is 0 or not, as `map` does
 * (after mapkit_decode it holds the file's M0 chunk over the built-in palette). */
MAPKIT_API size_t mapkit_bitmap_size(unsigned width, unsigned height,
                                     unsigned grid_width) MAPKIT_NOEXCEPT;
MAPKIT_API int mapkit_write_bitmap(const mapkit_picture *picture, unsigned grid_width, void *out,
                                   size_t capacity, size_t *written) MAPKIT_NOEXCEPT;

/* Reads an 8-bit uncompressed bitmap (any header of 40 bytes or more, rows from where the
 * file header says they start) into width, height and pixels, re-cut by grid_width as
 * `map /E /B /Wnn` does. The records are left as they are: set them (mapkit_picture_init,
 * mapkit_read_chunks of a palette file) before. MAPKIT_OK, MAPKIT_ERROR_BITMAP_FORMAT,
 * MAPKIT_ERROR_BITMAP_SIZE, MAPKIT_ERROR_BITMAP_TRUNCATED or MAPKIT_ERROR_BAD_ARGUMENT. */
MAPKIT_API int mapkit_read_bitmap(const void *data, size_t size, unsigned grid_width,
                                  mapkit_picture *picture) MAPKIT_NOEXCEPT;

/* The raw binary image (`map`'s .BIN): the pixels of the output shape, row after row. */
MAPKIT_API size_t mapkit_binary_image_size(unsigned width, unsigned height,
                                           unsigned grid_width) MAPKIT_NOEXCEPT;
MAPKIT_API int mapkit_write_binary_image(const mapkit_picture *picture, unsigned grid_width,
                                         void *out, size_t capacity,
                                         size_t *written) MAPKIT_NOEXCEPT;

/* Takes up to MAPKIT_MAX_PIXELS bytes of a binary image as the pixels of a picture grid_width
 * wide (MAPKIT_MAX_WIDTH when 0), as many whole rows as the bytes give, as `map /E` does.
 * The records are left as they are. MAPKIT_OK or MAPKIT_ERROR_BAD_ARGUMENT. */
MAPKIT_API int mapkit_read_binary_image(const void *data, size_t size, unsigned grid_width,
                                        mapkit_picture *picture) MAPKIT_NOEXCEPT;

/* The hex listing (`map /T`): strips of 40 columns, each row of a strip a line of hex byte
 * values ("\r\n" line ends, a leading zero digit shown as "."), a form feed after each
 * strip. */
MAPKIT_API size_t mapkit_listing_size(unsigned width, unsigned height,
                                      unsigned grid_width) MAPKIT_NOEXCEPT;
MAPKIT_API int mapkit_write_listing(const mapkit_picture *picture, unsigned grid_width, void *out,
                                    size_t capacity, size_t *written) MAPKIT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* MAPKIT_H */
