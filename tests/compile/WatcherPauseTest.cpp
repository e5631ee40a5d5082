// A record held by a pause, a full compile asked for by hand, and the sources
// a missing tool left: what each scan walks and which files its runs are given.
#include "compile/PausedFolders.h"
#include "compile/Watcher.h"

#include "platform/files/PosixFileSystem.h"
#include "platform/process/WaitObserver.h"
#include "platform/store/SettingsUserDefaults.h"
#include "support/CompileWait.h"
#include "support/CountedWalks.h"
#include "support/QtPrinters.h"
#include "support/TestServices.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

namespace {

const QString batchCompiler = QStringLiteral(TORVANE_BINARY_DIR "/tests/helpers/batch-compiler");
const FileTime baseDate{1'600'000'000, 500'000'000};

// Stops every compiler once a file is there (the one the stand-in writes when
// it hangs), and keeps the progress it is told.
class StopWhenThere : public QObject, public WaitObserver {
public:
    StopWhenThere(ProcessRunner *runner, QString path) : runner_(runner), path_(std::move(path))
    {
        poll_.setInterval(10);
        QObject::connect(&poll_, &QTimer::timeout, this, [this] {
            if (QFileInfo::exists(path_)) {
                poll_.stop();
                runner_->stopAll();
            }
        });
    }
    void waitStarted(const QByteArray &, const QList<QByteArray> &) override { poll_.start(); }
    void waitEnded() override { poll_.stop(); }
    void progressChanged(const WaitProgress &progress) override { progress_.push_back(progress); }
    const std::vector<WaitProgress> &progress() const { return progress_; }

private:
    ProcessRunner *runner_;
    QString path_;
    QTimer poll_;
    std::vector<WaitProgress> progress_;
};

// A real folder of three sources, compiled by the stand-in that notes each
// run's command line.
class WatcherPauseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tree_.isValid());
        ASSERT_TRUE(aside_.isValid());
        qputenv("BATCH_COMPILER_LOG", QFile::encodeName(aside_.filePath(QStringLiteral("runs"))));
        QFile script(aside_.filePath(QStringLiteral("coffee")));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        tools_.defaults.setString(DefaultsKey::node, batchCompiler);
        tools_.defaults.setString(DefaultsKey::coffee, script.fileName());
        for (const char *name : {"a.coffee", "b.coffee", "c.coffee"})
            write(QString::fromLatin1(name), "ok\n");
        services_ = tools_.services();
        services_.files = &walks_;
        walks_.enumerate(QFile::encodeName(tree_.path()), ".coffee", SkippedFolders(),
                         [&](std::string_view path, const FileTime &) {
                             all.append(QString::fromUtf8(path.data(), qsizetype(path.size())));
                         });
        walks_.walks = 0;
    }
    void TearDown() override
    {
        services_.processes->setWaitObserver(nullptr);
        qunsetenv("BATCH_COMPILER_LOG");
    }

    QString at(const QString &relative) const { return tree_.filePath(relative); }
    QUrl folderUrl() const { return QUrl::fromLocalFile(tree_.path()); }
    void write(const QString &relative, const QByteArray &content)
    {
        QFile file(at(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        setDate(relative, baseDate);
    }
    void setDate(const QString &relative, FileTime date)
    {
        const timespec times[2] = {{date.seconds, date.nanoseconds}, {date.seconds, date.nanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(at(relative)).constData(), times, 0), 0);
    }
    void touch(const QString &relative) { setDate(relative, {baseDate.seconds + ++saves_, 0}); }

    // Each run's files by name, in order, since the last call.
    QList<QStringList> takeRuns()
    {
        QFile file(aside_.filePath(QStringLiteral("runs")));
        QList<QStringList> all;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : file.readAll().split('\n')) {
                const QStringList fields = QString::fromUtf8(line).split(QLatin1Char('\t'));
                QStringList files;
                for (qsizetype i = fields.indexOf(QStringLiteral("-c")) + 1; i > 0 && i < fields.size(); ++i)
                    files.append(QFileInfo(fields[i]).fileName());
                if (!files.isEmpty())
                    all.append(files);
            }
            file.remove();
        }
        return all;
    }
    QStringList takeTitles()
    {
        QStringList all;
        for (const RecordingNotifier::Notification &n : tools_.notifier.notifications)
            all.append(n.title);
        tools_.notifier.notifications.clear();
        return all;
    }
    // Serves the event loop until nothing of the record's runs or due, paused
    // or not.
    void settleRecord(const Watcher &watcher) { ASSERT_TRUE(settle(watcher)); }

    // The names, in the order of the walk on this disk.
    QStringList inWalkOrder(const QStringList &names) const
    {
        QStringList ordered;
        for (const QString &name : all) {
            if (names.contains(name))
                ordered.append(name);
        }
        return ordered;
    }

    // The sources, in the order of the walk on this disk.
    QStringList all;
    QTemporaryDir tree_;
    QTemporaryDir aside_;
    TestServices tools_;
    CountedWalks walks_;
    Services services_;
    int saves_ = 0;
};

