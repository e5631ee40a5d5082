#pragma once

#include "platform/desktop/ImageLibrary.h"

#include <QHash>

// The images compiled into the application under ":/images/", by exact file
// name ("Smiley.png", "Smiley Sad Blue.png").
class ResourceImageLibrary : public ImageLibrary {
public:
    ResourceImageLibrary();

    // Nothing for a name that is not one of the images (names are matched
    // with case, and a name holding a "/" is never one) and when the TIFF
    // writer plugin is missing.
    std::optional<QByteArray> tiffRepresentationOfImageNamed(const QString &name) const override;

private:
    static std::optional<QByteArray> encode(const QString &name);

    // The images are part of the program and never change while it runs; a
    // scan of hundreds of files would otherwise decode and encode the same
    // picture once per report.
    mutable QHash<QString, std::optional<QByteArray>> encoded_;
};
