// Paths as text and back: every byte string survives the trip, names that are
// UTF-8 read exactly as Qt reads them, and what a person is shown has U+FFFD
// where a byte was not UTF-8.
#include "platform/files/NativePath.h"

#include "support/QtPrinters.h"

#include <QStringDecoder>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

// A byte that is not UTF-8, as it stands in the text.
QString escaped(unsigned char byte)
{
    return QString(QChar(char16_t(0xDC00 + byte)));
}

struct PathCase {
    const char *name;
    QByteArray bytes;
    QString text;
    QString shown;
};

void PrintTo(const PathCase &c, std::ostream *out)
{
    *out << c.name;
}

class NativePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(NativePathTest, TurnsBytesIntoTextAndBackWithoutLoss)
{
    const PathCase &c = GetParam();
    EXPECT_EQ(NativePath::toText(c.bytes), c.text);
    EXPECT_EQ(NativePath::toBytes(c.text), c.bytes);
    EXPECT_EQ(NativePath::readable(c.text), c.shown);
    EXPECT_EQ(NativePath::isUtf8(c.bytes), c.text == c.shown);
    // Through a file URL, as a drop or the desktop's opener carries it.
    const QString path = QStringLiteral("/in/") + c.text;
    const QUrl url = NativePath::fileUrl(path);
    EXPECT_EQ(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()),
              NativePath::toBytes(path));
    EXPECT_EQ(NativePath::ofFileUrl(url), path);
    if (c.text == c.shown)
        EXPECT_EQ(url, QUrl::fromLocalFile(path));
}

const QString replacement(QChar::ReplacementCharacter);

INSTANTIATE_TEST_SUITE_P(
    Names, NativePathTest,
    ::testing::Values(
        PathCase{"Ascii", "/home/me/src", QStringLiteral("/home/me/src"), QStringLiteral("/home/me/src")},
        PathCase{"Utf8", "/srv/caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
                 QStringLiteral("/srv/caf\u00e9 \u65e5 \U0001F600"),
                 QStringLiteral("/srv/caf\u00e9 \u65e5 \U0001F600")},
        // A name of its own, not a file's first bytes to be dropped.
        PathCase{"ByteOrderMarkInFront", "\xef\xbb\xbfname", QStringLiteral("\ufeffname"),
                 QStringLiteral("\ufeffname")},
        PathCase{"Latin1", "/srv/caf\xe9", QStringLiteral("/srv/caf") + escaped(0xe9),
                 QStringLiteral("/srv/caf") + replacement},
        PathCase{"LoneContinuationByte", "\x80", escaped(0x80), replacement},
        // What follows a cut-off sequence is read on its own.
        PathCase{"CutOffSequence", "\xe2\x82x", escaped(0xe2) + escaped(0x82) + QLatin1Char('x'),
                 replacement + replacement + QLatin1Char('x')},
        PathCase{"OverlongSlash", "\xc0\xaf", escaped(0xc0) + escaped(0xaf), replacement + replacement},
        // The bytes that would encode an escape itself are no UTF-8 and are
        // escaped byte by byte, so no two byte strings share a text.
        PathCase{"EncodedSurrogate", "\xed\xb2\x80", escaped(0xed) + escaped(0xb2) + escaped(0x80),
                 replacement + replacement + replacement},
        PathCase{"BeyondUnicode", "\xf4\x90\x80\x80",
                 escaped(0xf4) + escaped(0x90) + escaped(0x80) + escaped(0x80), replacement.repeated(4)},
        PathCase{"BytesThatNeverOccur", "\xfe\xff", escaped(0xfe) + escaped(0xff), replacement + replacement},
        PathCase{"EscapesAroundACharacter", "\xff\xc3\xa9\xff",
                 escaped(0xff) + QStringLiteral("\u00e9") + escaped(0xff),
                 replacement + QStringLiteral("\u00e9") + replacement},
        // The character's second half is a low surrogate too; the escape
        // after it must not be taken for one.
        PathCase{"EscapeAfterACharacterPair", "\xf0\x9f\x98\x80\x80",
                 QStringLiteral("\U0001F600") + escaped(0x80), QStringLiteral("\U0001F600") + replacement}),
    [](const ::testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

// Qt's strict decoder says which byte strings are UTF-8: those must read as it
// reads them, the others must show an escape, and all must come back.
void expectLosslessAndAsQtReadsUtf8(const QByteArray &bytes)
{
    QStringDecoder strict(QStringDecoder::Utf8,
                          QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString qtText = strict.decode(bytes);
    const QString text = NativePath::toText(bytes);
    ASSERT_EQ(NativePath::toBytes(text), bytes) << bytes.toHex().toStdString();
    ASSERT_EQ(NativePath::isUtf8(bytes), !strict.hasError()) << bytes.toHex().toStdString();
    if (!strict.hasError()) {
        ASSERT_EQ(text, qtText) << bytes.toHex().toStdString();
        ASSERT_EQ(NativePath::readable(text), text) << bytes.toHex().toStdString();
    } else {
        ASSERT_NE(NativePath::readable(text), text) << bytes.toHex().toStdString();
        // Nothing half a character is left for a widget or a bus to stumble on.
        const QString shown = NativePath::readable(text);
        ASSERT_TRUE(shown.isValidUtf16()) << bytes.toHex().toStdString();
    }
}

TEST(NativePathBytesTest, EveryTwoByteNameSurvives)
{
    for (int first = 1; first < 256; ++first) {
        for (int second = 1; second < 256; ++second) {
            const char name[] = {char(first), char(second)};
            expectLosslessAndAsQtReadsUtf8(QByteArray(name, 2));
        }
    }
}

TEST(NativePathBytesTest, LongerSequencesAroundEveryBoundarySurvive)
{
    // The bytes where UTF-8's rules change: ASCII, the continuation range and
    // its sub-ranges that decide overlong, surrogate and too-large sequences,
    // and the leads of each length.
    const std::vector<unsigned char> edges = {0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0,
                                              0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef,
                                              0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xfe, 0xff};
    for (const unsigned char a : edges) {
        for (const unsigned char b : edges) {
            for (const unsigned char c : edges) {
                const char three[] = {char(a), char(b), char(c)};
                expectLosslessAndAsQtReadsUtf8(QByteArray(three, 3));
                for (const unsigned char d : edges) {
                    const char four[] = {char(a), char(b), char(c), char(d)};
                    expectLosslessAndAsQtReadsUtf8(QByteArray(four, 4));
                }
            }
        }
    }
}

// Text that came from somewhere else than a path (half a character pair)
// names nothing on disk and goes out as QFile::encodeName writes it.
TEST(NativePathBytesTest, HalfACharacterFromElsewhereBecomesTheReplacementCharacter)
{
    const QString lonelyHigh = QStringLiteral("a") + QChar(char16_t(0xD83D)) + QStringLiteral("b");
    EXPECT_EQ(NativePath::toBytes(lonelyHigh), QByteArray("a\xef\xbf\xbd"
                                                          "b"));
    EXPECT_EQ(NativePath::readable(lonelyHigh), QStringLiteral("a\ufffdb"));
}

TEST(NativePathUrlTest, AFileUrlOfAnotherMachineIsReadAsQtReadsIt)
{
    const QUrl remote(QStringLiteral("file://server/share/caf%E9"));
    EXPECT_EQ(NativePath::ofFileUrl(remote), remote.toLocalFile());
    EXPECT_EQ(NativePath::ofFileUrl(QUrl(QStringLiteral("file:///srv/caf%E9/"))),
              QStringLiteral("/srv/caf") + escaped(0xe9) + QLatin1Char('/'));
}

} // namespace
