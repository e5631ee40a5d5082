// The windows stay live while a compiler hangs, met as a user meets them: the
// built application on a display, session bus and notification daemon of the
// test's own, driven by real key presses. The stand-in compiler hangs on one
// folder's source and compiles every other at once, so a hang and the folders
// that go on beside it can be seen together.

#include "compile/Watcher.h"
#include "platform/store/KeyedArchiver.h"
#include "platform/store/SettingsUserDefaults.h"
#include "support/DesktopSession.h"
#include "support/MissingTool.h"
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

#include <csignal>

namespace {

using realapp::writeFile;

// A desktop of the test's own and a home with three folders: "stuck", whose
// one source hangs the compiler, "beside" and "later", whose sources compile.
// The settings name the stand-in as Node, two compilers at once (so that the
// hung one leaves a slot for the others) and, as stored folders, the ones the
// test asks for. Every app started here is ended by its pid when the test
// ends, and so is any stand-in left hanging.
class LiveWindowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"Xvfb", "dbus-daemon", "dunst", "dbus-monitor", "xdotool", "import"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                TORVANE_MISSING_TOOL() << tool << " must be installed";
        }
        ASSERT_TRUE(home_.isValid());
        ASSERT_TRUE(desktop_.start()) << desktop_.error().toStdString();
        ASSERT_TRUE(desktop_.startMonitor());

        stuck_ = makeFolder(QStringLiteral("stuck"), QStringLiteral("main.coffee"), "hang\n");
        beside_ = makeFolder(QStringLiteral("beside"), QStringLiteral("first.coffee"), "ok\n");
        later_ = makeFolder(QStringLiteral("later"), QStringLiteral("added.coffee"), "ok\n");
        hung_ = stuck_ + QStringLiteral("/main.coffee");
        coffee_ = home_.filePath(QStringLiteral("coffee"));
        ASSERT_TRUE(writeFile(coffee_, "// the compiler\n"));
        config_ = home_.filePath(QStringLiteral("config"));
    }

    void TearDown() override
    {
        for (auto &app : apps_)
            stop(*app);
        for (const pid_t child : realapp::hangingPids(hung_))
            ::kill(child, SIGKILL);
    }

    QString makeFolder(const QString &name, const QString &source, const QByteArray &content)
    {
        const QString folder = home_.filePath(name);
        EXPECT_TRUE(QDir().mkpath(folder));
        EXPECT_TRUE(writeFile(folder + QLatin1Char('/') + source, content));
        return folder;
    }

    // The stored folder list, made the way the app stores it.
    void storeSettings(const QStringList &folders)
    {
        nullparts::Set quiet;
        std::vector<std::unique_ptr<Watcher>> records;
        QList<const KeyedEncodable *> roots;
        for (const QString &folder : folders) {
            records.push_back(Watcher::initWithURL(QUrl::fromLocalFile(folder), quiet.services()));
            roots.append(records.back().get());
        }
        SettingsUserDefaults settings(config_ + QStringLiteral("/Torvane/Torvane.conf"));
        settings.setString(QStringLiteral("node"),
                           QStringLiteral(TORVANE_BINARY_DIR "/tests/helpers/batch-compiler"));
        settings.setString(QStringLiteral("coffee"), coffee_);
        settings.setInteger(QStringLiteral("compileJobs"), 2);
        settings.setData(QStringLiteral("watchers"), KeyedArchiver::archivedDataWithRootObject(roots));
        ASSERT_TRUE(settings.synchronize());
    }

    QProcess &launch(const QStringList &arguments = {})
    {
        QProcessEnvironment environment = desktop_.environment();
        environment.insert(QStringLiteral("HOME"), home_.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config_);
        // Qt's own folder chooser, whatever the machine's desktop would pick.
        environment.remove(QStringLiteral("QT_QPA_PLATFORMTHEME"));
        apps_.push_back(std::make_unique<QProcess>());
        QProcess &app = *apps_.back();
        app.setProcessEnvironment(environment);
        app.setWorkingDirectory(home_.path());
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(QStringLiteral(TORVANE_APP_PATH), arguments);
        EXPECT_TRUE(app.waitForStarted(10000));
        return app;
    }

    static void stop(QProcess &app) { DesktopSession::endProcess(app); }

    // Runs xdotool on the test's display; its standard output, trimmed. A
    // search with --sync waits for its window, bounded here.
    QByteArray xdotool(const QStringList &arguments) const
    {
        return desktop_.runTool(QStringLiteral("xdotool"), arguments);
    }

    // The window shown with a title that matches pattern, waiting for it;
    // empty when none came.
    QString shownWindow(const QString &pattern) const
    {
        return QString::fromLatin1(
            xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                     QStringLiteral("--name"), pattern})
                .split('\n')
                .first());
    }

    bool shown(const QString &pattern) const
    {
        return !xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                         pattern})
                    .isEmpty();
    }

    // Gives window the keyboard, then presses keys there, one after the other.
    void press(const QString &window, const QStringList &keys) const
    {
        xdotool(QStringList{QStringLiteral("windowfocus"), QStringLiteral("--sync"), window,
                            QStringLiteral("key"), QStringLiteral("--clearmodifiers")} +
                keys);
    }

    // The Notify calls that name file.
    QStringList reportsOf(const QString &file) const
    {
        QStringList calls;
        for (const QString &call : DesktopSession::notifyCalls(desktop_.monitorOutput())) {
            if (call.contains(file))
                calls.append(call);
        }
        return calls;
    }

    // The source's output is there and its one report reached the daemon.
    bool compiled(const QString &source) const
    {
        return QFile::exists(source.chopped(int(qstrlen(".coffee"))) + QStringLiteral(".js")) &&
               !reportsOf(source).isEmpty();
    }

    // The stand-in hung on the stuck folder's source: its pid, once it is
    // there; 0 before.
    pid_t hungCompiler() const
    {
        const QList<pid_t> pids = realapp::hangingPids(hung_);
        return pids.isEmpty() ? 0 : pids.first();
    }

    void screenshot(const QString &name) const
    {
        QProcess import;
        import.setProcessEnvironment(desktop_.environment());
        import.start(QStringLiteral("import"),
                     {QStringLiteral("-window"), QStringLiteral("root"), home_.filePath(name)});
        if (!import.waitForFinished(30000))
            import.kill();
    }

    DesktopSession desktop_;
    QTemporaryDir home_;
    QString stuck_;
    QString beside_;
    QString later_;
    QString hung_;
    QString coffee_;
    QString config_;
    std::vector<std::unique_ptr<QProcess>> apps_;
};

