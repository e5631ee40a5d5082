#include "report/LogReporter.h"
#include "log/LogWindow.h"
#include "report/ReportFanOut.h"
#include "support/NullServices.h"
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
    nullparts::Set quiet;
    RecordingConsoleLog console;
    LogWindow window(nullptr, fixedClock);
    quiet.reports.setLog(&window);
    LogReporter reporter(&console, &quiet.reports);

    reporter.report(QStringLiteral("Could not open /src: choose an editor in the preferences."));

    EXPECT_EQ(console.records,
              QStringList{QStringLiteral("Could not open /src: choose an editor in the preferences.")});
    EXPECT_EQ(window.textView()->toPlainText(),
              QStringLiteral("09:30:00.250: Could not open /src: choose an editor in the preferences.\n"));
}

TEST(LogReporterTest, WithNoLogWindowTheConsoleStillHearsIt)
{
    nullparts::Set quiet;
    RecordingConsoleLog console;
    LogReporter reporter(&console, &quiet.reports);
    reporter.report(QStringLiteral("No notification service."));
    EXPECT_EQ(console.records.size(), 1);
}

// A window that goes is let go first: nothing is written through it after.
TEST(ReportFanOutTest, WritesToTheLogItIsGivenAndToNoneOnceItIsTaken)
{
    nullparts::Set quiet;
    auto window = std::make_unique<LogWindow>(nullptr, fixedClock);
    quiet.reports.setLog(window.get());
    quiet.reports.log(QStringLiteral("kept\n"));
    EXPECT_EQ(window->textView()->toPlainText(), QStringLiteral("09:30:00.250: kept\n"));

    quiet.reports.setLog(nullptr);
    window.reset();
    quiet.reports.log(QStringLiteral("dropped\n")); // nothing to write to, and no crash
}

} // namespace
