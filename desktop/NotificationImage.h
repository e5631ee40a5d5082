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

    // Nothing when encoded does not decode as an image. largestSide, when
    // above 0: a larger picture is scaled down to fit it, keeping its shape.
    static std::optional<NotificationImage> fromEncoded(const QByteArray &encoded, int largestSide = 0);
    static NotificationImage fromImage(const QImage &image);
};
Q_DECLARE_METATYPE(NotificationImage)

QDBusArgument &operator<<(QDBusArgument &argument, const NotificationImage &image);
const QDBusArgument &operator>>(const QDBusArgument &argument, NotificationImage &image);
