// The built application as a user meets it: its own X display, session bus and
// notification daemon, a settings file naming the real Node, the real compiler
// and a stored folder.

#include "compile/Watcher.h"
#include "platform/store/KeyedArchiver.h"
#include "platform/store/KeyedUnarchiver.h"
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
#include <tuple>

#include <unistd.h>

namespace {

using realapp::writeFile;

// A desktop of the test's own, a home with the folder "web app" holding two
// sources, and settings naming the real tools and that folder. Every app
// started here is ended by its pid when the test ends.
class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"Xvfb", "dbus-daemon", "dunst", "dbus-monitor"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                TORVANE_MISSING_TOOL() << tool << " must be installed";
        }
        node_ = QStandardPaths::findExecutable(QStringLiteral("node"));
        coffee_ = QStandardPaths::findExecutable(QStringLiteral("coffee"));
        ASSERT_FALSE(node_.isEmpty());
        ASSERT_FALSE(coffee_.isEmpty());

        ASSERT_TRUE(desktop_.start()) << desktop_.error().toStdString();
        ASSERT_TRUE(desktop_.startMonitor());

        folder_ = home_.filePath(QStringLiteral("web app"));
        ASSERT_TRUE(QDir().mkpath(folder_ + QStringLiteral("/lib")));
        ASSERT_TRUE(
            writeFile(folder_ + QStringLiteral("/main.coffee"), "greet = (name) -> \"Hello #{name}\"\n"));
        ASSERT_TRUE(writeFile(folder_ + QStringLiteral("/lib/util.coffee"), "twice = (f) -> f(); f()\n"));
        config_ = home_.filePath(QStringLiteral("config"));
        storeSettings(node_, {folder_});
    }

    void TearDown() override
    {
        for (auto &app : apps_)
            stop(*app);
    }

    // The stored folder list, made the way the app stores it.
    void storeSettings(const QString &node, const QStringList &folders)
    {
        nullparts::Set quiet;
        std::vector<std::unique_ptr<Watcher>> records;
        QList<const KeyedEncodable *> roots;
        for (const QString &folder : folders) {
            records.push_back(Watcher::initWithURL(QUrl::fromLocalFile(folder), quiet.services()));
            roots.append(records.back().get());
        }
        SettingsUserDefaults settings(config_ + QStringLiteral("/Torvane/Torvane.conf"));
        settings.setString(QStringLiteral("node"), node);
        settings.setString(QStringLiteral("coffee"), coffee_);
        settings.setData(QStringLiteral("watchers"), KeyedArchiver::archivedDataWithRootObject(roots));
        ASSERT_TRUE(settings.synchronize());
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = desktop_.environment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config_);
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        return environment;
    }

    // Starts the built app with arguments; standard output and error merged
    // unless the test redirects them.
    QProcess &launch(
        const QStringList &arguments = {},
        const std::function<void(QProcess &)> &prepare = [](QProcess &app) {
            app.setProcessChannelMode(QProcess::MergedChannels);
        })
    {
        apps_.push_back(std::make_unique<QProcess>());
        QProcess &app = *apps_.back();
        app.setProcessEnvironment(environment());
        app.setWorkingDirectory(home_.path());
        prepare(app);
        app.start(QStringLiteral(TORVANE_APP_PATH), arguments);
        EXPECT_TRUE(app.waitForStarted(10000));
        return app;
    }

    static void stop(QProcess &app) { DesktopSession::endProcess(app); }

    int notifications() const { return int(DesktopSession::notifyCalls(desktop_.monitorOutput()).size()); }

    DesktopSession desktop_;
    QTemporaryDir home_;
    QString node_;
    QString coffee_;
    QString folder_;
    QString config_;
    std::vector<std::unique_ptr<QProcess>> apps_;
};

