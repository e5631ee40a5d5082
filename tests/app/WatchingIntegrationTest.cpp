// The controller with every real part but the desktop: the inotify event
// source, the compiler under Node, the settings file and a real folder.

#include "log/LogWindow.h"
#include "support/RealApp.h"
#include "support/RealCompiler.h"
#include "support/Waiting.h"

#include <QDateTime>
#include <QDir>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

namespace {

using realapp::RealApp;
using realapp::runInMainLoop;
using realapp::writeFile;

// Two apps run one after the other on the same settings file. The first lists the folder and
// compiles it; the second must restore the list and compile on its own. The notification count
// then grows from 1 for the restored source to 2 for the new file and 3 for the broken save.
TEST(WatchingIntegrationTest, RestoredFolderIsCompiledWatchedAndCompiledAgainOnSave)
{
    const realapp::RealCompiler compiler;
    TORVANE_REQUIRE_REAL_COMPILER(compiler);
    const QString folder = compiler.filePath(QStringLiteral("project"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString settings = compiler.filePath(QStringLiteral("config/Torvane.conf"));
    const QString succeeded = QStringLiteral("Compile Succeeded: ") + folder;

    // An ASSERT that fails in here returns from the lambda only, not from the test.
    runInMainLoop([&] {
        // Declared before the apps so that it outlives the second, which keeps reporting to it.
        LogWindow log;
        ASSERT_TRUE(writeFile(folder + QStringLiteral("/app.coffee"), "square = (x) -> x * x\n"));
        {
            // A first run stores the folder.
            RealApp first(settings);
            // Only the first app is told which compiler to run; the second gets nothing but the
            // settings file.
            first.useCompiler(compiler);
            ASSERT_TRUE(first.addFolder(folder));
        }
        // Left in place, the first run's output would satisfy the existence check below without
        // any new compile.
        QFile::remove(folder + QStringLiteral("/app.js"));

        // The checks that follow don't wait, so restoring and compiling must be done when the
        // constructor returns.
        RealApp app(settings, nullptr, &log);
        ASSERT_EQ(app.paths.content().size(), 1);
        EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/app.js")));
        EXPECT_EQ(app.reports(), QStringList{succeeded + QStringLiteral("/app.coffee")});
        ASSERT_EQ(app.console.records.filter(QStringLiteral("started: ")).size(), 1);

        // A new file saved directly inside the folder.
        ASSERT_TRUE(writeFile(folder + QStringLiteral("/more.coffee"), "cube = (x) -> x * x * x\n"));
        ASSERT_TRUE(waitFor([&] { return QFile::exists(folder + QStringLiteral("/more.js")); }));
        ASSERT_TRUE(waitFor([&] { return app.notifier.notifications.size() == 2; }));
        EXPECT_EQ(app.reports().last(), succeeded + QStringLiteral("/more.coffee"));
        EXPECT_TRUE(log.textView()->toPlainText().contains(succeeded + QStringLiteral("/more.coffee")));

        // A broken save is reported with the compiler's first line, and sticks.
        ASSERT_TRUE(writeFile(folder + QStringLiteral("/more.coffee"), "cube = (x) -> x *\n"));
        ASSERT_TRUE(waitFor([&] { return app.notifier.notifications.size() == 3; }));
        // Refers into the notifier's own list, so it is used up before anything waits again and
        // could append to it.
        const RecordingNotifier::Notification &failed = app.notifier.notifications.last();
        EXPECT_EQ(failed.title, QStringLiteral("Compile Failed"));
        EXPECT_TRUE(failed.isSticky);
        // A missing description becomes an empty string, which fails the check.
        EXPECT_TRUE(failed.description.value_or(QString()).contains(QStringLiteral("more.coffee")));
        // Counted over the whole run: two successes and one failure make a single beep.
        EXPECT_EQ(app.beeper.beeps, 1);
    });
}

// The real app on a temporary folder, the compiler under Node, run from the
// top-level loop as the application runs.
class WatchingTest : public ::testing::Test {
protected:
    // When SetUp fails fatally or skips, gtest doesn't run the test body, so the bodies use
    // compiler_ without asking again.
    void SetUp() override { TORVANE_REQUIRE_REAL_COMPILER(compiler_); }

    QString path(const QString &relative) const { return compiler_.filePath(relative); }
    // One file for every app within a test, which is how a later app finds what an earlier one
    // listed.
    QString settings() const { return path(QStringLiteral("config/Torvane.conf")); }
    void useCompiler(RealApp &app) const { app.useCompiler(compiler_); }
    // Reports are compared whole, so the source has to be the full path, spelled as the app
    // reports it.
    static QString succeeded(const QString &source) { return QStringLiteral("Compile Succeeded: ") + source; }

    realapp::RealCompiler compiler_;
};

TEST_F(WatchingTest, SavesInSubFoldersAtAnyDepthAreCompiledEachOnce)
{
    const QString folder = path(QStringLiteral("project"));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/src/a/b/c")));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/lib")));
    runInMainLoop([&] {
        RealApp app(settings());
        useCompiler(app);
        ASSERT_TRUE(app.addFolder(folder));
        // Nothing to compile yet, so every report from here on comes from a save.
        ASSERT_TRUE(app.reports().isEmpty());

        const QStringList sources{folder + QStringLiteral("/src/a/b/c/deep.coffee"),
                                  folder + QStringLiteral("/lib/shallow.coffee"),
                                  folder + QStringLiteral("/src/mid.coffee")};
        for (const QString &source : sources)
            ASSERT_TRUE(writeFile(source, "f = (x) -> x\n"));
        // At least, not exactly: a surplus report must not make the wait time out, but show up in
        // the comparison below.
        ASSERT_TRUE(waitFor([&] { return app.reports().size() >= sources.size(); }));
        // Changes still held back are handed over before the reports are read, so that a second
        // compile of a source would be counted.
        app.source()->flushPending();
        QStringList expected;
        for (const QString &source : sources)
            expected << succeeded(source);
        // Three saves close together may be reported in another order than they were made, so both
        // lists are sorted.
        QStringList reports = app.reports();
        reports.sort();
        expected.sort();
        EXPECT_EQ(reports, expected);
        // Chopping 6 characters takes off "coffee" and leaves the dot: deep.coffee becomes deep.
        // and then deep.js.
        for (const QString &source : sources)
            EXPECT_TRUE(QFile::exists(source.chopped(6) + QStringLiteral("js"))) << source.toStdString();

        // A folder made after the start is watched as well.
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/later/x")));
        ASSERT_TRUE(waitFor([&] { return app.source()->pendingCount() == 0; }));
        ASSERT_TRUE(writeFile(folder + QStringLiteral("/later/x/new.coffee"), "g = 1\n"));
        ASSERT_TRUE(waitFor([&] { return app.reports().size() == sources.size() + 1; }));
        EXPECT_EQ(app.reports().last(), succeeded(folder + QStringLiteral("/later/x/new.coffee")));
    });
}

