// file-map: the GIMP 2.10 file plug-in for MAP pictures. A MAP file opens as an indexed
// image with the picture's colours and its E0 and M0 records in a parasite; an indexed
// image saves as pngtomap would save the same PNG file.
#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mapkit.h"
#include "pngtools/colours.h"
#include "pngtools/output_file.h"
#include "pngtools/palette_file.h"
#include "pngtools/png_conversion.h"
#include "pngtools/records_chunk.h"

namespace {

using pngtools::Rgb;
using pngtools::Scaling;

constexpr char kLoadProcedure[] = "file-map-load";
constexpr char kSaveProcedure[] = "file-map-save";
// The records as the PNG tools' records chunk holds them, the colour map as loaded in the
// place of the PLTE, and the scaling the colour map was made with ("full-range" or
// "times-four").
constexpr char kRecordsParasite[] = "map-records";
constexpr char kScalingParasite[] = "map-scaling";
constexpr char kFullRangeText[] = "full-range";
constexpr char kTimesFourText[] = "times-four";

gchar* Text(const char* text) {
  return const_cast<gchar*>(text);  // libgimp's tables take non-const strings it never changes
}

void Query() {
  static const GimpParamDef load_arguments[] = {
      {GIMP_PDB_INT32, Text("run-mode"),
       Text("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
      {GIMP_PDB_STRING, Text("filename"), Text("The name of the file to load")},
      {GIMP_PDB_STRING, Text("raw-filename"), Text("The name entered")},
      {GIMP_PDB_INT32, Text("full-range"),
       Text("0: 6-bit colours times 4, as map /B shows them (63 is 252); 1: the full range, "
            "(v << 2) | (v >> 4) (63 is 255). An interactive open asks, offering the last "
            "choice")},
  };
  static const GimpParamDef load_results[] = {
      {GIMP_PDB_IMAGE, Text("image"), Text("Output image")},
  };
  static const GimpParamDef save_arguments[] = {
      {GIMP_PDB_INT32, Text("run-mode"),
       Text("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
      {GIMP_PDB_IMAGE, Text("image"), Text("Input image")},
      {GIMP_PDB_DRAWABLE, Text("drawable"),
       Text("Drawable to save (the image is saved as it is seen)")},
      {GIMP_PDB_STRING, Text("filename"), Text("The name of the file to save the image in")},
      {GIMP_PDB_STRING, Text("raw-filename"), Text("The name entered")},
  };
  gimp_install_procedure(
      kLoadProcedure, "Loads MAP pictures",
      "Opens a MAP picture as an indexed image of its size with a 256-entry colour map, the "
      "colours map /B gives it. The file's E0 and M0 records stay with the image (parasite "
      "map-records), so that saving writes them back while the colour map still shows them.",
      "map", "map", "2027", "MAP picture", nullptr, GIMP_PLUGIN, G_N_ELEMENTS(load_arguments),
      G_N_ELEMENTS(load_results), load_arguments, load_results);
  gimp_register_magic_load_handler(kLoadProcedure, "map", "",
                                   "0,string,E0,0,string,M0,0,string,X0,0,string,X1");
  gimp_register_file_handler_mime(kLoadProcedure, "image/x-map-picture");
  gimp_install_procedure(
      kSaveProcedure, "Saves MAP pictures",
      "Saves an indexed image of at most 320 x 200 pixels (64,000 in all) as pngtomap saves "
      "the same PNG file: the records the image was opened with while the colour map still "
      "shows their colours (either scaling), else an M0 palette made from the colour map "
      "and the opened file's E0. A single layer's alpha channel is dropped (transparent "
      "pixels keep their indexes); more layers are flattened as the image is seen; nothing "
      "is asked. RGB and greyscale images are refused "
      "(Image > Mode > Indexed), and so are larger ones (Image > Scale Image).",
      // Every image type, so that an RGB or greyscale one hears what to do.
      "map", "map", "2027", "MAP picture", "INDEXED*, RGB*, GRAY*", GIMP_PLUGIN,
      G_N_ELEMENTS(save_arguments), 0, save_arguments, nullptr);
  gimp_register_save_handler(kSaveProcedure, "map", "");
  gimp_register_file_handler_mime(kSaveProcedure, "image/x-map-picture");
}

// Pixels go in and out through pixel regions, not GEGL buffers: a buffer of an indexed
// drawable makes babl build its palette tables, a quarter of a second each run.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The drawable's rows (bytes_per_pixel each pixel) into or out of data, width x height.
void TransferRows(gint32 drawable_id, std::uint8_t* data, unsigned width, unsigned height,
                  bool into_drawable) {
  GimpDrawable* drawable = gimp_drawable_get(drawable_id);
  GimpPixelRgn region;
  gimp_pixel_rgn_init(&region, drawable, 0, 0, static_cast<gint>(width), static_cast<gint>(height),
                      into_drawable, FALSE);
  if (into_drawable) {
    gimp_pixel_rgn_set_rect(&region, data, 0, 0, static_cast<gint>(width),
                            static_cast<gint>(height));
    gimp_drawable_flush(drawable);
  } else {
    gimp_pixel_rgn_get_rect(&region, data, 0, 0, static_cast<gint>(width),
                            static_cast<gint>(height));
  }
  gimp_drawable_detach(drawable);
}

#pragma GCC diagnostic pop

void AttachParasite(gint32 image, const char* name, const void* data, std::size_t size) {
  GimpParasite* parasite =
      gimp_parasite_new(name, GIMP_PARASITE_PERSISTENT, static_cast<guint32>(size), data);
  gimp_image_attach_parasite(image, parasite);
  gimp_parasite_free(parasite);
}

// Why a decoded file gives no image, or "".
std::string RefusalOf(int status, const std::vector<std::uint8_t>& bytes, mapkit_picture& picture) {
  if (status == MAPKIT_ERROR_UNSUPPORTED_SIZE) {
    (void)mapkit_read_chunks(bytes.data(), bytes.size(), &picture);
    return "unsupported picture size " + std::to_string(picture.width) + " x " +
           std::to_string(picture.height) + " (at most 320 pixels a row and 64,000 in all)";
  }
  if (status < 0) return mapkit_status_string(status);
  if (!pngtools::BeginsAsMapFile(bytes))
    return "not a MAP file: it does not begin with an E0, M0 or pixel chunk";
  if (picture.width == 0 || picture.height == 0) {
    return "not a MAP picture: no pixels (" + std::to_string(picture.width) + " x " +
           std::to_string(picture.height) + "); a palette file opens with mappal as a palette";
  }
  return "";
}

// The picture as a new image; -1 when zlib has no memory for the records parasite.
gint32 ImageOf(const mapkit_picture& picture, const char* filename, Scaling scaling) {
  const gint32 image = gimp_image_new(picture.width, picture.height, GIMP_INDEXED);
  gimp_image_set_filename(image, filename);
  const std::array<Rgb, 256> colours = pngtools::ColourTable(picture.m0, scaling);
  std::array<guchar, 768> colour_map{};
  for (std::size_t i = 0; i < 256; ++i) {
    colour_map[3 * i] = colours[i].red;
    colour_map[3 * i + 1] = colours[i].green;
    colour_map[3 * i + 2] = colours[i].blue;
  }
  gimp_image_set_colormap(image, colour_map.data(), 256);
  pngtools::RecordsChunk records;
  if (!pngtools::WriteRecordsChunk(picture, pngtools::PlteEntries{colours.data(), 256}, records)) {
    gimp_image_delete(image);
    return -1;
  }
  AttachParasite(image, kRecordsParasite, records.bytes.data(), records.size);
  const gint32 layer = gimp_layer_new(image, "Background", picture.width, picture.height,
                                      GIMP_INDEXED_IMAGE, 100, GIMP_LAYER_MODE_NORMAL);
  gimp_image_insert_layer(image, layer, -1, 0);
  std::vector<std::uint8_t> pixels(picture.pixels,
                                   picture.pixels + std::size_t{picture.width} * picture.height);
  TransferRows(layer, pixels.data(), picture.width, picture.height, true);
  const char* scaling_text = scaling == Scaling::kFullRange ? kFullRangeText : kTimesFourText;
  AttachParasite(image, kScalingParasite, scaling_text, std::strlen(scaling_text));
  return image;
}

// Opens the file as an image; -1 with error set when it cannot.
gint32 LoadImage(const char* filename, Scaling scaling, std::string& error) {
  std::vector<std::uint8_t> bytes;
  if (const int code = pngtools::ReadWholeFile(filename, bytes); code != 0) {
    error = "cannot read " + std::string(filename) + ": " + pngtools::DescribeFileError(code);
    return -1;
  }
  const auto picture = std::make_unique<mapkit_picture>();
  const int status = mapkit_decode(bytes.data(), bytes.size(), picture.get());
  error = RefusalOf(status, bytes, *picture);
  if (!error.empty()) return -1;
  if (status == MAPKIT_WARNING_TRUNCATED) {
    g_message("%s: the data ends before the picture does; the rest is zeros", filename);
  }
  const gint32 image = ImageOf(*picture, filename, scaling);
  if (image == -1) error = "out of memory";
  return image;
}

// The records the image was opened with, or null for an image that was not a MAP file,
// and how the colour map is held against them: whole while it is the one loaded.
std::unique_ptr<mapkit_picture> OpenedRecords(gint32 image, const std::vector<Rgb>& colours,
                                              pngtools::RecordsMatch& match) {
  GimpParasite* parasite = gimp_image_get_parasite(image, kRecordsParasite);
  if (parasite == nullptr) return nullptr;
  auto records = std::make_unique<mapkit_picture>();
  mapkit_picture_init(records.get());
  const pngtools::RecordsRead read = pngtools::ReadRecordsChunk(
      static_cast<const std::uint8_t*>(gimp_parasite_data(parasite)),
      gimp_parasite_data_size(parasite),
      pngtools::PlteEntries{colours.data(), static_cast<unsigned>(colours.size())}, *records);
  gimp_parasite_free(parasite);
  if (read == pngtools::RecordsRead::kDamaged) records.reset();
  match = read == pngtools::RecordsRead::kRead ? pngtools::RecordsMatch::kWholeRange
                                               : pngtools::RecordsMatch::kChanged;
  return records;
}

// The indexes of the layer (of the image's size) into pixels; an alpha channel is left out.
void TakeIndexes(gint32 layer, mapkit_picture& picture) {
  const std::size_t pixels = std::size_t{picture.width} * picture.height;
  const std::size_t bytes_per_pixel = gimp_drawable_has_alpha(layer) ? 2 : 1;
  std::vector<std::uint8_t> rows(bytes_per_pixel * pixels);
  TransferRows(layer, rows.data(), picture.width, picture.height, false);
  for (std::size_t i = 0; i < pixels; ++i) picture.pixels[i] = rows[bytes_per_pixel * i];
}

// Whether the image is one layer that covers it exactly, whose indexes are the picture.
bool IsOneLayer(gint32 image, gint32& layer) {
  gint count = 0;
  gint* layers = gimp_image_get_layers(image, &count);
  layer = count == 1 ? layers[0] : -1;
  g_free(layers);
  if (layer == -1) return false;
  gint x = 0;
  gint y = 0;
  gimp_drawable_offsets(layer, &x, &y);
  return x == 0 && y == 0 && gimp_drawable_width(layer) == gimp_image_width(image) &&
         gimp_drawable_height(layer) == gimp_image_height(image);
}

// The image as it is seen into picture's size and pixels, and its colour map. One layer is
// read as it is (an alpha channel left out); more layers are flattened first, which maps
// colours that several entries share to the first of them.
std::vector<Rgb> TakeImage(gint32 image, mapkit_picture& picture) {
  picture.width = static_cast<std::uint16_t>(gimp_image_width(image));
  picture.height = static_cast<std::uint16_t>(gimp_image_height(image));
  gint32 layer = -1;
  if (IsOneLayer(image, layer)) {
    TakeIndexes(layer, picture);
  } else {
    const gint32 flat = gimp_image_duplicate(image);
    TakeIndexes(gimp_image_flatten(flat), picture);
    gimp_image_delete(flat);
  }
  gint count = 0;
  guchar* colour_map = gimp_image_get_colormap(image, &count);
  std::vector<Rgb> colours(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < colours.size(); ++i) {
    colours[i] = Rgb{colour_map[3 * i], colour_map[3 * i + 1], colour_map[3 * i + 2]};
  }
  g_free(colour_map);
  return colours;
}

// Saves the image as a MAP file; returns "" or why it cannot.
std::string SaveImage(const char* filename, gint32 image) {
  if (gimp_image_base_type(image) != GIMP_INDEXED) {
    return "a MAP file holds an indexed picture: make the image one with Image > Mode > "
           "Indexed (at most 256 colours) first";
  }
  const unsigned width = static_cast<unsigned>(gimp_image_width(image));
  const unsigned height = static_cast<unsigned>(gimp_image_height(image));
  if (width > MAPKIT_MAX_WIDTH || width * height > MAPKIT_MAX_PIXELS) {
    return "the image is " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels; a MAP file holds at most 320 a row and 64,000 in all: make it smaller with "
           "Image > Scale Image or Image > Canvas Size";
  }
  const auto picture = std::make_unique<mapkit_picture>();
  mapkit_picture_init(picture.get());
  const std::vector<Rgb> colours = TakeImage(image, *picture);
  pngtools::RecordsMatch match = pngtools::RecordsMatch::kWholeRange;
  const std::unique_ptr<mapkit_picture> opened = OpenedRecords(image, colours, match);
  pngtools::ChooseRecords(colours.data(), static_cast<unsigned>(colours.size()), opened.get(),
                          match, *picture);
  std::vector<std::uint8_t> file(mapkit_encode_bound(width, height));
  std::size_t size = 0;
  const int status = mapkit_encode(picture.get(), file.data(), file.size(), &size);
  if (status != MAPKIT_OK) return std::string("cannot encode: ") + mapkit_status_string(status);
  if (const int code = pngtools::WriteWholeFile(filename, file.data(), size, true); code != 0) {
    return "cannot write " + std::string(filename) + ": " + pngtools::DescribeFileError(code);
  }
  return "";
}

// Asks whether to open in full-range colours, offering full_range; false when the open
// is cancelled. Without a display there is no one to ask: full_range stays.
bool AskFullRange(gint32& full_range) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) return true;
  gimp_ui_init("file-map", FALSE);
  GtkWidget* dialog =
      gimp_dialog_new("Open MAP Picture", "file-map", nullptr, static_cast<GtkDialogFlags>(0),
                      gimp_standard_help_func, kLoadProcedure, "_Cancel", GTK_RESPONSE_CANCEL,
                      "_Open", GTK_RESPONSE_OK, nullptr);
  GtkWidget* toggle = gtk_check_button_new_with_mnemonic(
      "_Full-range colours: 63 shows as 255 (not as 252, as map /B shows it)");
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), full_range != 0);
  gtk_container_set_border_width(GTK_CONTAINER(toggle), 12);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), toggle, FALSE, FALSE,
                     0);
  gtk_widget_show(toggle);
  const bool open = gimp_dialog_run(GIMP_DIALOG(dialog)) == GTK_RESPONSE_OK;
  full_range = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(toggle)) ? 1 : 0;
  gtk_widget_destroy(dialog);
  return open;
}

