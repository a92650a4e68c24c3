// The gdk-pixbuf loader module, the MIME type and the thumbnailer entry, through the real
// libraries with private caches: a loaders.cache holding only the built module and a MIME
// database of the built type over the system's (GDK_PIXBUF_MODULE_FILE, XDG_DATA_DIRS).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/desktop_corpus.h"
#include "test_support.h"

namespace {

using desktoptest::Bytes;

struct PixbufDeleter {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

// The pixbuf's colours, three bytes a pixel, without row padding.
Bytes RgbOf(GdkPixbuf* pixbuf) {
  EXPECT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 3);
  EXPECT_FALSE(gdk_pixbuf_get_has_alpha(pixbuf));
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  Bytes rgb;
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
    const guchar* row = pixels + static_cast<std::size_t>(stride) * y;
    rgb.insert(rgb.end(), row, row + 3 * width);
  }
  return rgb;
}

std::string ErrorText(GError* error) {
  std::string text = error != nullptr ? error->message : "no error";
  g_clear_error(&error);
  return text;
}

// Loads through a GdkPixbufLoader fed pieces of piece bytes; type nullptr lets the
// loader tell the format from the content. The pixbuf, or nullptr with the error's text.
PixbufPtr LoadInPieces(const Bytes& file, std::size_t piece, const char* type,
                       std::string& error_text) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = type != nullptr ? gdk_pixbuf_loader_new_with_type(type, &error)
                                            : gdk_pixbuf_loader_new();
  if (loader == nullptr) {
    error_text = ErrorText(error);
    return nullptr;
  }
  bool fed = true;
  for (std::size_t at = 0; fed && at < file.size(); at += piece) {
    fed = gdk_pixbuf_loader_write(loader, file.data() + at, std::min(piece, file.size() - at),
                                  &error);
  }
  PixbufPtr pixbuf;
  if (fed && gdk_pixbuf_loader_close(loader, &error)) {
    GdkPixbuf* got = gdk_pixbuf_loader_get_pixbuf(loader);
    if (got != nullptr) pixbuf.reset(GDK_PIXBUF(g_object_ref(got)));
  } else {
    if (!fed) gdk_pixbuf_loader_close(loader, nullptr);  // a loader is closed once fed
    error_text = ErrorText(error);
  }
  g_object_unref(loader);
  return pixbuf;
}

PixbufPtr LoadFile(const std::string& path, std::string& error_text) {
  GError* error = nullptr;
  PixbufPtr pixbuf(gdk_pixbuf_new_from_file(path.c_str(), &error));
  if (!pixbuf) error_text = ErrorText(error);
  return pixbuf;
}

std::string ContentType(const std::string& name, const Bytes& data) {
  gchar* type = g_content_type_guess(name.empty() ? nullptr : name.c_str(), data.data(),
                                     data.size(), nullptr);
  std::string text = type;
  g_free(type);
  return text;
}

// Piece sizes from 1 byte up: every size until past the records and the pixel chunk's
// header (1,045 bytes), then larger ones up to the whole file.
std::vector<std::size_t> PieceSizes(std::size_t file_size) {
  std::vector<std::size_t> sizes;
  for (std::size_t size = 1; size <= std::min<std::size_t>(file_size, 1100); ++size) {
    sizes.push_back(size);
  }
  for (std::size_t size : {4095, 4096, 4097, 10000}) {
    if (size < file_size) sizes.push_back(size);
  }
  sizes.push_back(std::max<std::size_t>(file_size, 1));
  return sizes;
}

