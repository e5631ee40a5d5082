#include "compile/Watcher.h"
#include "desktop/DBusDesktopNotifier.h"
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
            if (call.contains(QStringLiteral("Compiled 12 files")))
                EXPECT_FALSE(call.contains(QStringLiteral("image-data"))) << call.toStdString();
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
        // broken, and no line for failures not shown.
        EXPECT_TRUE(waitFor([&] { return displayed(session) == 3; })) << displayed(session);
        ASSERT_TRUE(answered());
        calls = DesktopSession::notifyCalls(session.monitorOutput()).mid(before);
        ASSERT_EQ(calls.size(), 1) << calls.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(calls.first().contains(QStringLiteral("\"Compiled 5 files in storefront\"")))
            << calls.first().toStdString();
        static const QRegularExpression replaced(QStringLiteral("string \"Torvane\"\\s+uint32 ([1-9]\\d*)"));
        EXPECT_TRUE(replaced.match(calls.first()).hasMatch()) << "the summary replaces the last one";
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(tools.reports().failurePosition(shownFailing[i]).has_value());
        EXPECT_EQ(tools.beeper.beeps, 1) << "the second scan had nothing to beep for";
        EXPECT_TRUE(console.records.isEmpty()) << console.records.join(QLatin1Char('\n')).toStdString();
    }
    QDBusConnection::disconnectFromBus(busName);
    session.stop();
}

} // namespace
