// The Qt image format plugin for MAP pictures, format "map": read as Format_Indexed8 with
// the colours of the bitmap `map /B` writes, so that viewers and editors keep the palette
// indexes; written from Format_Indexed8 images, with an M0 chunk made from the colour
// table. One source for Qt 5 and Qt 6.
#pragma once

#include <QImageIOHandler>
#include <QImageIOPlugin>

class MapImageHandler : public QImageIOHandler {
 public:
  bool canRead() const override;
  bool read(QImage* image) override;
  bool write(const QImage& image) override;
  bool supportsOption(ImageOption option) const override;
  QVariant option(ImageOption option) const override;

  // Whether the device's next bytes begin a MAP picture (they are looked at, not read).
  static bool canRead(QIODevice* device);
};

class MapImagePlugin : public QImageIOPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "map.json")

 public:
  Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
  QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override;
};
