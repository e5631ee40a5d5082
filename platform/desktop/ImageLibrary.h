#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The application's own images, looked up by file name ("Smiley.png").
class ImageLibrary {
public:
    virtual ~ImageLibrary() = default;

    // The named image encoded as a TIFF file; nothing when there is no such image.
    virtual std::optional<QByteArray> tiffRepresentationOfImageNamed(const QString &name) const = 0;
};
