#include "desktop/NotificationIconCache.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

namespace {

QByteArray pngOf(QRgb colour)
{
    QImage image(4, 3, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Bytes equal to encoded held in a buffer of their own, as a report whose
// icon was read again would carry them.
QByteArray copyOf(const QByteArray &encoded)
{
    return QByteArray(encoded.constData(), encoded.size());
}

// The pixels of one decoding are shared by every image handed out for it; a
// second decoding would have pixels of its own.
const char *pixelsOf(const std::optional<NotificationImage> &image)
{
    return image ? image->data.constData() : nullptr;
}

TEST(NotificationIconCache, AnIconIsDecodedOnceHoweverManyReportsCarryIt)
{
    NotificationIconCache cache;
    const QByteArray sad = pngOf(qRgba(200, 30, 30, 255));
    const std::optional<NotificationImage> first = cache.image(sad);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->width, 4);
    EXPECT_EQ(first->height, 3);
    EXPECT_EQ(first->data.size(), first->rowstride * 3);
    for (int report = 0; report < 1000; ++report)
        ASSERT_EQ(pixelsOf(cache.image(sad)), pixelsOf(first)) << "decoded again for report " << report;
    EXPECT_EQ(pixelsOf(cache.image(copyOf(sad))), pixelsOf(first)) << "the same picture in other bytes";
}

TEST(NotificationIconCache, TheKindsOfReportTakingTurnsEachKeepTheirPicture)
{
    NotificationIconCache cache;
    const QByteArray cheerful = pngOf(qRgba(30, 200, 30, 255));
    const QByteArray sad = pngOf(qRgba(200, 30, 30, 255));
    const std::optional<NotificationImage> cheerfulImage = cache.image(cheerful);
    const std::optional<NotificationImage> sadImage = cache.image(sad);
    const char *cheerfulPixels = pixelsOf(cheerfulImage);
    const char *sadPixels = pixelsOf(sadImage);
    ASSERT_NE(cheerfulPixels, nullptr);
    ASSERT_NE(sadPixels, nullptr);
    for (int turn = 0; turn < 10; ++turn) {
        EXPECT_EQ(pixelsOf(cache.image(cheerful)), cheerfulPixels);
        EXPECT_EQ(pixelsOf(cache.image(sad)), sadPixels);
    }
    const std::optional<NotificationImage> image = cache.image(sad);
    const auto *pixel = reinterpret_cast<const uchar *>(image->data.constData());
    EXPECT_EQ(pixel[0], 200) << "each kind keeps its own picture";
}

TEST(NotificationIconCache, BytesThatAreNoPictureGiveNoImage)
{
    NotificationIconCache cache;
    const QByteArray garbage("\x89PNG this is not a picture", 26);
    EXPECT_FALSE(cache.image(garbage).has_value());
    EXPECT_FALSE(cache.image(copyOf(garbage)).has_value());
    EXPECT_TRUE(cache.image(pngOf(qRgba(1, 2, 3, 255))).has_value()) << "a picture after them still decodes";
}

// However many different icons come, only a few are kept; the one used last
// stays.
TEST(NotificationIconCache, KeepsOnlyAFewPictures)
{
    NotificationIconCache cache;
    const QByteArray kept = pngOf(qRgba(9, 9, 9, 255));
    // Held here, so that no later decoding can be given the same memory.
    const std::optional<NotificationImage> keptImage = cache.image(kept);
    const QByteArray firstOther = pngOf(qRgba(0, 0, 1, 255));
    const std::optional<NotificationImage> firstOtherImage = cache.image(firstOther);
    for (int colour = 2; colour < 50; ++colour) {
        cache.image(pngOf(qRgba(0, 0, colour, 255)));
        EXPECT_EQ(pixelsOf(cache.image(kept)), pixelsOf(keptImage)) << "the one in use went after " << colour;
    }
    EXPECT_NE(pixelsOf(cache.image(firstOther)), pixelsOf(firstOtherImage))
        << "an icon long unused is still kept";
}

} // namespace
