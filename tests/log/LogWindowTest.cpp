/*
 * Drives a LogWindow on screen and reads back what a user would meet: the plain text, the
 * character formats, the scroll position, the failure image's place and the sourceActivated
 * signal. The fixtures build on one another: the base one owns a shown window with a fixed clock,
 * the location one adds a folder of sources, and the link one turns document positions into mouse
 * points. Failure lines go through SourceLocationReader::find() first, and its result is handed to
 * writeText(), so finding and linking are tested together. Steps that depend on layout wait for
 * exposure or process events before they measure.
 */
#include "log/LogWindow.h"
#include "compile/SourceLocationReader.h"

#include "log/LogTextView.h"
#include "log/TextContrast.h"

#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>

#include <memory>

namespace {

// Every LogWindow of the fixture takes its time from this function. Hour 1 and millisecond 7 are
// small on purpose of the padding check: the stamp must read "01" and "007", not "1" and "7".
QDateTime oneHourPastMidnight()
{
    return QDateTime(QDate(2024, 3, 5), QTime(1, 0, 0, 7));
}

// A small window with a fixed clock, so every stamp reads "01:00:00.007: ".
class LogWindowTest : public ::testing::Test {
protected:
    // The wait matters to the tests that measure: scroll ranges, cursor rectangles and mouse
    // positions mean little until the window has been laid out at its 400 by 200 size.
    void SetUp() override
    {
        window_ = std::make_unique<LogWindow>(nullptr, oneHourPastMidnight);
        window_->resize(400, 200);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }

    // Lines are joined with line feeds here, so a log ending in a line end also ends in an empty
    // text block, which the tests walking the blocks have to allow for.
    QString text() const { return window_->textView()->toPlainText(); }
    QScrollBar *bar() const { return window_->scrollView()->verticalScrollBar(); }

    // Makes the log scrollable whatever the height of the font: 200 lines cannot fit into 200
    // pixels. A failed ASSERT in here leaves only this helper, not the test that called it.
    void fillBeyondOneScreen()
    {
        for (int i = 0; i < 200; ++i)
            window_->writeText(QStringLiteral("line %1\n").arg(i));
        // Lets pending layout work finish, so that the scroll range read next is the final one.
        QApplication::processEvents();
        ASSERT_GT(bar()->maximum(), 0);
    }

