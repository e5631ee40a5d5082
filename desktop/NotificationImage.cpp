/*
 * Decodes picture bytes, shrinks them if asked, and flattens the result to raw RGBA pixels that
 * the stream operators carry over D-Bus.
 */
#include "desktop/NotificationImage.h"

#include <QImage>

std::optional<NotificationImage> NotificationImage::fromEncoded(const QByteArray &encoded, int largestSide)
{
    QImage image;
    if (!image.loadFromData(encoded) || image.isNull())
        return std::nullopt;
    // Only ever shrinks: with a limit of 64, 256x128 becomes 64x32, while 40x40 stays as it is.
    if (largestSide > 0 && (image.width() > largestSide || image.height() > largestSide))
        image = image.scaled(largestSide, largestSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return fromImage(image);
}

NotificationImage NotificationImage::fromImage(const QImage &image)
{
    // This format fixes the byte order on any machine and makes the constants below true for every
    // source.
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    NotificationImage result;
    result.width = rgba.width();
    result.height = rgba.height();
    result.rowstride = int(rgba.bytesPerLine());
    result.hasAlpha = true;
    result.bitsPerSample = 8;
    result.channels = 4;
    // A deep copy, since rgba's buffer may go on return; 48x48 gives a rowstride of 192 and 9216
    // bytes.
    result.data = QByteArray(reinterpret_cast<const char *>(rgba.constBits()), qsizetype(rgba.sizeInBytes()));
    return result;
}

QDBusArgument &operator<<(QDBusArgument &argument, const NotificationImage &image)
{
    argument.beginStructure();
    // The order written here is the wire signature; operator>> must read the same order.
    argument << image.width << image.height << image.rowstride << image.hasAlpha << image.bitsPerSample
             << image.channels << image.data;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, NotificationImage &image)
{
    argument.beginStructure();
    argument >> image.width >> image.height >> image.rowstride >> image.hasAlpha >> image.bitsPerSample >>
        image.channels >> image.data;
    argument.endStructure();
    return argument;
}