TEST_F(EndToEndTest, CompilesOnStartAndOnSaveAndShowsEachOutcome)
{
    QProcess &app = launch();

    // Every source is compiled at start, and each outcome is notified.
    ASSERT_TRUE(waitFor([&] {
        return QFile::exists(folder_ + QStringLiteral("/main.js")) &&
               QFile::exists(folder_ + QStringLiteral("/lib/util.js")) && notifications() >= 2;
    })) << app.readAll().toStdString();
    for (const QString &call : DesktopSession::notifyCalls(desktop_.monitorOutput()))
        EXPECT_TRUE(call.contains(QLatin1String("string \"Compile Succeeded\""))) << call.toStdString();

    // A save directly inside the folder.
    ASSERT_TRUE(writeFile(folder_ + QStringLiteral("/extra.coffee"), "answer = 42\n"));
    ASSERT_TRUE(waitFor([&] { return QFile::exists(folder_ + QStringLiteral("/extra.js")); }))
        << app.readAll().toStdString();
    ASSERT_TRUE(waitFor([&] { return notifications() >= 3; }));
    EXPECT_TRUE(DesktopSession::notifyCalls(desktop_.monitorOutput())
                    .last()
                    .contains(folder_ + QStringLiteral("/extra.coffee")));

    // A broken save: the sticky failure with the compiler's first line.
    ASSERT_TRUE(writeFile(folder_ + QStringLiteral("/extra.coffee"), "answer = (\n"));
    ASSERT_TRUE(waitFor([&] { return notifications() >= 4; })) << app.readAll().toStdString();
    const QString failed = DesktopSession::notifyCalls(desktop_.monitorOutput()).last();
    EXPECT_TRUE(failed.contains(QLatin1String("string \"Compile Failed\""))) << failed.toStdString();
    EXPECT_TRUE(failed.contains(QLatin1String("extra.coffee"))) << failed.toStdString();
    // expire_timeout, the call's last argument: 0 keeps it until dismissed.
    EXPECT_TRUE(failed.trimmed().endsWith(QLatin1String("int32 0"))) << failed.toStdString();
    EXPECT_EQ(app.state(), QProcess::Running);

    // SIGTERM (a logout, a service manager) ends it as Quit does.
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(10000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
}

// Standard error is a pipe nobody reads any more, as in
// "( torvane 2>&1 >/dev/null ) | true": every console record fails to be
// written, and the app goes on compiling.
TEST_F(EndToEndTest, AConsoleThatCannotBeWrittenIsNotFatal)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const int writeEnd = fds[1];
    QProcess &app = launch({}, [writeEnd](QProcess &process) {
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDERR_FILENO); });
    });
    ::close(writeEnd);

    // The start is recorded on the console once the stored folder is compiled
    // and watched; a save after that is compiled only by an app that lived on.
    ASSERT_TRUE(waitFor([&] { return notifications() >= 2 || app.state() != QProcess::Running; }));
    ASSERT_TRUE(writeFile(folder_ + QStringLiteral("/broken.coffee"), "answer = (\n"));
    ASSERT_TRUE(waitFor([&] { return notifications() >= 3 || app.state() != QProcess::Running; }));
    EXPECT_EQ(app.state(), QProcess::Running) << "exit status " << app.exitCode();
}

// Runs xdotool on the test's display; its standard output, trimmed.
QByteArray xdotool(const DesktopSession &desktop, const QStringList &arguments)
{
    QProcess tool;
    tool.setProcessEnvironment(desktop.environment());
    tool.start(QStringLiteral("xdotool"), arguments);
    if (!tool.waitForFinished(30000)) {
        tool.kill();
        tool.waitForFinished();
    }
    return tool.readAllStandardOutput().trimmed();
}

// Notify calls that name file.
int reportsOf(const QByteArray &monitorOutput, const QString &file)
{
    int count = 0;
    for (const QString &call : DesktopSession::notifyCalls(monitorOutput))
        count += call.contains(file) ? 1 : 0;
    return count;
}