    std::unique_ptr<LogWindow> window_;
};

TEST_F(LogWindowTest, LineIsStampTwoDigitHourMillisecondsThenTextAsItStands)
{
    window_->writeText(QStringLiteral("Compile Succeeded: /src/a.coffee\n"));
    EXPECT_EQ(text(), QStringLiteral("01:00:00.007: Compile Succeeded: /src/a.coffee\n"));
}

// toUTC() keeps the instant and changes only how it is expressed, so the window has to convert
// back before it formats. Where the machine's own zone is UTC both forms read alike, and the test
// can tell nothing apart.
TEST_F(LogWindowTest, StampIsLocalTimeEvenWhenTheClockGivesUtc)
{
    const QDateTime local = oneHourPastMidnight();
    LogWindow utcWindow(nullptr, [local] { return local.toUTC(); });
    utcWindow.writeText(QStringLiteral("x"));
    EXPECT_EQ(utcWindow.textView()->toPlainText(), QStringLiteral("01:00:00.007: x"));
}

TEST_F(LogWindowTest, DefaultClockStampsTheCurrentTime)
{
    // No clock is passed, so the digits cannot be known beforehand and only their form is checked:
    // 12 characters that parse as a time, then ": " and the text, 15 in all.
    LogWindow clockWindow;
    clockWindow.writeText(QStringLiteral("x"));
    const QString line = clockWindow.textView()->toPlainText();
    ASSERT_EQ(line.size(), QStringLiteral("HH:mm:ss.zzz: x").size());
    EXPECT_TRUE(QTime::fromString(line.left(12), QStringLiteral("HH:mm:ss.zzz")).isValid())
        << line.toStdString();
}

// Each call writes one stamp and adds no line end of its own. "second" therefore lands on the line
// of "first", and even an empty string leaves a bare stamp behind.
TEST_F(LogWindowTest, TextWithoutLineEndIsContinuedByTheNextLine)
{
    window_->writeText(QStringLiteral("first"));
    window_->writeText(QStringLiteral("second\n"));
    window_->writeText(QString());
    EXPECT_EQ(text(), QStringLiteral("01:00:00.007: first01:00:00.007: second\n01:00:00.007: "));
}

// Clearing must leave no empty first line, or the stamp of "c" would come after a line feed.
TEST_F(LogWindowTest, ClearOnEmptyLogAndAfterwardsNextLineStartsAtTop)
{
    window_->clear();
    EXPECT_EQ(text(), QString());
    window_->writeText(QStringLiteral("a\n"));
    window_->writeText(QStringLiteral("b\n"));
    window_->clear();
    EXPECT_EQ(text(), QString());
    window_->writeText(QStringLiteral("c\n"));
    EXPECT_EQ(text(), QStringLiteral("01:00:00.007: c\n"));
}

TEST_F(LogWindowTest, ClearButtonClearsTheLog)
{
    window_->writeText(QStringLiteral("a\n"));
    // Found by its object name, so the test depends on "clearButton" and not on the caption.
    auto *button = window_->findChild<QPushButton *>(QStringLiteral("clearButton"));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(text(), QString());
}

TEST_F(LogWindowTest, EveryPieceCarriesTheLogFontWhateverTheViewDefaultIs)
{
    const QFont &font = window_->logFont();
    EXPECT_EQ(font.pointSizeF(), 12.0);
    // Where Menlo is missing, the stand-in must still set every character in the same width.
    const QFontMetrics metrics(font);
    // A narrow and a wide letter with the same advance show a fixed-width font, whichever family
    // the system has put in.
    EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char('i')), metrics.horizontalAdvance(QLatin1Char('M')))
        << QFontInfo(font).family().toStdString();

    // Set on both the view and its document, so a piece that took its font from either would show
    // up as 23 points instead of 12.
    QFont unlike(QStringLiteral("Serif"), 23);
    window_->textView()->setFont(unlike);
    window_->textView()->document()->setDefaultFont(unlike);

    window_->writeText(QStringLiteral("one\n"));
    window_->writeText(QStringLiteral("two"));
    window_->writeText(QStringLiteral(" three\n"));
    window_->clear();
    window_->writeText(QStringLiteral("after clear\n"));
    window_->writeText(QStringLiteral("last\n"));

    int fragments = 0;
    // A fragment is a run of characters with one format. The clear has removed the earlier pieces,
    // so the walk meets the two lines written after it.
    for (QTextBlock block = window_->textView()->document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            ++fragments;
            EXPECT_EQ(format.font().family(), font.family()) << it.fragment().text().toStdString();
            EXPECT_EQ(format.font().pointSizeF(), 12.0) << it.fragment().text().toStdString();
        }
    }
    // Two lines give at least two fragments; without this count an empty document would pass the
    // loop unchecked.
    EXPECT_GE(fragments, 2);
}

// Closing must leave the object alive as well as hidden: the fixture still owns it through window_
// and goes on writing to it.
TEST_F(LogWindowTest, ClosingOnlyHidesAndItStillLogs)
{
    window_->close();
    EXPECT_TRUE(window_->isHidden());
    window_->writeText(QStringLiteral("while hidden\n"));
    EXPECT_EQ(text(), QStringLiteral("01:00:00.007: while hidden\n"));
}

// Where the user has left the scroll bar before a line arrives, and whether the
// view then follows the end.
struct FollowCase {
    const char *name;
    // True starts from 200 lines; false starts from a log that just fits, which the next line
    // pushes over the edge.
    bool longLog;
    Qt::ScrollBarPolicy policy;
    int stepsAboveBottom; // -1: at the top
    bool follows;
};

// Test names and failure messages show the case by its name.
void PrintTo(const FollowCase &c, std::ostream *out)
{
    *out << c.name;
}

