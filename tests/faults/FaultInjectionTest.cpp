// Faults made on purpose, with the real controller and every real part: the
// compiler dying, the disk filling up, the watched folder vanishing during a
// scan, folders that cannot be read, settings that cannot be written, no
// session bus, and the inotify watch limit. None may crash or hang the app,
// each must reach the user as the app's design says, and once the cause is
// gone the next save must compile again.

#include "desktop/DBusDesktopNotifier.h"
#include "log/LogWindow.h"
#include "support/DesktopSession.h"
#include "support/LimitedNamespace.h"
#include "support/RealApp.h"
#include "support/RealCompiler.h"
#include "support/Waiting.h"
#include "support/WithoutCapabilities.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/capability.h>
#include <optional>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using realapp::RealApp;
using realapp::runInMainLoop;
using realapp::writeFile;

// A success report reads as this prefix followed by the absolute path of the source, so tests
// build the text they expect by appending inProject(...).
const QString succeededPrefix = QStringLiteral("Compile Succeeded: ");

// An empty result stands for a missing file as much as for an empty one. Callers that poll for a
// file count on that and simply try again.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A JavaScript string literal holding text.
QByteArray jsString(const QString &text)
{
    // QJsonDocument takes only an array or an object at its top, so the text goes in as a
    // one-element array and the two brackets come off again. For a"b the array is ["a\"b"], 8
    // characters, and the 6 from index 1 on are the quoted, escaped literal.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// Members are open to the table rows, which set the scene for a case.
class FaultTest : public ::testing::Test {
public:
    void SetUp() override
    {
        TORVANE_REQUIRE_REAL_COMPILER(compiler_);
        root_ = compiler_.folder();
        project_ = root_ + QStringLiteral("/project");
        ASSERT_TRUE(QDir().mkpath(project_));
    }

    void TearDown() override
    {
        // Undone last to first, so that a step built on an earlier one goes before it. GoogleTest
        // runs TearDown after a failed assertion or a skip too, so a mount or a closed folder
        // never outlasts its test body, and the fixture's members are still alive here.
        for (auto undo = cleanups_.rbegin(); undo != cleanups_.rend(); ++undo)
            (*undo)();
    }

    // SetUp makes the project folder but not config, which lets the settings cases put a plain
    // file or a mount in its place before the app starts.
    QString settingsFile() const { return root_ + QStringLiteral("/config/Torvane.conf"); }
    QString inProject(const QString &relative) const { return project_ + QLatin1Char('/') + relative; }

    // A stand-in compiler script written for this test.
    QString standIn(const QString &name, const QByteArray &script)
    {
        // Beside the project rather than in it, so that writing a script, or the pid file a script
        // leaves next to itself, is no change in the watched folder.
        const QString path = root_ + QStringLiteral("/stand-ins/") + name;
        QDir().mkpath(QFileInfo(path).path());
        writeFile(path, script);
        return path;
    }

    // Mounts a tmpfs of size bytes on folder, unmounted again at the end of the
    // test; false when this machine does not let us.
    bool mountTmpfs(const QString &folder, const QByteArray &options, QString *why)
    {
        const QByteArray target = QFile::encodeName(folder);
        // The folder must exist already, and whatever it holds is hidden for as long as the mount
        // lasts. The cleanup is added only once the mount has succeeded, so there is never an
        // unmount without a mount.
        if (::mount("tmpfs", target.constData(), "tmpfs", 0, options.constData()) != 0) {
            *why = QStringLiteral("cannot mount a tmpfs here (%1)")
                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        // The path is captured by value because the cleanup runs long after this call has
        // returned. MNT_DETACH takes the mount out of the tree even while some process still has a
        // file open on it, where a plain unmount would fail as busy.
        cleanups_.push_back([target] { ::umount2(target.constData(), MNT_DETACH); });
        return true;
    }

    // Serves the event loop until the app has made count reports in all.
    static bool waitForReports(const RealApp &app, qsizetype count, int timeoutMs = 60000)
    {
        // The count is the total since the app was made, not the number of new reports, so a
        // caller waiting for one more passes the size it saw before plus one. More reports than
        // asked for also end the wait.
        return waitFor([&] { return app.notifier.notifications.size() >= count; }, timeoutMs);
    }

    realapp::RealCompiler compiler_;
    QString root_;
    QString project_;
    std::vector<std::function<void()>> cleanups_;
};

// ---- a compile that goes wrong, and the save after it ---------------------------

// A source whose output is much larger than any output before it, so that the
// space an old output gives back when the compiler truncates it is not enough.
QByteArray bigSource()
{
    // The 400 lines come to about 33 KB: 77 fixed bytes each plus the number twice. That fits
    // easily on the 256 KB tmpfs, so saving the source succeeds and only the compiler's output is
    // left without room.
    QByteArray text;
    for (int i = 0; i < 400; ++i)
        text += "function_number_" + QByteArray::number(i) + " = (value) -> value * " +
                QByteArray::number(i) + " + \"a string long enough to take room\"\n";
    return text;
}

// Declared ahead because the two types need each other: the fixture is parameterised by
// CompileFault, while the functions in CompileFault take the fixture.
struct CompileFault;

class CompileFaultTest : public FaultTest, public ::testing::WithParamInterface<CompileFault> {
public:
    // Kills the compiler child from outside once it has said who it is.
    void killCompilerWhenItStarts()
    {
        auto *timer = new QTimer(&killer_);
        const QString pidFile = root_ + QStringLiteral("/stand-ins/compiler.pid");
        QObject::connect(timer, &QTimer::timeout, timer, [timer, pidFile] {
            const QByteArray pid = readFile(pidFile).trimmed();
            if (pid.isEmpty())
                return;
            ::kill(pid_t(pid.toInt()), SIGKILL);
            // The pid file stays on disk, so another tick would signal the same number again, by
            // then perhaps the pid of an unrelated process.
            timer->stop();
        });
        timer->start(20);
    }

    // Fills the project's file system until not one more byte fits.
    bool fillDisk()
    {
        // Inside the project, so that it takes its room from the same file system the compiler
        // writes to. The file stays after this function has closed it, until the recover step
        // removes it.
        QFile filler(inProject(QStringLiteral("filler.bin")));
        if (!filler.open(QIODevice::WriteOnly))
            return false;
        const QByteArray block(4096, 'f');
        // QFile buffers its writes, so a full disk may not show in write() itself. Flushing each
        // time makes the failure show at once and ends the loop.
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        // A whole block can fail while a few bytes would still fit, so the remainder is used up
        // one byte at a time. The failing write is the goal here, not an error, hence the plain
        // true at the end.
        const QByteArray byte(1, 'f');
        while (filler.write(byte) == 1 && filler.flush()) {
        }
        return true;
    }

    // Owns the polling timer, so a timer that never met a pid still ends with its test.
    QObject killer_;
};

// The steps run in a fixed order around a healthy first compile: arrange before any source exists,
// save once the real compiler has built everything, recover after the failure has been reported.
struct CompileFault {
    // Also becomes the last part of the test's name, so it has to be made of letters and digits
    // without spaces.
    const char *name;
    // Sets the scene: compiler stand-ins, mounts; false skips, with why.
    std::function<bool(CompileFaultTest &, RealApp &, QString *why)> arrange;
    // The save that leads to the bad compile; the event loop is not served
    // inside it.
    std::function<bool(CompileFaultTest &)> save;
    // A piece of the first line of output the failure report must carry.
    const char *firstLine;
    // Takes the cause away.
    std::function<bool(CompileFaultTest &, RealApp &)> recover;
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter. Without it the
// struct would be shown as raw bytes.
void PrintTo(const CompileFault &c, std::ostream *out)
{
    *out << c.name;
}

bool saveApp(CompileFaultTest &test, const QByteArray &content)
{
    return writeFile(test.inProject(QStringLiteral("app.coffee")), content);
}

// The same course for every row: a good compile of two sources, a save that meets the fault, a
// check of report, beep and log, then recovery and one more save. The good compile first proves
// that the failure comes from the fault and not from the setup.
TEST_P(CompileFaultTest, IsReportedAsAFailedCompileAndTheNextSaveCompilesAgain)
{
    const CompileFault &c = GetParam();
    LogWindow log;
    RealApp app(settingsFile(), nullptr, &log);
    QString why;
    // Comes before the sources are written, because a tmpfs mounted on the project afterwards
    // would hide them.
    if (!c.arrange(*this, app, &why))
        GTEST_SKIP() << why.toStdString();
    const QString appSource = inProject(QStringLiteral("app.coffee"));
    ASSERT_TRUE(QDir().mkpath(inProject(QStringLiteral("lib"))));
    ASSERT_TRUE(writeFile(appSource, "first = -> 1\n"));
    ASSERT_TRUE(writeFile(inProject(QStringLiteral("lib/other.coffee")), "other = -> 2\n"));

    runInMainLoop([&] {
        const QString faultyCoffee = app.defaults.stringForKey(QStringLiteral("coffee")).value_or(QString());
        app.useCompiler(compiler_);
        ASSERT_TRUE(app.addFolder(project_));
        // One report for each of the two sources, so before is 2 below, the wait is for a third
        // report, and that report sits at index 2.
        ASSERT_EQ(app.notifier.notifications.size(), 2) << app.reports().join('\n').toStdString();
        if (!faultyCoffee.isEmpty())
            app.useCompiler(compiler_.node(), faultyCoffee);

        const qsizetype before = app.notifier.notifications.size();
        const int beepsBefore = app.beeper.beeps;
        ASSERT_TRUE(c.save(*this));
        ASSERT_TRUE(waitForReports(app, before + 1)) << "no report after the faulty compile";
        // The rest of that scan still runs the faulty compiler.
        ASSERT_TRUE(app.settle());
        const RecordingNotifier::Notification failed = app.notifier.notifications.at(before);
        EXPECT_EQ(failed.title, QStringLiteral("Compile Failed")) << app.reports().join('\n').toStdString();
        EXPECT_TRUE(failed.isSticky);
        EXPECT_TRUE(failed.description.value_or(QString()).contains(QLatin1String(c.firstLine)))
            << failed.description.value_or(QStringLiteral("(none)")).toStdString();
        // More than before rather than exactly one more, since a row that saves several sources
        // may see several compiles fail in the same scan.
        EXPECT_GT(app.beeper.beeps, beepsBefore);
        EXPECT_TRUE(log.textView()->toPlainText().contains(QStringLiteral("Compile Failed: ")));

        ASSERT_TRUE(c.recover(*this, app));
        app.useCompiler(compiler_);
        // The first, healthy compile left the very same success text for app.coffee in the list.
        // Only reports from this index on are searched, or the wait would end at once on the old
        // one.
        const qsizetype afterFault = app.notifier.notifications.size();
        ASSERT_TRUE(writeFile(appSource, "recovered = -> 3\n"));
        ASSERT_TRUE(waitFor(
            [&] { return app.reports().mid(afterFault).contains(succeededPrefix + appSource); }, 60000))
            << app.reports().join('\n').toStdString();
        // Looks at the file and not just the report: a killed compiler leaves half an output
        // behind, and the new compile has to have replaced it.
        EXPECT_TRUE(readFile(inProject(QStringLiteral("app.js"))).contains("recovered"));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CompileFaultTest,
    ::testing::Values(
        CompileFault{"CompilerKillsItself",
                     [](CompileFaultTest &t, RealApp &app, QString *) {
                         app.useCompiler(
                             t.compiler_.node(),
                             QStringLiteral(TORVANE_TEST_DATA_DIR "/stand-ins/killed-by-signal.js"));
                         return true;
                     },
                     [](CompileFaultTest &t) { return saveApp(t, "second = -> 2\n"); }, "about to be killed",
                     [](CompileFaultTest &, RealApp &) { return true; }},
        CompileFault{"CompilerKilledFromOutsideHalfWayThroughItsOutput",
                     [](CompileFaultTest &t, RealApp &app, QString *) {
                         // The order inside the script matters. The pid is written last, so by the
                         // time the timer can kill the process its first line is already out and
                         // the half output is on disk. The interval keeps the process alive, so
                         // that nothing but the signal ends it.
                         app.useCompiler(t.compiler_.node(), t.standIn(QStringLiteral("hangs.js"), R"(
const fs = require('fs');
const source = process.argv[process.argv.length - 1];
fs.writeSync(1, 'compiling ' + source + '\n');
fs.writeFileSync(source.replace(/\.coffee$/, '.js'), '// half an outp');
fs.writeFileSync(__dirname + '/compiler.pid', String(process.pid));
setInterval(() => {}, 1000);
)"));
                         t.killCompilerWhenItStarts();
                         return true;
                     },
                     [](CompileFaultTest &t) { return saveApp(t, "second = -> 2\n"); }, "compiling ",
                     [](CompileFaultTest &, RealApp &) { return true; }},
        CompileFault{"DiskFullWhenTheCompilerWritesItsOutput",
                     [](CompileFaultTest &t, RealApp &, QString *why) {
                         return t.mountTmpfs(t.project_, "size=256k,mode=0755", why);
                     },
                     [](CompileFaultTest &t) { return saveApp(t, bigSource()) && t.fillDisk(); }, "ENOSPC",
                     [](CompileFaultTest &t, RealApp &) {
                         return QFile::remove(t.inProject(QStringLiteral("filler.bin")));
                     }},
        CompileFault{
            "WatchedFolderDeletedDuringTheScan",
            [](CompileFaultTest &t, RealApp &app, QString *) {
                // Deletes the whole watched tree while the scan is
                // still walking it, then fails.
                app.useCompiler(t.compiler_.node(),
                                t.standIn(QStringLiteral("deletes-project.js"),
                                          "require('fs').rmSync(" + jsString(t.project_) +
                                              ", {recursive: true, force: true});\n"
                                              "require('fs').writeSync(1, 'removed the project\\n');\n"
                                              "process.exit(3);\n"));
                return true;
            },
            [](CompileFaultTest &t) {
                // Several sources due in the same scan, so that the walk
                // goes on over entries that are gone.
                return saveApp(t, "second = -> 2\n") &&
                       writeFile(t.inProject(QStringLiteral("lib/other.coffee")), "other = -> 3\n") &&
                       writeFile(t.inProject(QStringLiteral("lib/new.coffee")), "fresh = -> 4\n") &&
                       writeFile(t.inProject(QStringLiteral("zz.coffee")), "last = -> 5\n");
            },
            "removed the project", [](CompileFaultTest &t, RealApp &) { return QDir().mkpath(t.project_); }}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- folders the walk cannot read ------------------------------------------------

TEST_F(FaultTest, SubFolderWithoutReadPermissionLeavesTheRestCompiled)
{
    ASSERT_TRUE(QDir().mkpath(inProject(QStringLiteral("locked/deeper"))));
    ASSERT_TRUE(QDir().mkpath(inProject(QStringLiteral("open"))));
    ASSERT_TRUE(writeFile(inProject(QStringLiteral("a.coffee")), "a = -> 1\n"));
    ASSERT_TRUE(writeFile(inProject(QStringLiteral("locked/b.coffee")), "b = -> 2\n"));
    ASSERT_TRUE(writeFile(inProject(QStringLiteral("locked/deeper/c.coffee")), "c = -> 3\n"));
    ASSERT_TRUE(writeFile(inProject(QStringLiteral("open/d.coffee")), "d = -> 4\n"));
    const QByteArray locked = QFile::encodeName(inProject(QStringLiteral("locked")));
    ASSERT_EQ(::chmod(locked.constData(), 0), 0);
    // Registered right after the chmod, so the folder is opened again however the test ends. An
    // ordinary process could not delete what lies below it otherwise.
    cleanups_.push_back([locked] { ::chmod(locked.constData(), 0755); });

    // A process holding these capabilities, as root normally does, reads any folder whatever its
    // mode bits say, so mode 0 would close nothing. They have to be given up before the app makes
    // its first walk.
    WithoutCapabilities asAnyUser{CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
    if (!WithoutCapabilities::closes(inProject(QStringLiteral("locked"))))
        GTEST_SKIP() << "this process cannot give up reading every folder";

    RealApp app(settingsFile());
    app.useCompiler(compiler_);
    runInMainLoop([&] {
        ASSERT_TRUE(app.addFolder(project_));
        QStringList compiled = app.reports();
        compiled.sort();
        // Sorted first, so the order of compiling does not matter. The comparison is exact: the
        // two sources under locked must be absent, and the closed folder must not add a failure
        // report of its own.
        EXPECT_EQ(compiled, (QStringList{succeededPrefix + inProject(QStringLiteral("a.coffee")),
                                         succeededPrefix + inProject(QStringLiteral("open/d.coffee"))}));

        // Still watched, also after the walk met the closed folder.
        ASSERT_TRUE(writeFile(inProject(QStringLiteral("a.coffee")), "a = -> 5\n"));
        // Two reports from the first scan and one for this save make three, so the new one is at
        // index 2.
        ASSERT_TRUE(waitForReports(app, 3));
        EXPECT_EQ(app.reports().at(2), succeededPrefix + inProject(QStringLiteral("a.coffee")));

        // Opened again: its sources are new to the snapshot, so the next scan
        // compiles them.
        ASSERT_EQ(::chmod(locked.constData(), 0755), 0);
        // A change directly in the watched folder, there to bring about the next scan. A text file
        // is no source and adds no report itself, so the count goes from 3 to 5 through b.coffee
        // and c.coffee alone.
        ASSERT_TRUE(writeFile(inProject(QStringLiteral("notes.txt")), "opened\n"));
        ASSERT_TRUE(waitForReports(app, 5)) << app.reports().join('\n').toStdString();
        EXPECT_TRUE(app.reported(succeededPrefix + inProject(QStringLiteral("locked/b.coffee"))));
        EXPECT_TRUE(app.reported(succeededPrefix + inProject(QStringLiteral("locked/deeper/c.coffee"))));
    });
}

// ---- settings that cannot be written ---------------------------------------------

struct SettingsFault {
    const char *name;
    // Makes the settings folder impossible to write; false skips, with why.
    std::function<bool(FaultTest &, const QString &folder, QString *why)> breakFolder;
    // Runs while the app is up and watching, so the app has to cope with the folder becoming
    // writable without a restart.
    std::function<bool(const QString &folder)> repairFolder;
};

void PrintTo(const SettingsFault &c, std::ostream *out)
{
    *out << c.name;
}

class SettingsFaultTest : public FaultTest, public ::testing::WithParamInterface<SettingsFault> {
public:
    bool mountReadOnly(const QString &folder, QString *why)
    {
        if (!QDir().mkpath(folder) || !mountTmpfs(folder, "size=64k", why))
            return false;
        const QByteArray target = QFile::encodeName(folder);
        // A remount changes the flags of the mount already at the target, so source and type can
        // be null. Should it fail, the tmpfs is already down for cleanup by mountTmpfs, and
        // returning false is enough.
        if (::mount(nullptr, target.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            *why = QStringLiteral("cannot remount read-only (%1)")
                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        return true;
    }
};

// The settings folder is broken before the app is made and mended while it runs. In between,
// adding a folder must still succeed and be watched, with the failed save told once in the console
// and the log window.
TEST_P(SettingsFaultTest, SavingTheListSaysWhatToFixAndTheNextSaveWorks)
{
    const SettingsFault &c = GetParam();
    const QString folder = QFileInfo(settingsFile()).path();
    QString why;
    if (!c.breakFolder(*this, folder, &why))
        GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(writeFile(inProject(QStringLiteral("a.coffee")), "a = -> 1\n"));

    LogWindow log;
    RealApp app(settingsFile(), nullptr, &log);
    app.useCompiler(compiler_);
    runInMainLoop([&] {
        ASSERT_TRUE(app.addFolder(project_));
        const QString message = QStringLiteral("Could not save the folder list to ") + settingsFile();
        EXPECT_EQ(app.console.records.filter(message).size(), 1)
            << app.console.records.join('\n').toStdString();
        EXPECT_TRUE(log.textView()->toPlainText().contains(message))
            << log.textView()->toPlainText().toStdString();

        // The folder is watched all the same.
        ASSERT_TRUE(writeFile(inProject(QStringLiteral("a.coffee")), "a = -> 2\n"));
        ASSERT_TRUE(waitForReports(app, 2));
        EXPECT_EQ(app.reports().last(), succeededPrefix + inProject(QStringLiteral("a.coffee")));

        // Fixed: the next change of the list saves it, and says nothing.
        ASSERT_TRUE(c.repairFolder(folder));
        app.controller.deleteFolder(nullptr);
        // The console keeps its earlier records, so still one match means that this second save
        // added no complaint.
        EXPECT_EQ(app.console.records.filter(QStringLiteral("Could not save")).size(), 1);
        // On disk, not merely in the process's cached copy.
        EXPECT_TRUE(readFile(settingsFile()).contains("watchers"));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsFaultTest,
    ::testing::Values(SettingsFault{"FolderIsAPlainFile",
                                    [](FaultTest &, const QString &folder, QString *) {
                                        // With a plain file where the folder belongs, nothing
                                        // below it can be created or opened. No permission bits
                                        // are involved, so this works for root as well.
                                        return writeFile(folder, "not a folder");
                                    },
                                    [](const QString &folder) {
                                        return QFile::remove(folder) && QDir().mkpath(folder);
                                    }},
                      SettingsFault{"FolderOnAReadOnlyMount",
                                    [](FaultTest &t, const QString &folder, QString *why) {
                                        // breakFolder receives the base fixture, but these rows
                                        // are instantiated for SettingsFaultTest alone, so the
                                        // object always is one and the downcast holds.
                                        return static_cast<SettingsFaultTest &>(t).mountReadOnly(folder, why);
                                    },
                                    [](const QString &folder) {
                                        // Remounting without MS_RDONLY drops the read-only flag,
                                        // and the same tmpfs becomes writable in place.
                                        return ::mount(nullptr, QFile::encodeName(folder).constData(),
                                                       nullptr, MS_REMOUNT, nullptr) == 0;
                                    }}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- no session bus ----------------------------------------------------------------

struct BusFault {
    const char *name;
    // The connection the notifier is given; session may be started for it.
    // Nothing when the scene could not be set.
    std::function<std::optional<QDBusConnection>(DesktopSession &session, const QString &scratch)> connect;
    // Run once the app has registered with the service.
    std::function<void(DesktopSession &session)> afterLaunch;
};

void PrintTo(const BusFault &c, std::ostream *out)
{
    *out << c.name;
}

class BusFaultTest : public FaultTest, public ::testing::WithParamInterface<BusFault> {};

TEST_P(BusFaultTest, CompilesAreStillLoggedAndNothingWaitsForTheService)
{
    const BusFault &c = GetParam();
    DesktopSession session;
    // A connection that failed to open is still a value, and is just what some rows want to hand
    // to the notifier. Only a private bus that could not be started gives nothing.
    const std::optional<QDBusConnection> connected = c.connect(session, root_);
    if (!connected)
        TORVANE_MISSING_TOOL() << "no private bus: " << session.error().toStdString();
    QDBusConnection bus = *connected;
    ASSERT_TRUE(writeFile(inProject(QStringLiteral("a.coffee")), "a = -> 1\n"));

    LogWindow log;
    {
        // The block fixes the lifetimes: the app goes first, then the notifier it points to, then
        // the reporter the notifier writes to, and all of them before the connection is dropped
        // below.
        RecordingReporter notifierConsole;
        DBusDesktopNotifier notifier(&notifierConsole, bus);
        RealApp app(settingsFile(), &notifier, &log);
        // Only after both notifier and app exist, so that losing the bus hits a notifier that was
        // set up with it.
        c.afterLaunch(session);
        app.useCompiler(compiler_);
        runInMainLoop([&] {
            ASSERT_TRUE(app.addFolder(project_));
            const QString line =
                QStringLiteral("Compile Succeeded: ") + inProject(QStringLiteral("a.coffee"));
            EXPECT_TRUE(log.textView()->toPlainText().contains(line));

            ASSERT_TRUE(writeFile(inProject(QStringLiteral("a.coffee")), "a = -> 2\n"));
            ASSERT_TRUE(writeFile(inProject(QStringLiteral("b.coffee")), "b = )\n"));
            // The first scan logged this line once and the second save adds the other, so two
            // shows that the later compile was logged without the service.
            ASSERT_TRUE(waitFor([&] { return log.textView()->toPlainText().count(line) == 2; }));
            ASSERT_TRUE(waitFor([&] { return log.textView()->toPlainText().contains("Compile Failed: "); }));
            // Told once, in words, rather than for every report.
            ASSERT_TRUE(waitFor([&] { return !notifierConsole.records.isEmpty(); }));
            // By now at least three reports have been made, two successes and one failure, so a
            // complaint for each would give more than one record.
            EXPECT_EQ(notifierConsole.records.size(), 1) << notifierConsole.records.join('\n').toStdString();
        });
    }
    // Qt keeps named connections in a table for the whole process, so letting go of the copies
    // here would not close it. An assertion failing inside the lambda returns from the lambda
    // only, so this line is still reached.
    QDBusConnection::disconnectFromBus(bus.name());
}

INSTANTIATE_TEST_SUITE_P(
    Buses, BusFaultTest,
    ::testing::Values(
        BusFault{"NoAddressAtAll",
                 [](DesktopSession &, const QString &) -> std::optional<QDBusConnection> {
                     return QDBusConnection::connectToBus(QString(), QStringLiteral("fault-no-address"));
                 },
                 [](DesktopSession &) {}},
        BusFault{"NothingListensAtTheAddress",
                 [](DesktopSession &, const QString &scratch) -> std::optional<QDBusConnection> {
                     return QDBusConnection::connectToBus(QStringLiteral("unix:path=") + scratch +
                                                              QStringLiteral("/no-bus"),
                                                          QStringLiteral("fault-nothing-listens"));
                 },
                 [](DesktopSession &) {}},
        BusFault{"BusGoneAfterLaunch",
                 [](DesktopSession &session, const QString &) -> std::optional<QDBusConnection> {
                     if (!session.start(DesktopSession::Parts{false, false}))
                         return std::nullopt;
                     return QDBusConnection::connectToBus(session.busAddress(),
                                                          QStringLiteral("fault-bus-gone"));
                 },
                 [](DesktopSession &session) { session.stop(); }}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the inotify watch limit -----------------------------------------------------

// The child half runs inside a user namespace whose watch limit is too low for
// the first folder's tree; the second folder then gets no watch at all.
class WatchLimitTest : public FaultTest {
protected:
    // When set, this process is the child, and the value is the parent's root folder. The child
    // has a fixture with a folder of its own and could not find the prepared tree otherwise.
    static constexpr const char *childVariable = "TORVANE_FAULT_LIMITED_APP";
    // Each one holds a sub folder, so with big itself the first tree has 1 + 24 * 2 = 49 folders,
    // far more than the 12 watches the parent allows.
    static constexpr int subFolders = 24;

    // Speaks to the parent through labelled lines on standard output, which the parent checks
    // afterwards. A wait that times out prints 0 instead of ending the run, so the later lines
    // still come.
    void runAsChild(const QString &root)
    {
        const QString big = root + QStringLiteral("/big");
        const QString beyond = root + QStringLiteral("/beyond");
        RealApp app(root + QStringLiteral("/config/Torvane.conf"));
        app.useCompiler(compiler_);
        runInMainLoop([&] {
            if (!app.addFolder(big) || !app.addFolder(beyond)) {
                std::printf("added: 0\n");
                return;
            }
            std::printf("describe: %s\n", app.source()->describe().toUtf8().constData());
            std::printf("polled: %lld\n", static_cast<long long>(app.source()->polledFolderCount()));
            // Output to a pipe is buffered in full, so without the flush these lines would be lost
            // if the child were killed during one of the long waits that follow.
            std::fflush(stdout);
            const QString source = beyond + QStringLiteral("/late.coffee");
            writeFile(source, "late = -> 1\n");
            const bool compiled = waitFor([&] { return app.reported(succeededPrefix + source); }, 60000);
            std::printf("compiled beyond the limit: %d\n", compiled ? 1 : 0);
            // The last folder of the loop that made them, f23/sub, two levels below the watched
            // folder.
            const QString deep = big + QStringLiteral("/f%1/sub/deep.coffee").arg(subFolders - 1);
            writeFile(deep, "deep = -> 2\n");
            // The deep save is left for a scan to find, and this change directly in the watched
            // folder is there to bring that scan about.
            writeFile(big + QStringLiteral("/notes.txt"), "changed\n");
            const bool compiledDeep = waitFor([&] { return app.reported(succeededPrefix + deep); }, 60000);
            std::printf("compiled deep: %d\n", compiledDeep ? 1 : 0);
            std::printf("reports: %s\n", app.reports().join(QStringLiteral(" | ")).toUtf8().constData());
            std::fflush(stdout);
        });
    }
};

TEST_F(WatchLimitTest, PollingTakesOverAndChangesAreStillCompiled)
{
    // Both processes run this same test body. The check has to come first, or the child would go
    // on to start a child of its own.
    if (qEnvironmentVariableIsSet(childVariable)) {
        runAsChild(qEnvironmentVariable(childVariable));
        return;
    }
    const LimitedNamespace limits{QStringLiteral("max_inotify_watches"), QStringLiteral("12")};
    if (const QString tool = LimitedNamespace::missingTool(); !tool.isEmpty())
        TORVANE_MISSING_TOOL() << tool.toStdString();
    if (const QString why = limits.whyUnavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();

    for (int i = 0; i < subFolders; ++i)
        ASSERT_TRUE(QDir().mkpath(root_ + QStringLiteral("/big/f%1/sub").arg(i)));
    ASSERT_TRUE(writeFile(root_ + QStringLiteral("/big/top.coffee"), "top = -> 0\n"));
    ASSERT_TRUE(QDir().mkpath(root_ + QStringLiteral("/beyond")));

    // The child may spend up to 60 seconds in each of its two waits, 120 in all, so three minutes
    // leaves room for starting up and for the first compiles.
    const LimitedNamespace::Run child = limits.runCurrentTest(childVariable, root_, 180000);
    ASSERT_TRUE(child.finished);
    const QString &output = child.output;
    SCOPED_TRACE(output.toStdString());
    ASSERT_EQ(child.exitCode, 0) << child.errors.toStdString();

    // The first section call keeps everything after the label, the second cuts that at the first
    // line break. From "describe: x" followed by a "polled" line, only x remains.
    const QString describe = output.section(QStringLiteral("describe: "), 1).section(QLatin1Char('\n'), 0, 0);
    EXPECT_TRUE(describe.contains(QLatin1String("limit reached"))) << describe.toStdString();
    EXPECT_FALSE(output.contains(QLatin1String("polled: 0\n")));
    EXPECT_TRUE(output.contains(QLatin1String("compiled beyond the limit: 1")));
    EXPECT_TRUE(output.contains(QLatin1String("compiled deep: 1")));
}

} // namespace
