// The built application as a user meets it: its own X display, session bus and
// notification daemon, a settings file naming the real Node, the real compiler
// and a stored folder.

#include "compile/Watcher.h"
#include "platform/store/KeyedArchiver.h"
#include "platform/store/SettingsUserDefaults.h"
#include "support/DesktopSession.h"
#include "support/NullServices.h"
#include "support/RealApp.h"
#include "support/Waiting.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using realapp::writeFile;

// The Notify calls the monitor has printed in full (up to their last
// argument, the expiry), each as the text dbus-monitor printed.
QStringList notifyCalls(const QByteArray &monitorOutput)
{
    QStringList calls;
    const QStringList messages =
        QString::fromUtf8(monitorOutput)
            .split(QRegularExpression(QStringLiteral("\n(?=method call|method return|signal|error)")));
    for (const QString &message : messages) {
        static const QRegularExpression expiry(QStringLiteral("\\n\\s*int32 -?\\d+\\s*$"));
        if (message.startsWith(QLatin1String("method call")) &&
            message.contains(QLatin1String("member=Notify")) && expiry.match(message).hasMatch())
            calls.append(message);
    }
    return calls;
}

TEST(EndToEndTest, CompilesOnStartAndOnSaveAndShowsEachOutcome)
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    const QString coffee = QStandardPaths::findExecutable(QStringLiteral("coffee"));
    for (const char *tool : {"Xvfb", "dbus-daemon", "dunst", "dbus-monitor"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    }
    ASSERT_FALSE(node.isEmpty());
    ASSERT_FALSE(coffee.isEmpty());

    DesktopSession desktop;
    ASSERT_TRUE(desktop.start()) << desktop.error().toStdString();
    ASSERT_TRUE(desktop.startMonitor());

    QTemporaryDir home;
    const QString folder = home.filePath(QStringLiteral("web app"));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/lib")));
    ASSERT_TRUE(writeFile(folder + QStringLiteral("/main.coffee"), "greet = (name) -> \"Hello #{name}\"\n"));
    ASSERT_TRUE(writeFile(folder + QStringLiteral("/lib/util.coffee"), "twice = (f) -> f(); f()\n"));

    // The stored folder list, made the way the app stores it.
    const QString config = home.filePath(QStringLiteral("config"));
    {
        nullparts::Set quiet;
        const std::unique_ptr<Watcher> record =
            Watcher::initWithURL(QUrl::fromLocalFile(folder), quiet.services());
        SettingsUserDefaults settings(config + QStringLiteral("/Torvane/Torvane.conf"));
        settings.setString(QStringLiteral("node"), node);
        settings.setString(QStringLiteral("coffee"), coffee);
        settings.setData(QStringLiteral("watchers"),
                         KeyedArchiver::archivedDataWithRootObject({record.get()}));
        ASSERT_TRUE(settings.synchronize());
    }

    QProcess app;
    QProcessEnvironment environment = desktop.environment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    app.setProcessEnvironment(environment);
    app.setWorkingDirectory(home.path());
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QStringLiteral(TORVANE_APP_PATH), {});
    ASSERT_TRUE(app.waitForStarted(10000));
    struct Stop {
        QProcess &app;
        ~Stop()
        {
            app.terminate();
            if (!app.waitForFinished(10000))
                app.kill();
            app.waitForFinished(5000);
        }
    } stopApp{app};

    // Every source is compiled at start, and each outcome is notified.
    ASSERT_TRUE(waitFor([&] {
        return QFile::exists(folder + QStringLiteral("/main.js")) &&
               QFile::exists(folder + QStringLiteral("/lib/util.js")) &&
               notifyCalls(desktop.monitorOutput()).size() >= 2;
    })) << app.readAll().toStdString();
    for (const QString &call : notifyCalls(desktop.monitorOutput()))
        EXPECT_TRUE(call.contains(QLatin1String("string \"Compile Succeeded\""))) << call.toStdString();

    // A save directly inside the folder.
    ASSERT_TRUE(writeFile(folder + QStringLiteral("/extra.coffee"), "answer = 42\n"));
    ASSERT_TRUE(waitFor([&] { return QFile::exists(folder + QStringLiteral("/extra.js")); }))
        << app.readAll().toStdString();
    ASSERT_TRUE(waitFor([&] { return notifyCalls(desktop.monitorOutput()).size() >= 3; }));
    EXPECT_TRUE(
        notifyCalls(desktop.monitorOutput()).last().contains(folder + QStringLiteral("/extra.coffee")));

    // A broken save: the sticky failure with the compiler's first line.
    ASSERT_TRUE(writeFile(folder + QStringLiteral("/extra.coffee"), "answer = (\n"));
    ASSERT_TRUE(waitFor([&] { return notifyCalls(desktop.monitorOutput()).size() >= 4; }))
        << app.readAll().toStdString();
    const QString failed = notifyCalls(desktop.monitorOutput()).last();
    EXPECT_TRUE(failed.contains(QLatin1String("string \"Compile Failed\""))) << failed.toStdString();
    EXPECT_TRUE(failed.contains(QLatin1String("extra.coffee"))) << failed.toStdString();
    // expire_timeout, the call's last argument: 0 keeps it until dismissed.
    EXPECT_TRUE(failed.trimmed().endsWith(QLatin1String("int32 0"))) << failed.toStdString();
    EXPECT_EQ(app.state(), QProcess::Running);
}

} // namespace
