#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QMetaType>

#include <optional>

class QImage;

// The "image-data" hint of a notification: raw pixels the service can show
// without looking anything up (D-Bus signature "(iiibiiay)").
struct NotificationImage {
    int width = 0;
    int height = 0;
    int rowstride = 0;
    bool hasAlpha = true;
    int bitsPerSample = 8;
    int channels = 4;
    QByteArray data;

    // Nothing when encoded does not decode as an image.
    static std::optional<NotificationImage> fromEncoded(const QByteArray &encoded);
    static NotificationImage fromImage(const QImage &image);
};
Q_DECLARE_METATYPE(NotificationImage)

QDBusArgument &operator<<(QDBusArgument &argument, const NotificationImage &image);
const QDBusArgument &operator>>(const QDBusArgument &argument, NotificationImage &image);
