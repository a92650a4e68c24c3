// The Qt image plugin through QImageReader and QImageWriter, with the build's plugin
// folder as QT_PLUGIN_PATH and the offscreen platform: built once for each Qt.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <string>

#include "desktop/desktop_corpus.h"
#include "test_support.h"

namespace {

using desktoptest::Bytes;

// What the plugin said through qWarning.
std::string g_warnings;

void KeepWarning(QtMsgType /*type*/, const QMessageLogContext& /*context*/, const QString& message) {
  g_warnings += message.toStdString() + "\n";
}

QByteArray AsByteArray(const Bytes& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
}

Bytes AsBytes(const QByteArray& data) {
  return Bytes(data.begin(), data.end());
}

Bytes IndexesOf(const QImage& image) {
  Bytes indexes;
  for (int y = 0; y < image.height(); ++y) {
    indexes.insert(indexes.end(), image.constScanLine(y), image.constScanLine(y) + image.width());
  }
  return indexes;
}

std::vector<std::uint32_t> ColoursOf(const QImage& image) {
  std::vector<std::uint32_t> colours;
  for (QRgb colour : image.colorTable()) colours.push_back(colour & 0xFFFFFFu);
  return colours;
}

// Writes the image as format "map"; the file, or nothing when refused.
bool WriteMap(const QImage& image, QByteArray& file) {
  QBuffer buffer(&file);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "map");
  return writer.write(image);
}

TEST(QtPlugin, CorpusReadsByContentAsIndexedWithMapsColours) {
  const std::string dir = testsupport::MakeScratchDir();
  for (const auto& file : desktoptest::PictureCorpus()) {
    SCOPED_TRACE(file.name);
    const desktoptest::Decoded expected = desktoptest::DecodeWithMap(file.bytes);
    // By content alone, and with the name that also leads Qt to the plugin.
    for (const char* name : {"picture.bin", "PICTURE.MAP"}) {
      const std::string path = dir + "/" + name;
      testsupport::WriteFile(path, file.bytes);
      QImageReader reader(QString::fromStdString(path));
      EXPECT_EQ(reader.format(), QByteArray("map")) << name;
      // Told before the picture is read.
      EXPECT_EQ(reader.size(), QSize(static_cast<int>(expected.width), static_cast<int>(expected.height)));
      EXPECT_EQ(reader.imageFormat(), QImage::Format_Indexed8);
      const QImage image = reader.read();
      ASSERT_FALSE(image.isNull()) << name << ": " << reader.errorString().toStdString();
      EXPECT_EQ(image.format(), QImage::Format_Indexed8);
      EXPECT_EQ(ColoursOf(image), expected.colours);
      EXPECT_TRUE(testsupport::SameBytes(IndexesOf(image), expected.indexes)) << name;
    }
  }
}

// Written and read again, every picture keeps its indexes; its colours come back as map
// shows them, each colour table value through min((v + 2) / 4, 63).
TEST(QtPlugin, WrittenPicturesKeepIndexesAndColours) {
  for (const auto& file : desktoptest::PictureCorpus()) {
    SCOPED_TRACE(file.name);
    QImage image;
    ASSERT_TRUE(image.loadFromData(AsByteArray(file.bytes), "map"));
    QByteArray written;
    ASSERT_TRUE(WriteMap(image, written)) << g_warnings;
    const desktoptest::Decoded again = desktoptest::DecodeWithMap(AsBytes(written));
    EXPECT_TRUE(testsupport::SameBytes(again.indexes, IndexesOf(image)));
    EXPECT_EQ(again.colours, ColoursOf(image));
    QImage back;
    ASSERT_TRUE(back.loadFromData(written, "map"));
    EXPECT_TRUE(testsupport::SameBytes(IndexesOf(back), IndexesOf(image)));
  }
}

