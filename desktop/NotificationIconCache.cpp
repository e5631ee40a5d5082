#include "desktop/NotificationIconCache.h"

#include <algorithm>

std::optional<NotificationImage> NotificationIconCache::image(const QByteArray &encoded)
{
    // The caller hands the same bytes for every report of a kind, so the
    // comparison mostly stops at the shared buffer.
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry &entry) {
        return entry.encoded.isSharedWith(encoded) || entry.encoded == encoded;
    });
    if (found != entries_.end()) {
        std::rotate(entries_.begin(), found, found + 1);
        return entries_.front().image;
    }
    if (entries_.size() >= capacity)
        entries_.pop_back();
    entries_.insert(entries_.begin(), Entry{encoded, NotificationImage::fromEncoded(encoded, largestSide_)});
    return entries_.front().image;
}
