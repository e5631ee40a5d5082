#pragma once

#include "desktop/NotificationImage.h"

#include <QByteArray>

#include <optional>
#include <vector>

// The icons of the reports, decoded once each: every report of one kind
// carries the same picture, and a compile of a large folder posts hundreds.
class NotificationIconCache {
public:
    // Few kinds of report carry a picture (the cheerful and the sad face);
    // room for a few more keeps a third kind from pushing one of them out.
    static constexpr std::size_t capacity = 4;

    // largestSide: a picture larger than that is kept scaled down to fit it.
    explicit NotificationIconCache(int largestSide = 0) : largestSide_(largestSide) {}

    // The picture encoded holds, decoded the first time these bytes come;
    // nothing when they do not decode (remembered too, so that broken bytes
    // are not tried again for every report). The pixels of one picture are
    // shared between the images handed out.
    std::optional<NotificationImage> image(const QByteArray &encoded);

private:
    struct Entry {
        QByteArray encoded;
        std::optional<NotificationImage> image;
    };

    int largestSide_;
    // The one used last first.
    std::vector<Entry> entries_;
};