// A second launch in the same session: it hands over and ends with status 0,
// the running one brings its main window to the front, and a save is still
// compiled and reported once.
TEST_F(EndToEndTest, ASecondLaunchBringsTheFirstToTheFrontAndEnds)
{
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        TORVANE_MISSING_TOOL() << "xdotool must be installed";
    QProcess &first = launch();
    const QString main = QString::fromLatin1(xdotool(
        desktop_, {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                   QStringLiteral("--name"), QStringLiteral("^Torvane$")}));
    ASSERT_FALSE(main.isEmpty());
    ASSERT_TRUE(waitFor([&] { return notifications() >= 2; })) << first.readAll().toStdString();
    // The log window takes the focus from the main window.
    xdotool(desktop_, {QStringLiteral("windowfocus"), QStringLiteral("--sync"), main, QStringLiteral("key"),
                       QStringLiteral("ctrl+l")});
    const QString log = QString::fromLatin1(xdotool(
        desktop_, {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                   QStringLiteral("--name"), QStringLiteral("Log")}));
    ASSERT_TRUE(waitFor(
        [&] { return QString::fromLatin1(xdotool(desktop_, {QStringLiteral("getwindowfocus")})) == log; }));

    QProcess &second = launch();
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
    EXPECT_TRUE(waitFor(
        [&] { return QString::fromLatin1(xdotool(desktop_, {QStringLiteral("getwindowfocus")})) == main; }));

    const QString saved = folder_ + QStringLiteral("/saved.coffee");
    const QString later = folder_ + QStringLiteral("/later.coffee");
    ASSERT_TRUE(writeFile(saved, "answer = 42\n"));
    ASSERT_TRUE(waitFor([&] { return reportsOf(desktop_.monitorOutput(), saved) >= 1; }));
    // A later save's report comes after any second report of the first.
    ASSERT_TRUE(writeFile(later, "question = 6 * 7\n"));
    ASSERT_TRUE(waitFor([&] { return reportsOf(desktop_.monitorOutput(), later) >= 1; }));
    EXPECT_EQ(reportsOf(desktop_.monitorOutput(), saved), 1);
    EXPECT_EQ(first.state(), QProcess::Running);
}

// The listed folder named on the command line, at the start and again by a
// second launch: it stays listed once and compiled once, and a save in it is
// reported once.
TEST_F(EndToEndTest, AListedFolderNamedAgainStaysListedOnce)
{
    QProcess &first = launch({folder_});
    ASSERT_TRUE(waitFor([&] { return notifications() >= 2; })) << first.readAll().toStdString();
    QProcess &second = launch({folder_ + QStringLiteral("/")});
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();

    // What the launches started, if anything, is reported by the time a
    // later save is: the folder's compiles are reported in order.
    const QString saved = folder_ + QStringLiteral("/saved.coffee");
    ASSERT_TRUE(writeFile(saved, "answer = 42\n"));
    ASSERT_TRUE(waitFor([&] { return reportsOf(desktop_.monitorOutput(), saved) >= 1; }))
        << first.readAll().toStdString();
    EXPECT_EQ(reportsOf(desktop_.monitorOutput(), saved), 1);
    EXPECT_EQ(reportsOf(desktop_.monitorOutput(), folder_ + QStringLiteral("/main.coffee")), 1);

    SettingsUserDefaults settings(config_ + QStringLiteral("/Torvane/Torvane.conf"));
    const std::optional<KeyedUnarchiver> stored =
        KeyedUnarchiver::fromData(settings.objectForKey(QStringLiteral("watchers")).toByteArray());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->recordCount(), 1);
    EXPECT_EQ(first.state(), QProcess::Running);
}

