#pragma once

#include "beneathopener.h"

#include <QImage>
#include <QString>

// Cover pictures embedded in audio files: "APIC" frames of an MP3's ID3v2 tag and "covr"
// items of an MP4 tag.
namespace CoverArt {

// The first embedded picture scaled to fit width x height; null when there is none or the
// file or picture is broken.
QImage read(const QString &path, int width, int height, const BeneathOpener &opener = BeneathOpener());

} // namespace CoverArt