// After the copy the source is dated yesterday while app.js is from today. A check that compiles
// only sources newer than their output would take it for up to date and miss the change.
TEST_F(WatchingTest, OlderContentCopiedBackWithItsDateIsCompiled)
{
    const QString folder = path(QStringLiteral("project"));
    const QString backup = path(QStringLiteral("backup"));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/src")));
    ASSERT_TRUE(QDir().mkpath(backup));
    ASSERT_TRUE(writeFile(backup + QStringLiteral("/app.coffee"), "version = 'old'\n"));
    const QString source = folder + QStringLiteral("/src/app.coffee");
    ASSERT_TRUE(writeFile(source, "version = 'new'\n"));
    // The backup is a day older than the source.
    QFile old(backup + QStringLiteral("/app.coffee"));
    // Setting the date needs an open file, and ReadWrite opens it without emptying it as WriteOnly
    // would.
    ASSERT_TRUE(old.open(QIODevice::ReadWrite));
    ASSERT_TRUE(old.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
    old.close();
    runInMainLoop([&] {
        RealApp app(settings());
        useCompiler(app);
        ASSERT_TRUE(app.addFolder(folder));
        ASSERT_EQ(app.reports(), QStringList{succeeded(source)});

        QProcess copy;
        // The -p keeps yesterday's date; a plain copy would be dated now and look like any
        // ordinary save.
        copy.start(QStringLiteral("cp"),
                   {QStringLiteral("-p"), backup + QStringLiteral("/app.coffee"), source});
        ASSERT_TRUE(copy.waitForFinished());
        ASSERT_EQ(copy.exitCode(), 0);
        ASSERT_TRUE(waitFor([&] { return app.reports().size() == 2; }));
        EXPECT_EQ(app.reports().last(), succeeded(source));
        QFile output(folder + QStringLiteral("/src/app.js"));
        ASSERT_TRUE(output.open(QIODevice::ReadOnly));
        // The report alone doesn't tell which content was compiled; the string carried into the
        // output does.
        EXPECT_TRUE(output.readAll().contains("'old'"));
    });
}

TEST_F(WatchingTest, ASaveDuringAListEditsFlushIsCompiled)
{
    const QString x = path(QStringLiteral("x"));
    const QString y = path(QStringLiteral("y"));
    ASSERT_TRUE(QDir().mkpath(x) && QDir().mkpath(y));
    runInMainLoop([&] {
        RealApp app(settings());
        app.useCompiler(compiler_.node(),
                        QStringLiteral(TORVANE_TEST_DATA_DIR "/stand-ins/slow-when-named-slow.js"));
        ASSERT_TRUE(app.addFolder(x));
        ASSERT_TRUE(app.addFolder(y));
        // Taken once both folders are listed, as the measure for the last check.
        const int watches = app.source()->watchCount();

        // y is saved while x's slow compile, handed over by the list edit's
        // flush, runs.
        QTimer saveWhileCompiling;
        // The ticks need a running event loop. Until the marker beside slow.coffee shows that its
        // compile has begun, a tick does nothing and the next one looks again.
        QObject::connect(&saveWhileCompiling, &QTimer::timeout, [&] {
            if (!QFile::exists(x + QStringLiteral("/slow.coffee.started")))
                return;
            // Stopped first, so b.coffee is saved once; the stopped timer also serves as the sign
            // that the save was made.
            saveWhileCompiling.stop();
            writeFile(y + QStringLiteral("/b.coffee"), "b = 1\n");
        });
        saveWhileCompiling.start(10);
        ASSERT_TRUE(writeFile(x + QStringLiteral("/slow.coffee"), "a = 1\n"));
        // Called straight after the save, with no event loop run in between, so the change to
        // slow.coffee is still undelivered when the flush comes.
        app.controller.deleteFolder(nullptr); // nothing selected: the list stays
        EXPECT_TRUE(waitFor([&] { return QFile::exists(x + QStringLiteral("/slow.js")); }, 60000))
            << "the change the flush handed over is compiled";
        // Still active would mean y was never saved, and the wait below would fail for that reason
        // alone.
        EXPECT_FALSE(saveWhileCompiling.isActive());

        // The compiler writes b.js before it exits; the success is reported
        // once its exit is seen, so the report is what to wait for.
        EXPECT_TRUE(waitFor([&] { return app.reported(succeeded(y + QStringLiteral("/b.coffee"))); }, 60000));
        EXPECT_TRUE(QFile::exists(y + QStringLiteral("/b.js")));
        EXPECT_EQ(app.source()->watchCount(), watches) << "the same watches, none added again";
    });
}

// A disk that appears at login or when plugged in: mounted over an empty
// folder above the listed one, after the start. The mount happens in a mount
// namespace of this test's own, so the machine's mounts stay as they are.
TEST_F(WatchingTest, AListedFolderOnADiskMountedLaterIsCompiledAndWatched)
{
    // Making a mount namespace takes privileges an ordinary user often lacks, hence the skip.
    // Processes started from this thread inherit the namespace, so the compiler sees the same
    // mounts.
    if (::unshare(CLONE_NEWNS) != 0)
        GTEST_SKIP() << "cannot make a mount namespace here: " << std::strerror(errno);
    // A new namespace starts with copies of the mounts, and shared ones would still pass new
    // mounts back to the machine. Making the whole tree private stops that, so it comes before the
    // first bind mount.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    // A plain folder plays the disk: bound over media/usb, its project/src/app.coffee appears as
    // media/usb/project/src/app.coffee.
    const QString disk = path(QStringLiteral("disk"));
    const QString mountPoint = path(QStringLiteral("media/usb"));
    const QString folder = mountPoint + QStringLiteral("/project");
    ASSERT_TRUE(QDir().mkpath(disk + QStringLiteral("/project/src")) && QDir().mkpath(mountPoint));
    ASSERT_TRUE(writeFile(disk + QStringLiteral("/project/src/app.coffee"), "a = 1\n"));
    // Named variables, because the pointers from constData() must stay valid for every mount call
    // below.
    const QByteArray from = QFile::encodeName(disk);
    const QByteArray to = QFile::encodeName(mountPoint);
    // A failed ASSERT leaves only the lambda, so the unmount after it runs in either case.
    runInMainLoop([&] {
        {
            // Listed on an earlier day, with the disk there.
            ASSERT_EQ(::mount(from.constData(), to.constData(), nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
            RealApp earlier(settings());
            useCompiler(earlier);
            ASSERT_TRUE(earlier.addFolder(folder));
            // Detached lazily because the earlier app is still alive here, and a plain unmount
            // fails while anything on the mount is in use.
            ASSERT_EQ(::umount2(to.constData(), MNT_DETACH), 0);
        }
        // Reached through the disk's own path, as nothing is mounted now. Without its output the
        // source is due again once the disk returns.
        QFile::remove(disk + QStringLiteral("/project/src/app.js"));
        RealApp app(settings());
        // The folder is listed but its path leads nowhere, which must give no report at all.
        ASSERT_TRUE(app.reports().isEmpty());
        ASSERT_TRUE(app.source()->describe().contains(QStringLiteral("(missing)")))
            << app.source()->describe().toStdString();

        ASSERT_EQ(::mount(from.constData(), to.constData(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        // inotify sends no event when something is mounted over a watched folder, so the app has
        // to notice the disk by other means.
        ASSERT_TRUE(waitFor([&] { return app.reports().size() == 1; }, 10000));
        EXPECT_EQ(app.reports().last(), succeeded(folder + QStringLiteral("/src/app.coffee")));
        EXPECT_TRUE(app.source()->describe().contains(QStringLiteral("(events)")))
            << app.source()->describe().toStdString();

        // The first report could come from a single scan; a save after it shows that the folder is
        // now really watched.
        ASSERT_TRUE(writeFile(folder + QStringLiteral("/src/more.coffee"), "b = 2\n"));
        ASSERT_TRUE(waitFor([&] { return app.reports().size() == 2; }, 10000));
        EXPECT_EQ(app.reports().last(), succeeded(folder + QStringLiteral("/src/more.coffee")));
    });
    ::umount2(to.constData(), MNT_DETACH);
}

} // namespace