// Joins the window fixture with a parameter, so each case starts with a fresh, empty window.
class LogWindowFollowTest : public LogWindowTest, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(LogWindowFollowTest, FollowsOnlyWhenAtTheEndOrNothingToScroll)
{
    const FollowCase &c = GetParam();
    // Set before the log is filled, so the scroll range and the starting position are already
    // those of this policy.
    window_->scrollView()->setVerticalScrollBarPolicy(c.policy);
    if (c.longLog) {
        fillBeyondOneScreen();
    } else {
        // Exactly as many lines as fit: the next one makes the log taller than the view.
        int fitting = 0;
        // Finds the limit by trial, because it depends on the font. If the 8th line is the first
        // to give a scroll range, fitting is 8; the log is then refilled with 7 lines, and
        // "newest" becomes the 8th.
        while (bar()->maximum() == 0) {
            window_->writeText(QStringLiteral("short\n"));
            ++fitting;
        }
        window_->clear();
        for (int i = 1; i < fitting; ++i)
            window_->writeText(QStringLiteral("short\n"));
        ASSERT_EQ(bar()->maximum(), 0);
    }
    // With a maximum of 190, for instance, -1 gives 0, 0 gives 190 and 1 gives 189. In the short
    // log the maximum is 0, so its case starts at 0, which is top and bottom at once.
    const int before = c.stepsAboveBottom < 0 ? 0 : bar()->maximum() - c.stepsAboveBottom;
    bar()->setValue(before);
    // A scroll bar clamps what it is given, so this confirms that the view really stands where the
    // case wants it.
    ASSERT_EQ(bar()->value(), before);

    window_->writeText(QStringLiteral("newest\n"));
    QApplication::processEvents();

    // The maximum is read again after the write, because the new line has raised it: a view that
    // merely stayed at the old bottom would fail. For the short log, a maximum above 0 also proves
    // that it did outgrow the view.
    if (c.follows) {
        EXPECT_GT(bar()->maximum(), 0);
        EXPECT_EQ(bar()->value(), bar()->maximum());
    } else {
        EXPECT_EQ(bar()->value(), before);
        EXPECT_LT(bar()->value(), bar()->maximum());
    }
    EXPECT_TRUE(text().endsWith(QStringLiteral("01:00:00.007: newest\n")));
}

// "OneStepAboveBottom" rules out any tolerance near the end. "NoScrollBarAtTop" starts at the same
// place as "AtTop" yet must follow: with the bar switched off by its policy, the position no
// longer counts.
INSTANTIATE_TEST_SUITE_P(
    ScrollPositions, LogWindowFollowTest,
    ::testing::Values(FollowCase{"AtBottom", true, Qt::ScrollBarAsNeeded, 0, true},
                      FollowCase{"AtTop", true, Qt::ScrollBarAsNeeded, -1, false},
                      FollowCase{"OneStepAboveBottom", true, Qt::ScrollBarAsNeeded, 1, false},
                      FollowCase{"AlwaysShownAtTop", true, Qt::ScrollBarAlwaysOn, -1, false},
                      FollowCase{"NoScrollBarAtTop", true, Qt::ScrollBarAlwaysOff, -1, true},
                      FollowCase{"LogThatOnlyNowOutgrowsTheView", false, Qt::ScrollBarAsNeeded, 0, true}),
    [](const ::testing::TestParamInfo<FollowCase> &info) { return std::string(info.param.name); });

