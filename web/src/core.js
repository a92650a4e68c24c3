// The library and the PNG conversion, compiled to WebAssembly: one work area, inputs copied
// in, results copied out.
import createMapCore from "map-core";

const MAPKIT_WARNING_TRUNCATED = 1;
const MAPKIT_ERROR_UNSUPPORTED_SIZE = -2;
const PIXEL_CHUNKS = { 0: "X0", 1: "X1" };

export async function loadCore() {
  const module = await createMapCore();
  return new Core(module);
}

class Core {
  constructor(module) {
    this.module = module;
    this.work = module._viewer_new();
  }

  put(bytes) {
    const at = this.module._viewer_input(this.work, bytes.length);
    this.module.HEAPU8.set(bytes, at);
  }

  output() {
    const at = this.module._viewer_output(this.work);
    return this.module.HEAPU8.slice(at, at + this.module._viewer_output_size(this.work));
  }

  message() {
    return this.module.UTF8ToString(this.module._viewer_message(this.work));
  }

  // The MAP file's picture and what the file holds; status is mapkit's.
  decode(bytes) {
    const m = this.module;
    const w = this.work;
    this.put(bytes);
    const status = m._viewer_decode(w);
    const width = m._viewer_width(w);
    const height = m._viewer_height(w);
    const m0 = m._viewer_m0(w);
    const picture = {
      status,
      truncated: status === MAPKIT_WARNING_TRUNCATED,
      unsupportedSize: status === MAPKIT_ERROR_UNSUPPORTED_SIZE,
      width,
      height,
      pixelChunk: PIXEL_CHUNKS[m._viewer_pixel_chunk(w)] ?? null,
      e0Length: m._viewer_e0_length(w),
      m0Length: m._viewer_m0_length(w),
      firstIndex: m.HEAPU8[m0],
      lastIndex: m.HEAPU8[m0 + 1],
    };
    if (status >= 0) {
      const pixels = m._viewer_pixels(w);
      picture.pixels = m.HEAPU8.slice(pixels, pixels + width * height);
      const colours = m._viewer_colours(w);
      picture.colours = m.HEAPU8.slice(colours, colours + 768);
    }
    return picture;
  }

  // The last decoded picture as maptopng, map /B and map write it: bytes, or null with
  // the reason in message().
  png() {
    return this.module._viewer_make_png(this.work) === 0 ? this.output() : null;
  }

  bitmap() {
    return this.module._viewer_make_bitmap(this.work) === 0 ? this.output() : null;
  }

  binary() {
    return this.module._viewer_make_binary(this.work) === 0 ? this.output() : null;
  }

  // A MAP file made of a PNG (as pngtomap) or of a bitmap (as map /E /B), or null.
  pngToMap(bytes) {
    this.put(bytes);
    return this.module._viewer_png_to_map(this.work) === 0 ? this.output() : null;
  }

  bitmapToMap(bytes) {
    this.put(bytes);
    return this.module._viewer_bitmap_to_map(this.work) === 0 ? this.output() : null;
  }

  needsPalette() {
    return this.module._viewer_needs_palette(this.work) !== 0;
  }

  // Takes a MAP file's records for every file made from now on; mapkit's status.
  setPalette(bytes) {
    this.put(bytes);
    return this.module._viewer_set_palette(this.work);
  }

  clearPalette() {
    this.module._viewer_clear_palette(this.work);
  }

  // The name maptopng ("png") or pngtomap ("map") gives the output of name.
  outputName(name, extension) {
    const m = this.module;
    const strings = [name, extension].map((text) => {
      const size = m.lengthBytesUTF8(text) + 1;
      const at = m._malloc(size);
      m.stringToUTF8(text, at, size);
      return at;
    });
    const result = m.UTF8ToString(m._viewer_output_name(this.work, strings[0], strings[1]));
    strings.forEach((at) => m._free(at));
    return result;
  }

  // count decodes of a MAP file, then count encodes of its picture, through mapkit_decode
  // and mapkit_encode alone; milliseconds of each.
  benchmark(bytes, count) {
    const m = this.module;
    const input = m._malloc(bytes.length);
    m.HEAPU8.set(bytes, input);
    const picture = m._viewer_picture(this.work);
    const capacity = m._mapkit_encode_bound(320, 200);  // the largest picture's
    const output = m._malloc(capacity);
    const written = m._malloc(4);
    let start = performance.now();
    for (let i = 0; i < count; ++i) {
      if (m._mapkit_decode(input, bytes.length, picture) < 0) throw new Error("decode failed");
    }
    const decodeMs = performance.now() - start;
    start = performance.now();
    for (let i = 0; i < count; ++i) {
      if (m._mapkit_encode(picture, output, capacity, written) !== 0) throw new Error("encode failed");
    }
    const encodeMs = performance.now() - start;
    const size = m.HEAPU32[written >> 2];
    [input, output, written].forEach((at) => m._free(at));
    return { decodeMs, encodeMs, encodedSize: size };
  }
}