// The scaling of a load: asked for interactively, the argument in a batch (0 when left
// out), the last one used for a repeat. False when the open is cancelled.
bool LoadScaling(gint count, const GimpParam* arguments, Scaling& scaling) {
  gint32 full_range = 0;
  (void)gimp_get_data(kLoadProcedure, &full_range);
  const auto mode = static_cast<GimpRunMode>(arguments[0].data.d_int32);
  if (mode == GIMP_RUN_INTERACTIVE && !AskFullRange(full_range)) return false;
  if (mode == GIMP_RUN_NONINTERACTIVE) full_range = count > 3 && arguments[3].data.d_int32 != 0;
  gimp_set_data(kLoadProcedure, &full_range, sizeof full_range);
  scaling = full_range != 0 ? Scaling::kFullRange : Scaling::kTimesFour;
  return true;
}

void Run(const gchar* name, gint count, const GimpParam* arguments, gint* result_count,
         GimpParam** results) {
  // libgimp reads the results after Run returns, so they outlive it.
  static GimpParam values[2];
  static std::string error;
  *result_count = 1;
  *results = values;
  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
  error.clear();
  if (std::strcmp(name, kLoadProcedure) == 0 && count >= 3) {
    Scaling scaling = Scaling::kTimesFour;
    if (!LoadScaling(count, arguments, scaling)) {
      values[0].data.d_status = GIMP_PDB_CANCEL;
      return;
    }
    const gint32 image = LoadImage(arguments[1].data.d_string, scaling, error);
    if (image != -1) {
      *result_count = 2;
      values[1].type = GIMP_PDB_IMAGE;
      values[1].data.d_image = image;
    }
  } else if (std::strcmp(name, kSaveProcedure) == 0 && count >= 5) {
    error = SaveImage(arguments[3].data.d_string, arguments[1].data.d_image);
  } else {
    return;
  }
  values[0].data.d_status = error.empty() ? GIMP_PDB_SUCCESS : GIMP_PDB_EXECUTION_ERROR;
  if (!error.empty()) {
    *result_count = 2;
    values[1].type = GIMP_PDB_STRING;
    values[1].data.d_string = const_cast<gchar*>(error.c_str());
  }
}

const GimpPlugInInfo kPlugIn = {nullptr, nullptr, Query, Run};

}  // namespace

int main(int argc, char** argv) {
  return gimp_main(&kPlugIn, argc, argv);
}