// The relative luminance and contrast ratio of the web's accessibility
// guidelines: 4.5 is what body text needs.
double luminance(const QColor &color)
{
    // Turns a stored channel value from 0 to 1 into linear light; close to black the curve is a
    // straight line. The three weights below add up to 1, so white has luminance 1 and black 0.
    const auto channel = [](double value) {
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
           0.0722 * channel(color.blueF());
}

// The lighter colour goes on top whatever the order of the arguments, and the added 0.05 keeps the
// divisor above zero for black. White and black give 1.05 / 0.05 = 21. The window's colours are
// measured with this function; TextContrast::ratio is tested separately against fixed numbers.
double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A plain blue square is enough, since the tests ask only whether an image has a place and where
// that is.
QImage sadFace()
{
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    return image;
}

TEST_F(LogWindowTest, AFailureStandsOutInColourAndWithTheImageAndReadsAsBefore)
{
    window_->setFailureImage(sadFace());
    window_->writeText(QStringLiteral("Compile Succeeded: /src/a.coffee\n"));
    window_->writeText(QStringLiteral("Compile Failed: unexpected ->\n"), LogKind::Failure);
    window_->writeText(QStringLiteral("Compile Succeeded: /src/a.coffee\n"));
    QApplication::processEvents();
    EXPECT_EQ(text(), QStringLiteral("01:00:00.007: Compile Succeeded: /src/a.coffee\n"
                                     "01:00:00.007: Compile Failed: unexpected ->\n"
                                     "01:00:00.007: Compile Succeeded: /src/a.coffee\n"));

    const QColor base = window_->textView()->palette().color(QPalette::Base);
    const QColor failure = window_->failureColor();
    EXPECT_GE(contrast(failure, base), 4.5)
        << failure.name().toStdString() << " on " << base.name().toStdString();
    QTextDocument *document = window_->textView()->document();
    // Blocks 0 to 2 are the three lines; the empty block after the last line end is left out.
    // Ordinary lines must carry no colour of their own at all, not merely a fitting one, so that
    // the palette goes on deciding how they look.
    for (int number = 0; number < 3; ++number) {
        const QTextBlock block = document->findBlockByNumber(number);
        const bool failed = number == 1;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (failed)
                EXPECT_EQ(format.foreground().color(), failure) << it.fragment().text().toStdString();
            else
                EXPECT_FALSE(format.hasProperty(QTextFormat::ForegroundBrush))
                    << it.fragment().text().toStdString();
        }
        // An empty rectangle stands for "no image here", so this checks both that the failed line
        // has one and that its neighbours have none.
        EXPECT_EQ(!window_->logView()->failureImageRect(block).isEmpty(), failed) << "line " << number;
    }
    // The image sits in the gutter beside its line, clear of the text.
    const QRect place = window_->logView()->failureImageRect(document->findBlockByNumber(1));
    const QRect line = window_->textView()->cursorRect(QTextCursor(document->findBlockByNumber(1)));
    EXPECT_LT(place.right(), window_->textView()->viewport()->geometry().left());
    // cursorRect() counts from the viewport's corner, while the image's rectangle is compared in
    // the coordinates of the view around it; adding the viewport's y brings the two together. Two
    // pixels are allowed for rounding.
    EXPECT_LE(std::abs(place.center().y() - (line.center().y() + window_->textView()->viewport()->y())), 2);

    // A dark palette gets a failure colour that is readable on it too.
    QPalette dark = window_->textView()->palette();
    // Changed on the text view alone and after the failure was written, so failureColor() has to
    // answer for the palette in use now.
    dark.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
    window_->textView()->setPalette(dark);
    EXPECT_GE(contrast(window_->failureColor(), dark.color(QPalette::Base)), 4.5);
}

// Places in a line that name a source, and what becomes a link. DIR is the
// fixture's folder, which holds app.coffee, "my app.coffee" and "a:1.coffee".
struct LocationCase {
    const char *name;
    const char *text;
    const char *linked; // the linked part, empty for none
    // This and the two numbers below are compared only when a link is expected; the cases without
    // one leave them empty and 0.
    const char *path;
    int line;
    int column;
};

void PrintTo(const LocationCase &c, std::ostream *out)
{
    *out << c.name;
}

