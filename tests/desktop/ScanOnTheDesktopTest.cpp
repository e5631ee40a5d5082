#include "compile/Watcher.h"
#include "desktop/DBusDesktopNotifier.h"
#include "platform/store/DefaultsKey.h"
#include "report/ReportFanOut.h"
#include "support/CompileWait.h"
#include "support/DesktopSession.h"
#include "support/RealCompiler.h"
#include "support/RecordingConsoleLog.h"
#include "support/TestServices.h"
#include "support/Waiting.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <functional>

#include <gtest/gtest.h>

namespace {

const QByteArray good = "square = (x) -> x * x\n";
const QByteArray broken = "square = (x -> x * x\n";

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// The icons where an install puts them, for the length of a test: the
// application's own is then found by name.
class InstalledIcon {
public:
    InstalledIcon() : before_(qgetenv("XDG_DATA_DIRS"))
    {
        const QString apps = dir_.filePath(QStringLiteral("icons/hicolor/48x48/apps"));
        QDir().mkpath(apps);
        QImage icon(48, 48, QImage::Format_ARGB32);
        icon.fill(qRgba(30, 90, 160, 255));
        icon.save(apps + QStringLiteral("/torvane.png"));
        qputenv("XDG_DATA_DIRS", QFile::encodeName(dir_.path()) + ":" + before_);
    }
    ~InstalledIcon() { qputenv("XDG_DATA_DIRS", before_); }

private:
    QTemporaryDir dir_;
    QByteArray before_;
};

// What dunst shows now.
int displayed(const DesktopSession &session)
{
    return session.runTool(QStringLiteral("dunstctl"), {QStringLiteral("count"), QStringLiteral("displayed")})
        .toInt();
}

// Whether the notifier and the fan-out keep nothing: what is on screen is
// gone, no answer is due.
bool holdsNothing(const DBusDesktopNotifier &notifier, const ReportFanOut &reports)
{
    // A watcher of an answered call is deleted from the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const DBusDesktopNotifier::Holdings held = notifier.holdings();
    const ReportFanOut::Holdings kept = reports.holdings();
    return held.ledger.sources == 0 && held.ledger.ids == 0 && held.ledger.early == 0 &&
           held.ledger.unanswered == 0 && held.pendingCalls == 0 && held.replyWatchers == 0 &&
           held.held == 0 && kept.failurePositions == 0 && kept.scans == 0 &&
           kept.foldersWithHiddenFailures == 0 && kept.hiddenFailures == 0;
}

std::string describe(const DBusDesktopNotifier &notifier, const ReportFanOut &reports)
{
    const DBusDesktopNotifier::Holdings held = notifier.holdings();
    const ReportFanOut::Holdings kept = reports.holdings();
    return QStringLiteral(
               "ledger %1 sources, %2 ids, %3 early, %4 unanswered; %5 calls, %6 watchers, %7 held; "
               "fan-out %8 positions, %9 scans, %10 hidden")
        .arg(held.ledger.sources)
        .arg(held.ledger.ids)
        .arg(held.ledger.early)
        .arg(held.ledger.unanswered)
        .arg(held.pendingCalls)
        .arg(held.replyWatchers)
        .arg(held.held)
        .arg(kept.failurePositions)
        .arg(kept.scans)
        .arg(kept.hiddenFailures)
        .toStdString();
}

// A user's day on a real desktop: a folder of many sources, several broken,
// is added; then some are fixed and others saved again in one go.
TEST(ScanOnTheDesktop, ShowsOneSummaryTheFirstFailuresAndOneLineAndFollowsTheFixes)
{
    realapp::RealCompiler compiler;
    TORVANE_REQUIRE_REAL_COMPILER(compiler);
    DesktopSession session;
    ASSERT_TRUE(session.start()) << session.error().toStdString();
    ASSERT_TRUE(session.startMonitor()) << session.error().toStdString();
    InstalledIcon icon;

    const QString folder = compiler.filePath(QStringLiteral("storefront"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QStringList sources;
    for (int i = 0; i < 12; ++i) {
        sources.append(folder + QStringLiteral("/m%1.coffee").arg(i));
        ASSERT_TRUE(writeFile(sources.last(), i < 8 ? broken : good));
    }

    const QString busName = QStringLiteral("scan-") + QUuid::createUuid().toString(QUuid::Id128);
    RecordingReporter console;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(session.busAddress(), busName);
        ASSERT_TRUE(bus.isConnected());
        DBusDesktopNotifier notifier(&console, bus,
                                     QString::fromLatin1(DBusDesktopNotifier::defaultRegistrationPath),
                                     DBusDesktopNotifier::Reconnect(), std::chrono::milliseconds(30000));
        TestServices tools;
        ASSERT_TRUE(tools.useRealCompiler());
        tools.reports().setNotifier(&notifier);
        notifier.registerApplication(QString());
        const auto answered = [&] { return waitFor([&] { return !notifier.awaitsAnswers(); }); };

        const std::unique_ptr<Watcher> watcher =
            compiledRecord(QUrl::fromLocalFile(folder), tools.services());
        // The summary, five failures and the line for the other three.
        EXPECT_TRUE(waitFor([&] { return displayed(session) == 7; })) << displayed(session);
        ASSERT_TRUE(answered());
        EXPECT_EQ(tools.beeper.beeps, 1);
        QStringList calls = DesktopSession::notifyCalls(session.monitorOutput());
        EXPECT_EQ(
            calls.filter(QStringLiteral("\"Compiled 12 files in storefront: 4 succeeded, 8 failed\"")).size(),
            1)
            << calls.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(calls.filter(QStringLiteral("and 3 more failed — see the log")).size(), 1);
        EXPECT_EQ(calls.filter(QStringLiteral("Compile Succeeded")).size(), 0);

        // Nothing goes as pixels where a name serves, and what does is small:
        // the bus and the daemon carry a few kilobytes a notification.
        for (const QString &call : calls) {
            if (call.contains(QStringLiteral("Compiled 12 files"))) {
                EXPECT_FALSE(call.contains(QStringLiteral("image-data"))) << call.toStdString();
            }
            static const QRegularExpression picture(
                QStringLiteral("\"image-data\"\\s+variant\\s+struct \\{\\s+int32 (\\d+)\\s+int32 (\\d+)"));
            const QRegularExpressionMatch size = picture.match(call);
            if (size.hasMatch()) {
                EXPECT_LE(size.captured(1).toInt(), DBusDesktopNotifier::largestImageSide);
                EXPECT_LE(size.captured(2).toInt(), DBusDesktopNotifier::largestImageSide);
            }
        }

        // Three of the failures on screen are fixed and two good sources
        // saved again: a scan of five that all compile.
        QStringList shownFailing;
        for (int i = 0; i < 8; ++i)
            if (tools.reports().failurePosition(sources[i]))
                shownFailing.append(sources[i]);
        ASSERT_EQ(shownFailing.size(), 5);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(writeFile(shownFailing[i], good));
        ASSERT_TRUE(writeFile(sources[10], good + "# again\n"));
        ASSERT_TRUE(writeFile(sources[11], good + "# again\n"));
        const qsizetype before = calls.size();
        scanAndSettle(*watcher);

        // The new summary in the old one's place, the two failures still
        // broken, and the line of the three not shown, as it was: they are
        // still broken.
        EXPECT_TRUE(waitFor([&] { return displayed(session) == 4; })) << displayed(session);
        ASSERT_TRUE(answered());
        EXPECT_TRUE(
            waitFor([&] { return DesktopSession::notifyCalls(session.monitorOutput()).size() > before; }));
        calls = DesktopSession::notifyCalls(session.monitorOutput()).mid(before);
        ASSERT_EQ(calls.size(), 1) << calls.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(calls.first().contains(QStringLiteral("\"Compiled 5 files in storefront\"")))
            << calls.first().toStdString();
        static const QRegularExpression replaced(QStringLiteral("string \"Torvane\"\\s+uint32 ([1-9]\\d*)"));
        EXPECT_TRUE(replaced.match(calls.first()).hasMatch()) << "the summary replaces the last one";
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(tools.reports().failurePosition(shownFailing[i]).has_value());
        EXPECT_EQ(tools.beeper.beeps, 1) << "the second scan had nothing to beep for";

        // The user has successes switched off and fixes the three not shown,
        // the first alone: the line counts it out in its own place, and goes
        // with the last two.
        tools.defaults.setBool(DefaultsKey::notifySuccesses, false);
        QStringList hidden;
        for (int i = 0; i < 8; ++i)
            if (!shownFailing.contains(sources[i]))
                hidden.append(sources[i]);
        ASSERT_EQ(hidden.size(), 3);
        ASSERT_TRUE(writeFile(hidden[0], good));
        const qsizetype beforeFix = DesktopSession::notifyCalls(session.monitorOutput()).size();
        scanAndSettle(*watcher);
        ASSERT_TRUE(answered());
        // The monitor prints what it saw in its own time.
        EXPECT_TRUE(
            waitFor([&] { return DesktopSession::notifyCalls(session.monitorOutput()).size() > beforeFix; }));
        calls = DesktopSession::notifyCalls(session.monitorOutput()).mid(beforeFix);
        ASSERT_EQ(calls.size(), 1) << calls.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(calls.first().contains(QStringLiteral("and 2 more failed — see the log")))
            << calls.first().toStdString();
        EXPECT_TRUE(replaced.match(calls.first()).hasMatch()) << "the line replaces its last one";
        EXPECT_TRUE(waitFor([&] { return displayed(session) == 4; })) << displayed(session);
        ASSERT_TRUE(writeFile(hidden[1], good));
        ASSERT_TRUE(writeFile(hidden[2], good));
        scanAndSettle(*watcher);
        EXPECT_TRUE(waitFor([&] { return displayed(session) == 3; })) << displayed(session);

        // Everything compiles, the user clears the screen: nothing of the
        // day is kept.
        ASSERT_TRUE(writeFile(shownFailing[3], good));
        ASSERT_TRUE(writeFile(shownFailing[4], good));
        scanAndSettle(*watcher);
        EXPECT_TRUE(waitFor([&] { return displayed(session) == 1; })) << displayed(session);
        session.runTool(QStringLiteral("dunstctl"), {QStringLiteral("close-all")});
        EXPECT_TRUE(waitFor([&] { return displayed(session) == 0; })) << displayed(session);
        EXPECT_TRUE(waitFor([&] { return holdsNothing(notifier, tools.reports()); }))
            << describe(notifier, tools.reports());
        EXPECT_TRUE(console.records.isEmpty()) << console.records.join(QLatin1Char('\n')).toStdString();
    }
    QDBusConnection::disconnectFromBus(busName);
    session.stop();
}

// A long run of saves over many sources, broken and fixed in scans and one
// by one, through the fan-out and the notifier to the real daemon: once all
// compile and the screen is cleared, the parts hold what they held before the
// first report.
TEST(ScanOnTheDesktop, ALongRunOfSavesComesBackToWhereItStarted)
{
    DesktopSession session;
    ASSERT_TRUE(session.start()) << session.error().toStdString();
    const QString busName = QStringLiteral("run-") + QUuid::createUuid().toString(QUuid::Id128);
    RecordingReporter console;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(session.busAddress(), busName);
        ASSERT_TRUE(bus.isConnected());
        DBusDesktopNotifier notifier(&console, bus,
                                     QString::fromLatin1(DBusDesktopNotifier::defaultRegistrationPath),
                                     DBusDesktopNotifier::Reconnect(), std::chrono::milliseconds(30000));
        TestServices tools;
        ReportFanOut &reports = tools.reports();
        reports.setNotifier(&notifier);
        notifier.registerApplication(QString());
        ASSERT_TRUE(waitFor([&] { return holdsNothing(notifier, reports); })) << describe(notifier, reports);

        const QString folder = QStringLiteral("/w/storefront");
        const int sources = 120;
        const auto report = [&](int n, bool fails, bool inScan) {
            Report outcome;
            outcome.source = folder + QStringLiteral("/m%1.coffee").arg(n);
            outcome.outcome = fails ? Report::Outcome::Failed : Report::Outcome::Succeeded;
            outcome.message =
                fails ? QStringLiteral("m%1.coffee:1:1: error: unexpected ->").arg(n) : outcome.source;
            if (fails)
                outcome.location = SourceLocation{0, 10, outcome.source, {1, 1}, true};
            outcome.isSticky = fails;
            outcome.beeps = fails;
            if (inScan)
                outcome.inScanOf = folder;
            reports.report(outcome);
        };
        const auto scan = [&](const std::function<bool(int)> &fails) {
            reports.beginScan(folder, sources);
            ScanSummary summary{folder, QStringLiteral("storefront")};
            for (int n = 0; n < sources; ++n) {
                report(n, fails(n), true);
                ++(fails(n) ? summary.failed : summary.succeeded);
            }
            reports.endScan(summary);
        };
        for (int round = 0; round < 6; ++round) {
            scan([&](int n) { return (n + round) % 4 == 0; });
            for (int n = round; n < sources; n += 5)
                report(n, round % 2 == 0, false);
            // Each round's answers are in before the next, as saves a person
            // makes are.
            ASSERT_TRUE(waitFor([&] { return !notifier.awaitsAnswers(); }));
        }
        EXPECT_GT(notifier.holdings().ledger.sources, 0);
        scan([](int) { return false; });
        ASSERT_TRUE(waitFor([&] { return !notifier.awaitsAnswers(); }));
        session.runTool(QStringLiteral("dunstctl"), {QStringLiteral("close-all")});
        EXPECT_TRUE(waitFor([&] { return displayed(session) == 0; })) << displayed(session);
        EXPECT_TRUE(waitFor([&] { return holdsNothing(notifier, reports); })) << describe(notifier, reports);
        EXPECT_TRUE(console.records.isEmpty()) << console.records.join(QLatin1Char('\n')).toStdString();
    }
    QDBusConnection::disconnectFromBus(busName);
    session.stop();
}

} // namespace