TEST_F(WatcherPauseTest, APausedRecordWalksNothingAndItsResumeScansOnceForEveryChange)
{
    const auto watcher = compiledRecord(folderUrl(), services_);
    EXPECT_EQ(takeRuns(), QList<QStringList>{all});
    const int walks = walks_.walks;

    watcher->setPaused(true);
    touch(QStringLiteral("a.coffee"));
    watcher->compileModifiedFiles();
    touch(QStringLiteral("b.coffee"));
    watcher->compileModifiedFiles();
    watcher->compileCoffee(QUrl::fromLocalFile(at(QStringLiteral("b.coffee"))));
    watcher->compileModifiedFiles();
    settleRecord(*watcher);
    EXPECT_EQ(walks_.walks, walks);
    EXPECT_TRUE(takeRuns().isEmpty());
    EXPECT_TRUE(watcher->isScanDue());

    watcher->setPaused(false);
    settleRecord(*watcher);
    EXPECT_EQ(walks_.walks, walks + 1);
    EXPECT_EQ(takeRuns(),
              QList<QStringList>{inWalkOrder({QStringLiteral("a.coffee"), QStringLiteral("b.coffee")})});
    EXPECT_FALSE(watcher->isScanDue());

    // A record paused and let go with nothing noted meanwhile walks nothing.
    watcher->setPaused(true);
    watcher->setPaused(false);
    settleRecord(*watcher);
    EXPECT_EQ(walks_.walks, walks + 1);
}

// Pause comes while a scan's compiles run: they end as they would have, and
// only what was asked for after waits.
TEST_F(WatcherPauseTest, APauseLetsTheRunningScanFinishAndHoldsWhatComesAfter)
{
    const auto watcher = Watcher::initWithURL(folderUrl(), services_);
    ASSERT_TRUE(watcher->isCompiling());
    watcher->setPaused(true);
    touch(QStringLiteral("c.coffee"));
    watcher->compileModifiedFiles();
    settleRecord(*watcher);
    EXPECT_EQ(takeRuns(), QList<QStringList>{all});
    EXPECT_EQ(takeTitles(), QStringList(3, QStringLiteral("Compile Succeeded")));
    EXPECT_TRUE(watcher->isScanDue());

    watcher->setPaused(false);
    settleRecord(*watcher);
    EXPECT_EQ(takeRuns(), QList<QStringList>{{QStringLiteral("c.coffee")}});
}

struct StoredPause {
    const char *name;
    void (*store)(UserDefaults &defaults, const QString &folder);
};

class StoredPauseTest : public WatcherPauseTest, public ::testing::WithParamInterface<StoredPause> {};