class LogWindowLocationTest : public LogWindowTest, public ::testing::WithParamInterface<LocationCase> {
protected:
    // The files stay empty, because being there is all that is asked of them. Each is closed as
    // its QFile leaves the loop body.
    void SetUp() override
    {
        LogWindowTest::SetUp();
        ASSERT_TRUE(dir_.isValid());
        for (const char *name : {"app.coffee", "my app.coffee", "a:1.coffee"}) {
            QFile file(dir_.filePath(QString::fromUtf8(name)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
    }
    // The folder's name is known only once the fixture exists, after the table of cases was built,
    // hence the placeholder. Every "DIR" in the text is replaced, so a case must not use those
    // capitals for anything else.
    QString expand(const char *text) const
    {
        return QString::fromUtf8(text).replace(QStringLiteral("DIR"), dir_.path());
    }

    QTemporaryDir dir_;
};

TEST_P(LogWindowLocationTest, AnExistingSourceWithALineIsALink)
{
    const LocationCase &c = GetParam();
    const QString line = expand(c.text);
    const std::optional<SourceLocation> found = SourceLocationReader::find(line);
    // The first character of an empty string is its ending zero, so this reads: a location is
    // found exactly when the case names a linked part.
    ASSERT_EQ(found.has_value(), *c.linked != 0) << line.toStdString();
    window_->writeText(line + QLatin1Char('\n'), LogKind::Failure, found);
    EXPECT_EQ(text(), QStringLiteral("01:00:00.007: ") + line + QLatin1Char('\n'))
        << "a link changes no text";
    // Cases without a link end here, after showing that the line was still logged unchanged.
    if (!found)
        return;
    EXPECT_EQ(line.mid(found->start, found->length), expand(c.linked));
    EXPECT_EQ(found->path, expand(c.path));
    EXPECT_EQ(found->position.line, c.line);
    EXPECT_EQ(found->position.column, c.column);

    // Exactly the location carries the link, and a click on it asks for it.
    QString anchored;
    // The link may be split into several fragments, so the anchored ones are joined before
    // comparing. Equality then catches a link that is too short as well as one that spills into
    // the text around it.
    const QTextBlock block = window_->textView()->document()->firstBlock();
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        if (it.fragment().charFormat().isAnchor())
            anchored += it.fragment().text();
    }
    EXPECT_EQ(anchored, expand(c.linked));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LogWindowLocationTest,
    ::testing::Values(
        LocationCase{"CompilerError", "Compile Failed: DIR/app.coffee:3:5: error: unexpected ->",
                     "DIR/app.coffee:3:5", "DIR/app.coffee", 3, 5},
        LocationCase{"BlankInThePath", "Compile Failed: DIR/my app.coffee:12:1: error: missing }",
                     "DIR/my app.coffee:12:1", "DIR/my app.coffee", 12, 1},
        LocationCase{"ColonInTheName", "Compile Failed: DIR/a:1.coffee:2:4: error", "DIR/a:1.coffee:2:4",
                     "DIR/a:1.coffee", 2, 4},
        LocationCase{"LineWithoutColumn", "DIR/app.coffee:7 is where it went wrong", "DIR/app.coffee:7",
                     "DIR/app.coffee", 7, 1},
        LocationCase{"AtTheVeryStart", "DIR/app.coffee:1:1", "DIR/app.coffee:1:1", "DIR/app.coffee", 1, 1},
        LocationCase{"NoSuchFile", "Compile Failed: DIR/gone.coffee:3:5: error", "", "", 0, 0},
        LocationCase{"AFolderIsNoSource", "Compile Failed: DIR:3:5: error", "", "", 0, 0},
        LocationCase{"RelativePath", "Compile Failed: app.coffee:3:5: error", "", "", 0, 0},
        LocationCase{"LineZero", "Compile Failed: DIR/app.coffee:0:5: error", "", "", 0, 0},
        LocationCase{"NoLine", "Compile Succeeded: DIR/app.coffee", "", "", 0, 0}),
    [](const ::testing::TestParamInfo<LocationCase> &info) { return std::string(info.param.name); });

// Borrows the folder and expand() from the parameterised fixture, but its tests are TEST_F and
// have no parameter, so they must not call GetParam().
class LogWindowLinkClickTest : public LogWindowLocationTest {
protected:
    // The middle of the character at position of the document, in the
    // viewport's coordinates.
    QPoint pointAt(int position) const
    {
        // A cursor of its own, so measuring does not move the view's caret or selection. The left
        // edges before and after the character are averaged, which gives its middle as long as
        // both positions lie on the same row.
        QTextCursor cursor(window_->textView()->document());
        cursor.setPosition(position);
        const QRect before = window_->textView()->cursorRect(cursor);
        cursor.setPosition(position + 1);
        const QRect after = window_->textView()->cursorRect(cursor);
        return QPoint((before.left() + after.left()) / 2, before.center().y());
    }
};

TEST_F(LogWindowLinkClickTest, AClickOnTheLinkAsksForTheSourceAtItsPlaceAndNowhereElse)
{
    // Wider than the fixture's 400 pixels, so that fewer row breaks fall between the characters
    // pointed at.
    window_->resize(900, 200);
    const QString stamp = QStringLiteral("01:00:00.007: ");
    const QString line = expand("Compile Failed: DIR/my app.coffee:12:3: error: missing }");
    window_->writeText(line + QLatin1Char('\n'), LogKind::Failure, SourceLocationReader::find(line));
    QApplication::processEvents();
    // The line is the first in the document, so an offset in it is also a document position: 14
    // characters of stamp plus 16 of "Compile Failed: " put the link at 30.
    const int linkStart = int(stamp.size() + line.indexOf(dir_.path()));
    QSignalSpy asked(window_.get(), &LogWindow::sourceActivated);
    QWidget *viewport = window_->textView()->viewport();

    // Beside the link: nothing.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, pointAt(3));
    EXPECT_EQ(asked.size(), 0);
    // A selection that starts on the link is a selection.
    QTest::mousePress(viewport, Qt::LeftButton, {}, pointAt(linkStart + 2));
    // Press, move and release are sent one by one to make a drag of 28 characters; a follow on
    // press or on release alone would show in the count.
    QTest::mouseMove(viewport, pointAt(linkStart + 30));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, pointAt(linkStart + 30));
    EXPECT_EQ(asked.size(), 0);
    EXPECT_TRUE(window_->textView()->textCursor().hasSelection());

    QTest::mouseClick(viewport, Qt::LeftButton, {}, pointAt(linkStart + 4));
    // The spy has been counting since before the first click, so 1 also confirms that the two
    // earlier gestures asked for nothing. The signal carries path, line and column in that order.
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.first().at(0).toString(), dir_.filePath(QStringLiteral("my app.coffee")));
    EXPECT_EQ(asked.first().at(1).toInt(), 12);
    EXPECT_EQ(asked.first().at(2).toInt(), 3);
    EXPECT_EQ(viewport->cursor().shape(), Qt::PointingHandCursor) << "the pointer shows it is a link";
}

