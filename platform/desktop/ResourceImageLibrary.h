#pragma once

#include "platform/desktop/ImageLibrary.h"

// The images compiled into the application under ":/images/", by exact file
// name ("Smiley.png", "Smiley Sad Blue.png").
class ResourceImageLibrary : public ImageLibrary {
public:
    ResourceImageLibrary();

    // Nothing for a name that is not one of the images (names are matched
    // with case, and a name holding a "/" is never one) and when the TIFF
    // writer plugin is missing.
    std::optional<QByteArray> tiffRepresentationOfImageNamed(const QString &name) const override;
};