// A folder paused when Torvane last ran: its start-up compile waits for the
// resume, which compiles every source as a start would.
TEST_P(StoredPauseTest, TheStartUpCompileWaitsForTheResumeThenCompilesEverySource)
{
    GetParam().store(tools_.defaults, tree_.path());
    const auto watcher = Watcher::initWithURL(folderUrl(), services_);
    EXPECT_TRUE(watcher->isPaused());
    EXPECT_FALSE(watcher->isCompiling());
    settleRecord(*watcher);
    EXPECT_EQ(walks_.walks, 0);
    EXPECT_TRUE(takeRuns().isEmpty());

    // Sources whose dates the record never saw are not "unchanged".
    watcher->setPaused(false);
    settleRecord(*watcher);
    EXPECT_EQ(takeRuns(), QList<QStringList>{all});
    EXPECT_EQ(watcher->sourceCount(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, StoredPauseTest,
    ::testing::Values(StoredPause{"AllPaused", [](UserDefaults &d,
                                                  const QString &) { PausedFolders::setAllPaused(d, true); }},
                      StoredPause{"FolderListed",
                                  [](UserDefaults &d, const QString &folder) {
                                      PausedFolders::setListed(d, {QStringLiteral("/elsewhere"), folder});
                                  }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WatcherPauseTest, CompileAllCompilesEverySourceWhateverItsDateAlsoAfterARunningScan)
{
    const auto watcher = compiledRecord(folderUrl(), services_);
    takeRuns();
    compileAllAndSettle(*watcher);
    EXPECT_EQ(takeRuns(), QList<QStringList>{all});

    // Asked for while a scan runs, the full scan follows it.
    touch(QStringLiteral("b.coffee"));
    watcher->compileModifiedFiles();
    watcher->compileAll();
    settleRecord(*watcher);
    EXPECT_EQ(takeRuns(), (QList<QStringList>{{QStringLiteral("b.coffee")}, all}));
}

TEST_F(WatcherPauseTest, CompileAllShowsItsProgressAndStopLeavesTheRestDue)
{
    tools_.defaults.setInteger(DefaultsKey::compileJobs, 1);
    tools_.defaults.setInteger(DefaultsKey::filesPerCompile, 1);
    const auto watcher = compiledRecord(folderUrl(), services_);
    takeRuns();
    takeTitles();
    // Same date: only a full compile runs it again.
    write(all[1], "hang\n");
    StopWhenThere stopper(services_.processes, at(all[1] + QStringLiteral(".running")));
    services_.processes->setWaitObserver(&stopper);

    compileAllAndSettle(*watcher);
    EXPECT_EQ(takeRuns(), (QList<QStringList>{{all[0]}, {all[1]}}));
    EXPECT_EQ(takeTitles(),
              (QStringList{QStringLiteral("Compile Succeeded"), QStringLiteral("Compile Failed")}));
    ASSERT_FALSE(stopper.progress().empty());
    EXPECT_EQ(stopper.progress().front().total, 3);

    // What the Stop left is compiled at the next scan, unchanged.
    services_.processes->setWaitObserver(nullptr);
    write(all[1], "ok\n");
    scanAndSettle(*watcher);
    EXPECT_EQ(takeRuns(), QList<QStringList>{{all[2]}});
}

class MissingToolTest : public WatcherPauseTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(MissingToolTest, SourcesLeftForWantOfTheToolAreCompiledByTheFirstScanOnceItIsSet)
{
    const QString key = QString::fromLatin1(GetParam());
    const QString tool = *tools_.defaults.stringForKey(key);
    tools_.defaults.setString(key, aside_.filePath(QStringLiteral("not-there")));
    const auto watcher = compiledRecord(folderUrl(), services_);
    EXPECT_TRUE(takeRuns().isEmpty());
    EXPECT_EQ(watcher->outcome().failures().size(), 1);
    EXPECT_TRUE(watcher->awaitsTool());

    tools_.defaults.setString(key, tool);
    scanAndSettle(*watcher);
    EXPECT_EQ(takeRuns(), QList<QStringList>{all});
    EXPECT_FALSE(watcher->awaitsTool());
    EXPECT_TRUE(watcher->outcome().failures().isEmpty());
    scanAndSettle(*watcher);
    EXPECT_TRUE(takeRuns().isEmpty()) << "compiled once, the sources keep their dates";
}

INSTANTIATE_TEST_SUITE_P(Tools, MissingToolTest, ::testing::Values("node", "coffee"));

// The paused folders as the settings file gives them back at the next start:
// the file keeps no types, and gives a list of one back as its one text.
class PausedFoldersFileTest : public ::testing::TestWithParam<QStringList> {};

TEST_P(PausedFoldersFileTest, ReadBackFromTheFileAsTheyWereListed)
{
    QTemporaryDir storage;
    ASSERT_TRUE(storage.isValid());
    const QString file = storage.filePath(QStringLiteral("Torvane.conf"));
    {
        SettingsUserDefaults defaults(file);
        PausedFolders::setListed(defaults, GetParam());
        PausedFolders::setAllPaused(defaults, true);
        ASSERT_TRUE(defaults.synchronize());
    }
    SettingsUserDefaults reread(file);
    EXPECT_EQ(PausedFolders::listed(reread), GetParam());
    EXPECT_TRUE(PausedFolders::allPaused(reread));
    EXPECT_EQ(reread.objectForKey(DefaultsKey::pausedFolders).isValid(), !GetParam().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Lists, PausedFoldersFileTest,
                         ::testing::Values(QStringList{}, QStringList{QStringLiteral("/home/me/app")},
                                           QStringList{QStringLiteral("/home/me/a, b")},
                                           QStringList{QStringLiteral("/home/me/\"quoted\" and \\back")},
                                           QStringList{QStringLiteral("/home/me/caf\u00e9"),
                                                       QStringLiteral("/srv/x,y"), QStringLiteral("/")}));

} // namespace