TEST_F(LogWindowLinkClickTest, EnterOnTheLinkFollowsItAsAClickDoes)
{
    const QString stamp = QStringLiteral("01:00:00.007: ");
    const QString line = expand("Compile Failed: DIR/app.coffee:7:2: error");
    window_->writeText(line + QLatin1Char('\n'), LogKind::Failure, SourceLocationReader::find(line));
    const int linkStart = int(stamp.size() + line.indexOf(dir_.path()));
    QSignalSpy asked(window_.get(), &LogWindow::sourceActivated);
    // Return goes to the caret's place rather than to a point, so the view is given the focus as
    // it would have in use.
    window_->activateWindow();
    window_->textView()->setFocus();

    QTextCursor caret(window_->textView()->document());
    caret.setPosition(3);
    window_->textView()->setTextCursor(caret);
    QTest::keyClick(window_->textView(), Qt::Key_Return);
    EXPECT_EQ(asked.size(), 0) << "the caret is in the time stamp";

    // The link's very start is the edge case: a text cursor reports the format of the character
    // before it, which there is still the blank ahead of the link. The second position lies well
    // inside.
    for (const int at : {linkStart, linkStart + 5}) {
        caret.setPosition(at);
        window_->textView()->setTextCursor(caret);
        QTest::keyClick(window_->textView(), Qt::Key_Return);
    }
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked.last().at(0).toString(), dir_.filePath(QStringLiteral("app.coffee")));
    EXPECT_EQ(asked.last().at(1).toInt(), 7);
    EXPECT_EQ(asked.last().at(2).toInt(), 2);
}

