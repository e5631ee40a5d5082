// A compiler that never exits, met as the user meets it: the application as
// the process entry wires it, the main window showing the compile after a
// while, and its Stop button clicked.

#include "compile/Watcher.h"
#include "launch/TorvaneApplication.h"
#include "platform/files/PosixFileSystem.h"
#include "platform/store/KeyedArchiver.h"
#include "platform/store/SettingsUserDefaults.h"
#include "support/NullServices.h"
#include "support/RealApp.h"
#include "support/Waiting.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <unistd.h>

namespace {

struct HangCase {
    const char *name;
    // The stand-in's first word: how it hangs.
    QByteArray source;
};

// GoogleTest finds this overload by argument-dependent lookup and calls it for failure messages;
// without it the struct would be printed as raw bytes.
void PrintTo(const HangCase &c, std::ostream *os)
{
    *os << c.name;
}

class StopEndsAHangingCompile : public ::testing::TestWithParam<HangCase> {};

TEST_P(StopEndsAHangingCompile, ReportsItAsFailedAndLeavesNoChild)
{
    QTemporaryDir home;
    const QString folder = home.filePath(QStringLiteral("project"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(realapp::writeFile(folder + QStringLiteral("/coffee"), "// the compiler\n"));
    const QString source = folder + QStringLiteral("/main.coffee");
    // Written before the application starts: nothing changes the file later, so it is the scan at
    // the start that has to set off the compile.
    ASSERT_TRUE(realapp::writeFile(source, GetParam().source));
    const QString settingsFile = home.filePath(QStringLiteral("Torvane.conf"));
    ASSERT_TRUE(realapp::storeSettings(settingsFile, folder, realapp::hangingCompiler(),
                                       folder + QStringLiteral("/coffee")));

    // The three recorders are handed over by address and therefore stand above the application,
    // which is destroyed before them.
    RecordingNotifier notifier;
    RecordingConsoleLog console;
    CountingBeeper beeper;
    TorvaneApplication torvane({{settingsFile, &notifier, &console, &beeper}, false});
    MainWindow &window = torvane.mainWindow();
    torvane.start();

    // Once the compile shows: a click elsewhere, which acts at once while the
    // compiler runs, then Stop; once it is reported, Quit.
    QList<pid_t> children;
    // Doubles as the driver's state: empty until the compile has been seen and Stop clicked,
    // filled from then on.
    QString shown;
    bool logShownInsideTheWait = false;
    QTimer driver;
    // Runs inside the application's own event loop, so it can act while the compile is being
    // waited for. The lambda holds references to the locals above; the timer is declared after
    // them and so is destroyed first.
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (shown.isEmpty()) {
            if (!window.waitPanel()->isVisible())
                return;
            // The process ids have to be taken before Stop is clicked: afterwards there would be
            // nothing left to find, and the check for leftover processes would have no subject.
            children = realapp::hangingPids(source);
            shown = window.waitLabel()->text();
            QTest::mouseClick(window.findChild<QPushButton *>(QStringLiteral("logButton")), Qt::LeftButton);
            // mouseClick delivers its events before it returns, so what the click did can be read
            // at once, with Stop not yet asked for.
            logShownInsideTheWait = torvane.logWindow().isVisible();
            QTest::mouseClick(window.stopButton(), Qt::LeftButton);
            return;
        }
        // Both conditions are needed to end the loop. If the click had not opened the log window,
        // the loop would run on to the limit given to execWithin.
        if (!notifier.notifications.isEmpty() && torvane.logWindow().isVisible()) {
            driver.stop();
            QCoreApplication::exit(0);
        }
    });
    driver.start(20);
    EXPECT_EQ(realapp::execWithin(60000), 0);

    // The label goes on with a duration that differs from run to run, so the fixed beginning is
    // compared and the rest left open.
    EXPECT_THAT(shown.toStdString(), ::testing::StartsWith("Compiling main.coffee for "));
    EXPECT_TRUE(logShownInsideTheWait);
    ASSERT_EQ(notifier.notifications.size(), 1);
    const RecordingNotifier::Notification &report = notifier.notifications.first();
    EXPECT_EQ(report.title, QStringLiteral("Compile Failed"));
    EXPECT_TRUE(report.isSticky);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Stopped after \\d+ s, before the compiler had finished "))
                    .match(report.description.value_or(QString()))
                    .hasMatch())
        << report.description.value_or(QString()).toStdString();
    EXPECT_TRUE(report.description.value_or(QString()).contains(source));
    EXPECT_EQ(beeper.beeps, 1);
    EXPECT_FALSE(window.waitPanel()->isVisible());
    EXPECT_EQ(torvane.paths().content().size(), 1);
    // Asserted, because the loop below would pass without testing anything if the list were empty.
    ASSERT_FALSE(children.isEmpty());
    for (const pid_t child : children) {
        // A stopped process may need a moment to disappear, hence the wait. The SIGKILL after it
        // ends a process that outlived the wait, so a failed run leaves none behind; for one
        // already gone the call fails, and its result is ignored.
        EXPECT_TRUE(waitFor([&] { return realapp::processGone(child); })) << "pid " << child;
        ::kill(child, SIGKILL);
    }
}