// Without a session bus a lock beside the settings file keeps the second
// launch out; it says that it cannot reach the first and ends.
TEST_F(EndToEndTest, WithoutASessionBusALockKeepsOneInstance)
{
    const QString noBus = QStringLiteral("unix:path=") + home_.filePath(QStringLiteral("no-bus"));
    const auto withoutBus = [&](QProcess &app) {
        QProcessEnvironment environment = app.processEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), noBus);
        app.setProcessEnvironment(environment);
        app.setProcessChannelMode(QProcess::MergedChannels);
    };
    QProcess &first = launch({}, withoutBus);
    QByteArray firstOutput;
    ASSERT_TRUE(waitFor([&] {
        firstOutput += first.readAll();
        return firstOutput.contains("started: ") || first.state() != QProcess::Running;
    })) << firstOutput.toStdString();
    EXPECT_TRUE(firstOutput.contains("There is no session bus: one Torvane at a time is kept by the lock "))
        << firstOutput.toStdString();
    EXPECT_TRUE(firstOutput.contains("/Torvane/Torvane.lock")) << firstOutput.toStdString();

    QProcess &second = launch({}, withoutBus);
    ASSERT_TRUE(second.waitForFinished(30000));
    const QByteArray secondOutput = second.readAll();
    EXPECT_EQ(second.exitCode(), 0) << secondOutput.toStdString();
    EXPECT_TRUE(secondOutput.contains("Torvane is already running (process " +
                                      QByteArray::number(first.processId()) + ")"))
        << secondOutput.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
}

enum class Outcome { Ends, Runs };

struct CommandLineCase {
    const char *name;
    // "FOLDER" stands for a folder holding other.coffee, "FILE" for a plain file.
    QStringList arguments;
    Outcome outcome;
    int exitStatus;
    const char *standardOutput;
    const char *standardError;
    bool addsTheFolder;
};

void PrintTo(const CommandLineCase &c, std::ostream *os)
{
    *os << c.name;
}

class CommandLine : public EndToEndTest,
                    public ::testing::WithParamInterface<std::tuple<CommandLineCase, bool>> {};

TEST_P(CommandLine, IsReadBeforeAnythingElse)
{
    const auto &[c, alreadyRunning] = GetParam();
    const QString other = home_.filePath(QStringLiteral("other"));
    ASSERT_TRUE(QDir().mkpath(other));
    ASSERT_TRUE(writeFile(other + QStringLiteral("/other.coffee"), "other = 1\n"));
    const QString plain = home_.filePath(QStringLiteral("notes.txt"));
    ASSERT_TRUE(writeFile(plain, "not a folder\n"));
    QStringList arguments;
    for (const QString &argument : c.arguments)
        arguments.append(argument == QLatin1String("FOLDER") ? other
                         : argument == QLatin1String("FILE") ? plain
                                                             : argument);

    QProcess *first = nullptr;
    if (alreadyRunning) {
        first = &launch();
        ASSERT_TRUE(waitFor([&] { return notifications() >= 2; })) << first->readAll().toStdString();
    }
    QProcess &app = launch(arguments, [](QProcess &) {});
    const bool ends = c.outcome == Outcome::Ends || alreadyRunning;
    if (ends) {
        ASSERT_TRUE(app.waitForFinished(30000));
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.exitCode(), c.exitStatus);
        EXPECT_TRUE(QString::fromLocal8Bit(app.readAllStandardOutput())
                        .contains(QRegularExpression(QString::fromUtf8(c.standardOutput))));
        const QString standardError = QString::fromLocal8Bit(app.readAllStandardError());
        EXPECT_TRUE(standardError.contains(QRegularExpression(QString::fromUtf8(c.standardError))))
            << standardError.toStdString();
    }
    const QString added = other + QStringLiteral("/other.js");
    if (c.addsTheFolder) {
        EXPECT_TRUE(waitFor([&] { return QFile::exists(added); }));
        EXPECT_TRUE(waitFor([&] {
            return reportsOf(desktop_.monitorOutput(), other + QStringLiteral("/other.coffee")) == 1;
        }));
        EXPECT_EQ((alreadyRunning ? first : &app)->state(), QProcess::Running);
    } else {
        EXPECT_FALSE(QFile::exists(added));
    }
    if (first) {
        EXPECT_EQ(first->state(), QProcess::Running);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, CommandLine,
    ::testing::Combine(
        ::testing::Values(
            CommandLineCase{
                "Help", {QStringLiteral("--help")}, Outcome::Ends, 0, "Usage: .*\\[folder…\\]", "^$", false},
            CommandLineCase{"Version",
                            {QStringLiteral("--version")},
                            Outcome::Ends,
                            0,
                            "^Torvane \\d+\\.\\d+\\.\\d+\\n$",
                            "^$",
                            false},
            CommandLineCase{"UnknownOption",
                            {QStringLiteral("--bogus")},
                            Outcome::Ends,
                            2,
                            "^$",
                            "^torvane: Unknown option 'bogus'\\.\\n\\nUsage: ",
                            false},
            CommandLineCase{"NotAFolder",
                            {QStringLiteral("FOLDER"), QStringLiteral("FILE")},
                            Outcome::Ends,
                            1,
                            "^$",
                            "notes\\.txt is not a folder\\. .*\\nNothing was added\\.\\n$",
                            false},
            CommandLineCase{"Folder", {QStringLiteral("FOLDER")}, Outcome::Runs, 0, "^$", "", true}),
        ::testing::Bool()),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_WhileRunning" : "_Alone");
    });

