#include "log/LogWindow.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <ostream>

#include <memory>

namespace {

QDateTime oneHourPastMidnight()
{
    return QDateTime(QDate(2024, 3, 5), QTime(1, 0, 0, 7));
}

// A small window with a fixed clock, so every stamp reads "01:00:00.007: ".
class LogWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(LogWindow::registeredWindow(), nullptr) << "an earlier test left a window registered";
        window_ = std::make_unique<LogWindow>(nullptr, oneHourPastMidnight);
        window_->resize(400, 200);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }

    QString text() const { return window_->textView()->toPlainText(); }
    QScrollBar *bar() const { return window_->scrollView()->verticalScrollBar(); }

    void fillBeyondOneScreen()
    {
        for (int i = 0; i < 200; ++i)
            window_->writeText(QStringLiteral("line %1\n").arg(i));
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

TEST_F(LogWindowTest, StampIsLocalTimeEvenWhenTheClockGivesUtc)
{
    const QDateTime local = oneHourPastMidnight();
    LogWindow utcWindow(nullptr, [local] { return local.toUTC(); });
    utcWindow.writeText(QStringLiteral("x"));
    EXPECT_EQ(utcWindow.textView()->toPlainText(), QStringLiteral("01:00:00.007: x"));
}

TEST_F(LogWindowTest, DefaultClockStampsTheCurrentTime)
{
    LogWindow clockWindow;
    clockWindow.writeText(QStringLiteral("x"));
    const QString line = clockWindow.textView()->toPlainText();
    ASSERT_EQ(line.size(), QStringLiteral("HH:mm:ss.zzz: x").size());
    EXPECT_TRUE(QTime::fromString(line.left(12), QStringLiteral("HH:mm:ss.zzz")).isValid())
        << line.toStdString();
}

TEST_F(LogWindowTest, TextWithoutLineEndIsContinuedByTheNextLine)
{
    window_->writeText(QStringLiteral("first"));
    window_->writeText(QStringLiteral("second\n"));
    window_->writeText(QString());
    EXPECT_EQ(text(), QStringLiteral("01:00:00.007: first01:00:00.007: second\n01:00:00.007: "));
}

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
    EXPECT_EQ(LogWindow::registeredWindow(), window_.get()) << "clear keeps the registration";
}

TEST_F(LogWindowTest, ClearButtonClearsTheLog)
{
    window_->writeText(QStringLiteral("a\n"));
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
    EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char('i')), metrics.horizontalAdvance(QLatin1Char('M')))
        << QFontInfo(font).family().toStdString();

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
    for (QTextBlock block = window_->textView()->document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            ++fragments;
            EXPECT_EQ(format.font().family(), font.family()) << it.fragment().text().toStdString();
            EXPECT_EQ(format.font().pointSizeF(), 12.0) << it.fragment().text().toStdString();
        }
    }
    EXPECT_GE(fragments, 2);
}

TEST_F(LogWindowTest, ClosingOnlyHidesAndKeepsTheRegistration)
{
    window_->close();
    EXPECT_TRUE(window_->isHidden());
    EXPECT_EQ(LogWindow::registeredWindow(), window_.get());
    LogWindow::appendLog(QStringLiteral("while hidden\n"));
    EXPECT_EQ(text(), QStringLiteral("01:00:00.007: while hidden\n"));
}

// Where the user has left the scroll bar before a line arrives, and whether the
// view then follows the end.
struct FollowCase {
    const char *name;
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

class LogWindowFollowTest : public LogWindowTest, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(LogWindowFollowTest, FollowsOnlyWhenAtTheEndOrNothingToScroll)
{
    const FollowCase &c = GetParam();
    window_->scrollView()->setVerticalScrollBarPolicy(c.policy);
    if (c.longLog) {
        fillBeyondOneScreen();
    } else {
        // Exactly as many lines as fit: the next one makes the log taller than the view.
        int fitting = 0;
        while (bar()->maximum() == 0) {
            window_->writeText(QStringLiteral("short\n"));
            ++fitting;
        }
        window_->clear();
        for (int i = 1; i < fitting; ++i)
            window_->writeText(QStringLiteral("short\n"));
        ASSERT_EQ(bar()->maximum(), 0);
    }
    const int before = c.stepsAboveBottom < 0 ? 0 : bar()->maximum() - c.stepsAboveBottom;
    bar()->setValue(before);
    ASSERT_EQ(bar()->value(), before);

    window_->writeText(QStringLiteral("newest\n"));
    QApplication::processEvents();

    if (c.follows) {
        EXPECT_GT(bar()->maximum(), 0);
        EXPECT_EQ(bar()->value(), bar()->maximum());
    } else {
        EXPECT_EQ(bar()->value(), before);
        EXPECT_LT(bar()->value(), bar()->maximum());
    }
    EXPECT_TRUE(text().endsWith(QStringLiteral("01:00:00.007: newest\n")));
}

INSTANTIATE_TEST_SUITE_P(
    ScrollPositions, LogWindowFollowTest,
    ::testing::Values(FollowCase{"AtBottom", true, Qt::ScrollBarAsNeeded, 0, true},
                      FollowCase{"AtTop", true, Qt::ScrollBarAsNeeded, -1, false},
                      FollowCase{"OneStepAboveBottom", true, Qt::ScrollBarAsNeeded, 1, false},
                      FollowCase{"AlwaysShownAtTop", true, Qt::ScrollBarAlwaysOn, -1, false},
                      FollowCase{"NoScrollBarAtTop", true, Qt::ScrollBarAlwaysOff, -1, true},
                      FollowCase{"LogThatOnlyNowOutgrowsTheView", false, Qt::ScrollBarAsNeeded, 0, true}),
    [](const ::testing::TestParamInfo<FollowCase> &info) { return std::string(info.param.name); });

// Registration is process-wide; these tests start and end with no window.
TEST(LogWindowRegistrationTest, TextBeforeAnyWindowIsDroppedNotKept)
{
    ASSERT_EQ(LogWindow::registeredWindow(), nullptr);
    LogWindow::appendLog(QStringLiteral("too early\n"));
    LogWindow window(nullptr, oneHourPastMidnight);
    LogWindow::appendLog(QStringLiteral("in time\n"));
    EXPECT_EQ(window.textView()->toPlainText(), QStringLiteral("01:00:00.007: in time\n"));
}

TEST(LogWindowRegistrationTest, LastConstructedWindowTakesOverEarlierOneIsNotTold)
{
    LogWindow first(nullptr, oneHourPastMidnight);
    LogWindow::appendLog(QStringLiteral("to first\n"));
    LogWindow second(nullptr, oneHourPastMidnight);
    EXPECT_EQ(LogWindow::registeredWindow(), &second);
    LogWindow::appendLog(QStringLiteral("to second\n"));
    EXPECT_EQ(first.textView()->toPlainText(), QStringLiteral("01:00:00.007: to first\n"));
    EXPECT_EQ(second.textView()->toPlainText(), QStringLiteral("01:00:00.007: to second\n"));
}

TEST(LogWindowRegistrationTest, DestroyingTheRegisteredWindowEmptiesTheRegistration)
{
    auto earlier = std::make_unique<LogWindow>();
    auto registered = std::make_unique<LogWindow>();
    earlier.reset();
    EXPECT_EQ(LogWindow::registeredWindow(), registered.get()) << "only the registered window withdraws it";
    registered.reset();
    EXPECT_EQ(LogWindow::registeredWindow(), nullptr);
    LogWindow::appendLog(QStringLiteral("nobody listens\n")); // must not touch freed memory
}

} // namespace