TEST(PixbufLoader, CorpusLoadsByNameAndInPiecesAsMapColoursIt) {
  const std::string dir = testsupport::MakeScratchDir();
  for (const auto& file : desktoptest::PictureCorpus()) {
    SCOPED_TRACE(file.name);
    const desktoptest::Decoded expected = desktoptest::DecodeWithMap(file.bytes);
    const Bytes rgb = expected.Rgb();
    // By name: a name that says nothing, so that the content decides.
    const std::string path = dir + "/picture.bin";
    testsupport::WriteFile(path, file.bytes);
    std::string error;
    PixbufPtr pixbuf = LoadFile(path, error);
    ASSERT_TRUE(pixbuf) << error;
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf.get()), static_cast<int>(expected.width));
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf.get()), static_cast<int>(expected.height));
    EXPECT_TRUE(testsupport::SameBytes(RgbOf(pixbuf.get()), rgb));
    // What file choosers ask before they load.
    int width = 0;
    int height = 0;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
    ASSERT_NE(format, nullptr);
    gchar* format_name = gdk_pixbuf_format_get_name(format);
    EXPECT_STREQ(format_name, "map");
    g_free(format_name);
    EXPECT_EQ(width, static_cast<int>(expected.width));
    EXPECT_EQ(height, static_cast<int>(expected.height));
    for (std::size_t piece : PieceSizes(file.bytes.size())) {
      PixbufPtr fed = LoadInPieces(file.bytes, piece, nullptr, error);
      ASSERT_TRUE(fed) << "pieces of " << piece << ": " << error;
      ASSERT_TRUE(testsupport::SameBytes(RgbOf(fed.get()), rgb)) << "pieces of " << piece;
    }
  }
}

TEST(PixbufLoader, RecordsTravelAsOptions) {
  const auto corpus = desktoptest::PictureCorpus();
  const Bytes& with_both = corpus[2].bytes;  // E0 and M0
  const Bytes& without = corpus[1].bytes;
  std::string error;
  PixbufPtr pixbuf = LoadInPieces(with_both, 4096, "map", error);
  ASSERT_TRUE(pixbuf) << error;
  for (const auto& [key, offset, size] :
       {std::tuple{"map::e0", 4, 258}, std::tuple{"map::m0", 262 + 4, 770}}) {
    const gchar* option = gdk_pixbuf_get_option(pixbuf.get(), key);
    ASSERT_NE(option, nullptr) << key;
    gsize length = 0;
    guchar* content = g_base64_decode(option, &length);
    EXPECT_TRUE(testsupport::SameBytes(Bytes(content, content + length),
                                       Bytes(with_both.begin() + offset,
                                             with_both.begin() + offset + size)))
        << key;
    g_free(content);
  }
  pixbuf = LoadInPieces(without, 4096, "map", error);
  ASSERT_TRUE(pixbuf) << error;
  EXPECT_EQ(gdk_pixbuf_get_option(pixbuf.get(), "map::e0"), nullptr);
  EXPECT_EQ(gdk_pixbuf_get_option(pixbuf.get(), "map::m0"), nullptr);
}

TEST(PixbufLoader, DamagedFilesEndInAnErrorWithTheReason) {
  const std::string dir = testsupport::MakeScratchDir();
  for (const auto& file : desktoptest::RefusedCorpus()) {
    SCOPED_TRACE(file.name);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      std::string error;
      EXPECT_FALSE(LoadInPieces(file.bytes, piece, "map", error));
      EXPECT_NE(error.find(file.reason), std::string::npos) << error;
    }
    // By name, the loader's own reason when the content names the format.
    testsupport::WriteFile(dir + "/damaged.map", file.bytes);
    std::string error;
    EXPECT_FALSE(LoadFile(dir + "/damaged.map", error));
    EXPECT_FALSE(error.empty());
    if (!file.bytes.empty() && file.bytes[0] == 'X') {
      EXPECT_NE(error.find(file.reason), std::string::npos) << error;
    }
  }
}

// The type is told by content alone: ".map" names source maps and notes too.
TEST(MimeType, ContentDecidesWhatIsAPicture) {
  const std::string dir = testsupport::MakeScratchDir();
  const Bytes sample = desktoptest::PictureCorpus()[0].bytes;
  struct Case {
    const char* name;
    Bytes bytes;
    bool picture;
  };
  const Case cases[] = {
      {"x.js.map", desktoptest::SourceMapFile(), false},
      {"notes.map", desktoptest::NotesFile(), false},
      {"picture.bin", sample, true},
      {"PICTURE.MAP", sample, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentType(c.name, c.bytes) == "image/x-map-picture", c.picture)
        << ContentType(c.name, c.bytes);
    testsupport::WriteFile(dir + "/" + c.name, c.bytes);
    std::string error;
    EXPECT_EQ(static_cast<bool>(LoadFile(dir + "/" + c.name, error)), c.picture) << error;
  }
  for (const auto& file : desktoptest::PictureCorpus()) {
    EXPECT_EQ(ContentType("", file.bytes), "image/x-map-picture") << file.name;
  }
}

