#include "map_image_plugin.h"

#include <QImage>
#include <QIODevice>
#include <QVariant>
#include <QtGlobal>
#include <algorithm>
#include <memory>

#include "loaders/picture_load.h"

namespace {

// Reads the rest of the device, at most one byte more than a MAP file can need: an input
// that long is refused without being held whole. A sequential device may give its bytes
// in several reads.
bool ReadWholeFile(QIODevice* device, QByteArray& data) {
  const qint64 most = static_cast<qint64>(loaders::kMaxFileSize) + 1;
  data.clear();
  while (data.size() < most) {
    const QByteArray piece = device->read(most - data.size());
    if (piece.isEmpty()) break;
    data.append(piece);
  }
  if (data.size() > static_cast<qsizetype>(loaders::kMaxFileSize)) {
    qWarning("MAP image reader: %s", loaders::TooLargeReason());
    return false;
  }
  return true;
}

QImage IndexedImageOf(const mapkit_picture& picture) {
  QImage image(picture.width, picture.height, QImage::Format_Indexed8);
  if (image.isNull()) return image;
  loaders::Rgb colours[256];
  loaders::EffectivePalette(picture, colours);
  QVector<QRgb> table(256);
  for (int i = 0; i < 256; ++i) table[i] = qRgb(colours[i].red, colours[i].green, colours[i].blue);
  image.setColorTable(table);
  for (int y = 0; y < picture.height; ++y) {
    const std::uint8_t* row = picture.pixels + static_cast<std::size_t>(picture.width) * y;
    std::copy(row, row + picture.width, image.scanLine(y));
  }
  return image;
}

// The header's width and height, when the device starts with a pixel chunk or with
// records followed by one.
QSize HeaderSize(QIODevice* device) {
  const QByteArray head = device->peek(262 + 774 + 9);
  auto picture = std::make_unique<mapkit_picture>();
  mapkit_read_chunks(head.constData(), static_cast<std::size_t>(head.size()), picture.get());
  return QSize(picture->width, picture->height);
}

}  // namespace

bool MapImageHandler::canRead() const {
  if (device() == nullptr || !canRead(device())) return false;
  setFormat("map");
  return true;
}

bool MapImageHandler::canRead(QIODevice* device) {
  const QByteArray head = device->peek(loaders::kSignatureSize);
  return loaders::LooksLikePicture(reinterpret_cast<const std::uint8_t*>(head.constData()),
                                   static_cast<std::size_t>(head.size()));
}

bool MapImageHandler::read(QImage* image) {
  QByteArray data;
  if (!ReadWholeFile(device(), data)) return false;
  auto picture = std::make_unique<mapkit_picture>();
  const loaders::DecodeResult result =
      loaders::Decode(reinterpret_cast<const std::uint8_t*>(data.constData()),
                      static_cast<std::size_t>(data.size()), *picture);
  if (result.status == loaders::DecodeStatus::kRefused) {
    qWarning("MAP image reader: %s", result.reason);
    return false;
  }
  *image = IndexedImageOf(*picture);
  return !image->isNull();
}

bool MapImageHandler::write(const QImage& image) {
  if (image.format() != QImage::Format_Indexed8) {
    qWarning("MAP image writer: only indexed images (QImage::Format_Indexed8) can be written; "
             "convert the image to a palette of at most 256 colours first");
    return false;
  }
  const QVector<QRgb> table = image.colorTable();
  loaders::Rgb colours[256];
  const int count = static_cast<int>(qMin<qsizetype>(table.size(), 256));
  for (int i = 0; i < count; ++i) {
    colours[i] = loaders::Rgb{static_cast<std::uint8_t>(qRed(table[i])),
                              static_cast<std::uint8_t>(qGreen(table[i])),
                              static_cast<std::uint8_t>(qBlue(table[i]))};
  }
  loaders::IndexedImage indexed;
  indexed.width = static_cast<unsigned>(image.width());
  indexed.height = static_cast<unsigned>(image.height());
  indexed.pixels = image.constBits();
  indexed.row_stride = static_cast<std::size_t>(image.bytesPerLine());
  indexed.colours = colours;
  indexed.colour_count = static_cast<unsigned>(table.size());
  auto picture = std::make_unique<mapkit_picture>();
  if (const char* reason = loaders::PictureFromIndexed(indexed, *picture)) {
    qWarning("MAP image writer: %s", reason);
    return false;
  }
  QByteArray file(static_cast<qsizetype>(mapkit_encode_bound(picture->width, picture->height)),
                  Qt::Uninitialized);
  std::size_t written = 0;
  if (mapkit_encode(picture.get(), file.data(), static_cast<std::size_t>(file.size()), &written) !=
      MAPKIT_OK) {
    qWarning("MAP image writer: the picture could not be encoded");
    return false;
  }
  return device()->write(file.constData(), static_cast<qint64>(written)) ==
         static_cast<qint64>(written);
}

bool MapImageHandler::supportsOption(ImageOption option) const {
  return option == Size || option == ImageFormat;
}

QVariant MapImageHandler::option(ImageOption option) const {
  if (option == ImageFormat) return QImage::Format_Indexed8;
  if (option != Size || device() == nullptr) return QVariant();
  return HeaderSize(device());
}

QImageIOPlugin::Capabilities MapImagePlugin::capabilities(QIODevice* device,
                                                          const QByteArray& format) const {
  // The name "map" alone, from a file's extension, does not make a file a picture: source
  // maps and text files have it too. Reading follows the content.
  if (!format.isEmpty() && format != "map") return {};
  Capabilities capabilities;
  if (format == "map") capabilities |= CanWrite;
  if (device != nullptr && device->isReadable() && MapImageHandler::canRead(device)) {
    capabilities |= CanRead;
  }
  if (device != nullptr && !device->isOpen() && format == "map") capabilities |= CanRead;
  return capabilities;
}

QImageIOHandler* MapImagePlugin::create(QIODevice* device, const QByteArray& format) const {
  auto* handler = new MapImageHandler;
  handler->setDevice(device);
  handler->setFormat(format.isEmpty() ? QByteArray("map") : format);
  return handler;
}
