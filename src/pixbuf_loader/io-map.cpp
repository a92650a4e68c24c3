// The gdk-pixbuf loader module for MAP pictures (libpixbufloader-map.so): an RGB pixbuf in
// the colours of the bitmap `map /B` writes, loaded whole or incrementally. The file's E0
// and M0 records travel as the options "map::e0" and "map::m0" (their content, base64),
// as other loaders pass binary data such as "icc-profile". There is no saver: a pixbuf
// holds colours, not palette indexes.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <cstdio>

#include "loaders/picture_load.h"

namespace {

struct LoadContext {
  GdkPixbufModuleSizeFunc size_func;
  GdkPixbufModulePreparedFunc prepared_func;
  GdkPixbufModuleUpdatedFunc updated_func;
  gpointer user_data;
  loaders::FileBuffer file;
  mapkit_picture picture;
};

void SetError(GError** error, GdkPixbufError code, const char* reason) {
  g_set_error_literal(error, GDK_PIXBUF_ERROR, code, reason);
}

void SetRecordOption(GdkPixbuf* pixbuf, const char* key, const std::uint8_t* content,
                     std::size_t length, std::size_t capacity) {
  if (length == 0) return;
  gchar* text = g_base64_encode(content, length < capacity ? length : capacity);
  gdk_pixbuf_set_option(pixbuf, key, text);
  g_free(text);
}

// The decoded picture as a new RGB pixbuf, or nullptr with error set.
GdkPixbuf* PixbufOf(const mapkit_picture& picture, GError** error) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, picture.width, picture.height);
  if (pixbuf == nullptr) {
    SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Not enough memory for the picture");
    return nullptr;
  }
  loaders::Rgb colours[256];
  loaders::EffectivePalette(picture, colours);
  guchar* rows = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (unsigned y = 0; y < picture.height; ++y) {
    guchar* out = rows + static_cast<std::size_t>(stride) * y;
    const std::uint8_t* in = picture.pixels + static_cast<std::size_t>(picture.width) * y;
    for (unsigned x = 0; x < picture.width; ++x) {
      const loaders::Rgb colour = colours[in[x]];
      guchar* pixel = out + 3 * std::size_t{x};
      pixel[0] = colour.red;
      pixel[1] = colour.green;
      pixel[2] = colour.blue;
    }
  }
  SetRecordOption(pixbuf, "map::e0", picture.e0, picture.e0_length, sizeof picture.e0);
  SetRecordOption(pixbuf, "map::m0", picture.m0, picture.m0_length, sizeof picture.m0);
  return pixbuf;
}

// Decodes the gathered file; nullptr with error set when it holds no picture.
GdkPixbuf* DecodeFile(const loaders::FileBuffer& file, mapkit_picture& picture, GError** error) {
  const loaders::DecodeResult result = loaders::Decode(file.bytes, file.size, picture);
  if (result.status == loaders::DecodeStatus::kRefused) {
    SetError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, result.reason);
    return nullptr;
  }
  return PixbufOf(picture, error);
}

gpointer BeginLoad(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                   GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError** error) {
  auto* context = static_cast<LoadContext*>(g_try_malloc(sizeof(LoadContext)));
  if (context == nullptr) {
    SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Not enough memory to load a MAP file");
    return nullptr;
  }
  context->size_func = size_func;
  context->prepared_func = prepared_func;
  context->updated_func = updated_func;
  context->user_data = user_data;
  context->file.size = 0;
  return context;
}

gboolean LoadIncrement(gpointer data, const guchar* buffer, guint size, GError** error) {
  auto* context = static_cast<LoadContext*>(data);
  if (!loaders::Append(context->file, buffer, size)) {
    SetError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, loaders::TooLargeReason());
    return FALSE;
  }
  return TRUE;
}

// The picture is decoded once the whole file is there: mapkit decodes whole files, and no
// MAP file is larger than loaders::kMaxFileSize.
gboolean Finish(LoadContext& context, GError** error) {
  GdkPixbuf* pixbuf = DecodeFile(context.file, context.picture, error);
  if (pixbuf == nullptr) return FALSE;
  int width = context.picture.width;
  int height = context.picture.height;
  if (context.size_func != nullptr) {
    context.size_func(&width, &height, context.user_data);
    if (width == 0 || height == 0) {  // the caller asked for no pixels
      g_object_unref(pixbuf);
      return TRUE;
    }
  }
  if (context.prepared_func != nullptr) context.prepared_func(pixbuf, nullptr, context.user_data);
  if (context.updated_func != nullptr) {
    context.updated_func(pixbuf, 0, 0, context.picture.width, context.picture.height,
                         context.user_data);
  }
  g_object_unref(pixbuf);
  return TRUE;
}

gboolean StopLoad(gpointer data, GError** error) {
  auto* context = static_cast<LoadContext*>(data);
  const gboolean done = Finish(*context, error);
  g_free(context);
  return done;
}

GdkPixbuf* LoadFile(FILE* input, GError** error) {
  auto* context = static_cast<LoadContext*>(BeginLoad(nullptr, nullptr, nullptr, nullptr, error));
  if (context == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  guchar chunk[8192];
  std::size_t count = 0;
  gboolean fits = TRUE;
  while (fits && (count = std::fread(chunk, 1, sizeof chunk, input)) != 0) {
    fits = LoadIncrement(context, chunk, static_cast<guint>(count), error);
  }
  if (fits && std::ferror(input)) {
    SetError(error, GDK_PIXBUF_ERROR_FAILED, "Error reading the MAP file");
  } else if (fits) {
    pixbuf = DecodeFile(context->file, context->picture, error);
  }
  g_free(context);
  return pixbuf;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

void fill_vtable(GdkPixbufModule* module) {
  module->load = LoadFile;
  module->begin_load = BeginLoad;
  module->stop_load = StopLoad;
  module->load_increment = LoadIncrement;
}

void fill_info(GdkPixbufFormat* info) {
  // The same first bytes as LooksLikePicture: a whole E0 or M0 chunk, or a pixel chunk
  // header ('x' bytes are any byte; the width's high byte is 0 or 1).
  static GdkPixbufModulePattern signature[] = {
      {const_cast<char*>("E0\x02\x01"), nullptr, 100},
      {const_cast<char*>("M0\x02\x03"), nullptr, 100},
      {const_cast<char*>("X0xxx\x01xx\x0b"), const_cast<char*>("  xxxzxx "), 90},
      {const_cast<char*>("X0xxx\x01xx\x0b"), const_cast<char*>("  xxx xx "), 90},
      {const_cast<char*>("X1xxx\x01xx\x0b"), const_cast<char*>("  xxxzxx "), 90},
      {const_cast<char*>("X1xxx\x01xx\x0b"), const_cast<char*>("  xxx xx "), 90},
      {nullptr, nullptr, 0},
  };
  static gchar* mime_types[] = {const_cast<gchar*>("image/x-map-picture"), nullptr};
  static gchar* extensions[] = {const_cast<gchar*>("map"), nullptr};
  info->name = const_cast<gchar*>("map");
  info->signature = signature;
  info->description = const_cast<gchar*>("MAP palette picture");
  info->mime_types = mime_types;
  info->extensions = extensions;
  info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
}

}  // extern "C"