TEST(MimeType, TakesNoneOfTheSystemsFiles) {
  const std::vector<std::string> files = desktoptest::SystemFileSample(12000);
  ASSERT_GE(files.size(), 10000u);
  std::vector<char> head(4096);
  for (const std::string& name : files) {
    std::ifstream in(name, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    const Bytes data(head.begin(), head.begin() + in.gcount());
    EXPECT_NE(ContentType("", data), "image/x-map-picture") << name;
  }
}

TEST(Thumbnailer, EntryCommandMakesAPngThumbnail) {
  std::ifstream entry(MAP_SOURCE_DIR "/data/map-picture.thumbnailer");
  std::string line, exec, mime;
  while (std::getline(entry, line)) {
    if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
    if (line.rfind("MimeType=", 0) == 0) mime = line.substr(9);
  }
  EXPECT_EQ(mime, "image/x-map-picture;");
  const std::string dir = testsupport::MakeScratchDir();
  testsupport::WriteFile(dir + "/SAMPLE.MAP", desktoptest::PictureCorpus()[0].bytes);
  gchar* uri = g_filename_to_uri((dir + "/SAMPLE.MAP").c_str(), nullptr, nullptr);
  std::vector<std::string> args;
  std::istringstream words(exec);
  for (std::string word; words >> word;) {
    if (word == "%s") word = "128";
    else if (word == "%u") word = uri;
    else if (word == "%o") word = dir + "/thumbnail.png";
    args.push_back(word);
  }
  g_free(uri);
  ASSERT_FALSE(args.empty());
  const std::string program = args.front();
  args.erase(args.begin());
  // A sanitized module needs its runtime preloaded into the thumbnailer.
  std::istringstream tool_env(MAP_TEST_TOOL_ENV);
  std::vector<std::string> preset;
  for (std::string setting; tool_env >> setting;) {
    const std::size_t equals = setting.find('=');
    g_setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), TRUE);
    preset.push_back(setting.substr(0, equals));
  }
  const auto run = testsupport::RunProgram("/usr/bin/" + program, args, dir, "",
                                           {.checked_by_valgrind = false});
  for (const std::string& name : preset) g_unsetenv(name.c_str());
  ASSERT_EQ(run.status, 0) << run.err;
  const Bytes png = testsupport::ReadFile(dir + "/thumbnail.png");
  ASSERT_GE(png.size(), 8u);
  EXPECT_TRUE(testsupport::SameBytes(Bytes(png.begin(), png.begin() + 8),
                                     testsupport::Hex("89 50 4E 47 0D 0A 1A 0A")));
  std::string error;
  PixbufPtr thumbnail = LoadFile(dir + "/thumbnail.png", error);
  ASSERT_TRUE(thumbnail) << error;
  EXPECT_EQ(gdk_pixbuf_get_width(thumbnail.get()), 128);  // 320 x 200 scaled to fit 128
  EXPECT_EQ(gdk_pixbuf_get_height(thumbnail.get()), 80);
}

}  // namespace

int main(int argc, char** argv) {
  // Before the first use of either library: the private caches only.
  g_setenv("GDK_PIXBUF_MODULE_FILE", MAP_TEST_PIXBUF_CACHE, TRUE);
  const gchar* system_dirs = g_getenv("XDG_DATA_DIRS");
  const std::string data_dirs = std::string(MAP_TEST_MIME_ROOT) + ":" +
                                (system_dirs != nullptr && *system_dirs ? system_dirs : "/usr/local/share:/usr/share");
  g_setenv("XDG_DATA_DIRS", data_dirs.c_str(), TRUE);
  // A critical is a call the libraries refused: a fault, not a message.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
