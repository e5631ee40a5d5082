// The built application's Add Folder on a desktop that has a chooser of its
// own: the desktop's folder chooser opens (here GTK's, through Qt's platform
// theme), starts beside the folder added last, and what is chosen there is
// watched.

#include "support/DesktopSession.h"
#include "support/MissingTool.h"
#include "support/Waiting.h"

#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Drives the built binary from outside, with synthetic key presses on an X display of its own, and
// judges it by its windows and its settings file. The test writes lastAddedFolder before launch(),
// which points the app's HOME and XDG_CONFIG_HOME into home_, so both processes use the same file.
// It then finds each window by title, types into the chooser and polls that same key until the app
// has stored the choice. TearDown ends the app while its display and home still exist.
class DesktopChooserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"Xvfb", "dbus-daemon", "xdotool", "xprop"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                TORVANE_MISSING_TOOL() << tool << " must be installed";
        }
        const QString theme =
            QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platformthemes/libqgtk3.so");
        // Without this plugin Qt falls back to its own dialog, and the check of the window role
        // would fail whatever the app did.
        if (!QFile::exists(theme))
            TORVANE_MISSING_TOOL()
                << "Qt's GTK platform theme must be installed (Debian package qt6-gtk-platformtheme)";
        ASSERT_TRUE(home_.isValid());
        ASSERT_TRUE(desktop_.start({.display = true, .notificationDaemon = false}))
            << desktop_.error().toStdString();
    }

    void TearDown() override
    {
        if (app_.state() == QProcess::NotRunning)
            return;
        // SIGTERM first, so the app can end in order, and SIGKILL after ten seconds. The wait
        // after kill() reaps the process before its QProcess is destroyed.
        app_.terminate();
        if (!app_.waitForFinished(10000)) {
            app_.kill();
            app_.waitForFinished();
        }
    }

    QString inHome(const QString &name) const { return home_.filePath(name); }
    QString settingsFile() const { return inHome(QStringLiteral(".config/Torvane/Torvane.conf")); }

    void launch()
    {
        QProcessEnvironment environment = desktop_.environment();
        environment.insert(QStringLiteral("HOME"), home_.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), inHome(QStringLiteral(".config")));
        // Named outright, so the theme does not depend on Qt recognising a desktop environment.
        // The x11 backend below keeps GTK's window on the display where xdotool and xprop look for
        // it.
        environment.insert(QStringLiteral("QT_QPA_PLATFORMTHEME"), QStringLiteral("gtk3"));
        environment.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("x11"));
        app_.setProcessEnvironment(environment);
        app_.setProcessChannelMode(QProcess::MergedChannels);
        app_.start(QStringLiteral(TORVANE_APP_PATH), {});
        ASSERT_TRUE(app_.waitForStarted(10000));
    }

    QByteArray xdotool(const QStringList &arguments)
    {
        return desktop_.runTool(QStringLiteral("xdotool"), arguments);
    }

    // A new QSettings on each call picks up what the app has written since, which the polling at
    // the end of the test relies on.
    QString storedLastAdded() const
    {
        return QSettings(settingsFile(), QSettings::IniFormat)
            .value(QStringLiteral("lastAddedFolder"))
            .toString();
    }

    // Members are destroyed in reverse order: the process first, then the desktop, the home folder
    // last.
    QTemporaryDir home_;
    DesktopSession desktop_;
    QProcess app_;
};

TEST_F(DesktopChooserTest, AddFolderChoosesInTheDesktopsChooserBesideTheLastFolderAdded)
{
    const QString first = inHome(QStringLiteral("clients/first"));
    const QString second = inHome(QStringLiteral("clients/second"));
    ASSERT_TRUE(QDir().mkpath(first));
    ASSERT_TRUE(QDir().mkpath(second));
    ASSERT_TRUE(QDir().mkpath(inHome(QStringLiteral(".config/Torvane"))));
    {
        // The inner scope matters: the QSettings destructor writes the file, so the value is on
        // disk before the app starts.
        QSettings settings(settingsFile(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("lastAddedFolder"), first);
    }
    launch();
    // --sync blocks until a visible window matches, and the anchors keep out longer titles that
    // merely contain the word. The output is the window's id.
    const QString main = QString::fromLatin1(
        xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                 QStringLiteral("--name"), QStringLiteral("^Torvane$")}));
    ASSERT_FALSE(main.isEmpty()) << app_.readAll().toStdString();
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), main, QStringLiteral("key"),
             QStringLiteral("ctrl+o")});
    const QString chooser = QString::fromLatin1(
        xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                 QStringLiteral("--name"), QStringLiteral("^Choose a folder to watch$")}));
    ASSERT_FALSE(chooser.isEmpty()) << app_.readAll().toStdString();
    // GTK's chooser, not Qt's own dialog, which has no such role.
    QProcess xprop;
    xprop.setProcessEnvironment(desktop_.environment());
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), chooser, QStringLiteral("WM_WINDOW_ROLE")});
    ASSERT_TRUE(xprop.waitForFinished(30000));
    EXPECT_EQ(xprop.readAllStandardOutput().trimmed(),
              QByteArray("WM_WINDOW_ROLE(STRING) = \"GtkFileChooserDialog\""));

    // Typing a name in GTK's chooser looks it up in the folder it shows,
    // which is the one beside the folder added last.
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), chooser, QStringLiteral("key"),
             QStringLiteral("ctrl+l"), QStringLiteral("type"), QStringLiteral("second")});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    // The stored value starts as clients/first, so only a completed choice can change it. Had the
    // chooser opened anywhere but in clients, the bare name "second" would not lead to
    // clients/second.
    EXPECT_TRUE(waitFor([&] { return storedLastAdded() == second; })) << storedLastAdded().toStdString();
}

} // namespace