// All three go through the same assertions: the report, the single beep and the vanished processes
// must be the same however the compiler hangs.
INSTANTIATE_TEST_SUITE_P(Stop, StopEndsAHangingCompile,
                         ::testing::Values(HangCase{"EndsOnTerm", "hang\n"},
                                           HangCase{"IgnoresTerm", "ignore-term\n"},
                                           HangCase{"LeavesAGrandchild", "grandchild\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A scan of several files shows how far it is, with a progress bar, and Stop
// ends the rest of it: what was not compiled waits for the folder's next change.
TEST(StopEndsAScan, AfterShowingHowFarItIs)
{
    QTemporaryDir home;
    const QString folder = home.filePath(QStringLiteral("project"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(realapp::writeFile(folder + QStringLiteral("/coffee"), "// the compiler\n"));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(realapp::writeFile(folder + QStringLiteral("/s%1.coffee").arg(i), "ok\n"));
    // The folder is listed in the order the file system gives, which need not be s0 to s3. Listing
    // it with PosixFileSystem first tells which file comes second. The callback gets paths
    // relative to the folder, so the folder is put in front again.
    QStringList order;
    PosixFileSystem().enumerate(
        QFile::encodeName(folder), ".coffee", SkippedFolders(), [&](std::string_view path, const FileTime &) {
            order.append(folder + QLatin1Char('/') + QString::fromUtf8(path.data(), qsizetype(path.size())));
        });
    // The file named coffee lacks the .coffee ending and is not counted. The indexes used below
    // rely on there being four entries.
    ASSERT_EQ(order.size(), 4);
    // The second of four hangs, so one file is finished before the stop and two are left after it.
    // The numbers expected below follow from that: 1 done, 2 of 4 shown, 2 put off.
    ASSERT_TRUE(realapp::writeFile(order[1], "hang\n"));
    const QString settingsFile = home.filePath(QStringLiteral("Torvane.conf"));
    {
        // The block ends the record and the settings object, after synchronize() has written the
        // file, before the application opens the same file.
        nullparts::Set quiet;
        const std::unique_ptr<Watcher> record =
            Watcher::initWithURL(QUrl::fromLocalFile(folder), quiet.services());
        SettingsUserDefaults settings(settingsFile);
        settings.setString(QStringLiteral("node"),
                           QStringLiteral(TORVANE_BINARY_DIR "/tests/helpers/batch-compiler"));
        settings.setString(QStringLiteral("coffee"), folder + QStringLiteral("/coffee"));
        // One job with one file at a time keeps the scan in sequence. With more, later files could
        // be finished while the second hangs, and the counts would vary.
        settings.setInteger(QStringLiteral("compileJobs"), 1);
        settings.setInteger(QStringLiteral("filesPerCompile"), 1);
        settings.setData(QStringLiteral("watchers"),
                         KeyedArchiver::archivedDataWithRootObject({record.get()}));
        ASSERT_TRUE(settings.synchronize());
    }

    RecordingNotifier notifier;
    RecordingConsoleLog console;
    CountingBeeper beeper;
    TorvaneApplication torvane({{settingsFile, &notifier, &console, &beeper}, false});
    MainWindow &window = torvane.mainWindow();
    torvane.start();

    QString shown;
    int value = -1;
    int maximum = -1;
    auto logText = [&] { return torvane.logWindow().textView()->toPlainText(); };
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (shown.isEmpty()) {
            // A visible panel is not enough, since the first file may still be compiling then. The
            // marker beside the second file tells that the hanging one has been reached.
            if (!window.waitPanel()->isVisible() || !QFile::exists(order[1] + QStringLiteral(".running")))
                return;
            shown = window.waitLabel()->text();
            // A hidden bar is recorded as -1, which fails the comparison with 1 below.
            value = window.scanProgress()->isVisible() ? window.scanProgress()->value() : -1;
            maximum = window.scanProgress()->maximum();
            QTest::mouseClick(window.stopButton(), Qt::LeftButton);
            return;
        }
        if (logText().contains(QStringLiteral("Stopped compiling project"))) {
            driver.stop();
            QCoreApplication::exit(0);
        }
    });
    driver.start(20);
    EXPECT_EQ(realapp::execWithin(60000), 0);

    EXPECT_EQ(shown, QStringLiteral("Compiling 2 of 4 in project"));
    EXPECT_EQ(value, 1);
    EXPECT_EQ(maximum, 4);
    // A scan of four shows no success a file, and a stopped one no summary:
    // what the desktop shows is the stop.
    ASSERT_EQ(notifier.notifications.size(), 1);
    EXPECT_EQ(notifier.notifications[0].title, QStringLiteral("Compile Failed"));
    EXPECT_TRUE(notifier.notifications[0].description.value_or(QString()).contains(order[1]));
    // Seven characters are the length of ".coffee": s2.coffee becomes s2, and then s2.js.
    EXPECT_TRUE(QFile::exists(order[0].chopped(7) + QStringLiteral(".js")));
    EXPECT_TRUE(
        logText().contains(QStringLiteral("2 of 4 files compiled, 1 succeeded, 1 failed; the other 2 are "
                                          "compiled at the folder's next change")))
        << logText().toStdString();
    // The compiler's own outputs are a change of the folder: once it has been
    // handed over, a scan may take up the two left, and only those.
    EXPECT_TRUE(waitFor([&] { return !torvane.paths().content()[0]->isCompiling(); }, 60000));
    EXPECT_TRUE(waitFor([&] { return !window.waitPanel()->isVisible(); }, 60000));
    for (qsizetype i = 2; i < notifier.notifications.size(); ++i) {
        EXPECT_EQ(notifier.notifications[i].title, QStringLiteral("Compile Succeeded"));
        const QString about = notifier.notifications[i].description.value_or(QString());
        EXPECT_TRUE(about == order[2] || about == order[3]) << about.toStdString();
    }
    EXPECT_LE(notifier.notifications.size(), 4);
    EXPECT_EQ(torvane.paths().content().size(), 1);
}

} // namespace
