#include "log/LogReporter.h"
#include "log/LogTarget.h"
#include "log/LogWindow.h"
#include "support/RecordingConsoleLog.h"

#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <memory>

namespace {

QDateTime fixedClock()
{
    return QDateTime(QDate(2024, 3, 5), QTime(9, 30, 0, 250));
}

// A problem told by any part must reach both places a user may look: the
// terminal or journal, and the log window of a desktop launch.
TEST(LogReporterTest, TellsTheConsoleAndTheLogWindowOneLineEach)
{
    RecordingConsoleLog console;
    LogReporter reporter(&console);
    LogWindow window(nullptr, fixedClock);

    reporter.report(QStringLiteral("Could not open /src: choose an editor in the preferences."));

    EXPECT_EQ(console.records,
              QStringList{QStringLiteral("Could not open /src: choose an editor in the preferences.")});
    EXPECT_EQ(window.textView()->toPlainText(),
              QStringLiteral("09:30:00.250: Could not open /src: choose an editor in the preferences.\n"));
}

TEST(LogReporterTest, WithNoLogWindowTheConsoleStillHearsIt)
{
    ASSERT_EQ(LogTarget::registeredSink(), nullptr);
    RecordingConsoleLog console;
    LogReporter reporter(&console);
    reporter.report(QStringLiteral("No notification service."));
    EXPECT_EQ(console.records.size(), 1);
}

// The window built last is the target; one that goes must not take the
// registration of a newer one with it, and none may be written through once
// it is gone.
TEST(LogTargetTest, TheNewestWindowIsTheTargetAndAGoneOneIsNever)
{
    auto first = std::make_unique<LogWindow>(nullptr, fixedClock);
    auto second = std::make_unique<LogWindow>(nullptr, fixedClock);
    EXPECT_EQ(LogTarget::registeredSink(), second.get());

    first.reset();
    EXPECT_EQ(LogTarget::registeredSink(), second.get());
    LogTarget::appendLog(QStringLiteral("kept\n"));
    EXPECT_EQ(second->textView()->toPlainText(), QStringLiteral("09:30:00.250: kept\n"));

    second.reset();
    EXPECT_EQ(LogTarget::registeredSink(), nullptr);
    LogTarget::appendLog(QStringLiteral("dropped\n")); // nothing to write to, and no crash
}

} // namespace