// While one folder's compiler hangs, Preferences opens and closes, a folder is
// added through the chooser and compiled, and a save in another folder is
// compiled and reported; then Esc in the main window stops the hung compile,
// which is reported once, and its compiler is gone.
TEST_F(LiveWindowsTest, WindowsActWhileACompilerHangsAndEscStopsIt)
{
    storeSettings({stuck_, beside_});
    QProcess &app = launch();
    const QString main = shownWindow(QStringLiteral("^Torvane$"));
    ASSERT_FALSE(main.isEmpty()) << app.readAll().toStdString();
    ASSERT_TRUE(waitFor([&] { return hungCompiler() != 0; })) << app.readAll().toStdString();
    const pid_t hung = hungCompiler();
    ASSERT_TRUE(waitFor([&] { return compiled(beside_ + QStringLiteral("/first.coffee")); }))
        << app.readAll().toStdString();

    // Preferences opens at Ctrl+, and closes at Esc, then again at Ctrl+W;
    // Esc there belongs to the dialog and stops nothing.
    const QString preferencesTitle = QStringLiteral("^Preferences");
    for (const QString &close : {QStringLiteral("Escape"), QStringLiteral("ctrl+w")}) {
        press(main, {QStringLiteral("ctrl+comma")});
        const QString preferences = shownWindow(preferencesTitle);
        ASSERT_FALSE(preferences.isEmpty()) << "Preferences did not open\n" << app.readAll().toStdString();
        press(preferences, {close});
        EXPECT_TRUE(waitFor([&] { return !shown(preferencesTitle); }))
            << "Preferences still open after " << close.toStdString();
    }
    EXPECT_FALSE(realapp::processGone(hung));

    // Ctrl+O opens the chooser; the folder's path typed there and Enter add it.
    press(main, {QStringLiteral("ctrl+o")});
    const QString chooser = shownWindow(QStringLiteral("^Choose a folder to watch"));
    ASSERT_FALSE(chooser.isEmpty()) << "the folder chooser did not open\n" << app.readAll().toStdString();
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), chooser, QStringLiteral("key"),
             QStringLiteral("ctrl+a"), QStringLiteral("type"), QStringLiteral("--delay"),
             QStringLiteral("20"), later_});
    press(chooser, {QStringLiteral("Return")});
    EXPECT_TRUE(waitFor([&] { return !shown(QStringLiteral("^Choose a folder to watch")); }))
        << "the chooser is still open";
    EXPECT_TRUE(waitFor([&] { return compiled(later_ + QStringLiteral("/added.coffee")); }))
        << app.readAll().toStdString();

    // A save beside the hang is compiled and reported meanwhile.
    const QString saved = beside_ + QStringLiteral("/saved.coffee");
    ASSERT_TRUE(writeFile(saved, "ok\n"));
    EXPECT_TRUE(waitFor([&] { return compiled(saved); })) << app.readAll().toStdString();
    EXPECT_EQ(reportsOf(saved).size(), 1);

    // For a look by hand at the windows during the hang; it decides nothing.
    screenshot(QStringLiteral("hanging.png"));
    ASSERT_FALSE(realapp::processGone(hung)) << "the hung compiler ended before Stop";
    EXPECT_TRUE(reportsOf(hung_).isEmpty());

    press(main, {QStringLiteral("Escape")});
    ASSERT_TRUE(waitFor([&] { return !reportsOf(hung_).isEmpty(); })) << app.readAll().toStdString();
    EXPECT_TRUE(waitFor([&] { return realapp::processGone(hung); })) << "pid " << hung;
    const QStringList reports = reportsOf(hung_);
    ASSERT_EQ(reports.size(), 1) << reports.join(QStringLiteral("\n----\n")).toStdString();
    EXPECT_TRUE(reports.first().contains(QLatin1String("string \"Compile Failed\"")))
        << reports.first().toStdString();
    EXPECT_TRUE(reports.first().contains(QLatin1String("Stopped after "))) << reports.first().toStdString();
    EXPECT_EQ(app.state(), QProcess::Running);

    // The stopped folder is still watched: a later save there is compiled,
    // and the stopped source is not started again with it.
    const QString next = stuck_ + QStringLiteral("/next.coffee");
    ASSERT_TRUE(writeFile(next, "ok\n"));
    EXPECT_TRUE(waitFor([&] { return compiled(next); })) << app.readAll().toStdString();
    EXPECT_EQ(realapp::hangingPids(hung_), QList<pid_t>{hung});
    EXPECT_EQ(reportsOf(hung_).size(), 1);
}

// Starting Torvane with a folder beside a running one whose compiler hangs:
// the second launch hands the folder over and ends at once, and the running
// one compiles it beside the hang.
TEST_F(LiveWindowsTest, AFolderHandedOverWhileACompilerHangsIsTakenAtOnce)
{
    storeSettings({stuck_});
    QProcess &first = launch();
    ASSERT_FALSE(shownWindow(QStringLiteral("^Torvane$")).isEmpty()) << first.readAll().toStdString();
    ASSERT_TRUE(waitFor([&] { return hungCompiler() != 0; })) << first.readAll().toStdString();
    const pid_t hung = hungCompiler();

    QProcess &second = launch({later_});
    // A bound for a broken handover, which would wait for the hang.
    ASSERT_TRUE(second.waitForFinished(20000)) << "the second launch did not end while a compiler hangs";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();

    EXPECT_TRUE(waitFor([&] { return compiled(later_ + QStringLiteral("/added.coffee")); }))
        << first.readAll().toStdString();
    EXPECT_EQ(reportsOf(later_ + QStringLiteral("/added.coffee")).size(), 1);
    EXPECT_FALSE(realapp::processGone(hung));
    EXPECT_EQ(first.state(), QProcess::Running);
}

} // namespace