enum class QuitWhile { Idle, LogWindowOpen, CompilerHangs };

class CtrlQ : public EndToEndTest, public ::testing::WithParamInterface<QuitWhile> {};

// The real key press on the real window: the app ends with status 0, and the
// compiler it was waiting for is gone with it.
TEST_P(CtrlQ, EndsTheAppAndLeavesNoChild)
{
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        TORVANE_MISSING_TOOL() << "xdotool must be installed";
    const QString main = folder_ + QStringLiteral("/main.coffee");
    const QString util = folder_ + QStringLiteral("/lib/util.coffee");
    if (GetParam() == QuitWhile::CompilerHangs)
        storeSettings(realapp::hangingCompiler(), {folder_});
    QProcess &app = launch();

    const QByteArray window = xdotool(desktop_, {QStringLiteral("search"), QStringLiteral("--sync"),
                                                 QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                                 QStringLiteral("^Torvane$")});
    ASSERT_FALSE(window.isEmpty()) << app.readAll().toStdString();
    QList<pid_t> children;
    if (GetParam() == QuitWhile::CompilerHangs) {
        ASSERT_TRUE(waitFor([&] {
            children = realapp::hangingPids(main) + realapp::hangingPids(util);
            return !children.isEmpty();
        }));
    } else {
        ASSERT_TRUE(waitFor([&] { return notifications() >= 2; })) << app.readAll().toStdString();
    }
    QString focus = QString::fromLatin1(window);
    if (GetParam() == QuitWhile::LogWindowOpen) {
        xdotool(desktop_, {QStringLiteral("windowfocus"), QStringLiteral("--sync"), focus,
                           QStringLiteral("key"), QStringLiteral("ctrl+l")});
        const QByteArray log = xdotool(desktop_, {QStringLiteral("search"), QStringLiteral("--sync"),
                                                  QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                                  QStringLiteral("Log")});
        ASSERT_FALSE(log.isEmpty());
        focus = QString::fromLatin1(log.split('\n').first());
    }
    xdotool(desktop_, {QStringLiteral("windowfocus"), QStringLiteral("--sync"), focus, QStringLiteral("key"),
                       QStringLiteral("ctrl+q")});

    ASSERT_TRUE(app.waitForFinished(30000)) << "still running after Ctrl+Q";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << app.readAll().toStdString();
    for (const pid_t child : children) {
        EXPECT_TRUE(waitFor([&] {
            return ::kill(child, 0) != 0 || !QFile::exists(QStringLiteral("/proc/%1/cmdline").arg(child)) ||
                   QFile(QStringLiteral("/proc/%1/cmdline").arg(child)).size() == 0;
        })) << "pid "
            << child;
        ::kill(child, SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, CtrlQ,
                         ::testing::Values(QuitWhile::Idle, QuitWhile::LogWindowOpen,
                                           QuitWhile::CompilerHangs),
                         [](const auto &info) {
                             switch (info.param) {
                             case QuitWhile::Idle:
                                 return std::string("Idle");
                             case QuitWhile::LogWindowOpen:
                                 return std::string("LogWindowOpen");
                             case QuitWhile::CompilerHangs:
                                 return std::string("CompilerHangs");
                             }
                             return std::string();
                         });

} // namespace
