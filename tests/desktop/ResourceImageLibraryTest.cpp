/*
 * Checks that an image lookup by name yields TIFF bytes for two known names and nothing for near
 * misses. The parameterised suites run their body once per listed name, so good and bad names need
 * separate fixtures. Positive tests decode the returned bytes with Qt and sample pixels, so they
 * depend on Qt being able to read TIFF.
 */
#include "desktop/ResourceImageLibrary.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <gtest/gtest.h>

namespace {

class ImageNamed : public ::testing::TestWithParam<const char *> {
protected:
    // GoogleTest builds a new fixture for each parameter, so no name sees a library already used
    // for another.
    ResourceImageLibrary images_;
};

TEST_P(ImageNamed, IsATiffOfTheWholeImageWithItsTransparency)
{
    const std::optional<QByteArray> tiff =
        images_.tiffRepresentationOfImageNamed(QString::fromUtf8(GetParam()));
    ASSERT_TRUE(tiff);
    // Both byte orders of the TIFF header.
    EXPECT_TRUE(tiff->startsWith("II*\0") || tiff->startsWith("MM\0*"))
        << tiff->left(4).toHex().toStdString();

    QBuffer buffer;
    buffer.setData(*tiff);
    // The buffer may be passed unopened because QImageReader opens its device read-only itself.
    QImageReader reader(&buffer, "tiff");
    const QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
    EXPECT_EQ(image.size(), QSize(256, 256));
    // Without an alpha channel every pixel reads as alpha 255, so the corner checks below could
    // not hold.
    ASSERT_TRUE(image.hasAlphaChannel());
    // A face on a clear ground: see-through corners, a solid middle.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(image.pixel(255, 255)), 0);
    EXPECT_EQ(qAlpha(image.pixel(128, 128)), 255);
}

// A name added here must also be 256 by 256, with clear corners and an opaque centre.
INSTANTIATE_TEST_SUITE_P(ResourceImageLibrary, ImageNamed,
                         ::testing::Values("Smiley.png", "Smiley Sad Blue.png"));

TEST(ResourceImageLibrary, TheTwoFacesDiffer)
{
    const ResourceImageLibrary images;
    const auto happy = images.tiffRepresentationOfImageNamed(QStringLiteral("Smiley.png"));
    const auto sad = images.tiffRepresentationOfImageNamed(QStringLiteral("Smiley Sad Blue.png"));
    ASSERT_TRUE(happy && sad);
    const QImage happyImage = QImage::fromData(*happy);
    const QImage sadImage = QImage::fromData(*sad);
    // Yellow against blue in the middle of the face.
    EXPECT_GT(qRed(happyImage.pixel(128, 128)), qBlue(happyImage.pixel(128, 128)));
    EXPECT_GT(qBlue(sadImage.pixel(128, 128)), qRed(sadImage.pixel(128, 128)));
}

class NoImageNamed : public ::testing::TestWithParam<const char *> {};

TEST_P(NoImageNamed, GivesNothing)
{
    const ResourceImageLibrary images;
    // Comparing with nullopt demands an absent value; an optional holding an empty array would
    // fail.
    EXPECT_EQ(images.tiffRepresentationOfImageNamed(QString::fromUtf8(GetParam())), std::nullopt);
}

// Differences in case, a missing extension, a trailing space or a leading directory must each
// prevent a match.
INSTANTIATE_TEST_SUITE_P(ResourceImageLibrary, NoImageNamed,
                         ::testing::Values("", "Frowny.png", "smiley.png", "SMILEY.PNG",
                                           "Smiley Sad blue.png", "Smiley", "Smiley.png ",
                                           "images/Smiley.png", "../images/Smiley.png", "./Smiley.png"));

} // namespace