// A line longer than the window, the first start's "Found on PATH" line with
// a deep path, wraps at the window's edge: nothing is cut off, and its link
// and its failure image still work where the line now breaks.
TEST_F(LogWindowLinkClickTest, ALongLineWrapsAtTheWindowsWidthWithItsLinkAndImage)
{
    window_->setFailureImage(sadFace());
    QString deep = dir_.path();
    // Adds 290 characters to the path, ten folders of 24 and two of 25, far more than a row of the
    // 400 pixel window holds.
    for (int i = 0; i < 12; ++i)
        deep += QStringLiteral("/folder-of-the-project-%1").arg(i);
    // The folders and the file have to exist, because only an existing source becomes a link.
    ASSERT_TRUE(QDir().mkpath(deep));
    QFile source(deep + QStringLiteral("/app.coffee"));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.close();
    const QString stamp = QStringLiteral("01:00:00.007: ");
    const QString line =
        QStringLiteral("Compile Failed: %1/app.coffee:4:2: error: unexpected indentation").arg(deep);
    window_->writeText(line + QLatin1Char('\n'), LogKind::Failure, SourceLocationReader::find(line));
    QApplication::processEvents();

    QPlainTextEdit *view = window_->textView();
    EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0) << "nothing runs out of the window";
    const QTextBlock block = view->document()->firstBlock();
    ASSERT_NE(block.layout(), nullptr);
    // With more than two rows, the link must break somewhere inside its path; the loop below then
    // checks that every row stays within the viewport.
    EXPECT_GT(block.layout()->lineCount(), 2);
    for (int i = 0; i < block.layout()->lineCount(); ++i)
        EXPECT_LE(block.layout()->lineAt(i).naturalTextWidth(), view->viewport()->width()) << "line " << i;

    // The image stays beside the line's first row.
    const QRect place = window_->logView()->failureImageRect(block);
    const QRect first = view->cursorRect(QTextCursor(block));
    EXPECT_LE(std::abs(place.center().y() - (first.center().y() + view->viewport()->y())), 2);

    // The link's end lies on a later row than its start; a click there follows it.
    const int linkEnd = int(stamp.size() + line.indexOf(QStringLiteral(":4:2")) + 2);
    // Without this the click could land on the first row and say nothing about the wrapped part.
    ASSERT_GT(pointAt(linkEnd).y(), first.bottom());
    QSignalSpy asked(window_.get(), &LogWindow::sourceActivated);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, pointAt(linkEnd));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.first().at(0).toString(), deep + QStringLiteral("/app.coffee"));
    EXPECT_EQ(asked.first().at(1).toInt(), 4);
}

// The ratio the guidelines give for a few pairs, worked out by hand.
struct RatioCase {
    const char *name;
    QRgb text;
    QRgb background;
    double ratio;
};

class ContrastRatio : public ::testing::TestWithParam<RatioCase> {};

TEST_P(ContrastRatio, IsTheGuidelinesRatio)
{
    const RatioCase &c = GetParam();
    // The expected ratios have two decimals, hence the tolerance of 0.01. Swapping the colours
    // must change nothing.
    EXPECT_NEAR(TextContrast::ratio(QColor(c.text), QColor(c.background)), c.ratio, 0.01);
    EXPECT_NEAR(TextContrast::ratio(QColor(c.background), QColor(c.text)), c.ratio, 0.01) << "either way";
}