TEST(QtPlugin, ColourTableBecomesTheM0ChunkAsPngtomapMakesIt) {
  // value -> 6-bit value
  const std::pair<int, int> values[] = {{0, 0}, {1, 0}, {2, 1}, {5, 1}, {6, 2}, {128, 32},
                                        {249, 62}, {250, 63}, {253, 63}, {255, 63}};
  QImage image(3, 2, QImage::Format_Indexed8);
  QVector<QRgb> table;
  for (const auto& [value, six_bit] : values) table.push_back(qRgb(value, 255 - value, value / 2));
  image.setColorTable(table);
  image.fill(9);
  QByteArray written;
  ASSERT_TRUE(WriteMap(image, written)) << g_warnings;
  const Bytes file = AsBytes(written);
  ASSERT_GE(file.size(), 774u);
  EXPECT_TRUE(testsupport::SameBytes(Bytes(file.begin(), file.begin() + 6),
                                     testsupport::Hex("4D 30 02 03 00 09")));
  auto six_bit_of = [](int v) { return std::min((v + 2) / 4, 63); };
  for (std::size_t i = 0; i < 256; ++i) {
    const std::uint8_t* triple = file.data() + 6 + 3 * i;
    if (i < std::size(values)) {
      const int value = values[i].first;
      EXPECT_EQ(triple[0], values[i].second) << i;
      EXPECT_EQ(triple[1], six_bit_of(255 - value)) << i;
      EXPECT_EQ(triple[2], six_bit_of(value / 2)) << i;
    } else {
      EXPECT_EQ(triple[0] | triple[1] | triple[2], 0) << i;
    }
  }
  EXPECT_EQ(file[774], 'X');  // no E0 chunk; the pixel chunk follows
#ifdef MAP_TEST_PNGTOMAP
  // The same picture as an indexed PNG file, through pngtomap: the very same file.
  const std::string dir = testsupport::MakeScratchDir();
  ASSERT_TRUE(image.save(QString::fromStdString(dir + "/picture.png"), "png"));
  const auto run = testsupport::RunProgram(MAP_TEST_PNGTOMAP, {"-o", "PICTURE.MAP", "picture.png"},
                                           dir, "", {.checked_by_valgrind = false});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(testsupport::SameBytes(file, testsupport::ReadFile(dir + "/PICTURE.MAP")));
#endif
}

TEST(QtPlugin, WritingRefusesWhatIsNoMapPicture) {
  QImage indexed_wide(321, 1, QImage::Format_Indexed8);
  indexed_wide.setColorTable({qRgb(1, 2, 3)});
  indexed_wide.fill(0);
  QImage indexed_large(320, 201, QImage::Format_Indexed8);
  indexed_large.setColorTable({qRgb(1, 2, 3)});
  indexed_large.fill(0);
  QImage colours(8, 8, QImage::Format_RGB32);
  colours.fill(Qt::red);
  QImage no_table(8, 8, QImage::Format_Indexed8);
  no_table.fill(0);
  const std::pair<QImage, const char*> cases[] = {
      {colours, "only indexed images (QImage::Format_Indexed8)"},
      {colours.convertToFormat(QImage::Format_Grayscale8), "only indexed images"},
      {indexed_wide, "at most 320 pixels wide and hold at most 64,000 pixels"},
      {indexed_large, "at most 320 pixels wide and hold at most 64,000 pixels"},
      {no_table, "a colour table of 1 to 256 colours"},
  };
  for (const auto& [image, reason] : cases) {
    SCOPED_TRACE(reason);
    g_warnings.clear();
    QByteArray written;
    EXPECT_FALSE(WriteMap(image, written));
    EXPECT_TRUE(written.isEmpty());
    EXPECT_NE(g_warnings.find(reason), std::string::npos) << g_warnings;
  }
}

TEST(QtPlugin, ReadingRefusesDamagedFilesAndFilesThatAreNoPictures) {
  const std::string dir = testsupport::MakeScratchDir();
  for (const auto& file : desktoptest::RefusedCorpus()) {
    SCOPED_TRACE(file.name);
    g_warnings.clear();
    QImage image;
    EXPECT_FALSE(image.loadFromData(AsByteArray(file.bytes), "map"));
    // An empty file is not taken for a picture at all; the others give their reason.
    if (!file.bytes.empty()) {
      EXPECT_NE(g_warnings.find(file.reason), std::string::npos) << g_warnings;
    }
  }
  for (const auto& [name, bytes] : {std::pair{"x.js.map", desktoptest::SourceMapFile()},
                                    std::pair{"notes.map", desktoptest::NotesFile()}}) {
    testsupport::WriteFile(dir + "/" + name, bytes);
    QImageReader reader(QString::fromStdString(dir + "/" + name));
    EXPECT_FALSE(reader.canRead()) << name;
    EXPECT_TRUE(reader.read().isNull()) << name;
  }
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_PLUGIN_PATH", MAP_TEST_QT_PLUGIN_PATH);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication application(argc, argv);
  qInstallMessageHandler(KeepWarning);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
