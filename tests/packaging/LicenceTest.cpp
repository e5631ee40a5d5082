// The licence and the home page, as the About box shows them and as the
// package and its metainfo name them: one licence text and one home page
// wherever a user or a software centre reads them.

#include "app/AboutBox.h"
#include "support/MemoryUserDefaults.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The one capture of pattern in text, or nothing.
QString found(const QString &text, const QString &pattern)
{
    return QRegularExpression(pattern, QRegularExpression::MultilineOption).match(text).captured(1);
}

// The sources' licence and what the build made of the package's texts.
class Licence : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(licence.isEmpty());
        ASSERT_FALSE(metainfo.isEmpty());
        ASSERT_FALSE(debianCopyright.isEmpty());
    }

    const QString licence = readAll(QStringLiteral(TORVANE_SOURCE_DIR "/LICENSE"));
    const QString metainfo = readAll(QStringLiteral(TORVANE_BINARY_DIR "/org.torvane.Torvane.metainfo.xml"));
    const QString debianCopyright = readAll(QStringLiteral(TORVANE_BINARY_DIR "/packaging/copyright"));
};

TEST_F(Licence, AboutBoxShowsTheCopyrightTheLicenceAndTheHomePage)
{
    MemoryUserDefaults defaults;
    AboutBox box(&defaults);
    box.show();
    const QString holder = found(licence, QStringLiteral("^Copyright \\(c\\) (.+)$"));
    ASSERT_FALSE(holder.isEmpty());
    EXPECT_TRUE(box.informativeText().contains(QStringLiteral("Copyright © ") + holder))
        << box.informativeText().toStdString();
    EXPECT_TRUE(box.informativeText().contains(QStringLiteral("MIT licence")));
    // The licence's text is one click away, word for word.
    QStringList paragraphs = licence.split(QStringLiteral("\n\n"));
    for (QString &paragraph : paragraphs)
        paragraph = paragraph.simplified();
    EXPECT_EQ(box.detailedText(), paragraphs.join(QStringLiteral("\n\n")));

    const QString homepage = found(metainfo, QStringLiteral("<url type=\"homepage\">([^<]+)</url>"));
    ASSERT_FALSE(homepage.isEmpty());
    EXPECT_EQ(AboutBox::homepage(), homepage);
    EXPECT_TRUE(box.informativeText().contains(QStringLiteral("<a href=\"%1\">").arg(homepage)));
    EXPECT_EQ(found(debianCopyright, QStringLiteral("^Source: (.+)$")), homepage);
}

TEST_F(Licence, PackageAndMetainfoNameTheLicenceOfTheSources)
{
    EXPECT_EQ(found(metainfo, QStringLiteral("<project_license>([^<]+)</project_license>")),
              QStringLiteral("MIT"));
    EXPECT_EQ(found(debianCopyright, QStringLiteral("^Files: \\*\\nCopyright: .+\\nLicense: (.+)$")),
              QStringLiteral("MIT"));
    // The stand-alone paragraph's text, unfolded as the format folds it.
    const qsizetype start = debianCopyright.indexOf(QStringLiteral("\n\nLicense: MIT\n"));
    ASSERT_GE(start, 0);
    QStringList lines = debianCopyright.mid(start + 2).split(QLatin1Char('\n')).mid(1);
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString &line : lines)
        line = line == QLatin1String(" .") ? QString() : line.mid(1);
    const QString body = licence.mid(licence.indexOf(QStringLiteral("Permission")));
    EXPECT_EQ(lines.join(QLatin1Char('\n')) + QLatin1Char('\n'), body);
}

} // namespace