// 21 and 1 are the ends of the scale, and 4.48 lies just below the 4.5 asked of body text. Pure
// red on black, for example, is (0.2126 + 0.05) / 0.05 = 5.25.
INSTANTIATE_TEST_SUITE_P(Pairs, ContrastRatio,
                         ::testing::Values(RatioCase{"BlackOnWhite", 0xff000000, 0xffffffff, 21.0},
                                           RatioCase{"Same", 0xff3366aa, 0xff3366aa, 1.0},
                                           RatioCase{"GreyJustShort", 0xff777777, 0xffffffff, 4.48},
                                           RatioCase{"PureBlueOnDarkGrey", 0xff0000ff, 0xff202020, 1.90},
                                           RatioCase{"PureRedOnBlack", 0xffff0000, 0xff000000, 5.25}),
                         [](const auto &info) { return std::string(info.param.name); });

// Palettes a user may run with: the light default, a dark one that keeps the
// light one's link blue (as a hand-made dark palette often does), Fusion's
// dark colours, and a mid grey that leaves little room either way.
struct PaletteCase {
    const char *name;
    QRgb base;
    QRgb text;
    QRgb link;
};

class ReadableOnThePalette : public LogWindowTest, public ::testing::WithParamInterface<PaletteCase> {
protected:
    // Starts from the application's palette, so the roles not set here keep their usual colours.
    QPalette palette() const
    {
        QPalette palette = QApplication::palette();
        palette.setColor(QPalette::Base, QColor(GetParam().base));
        palette.setColor(QPalette::AlternateBase, QColor(GetParam().base).lighter(108));
        palette.setColor(QPalette::Text, QColor(GetParam().text));
        palette.setColor(QPalette::Link, QColor(GetParam().link));
        return palette;
    }
};

TEST_P(ReadableOnThePalette, FailuresAndLinksKeepTheirContrastAlsoOnLinesShownBefore)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("app.coffee"));
    // Creates an empty file; the temporary QFile closes it at the end of the statement.
    QFile(path).open(QIODevice::WriteOnly);
    const QString line = QStringLiteral("Compile Failed: %1:3:5: error").arg(path);
    // Written under the light palette, then the palette changes under it.
    window_->writeText(line + QLatin1Char('\n'), LogKind::Failure, SourceLocationReader::find(line));
    // Set on the window, from where it passes down to the text view. The line already written has
    // to be recoloured, while the next one is written under the new palette from the start.
    window_->setPalette(palette());
    window_->writeText(line + QLatin1Char('\n'), LogKind::Failure, SourceLocationReader::find(line));

    const QColor base(GetParam().base);
    int failures = 0;
    int links = 0;
    QTextDocument *document = window_->textView()->document();
    // Stops at the empty block after the last line end, which has no text to judge.
    for (QTextBlock block = document->begin(); block.isValid() && !block.text().isEmpty();
         block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            const QColor colour = format.foreground().color();
            (format.isAnchor() ? links : failures) += 1;
            EXPECT_GE(contrast(colour, base), 4.5)
                << (format.isAnchor() ? "link " : "failure ") << colour.name().toStdString() << " on "
                << base.name().toStdString() << " in line " << block.blockNumber();
        }
    }
    // Both kinds must have been met, or the contrast checks above would have passed without
    // looking at one of them.
    EXPECT_GT(links, 0);
    EXPECT_GT(failures, 0);
    // The failure stays a red, not a grey that merely reads.
    const QColor failure = window_->failureColor().toHsl();
    EXPECT_TRUE(failure.hslHue() < 20 || failure.hslHue() > 340) << failure.name().toStdString();
}

// On the mid grey, white reaches only about 3.9 and black about 5.3, so a readable colour has to
// be darker than the background. Pure blue reaches 8.6 on white but about 1.9 on 0x1e1e1e, so
// there the palette's link colour cannot be used as it stands.
INSTANTIATE_TEST_SUITE_P(Palettes, ReadableOnThePalette,
                         ::testing::Values(PaletteCase{"Light", 0xffffffff, 0xff000000, 0xff0000ff},
                                           PaletteCase{"DarkWithLightLink", 0xff1e1e1e, 0xffe0e0e0,
                                                       0xff0000ff},
                                           PaletteCase{"FusionDark", 0xff2a2a2a, 0xffffffff, 0xff2a82da},
                                           PaletteCase{"MidGrey", 0xff808080, 0xff000000, 0xff3030a0}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
