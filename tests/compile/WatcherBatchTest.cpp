// A scan's compiles given out in runs of several files to several compilers
// at once: every file still gets the outcome, the text and the console record
// it would have had alone, in the walk's order.
#include "compile/Watcher.h"

#include "platform/files/PosixFileSystem.h"
#include "support/CompileWait.h"
#include "support/CountedWalks.h"
#include "support/MissingTool.h"
#include "support/QtPrinters.h"
#include "support/TemporaryFolder.h"
#include "support/TestServices.h"

#include "log/LogWindow.h"
#include "platform/files/NativePath.h"
#include "platform/process/PosixProcessRunner.h"
#include "platform/process/WaitObserver.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const QString compileSucceeded = QStringLiteral("Compile Succeeded");
const QString compileFailed = QStringLiteral("Compile Failed");
const QString batchCompiler = QStringLiteral(TORVANE_BINARY_DIR "/tests/helpers/batch-compiler");
const FileTime baseDate{1'600'000'000, 500'000'000};

// Sees every progress the scan tells; can stop the runner once a file
// appears (the one a stand-in writes when it hangs).
class WaitRecorder : public QObject, public WaitObserver {
public:
    explicit WaitRecorder(ProcessRunner *runner) : runner_(runner)
    {
        poll_.setInterval(10);
        QObject::connect(&poll_, &QTimer::timeout, this, [this] {
            if (QFileInfo::exists(stopOnceExists_)) {
                poll_.stop();
                runner_->stopAll();
            }
        });
    }

    void waitStarted(const QByteArray &, const QList<QByteArray> &) override
    {
        if (!stopOnceExists_.isEmpty())
            poll_.start();
    }
    void waitEnded() override { poll_.stop(); }
    void progressChanged(const WaitProgress &progress) override
    {
        progress_.push_back(progress);
        if (!releaseWhenDone_.isEmpty() && progress.done == releaseAt_)
            QFile(std::exchange(releaseWhenDone_, QString())).open(QIODevice::WriteOnly);
    }

    void stopOnceExists(const QString &path) { stopOnceExists_ = path; }
    // Creates path once the progress has shown done files done.
    void createWhenDone(int done, const QString &path)
    {
        releaseAt_ = done;
        releaseWhenDone_ = path;
    }
    const std::vector<WaitProgress> &progress() const { return progress_; }

private:
    ProcessRunner *runner_;
    QString stopOnceExists_;
    QString releaseWhenDone_;
    int releaseAt_ = -1;
    QTimer poll_;
    std::vector<WaitProgress> progress_;
};

// Keeps every report a batch hands out, before the fan-out decides what of
// it reaches the desktop, and hands it on.
class ReportsSeen : public ReportSink {
public:
    explicit ReportsSeen(ReportSink *next) : next_(next) {}
    void report(const Report &report) override
    {
        if (report.notifies)
            reports.append(report);
        next_->report(report);
    }
    void log(const QString &text, LogKind kind) override { next_->log(text, kind); }
    void beginScan(const QString &folder, int count) override { next_->beginScan(folder, count); }
    void endScan(const ScanSummary &summary) override
    {
        summaries.append(summary);
        next_->endScan(summary);
    }

    QList<Report> reports;
    QList<ScanSummary> summaries;

private:
    ReportSink *next_;
};

// A record over a real folder whose sources say, by their first word, what
// the stand-in compiler does with them; the stand-in notes every run's
// command line.
class WatcherBatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tree_.isValid());
        ASSERT_TRUE(aside_.isValid());
        log_ = std::make_unique<LogWindow>(nullptr,
                                           [] { return QDateTime(QDate(2024, 1, 1), QTime(1, 0, 0, 7)); });
        tools_.reports().setLog(log_.get());
        qputenv("BATCH_COMPILER_LOG", QFile::encodeName(runsFile()));
        compiler_ = aside_.filePath(QStringLiteral("coffee"));
        QFile script(compiler_);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        tools_.defaults.setString(DefaultsKey::node, batchCompiler);
        tools_.defaults.setString(DefaultsKey::coffee, compiler_);
    }
    void TearDown() override
    {
        services().processes->setWaitObserver(nullptr);
        qunsetenv("BATCH_COMPILER_LOG");
    }

    Services services() const
    {
        Services services = tools_.services();
        services.reports = &seen_;
        return services;
    }
    QString runsFile() const { return aside_.filePath(QStringLiteral("runs")); }
    QString at(const QString &relative) const { return tree_.filePath(relative); }

    void write(const QString &relative, const QByteArray &content)
    {
        QFile file(at(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << relative.toStdString();
        file.write(content);
        file.close();
        setDate(relative, baseDate);
    }
    void setDate(const QString &relative, FileTime date)
    {
        const timespec times[2] = {{date.seconds, date.nanoseconds}, {date.seconds, date.nanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(at(relative)).constData(), times, 0), 0);
    }
    void settings(int jobs, int filesPerCompile)
    {
        for (const auto &[key, value] : {std::pair{DefaultsKey::compileJobs, jobs},
                                         std::pair{DefaultsKey::filesPerCompile, filesPerCompile}}) {
            if (value < 0)
                tools_.defaults.removeObjectForKey(key);
            else
                tools_.defaults.setInteger(key, value);
        }
    }

    // The sources in the order the walk gives them on this disk.
    QStringList walkOrder() const
    {
        QStringList order;
        tools_.files.enumerate(QFile::encodeName(tree_.path()), ".coffee", SkippedFolders(),
                               [&](std::string_view path, const FileTime &) {
                                   if (path.ends_with(".coffee"))
                                       order.append(QString::fromUtf8(path.data(), qsizetype(path.size())));
                               });
        return order;
    }
    // Makes the sources, then gives each its first word by its place in the
    // walk: words[0] for the first source met, and so on.
    QStringList sourcesInWalkOrder(const QList<QByteArray> &words)
    {
        for (qsizetype i = 0; i < words.size(); ++i)
            write(QStringLiteral("s%1.coffee").arg(i), "ok\n");
        const QStringList order = walkOrder();
        for (qsizetype i = 0; i < words.size(); ++i)
            write(order[i], words[i] + "\n");
        return order;
    }

    std::unique_ptr<Watcher> record()
    {
        return compiledRecord(QUrl::fromLocalFile(tree_.path()), services());
    }

    // Each run's files, as relative paths.
    QList<QStringList> runs() const
    {
        QFile file(runsFile());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QList<QStringList> all;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.isEmpty())
                continue;
            QStringList fields = QString::fromUtf8(line).split(QLatin1Char('\t'));
            QStringList files;
            for (qsizetype i = fields.indexOf(QStringLiteral("-c")) + 1; i > 0 && i < fields.size(); ++i)
                files.append(QFileInfo(fields[i]).fileName());
            all.append(files);
        }
        return all;
    }
    // What each report meant for the desktop says, in the order reported.
    QStringList titles() const
    {
        QStringList all;
        for (const Report &report : seen_.reports)
            all.append(report.title());
        return all;
    }
    QStringList descriptions() const
    {
        QStringList all;
        for (const Report &report : seen_.reports)
            all.append(report.message.value_or(QStringLiteral("(null)")));
        return all;
    }
    QStringList logLines() const
    {
        return log_->textView()->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    TestServices tools_;
    mutable ReportsSeen seen_{&tools_.reports()};
    TemporaryFolder tree_;
    TemporaryFolder aside_;
    QString compiler_;
    std::unique_ptr<LogWindow> log_;
};

struct SettingsCase {
    const char *name;
    int jobs;            // -1: absent
    int filesPerCompile; // -1: absent
};

void PrintTo(const SettingsCase &c, std::ostream *out)
{
    *out << c.name;
}

const auto settingsCases = ::testing::Values(
    SettingsCase{"OneByOne", 1, 1}, SettingsCase{"OneRunOfAll", 1, 6}, SettingsCase{"RunsOfFour", 1, 4},
    SettingsCase{"TwoJobsOfTwo", 2, 2}, SettingsCase{"ThreeJobs", 3, -1}, SettingsCase{"Defaults", -1, -1},
    SettingsCase{"ZeroIsOnePerCore", 0, 3});

class WatcherBatchSettingsTest : public WatcherBatchTest,
                                 public ::testing::WithParamInterface<SettingsCase> {};

// A run that fails in its middle, one killed in its middle: however the files
// are given out, each one's report is the one it gets alone.
TEST_P(WatcherBatchSettingsTest, EveryFileGetsItsOwnOutcomeInWalkOrder)
{
    settings(GetParam().jobs, GetParam().filesPerCompile);
    const QStringList order = sourcesInWalkOrder({"ok", "fail", "ok", "kill", "ok", "ok"});
    const auto watcher = record();

    QStringList paths;
    for (const QString &relative : order)
        paths.append(at(relative));
    EXPECT_EQ(titles(), (QStringList{compileSucceeded, compileFailed, compileSucceeded, compileFailed,
                                     compileSucceeded, compileSucceeded}));
    EXPECT_EQ(descriptions(),
              (QStringList{paths[0], paths[1] + QStringLiteral(": failed on purpose"), paths[2],
                           QStringLiteral("about to be killed at ") + paths[3], paths[4], paths[5]}));
    EXPECT_THAT(tools_.console.records,
                ElementsAre(paths[1] + QStringLiteral(": failed on purpose\nthe second line\n"),
                            QStringLiteral("about to be killed at ") + paths[3] + QStringLiteral("\n")));
    EXPECT_EQ(tools_.beeper.beeps, 1) << "one beep for the scan";
    for (const QString &relative : order)
        EXPECT_EQ(watcher->fileStats().find(relative.toStdString()), baseDate) << relative.toStdString();

    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 7);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^01:00:00.007: Compiled 6 files in %1 in \\d+\\.\\d\\d s: "
                                                  "4 succeeded, 2 failed$")
                                       .arg(QRegularExpression::escape(QFileInfo(tree_.path()).fileName())))
                    .match(lines.last())
                    .hasMatch())
        << lines.last().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Settings, WatcherBatchSettingsTest, settingsCases,
                         [](const auto &info) { return std::string(info.param.name); });

// How a scan shares its files out. Where the compilers stay loaded, each one
// gets several small runs, so that one ready sooner, or faster on a busy
// machine, takes more of them; where every run starts a Node, each gets one.
struct ShareCase {
    const char *name;
    bool compilersStayLoaded;
    int sources;
    int jobs;
    std::vector<qsizetype> runSizes; // largest first
};

void PrintTo(const ShareCase &c, std::ostream *out)
{
    *out << c.name;
}

class WatcherBatchShareTest : public WatcherBatchTest, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(WatcherBatchShareTest, GivesEachCompilerItsRuns)
{
    const ShareCase &row = GetParam();
    settings(row.jobs, -1);
    for (int i = 0; i < row.sources; ++i)
        write(QStringLiteral("s%1.coffee").arg(i), "ok\n");
    PosixProcessRunner aNodeForEachRun;
    Services given = services();
    if (!row.compilersStayLoaded)
        given.processes = &aNodeForEachRun;
    ASSERT_EQ(given.processes->keepsCompilersLoaded(), row.compilersStayLoaded);
    const auto watcher = compiledRecord(QUrl::fromLocalFile(tree_.path()), given);
    std::vector<qsizetype> sizes;
    for (const QStringList &run : runs())
        sizes.push_back(run.size());
    std::sort(sizes.rbegin(), sizes.rend());
    EXPECT_EQ(sizes, row.runSizes);
    EXPECT_EQ(titles().count(compileSucceeded), row.sources);
}

INSTANTIATE_TEST_SUITE_P(
    Share, WatcherBatchShareTest,
    ::testing::Values(ShareCase{"LoadedCompilersGetFourRunsEach", true, 40, 2, {5, 5, 5, 5, 5, 5, 5, 5}},
                      ShareCase{"ANodeForEachRunGetsOneRunEach", false, 40, 2, {20, 20}},
                      ShareCase{"FewSourcesStillMakeRunsOfFour", true, 10, 2, {4, 4, 2}},
                      ShareCase{"OneCompilerStillGetsFourRuns", true, 40, 1, {10, 10, 10, 10}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WatcherBatchTest, AFailedRunIsRunAgainFileByFileAheadOfTheRest)
{
    settings(1, 3);
    const QStringList order = sourcesInWalkOrder({"ok", "fail", "ok", "ok", "ok"});
    const auto watcher = record();
    QStringList names;
    for (const QString &relative : order)
        names.append(QFileInfo(relative).fileName());
    EXPECT_THAT(runs(), ElementsAre(names.mid(0, 3), names.mid(0, 1), names.mid(1, 1), names.mid(2, 1),
                                    names.mid(3, 2)));
}

// compileJobs 1 and filesPerCompile 1: one compiler run per file, one after
// another in the walk's order, each with exactly the command line of a
// compile on its own.
class WatcherOneByOneTest : public WatcherBatchTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WatcherOneByOneTest, RunsTheSingleFileCommandLinesInWalkOrder)
{
    settings(1, 1);
    tools_.defaults.setBool(DefaultsKey::bare, GetParam());
    const QStringList order = sourcesInWalkOrder({"ok", "fail", "ok", "ok"});
    const auto watcher = record();

    QFile file(runsFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QStringList expected;
    for (const QString &relative : order)
        expected.append(compiler_ + (GetParam() ? QStringLiteral("\t-b") : QString()) +
                        QStringLiteral("\t-c\t") + at(relative));
    EXPECT_EQ(QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts), expected);
}

INSTANTIATE_TEST_SUITE_P(Bare, WatcherOneByOneTest, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "Bare" : "Wrapped"); });

TEST_F(WatcherBatchTest, ASourceSavedDuringItsRunIsDueAgain)
{
    settings(1, 3);
    const QStringList order = sourcesInWalkOrder({"ok", "touch", "ok"});
    const auto watcher = record();
    ASSERT_EQ(titles(), (QStringList(3, compileSucceeded)));
    EXPECT_EQ(watcher->fileStats().find(order[1].toStdString()), baseDate) << "the date read before the run";
    seen_.reports.clear();

    scanAndSettle(*watcher);
    EXPECT_EQ(descriptions(), QStringList{at(order[1])});
}

// The first file's compiler ends last; its report still comes first, and no
// other comes before it.
TEST_F(WatcherBatchTest, ReportsWaitForTheFilesBeforeThem)
{
    settings(3, 1);
    write(QStringLiteral("s0.coffee"), "ok\n");
    write(QStringLiteral("s1.coffee"), "ok\n");
    write(QStringLiteral("s2.coffee"), "ok\n");
    const QStringList order = walkOrder();
    write(order[0], "after " + QFileInfo(order[2]).fileName().toUtf8() + "\n");
    const auto watcher = record();
    EXPECT_EQ(descriptions(), (QStringList{at(order[0]), at(order[1]), at(order[2])}));
}

TEST_F(WatcherBatchTest, StopEndsTheRestOfTheScanAndLeavesItDue)
{
    settings(1, 1);
    const QStringList order = sourcesInWalkOrder({"ok", "hang", "ok", "ok"});
    WaitRecorder waits(services().processes);
    waits.stopOnceExists(at(order[1]) + QStringLiteral(".running"));
    services().processes->setWaitObserver(&waits);
    const auto watcher = record();

    ASSERT_EQ(titles(), (QStringList{compileSucceeded, compileFailed}));
    EXPECT_TRUE(seen_.reports[1].message.value_or(QString()).startsWith(
        QStringLiteral("Stopped after 0 s, before the compiler had finished ") + at(order[1])));
    EXPECT_TRUE(watcher->fileStats().contains(order[1].toStdString()));
    EXPECT_FALSE(watcher->fileStats().contains(order[2].toStdString()));
    EXPECT_FALSE(watcher->fileStats().contains(order[3].toStdString()));
    EXPECT_EQ(runs().size(), 2);
    EXPECT_THAT(
        logLines().last().toStdString(),
        ::testing::MatchesRegex("01:00:00.007: Stopped compiling .* after [0-9]+\\.[0-9][0-9] s: 2 of 4 "
                                "files compiled, 1 succeeded, 1 failed; the other 2 are compiled at the "
                                "folder's next change"));

    // The next scan takes up what the stopped one left.
    seen_.reports.clear();
    services().processes->setWaitObserver(nullptr);
    scanAndSettle(*watcher);
    EXPECT_EQ(descriptions(), (QStringList{at(order[2]), at(order[3])}));
}

TEST_F(WatcherBatchTest, ProgressCountsTheReportsOfAScanOfSeveralFiles)
{
    settings(2, 1);
    const QStringList order = sourcesInWalkOrder({"ok", "ok", "ok", "ok"});
    WaitRecorder waits(services().processes);
    services().processes->setWaitObserver(&waits);
    const auto watcher = record();

    const std::vector<WaitProgress> &progress = waits.progress();
    ASSERT_GE(progress.size(), 3u);
    const QString name = QFileInfo(tree_.path()).fileName();
    EXPECT_EQ(progress.front().subject, name);
    EXPECT_EQ(progress.front().done, 0);
    EXPECT_EQ(progress.front().total, 4);
    for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
        EXPECT_GE(progress[i].done, progress[i - 1].done);
        EXPECT_EQ(progress[i].total, 4);
    }
    EXPECT_EQ(progress[progress.size() - 2].done, 4);
    EXPECT_EQ(progress.back().total, 0) << "the progress ends with the scan";

    // One file is no scan of several: nothing to count.
    setDate(order[0], {baseDate.seconds + 1, 0});
    const std::size_t before = progress.size();
    scanAndSettle(*watcher);
    EXPECT_EQ(progress.size(), before);
}

// Runs end out of the walk's order: a file held up does not keep the count
// of those done behind it at nought.
TEST_F(WatcherBatchTest, ProgressCountsTheFilesDoneWhileAnEarlierOneStillRuns)
{
    settings(2, 1);
    const QStringList order = sourcesInWalkOrder({"ok", "ok", "ok", "ok"});
    // The first file is held until the progress has counted the other three.
    write(order[0], "after release\n");
    WaitRecorder waits(services().processes);
    waits.createWhenDone(3, QFileInfo(at(order[0])).path() + QStringLiteral("/release.js"));
    services().processes->setWaitObserver(&waits);
    const auto watcher = record();

    std::vector<int> done;
    for (const WaitProgress &progress : waits.progress())
        if (progress.total == 4)
            done.push_back(progress.done);
    ASSERT_FALSE(done.empty());
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_NE(std::find(done.begin(), done.end(), 3), done.end())
        << "the first file ends last, after the other three were done";
    EXPECT_EQ(done.back(), 4);
}

// The sink hears of a scan of several files: its reports carry the folder,
// and its summary comes last; a scan of one file is no scan of several.
TEST_F(WatcherBatchTest, AScanOfSeveralFilesIsToldWithItsSummary)
{
    const QStringList order = sourcesInWalkOrder({"ok", "fail", "ok", "ok", "ok"});
    const auto watcher = record();
    const QString folder = watcher->path();

    ASSERT_EQ(seen_.reports.size(), 5);
    for (const Report &report : std::as_const(seen_.reports))
        EXPECT_EQ(report.inScanOf, folder) << report.source.toStdString();
    ASSERT_EQ(seen_.summaries.size(), 1);
    const ScanSummary &summary = seen_.summaries.first();
    EXPECT_EQ(summary.folder, folder);
    EXPECT_EQ(summary.name, QFileInfo(tree_.path()).fileName());
    EXPECT_EQ(summary.succeeded, 4);
    EXPECT_EQ(summary.failed, 1);
    EXPECT_EQ(summary.left, 0);
    EXPECT_FALSE(summary.stopped);
    EXPECT_EQ(summary.text(),
              QStringLiteral("Compiled 5 files in %1: 4 succeeded, 1 failed").arg(summary.name));
    EXPECT_EQ(tools_.beeper.beeps, 1);

    seen_.reports.clear();
    setDate(order[1], {baseDate.seconds + 1, 0});
    scanAndSettle(*watcher);
    ASSERT_EQ(seen_.reports.size(), 1);
    EXPECT_TRUE(seen_.reports.first().inScanOf.isEmpty());
    EXPECT_EQ(seen_.summaries.size(), 1);
}

TEST_F(WatcherBatchTest, AMissingToolIsToldOnceAScanWithTheFilesItLeft)
{
    tools_.defaults.removeObjectForKey(DefaultsKey::node);
    sourcesInWalkOrder({"ok", "ok", "ok"});
    const auto watcher = record();

    ASSERT_EQ(titles(), QStringList{QStringLiteral("Node executable not found")});
    EXPECT_EQ(descriptions(),
              QStringList{QStringLiteral(
                  "Please install Node and set correct path at Preferences. 3 files were left uncompiled.")});
    EXPECT_FALSE(seen_.reports.first().isSticky);
    EXPECT_EQ(tools_.beeper.beeps, 1);
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lines[i],
                  QStringLiteral("01:00:00.007: Node executable not found: Please install Node and set "
                                 "correct path at Preferences."));
    EXPECT_THAT(lines[3].toStdString(), ::testing::HasSubstr(": 0 succeeded, 0 failed, 3 left uncompiled"));
}

// Node reads its arguments as UTF-8. A source below a folder whose name is not
// runs alone, in that folder, named by the link to it; one whose own name is
// not is run nowhere; the others keep their runs, and every report comes in
// the walk's order, naming its source as a person reads it.
TEST_F(WatcherBatchTest, ASourceNodeCannotBeHandedAsItIsRunsAlone)
{
    settings(1, 50);
    const QByteArray root = QFile::encodeName(tree_.path());
    for (const QByteArray &relative :
         {QByteArray("s0.coffee"), QByteArray("s1.coffee"), QByteArray("s2.coffee"), QByteArray("s3.coffee"),
          QByteArray("caf\xe9.coffee"), QByteArray("\xff/in.coffee")}) {
        if (relative.contains('/'))
            ::mkdir((root + "/\xff").constData(), 0755);
        const int fd = ::open((root + '/' + relative).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << relative.toHex().toStdString();
        ASSERT_EQ(::write(fd, "ok\n", 3), 3);
        ::close(fd);
    }
    QStringList expected;
    tools_.files.enumerate(
        root, ".coffee", SkippedFolders(), [&](std::string_view relative, const FileTime &) {
            const QByteArray file = root + '/' + QByteArray(relative.data(), qsizetype(relative.size()));
            const QString shown = NativePath::readable(NativePath::toText(file));
            expected.append(
                relative == "caf\xe9.coffee"
                    ? shown + QStringLiteral(" cannot be compiled: Node cannot open a file whose name "
                                             "is not UTF-8. Rename the file to compile it.")
                    : shown);
        });
    ASSERT_EQ(expected.size(), 6);
    const auto watcher = record();

    EXPECT_EQ(descriptions(), expected);
    EXPECT_EQ(tools_.beeper.beeps, 1);
    const QList<QStringList> all = runs();
    QStringList together;
    for (const QStringList &run : all) {
        if (run.contains(QStringLiteral("in.coffee")))
            EXPECT_EQ(run, QStringList{QStringLiteral("in.coffee")});
        else
            together += run;
    }
    // The others in one run, or in two around it.
    EXPECT_GE(all.size(), 2);
    EXPECT_LE(all.size(), 3);
    together.sort();
    EXPECT_EQ(together, (QStringList{QStringLiteral("s0.coffee"), QStringLiteral("s1.coffee"),
                                     QStringLiteral("s2.coffee"), QStringLiteral("s3.coffee")}));
    EXPECT_EQ(::access((root + "/\xff/in.js").constData(), F_OK), 0) << "written beside its source";
    EXPECT_EQ(::access((root + "/caf\xe9.js").constData(), F_OK), -1);
}

// A run in the source's folder that ends well must still leave its output.
TEST_F(WatcherBatchTest, ARunInTheSourcesFolderThatWritesNothingFails)
{
    const QByteArray folder = QFile::encodeName(tree_.path()) + "/\xff";
    ASSERT_EQ(::mkdir(folder.constData(), 0755), 0);
    const int fd = ::open((folder + "/in.coffee").constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    tools_.defaults.setString(DefaultsKey::node, QStringLiteral("/bin/true"));
    const auto watcher = record();
    EXPECT_EQ(titles(), QStringList{compileFailed});
    EXPECT_THAT(descriptions().value(0).toStdString(),
                ::testing::StartsWith("The compiler wrote no output for " +
                                      (tree_.path() + QStringLiteral("/\ufffd/in.coffee.")).toStdString()));
}

// The real compiler, a syntax error in the middle of a run: the broken file's
// report and console record are those of a compile of it alone.
class WatcherBatchRealCompilerTest : public WatcherBatchTest,
                                     public ::testing::WithParamInterface<SettingsCase> {
protected:
    void SetUp() override
    {
        WatcherBatchTest::SetUp();
        if (!tools_.useRealCompiler())
            TORVANE_MISSING_TOOL() << "node and coffee must be installed on PATH";
    }
};

TEST_P(WatcherBatchRealCompilerTest, ASyntaxErrorInTheMiddleIsReportedAsAlone)
{
    settings(GetParam().jobs, GetParam().filesPerCompile);
    for (int i = 0; i < 6; ++i)
        write(QStringLiteral("s%1.coffee").arg(i), "square = (x) -> x * x\n");
    const QStringList order = walkOrder();
    write(order[2], "x = (\n");

    // The broken file alone, in a folder of its own.
    TemporaryFolder alone;
    ASSERT_TRUE(QFile::copy(at(order[2]), alone.filePath(order[2])));
    QString aloneText;
    QString aloneRecord;
    {
        TestServices other;
        ASSERT_TRUE(other.useRealCompiler());
        compiledRecord(QUrl::fromLocalFile(alone.path()), other.services());
        ASSERT_EQ(other.notifier.notifications.size(), 1);
        ASSERT_EQ(other.console.records.size(), 1);
        aloneText = other.notifier.notifications.first().description.value_or(QString());
        aloneRecord = other.console.records.first();
        aloneText.replace(alone.path(), tree_.path());
        aloneRecord.replace(alone.path(), tree_.path());
    }

    const auto watcher = record();
    QStringList expectedTitles(6, compileSucceeded);
    expectedTitles[2] = compileFailed;
    EXPECT_EQ(titles(), expectedTitles);
    QStringList expectedTexts;
    for (const QString &relative : order)
        expectedTexts.append(at(relative));
    expectedTexts[2] = aloneText;
    EXPECT_EQ(descriptions(), expectedTexts);
    EXPECT_THAT(tools_.console.records, ElementsAre(aloneRecord));
    EXPECT_EQ(tools_.beeper.beeps, 1);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(QFileInfo::exists(at(order[i]).chopped(7) + QStringLiteral(".js")), i != 2) << i;
}

INSTANTIATE_TEST_SUITE_P(Settings, WatcherBatchRealCompilerTest, settingsCases,
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

// Stop in a run of several files: a file the run had compiled is reported
// compiled, the others are not blamed and stay due; the next scan gives each
// of them a compiler of its own, so the one that hangs again is the one
// reported, with one beep.
struct StopCase {
    const char *name;
    int hangsAt;
};

class WatcherStopInARunTest : public WatcherBatchTest, public ::testing::WithParamInterface<StopCase> {
protected:
    // Stops the runner once the stand-in says it hangs on order[at].
    void stopWhenHanging(WaitRecorder &waits, const QString &file)
    {
        QFile::remove(file + QStringLiteral(".running"));
        waits.stopOnceExists(file + QStringLiteral(".running"));
    }
};

TEST_P(WatcherStopInARunTest, OnlyTheFileThatHangsIsReportedAndTheRestStaysDue)
{
    const int hang = GetParam().hangsAt;
    settings(1, 4);
    QList<QByteArray> words(4, "ok");
    words[hang] = "hang";
    const QStringList order = sourcesInWalkOrder(words);
    WaitRecorder waits(services().processes);
    services().processes->setWaitObserver(&waits);
    stopWhenHanging(waits, at(order[hang]));

    // One run of all four, stopped while it hangs.
    const auto watcher = record();
    EXPECT_EQ(runs().size(), 1);
    QStringList before;
    for (int i = 0; i < hang; ++i)
        before.append(at(order[i]));
    EXPECT_EQ(titles(), QStringList(hang, compileSucceeded));
    EXPECT_EQ(descriptions(), before);
    EXPECT_EQ(tools_.beeper.beeps, 0) << "nothing failed";
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(watcher->fileStats().contains(order[i].toStdString()), i < hang) << i;

    // The next scan gives each left file a run of its own: the one that hangs
    // again is stopped and reported; what comes after it is still due.
    seen_.reports.clear();
    stopWhenHanging(waits, at(order[hang]));
    scanAndSettle(*watcher);
    ASSERT_EQ(titles(), QStringList{compileFailed});
    EXPECT_TRUE(descriptions().front().startsWith(
        QStringLiteral("Stopped after 0 s, before the compiler had finished ") + at(order[hang])))
        << descriptions().front().toStdString();
    EXPECT_EQ(tools_.beeper.beeps, 1);
    EXPECT_TRUE(watcher->fileStats().contains(order[hang].toStdString())) << "not retried until it changes";
    EXPECT_EQ(runs().mid(1).first(), QStringList{QFileInfo(at(order[hang])).fileName()});

    // And the scan after that compiles the rest.
    seen_.reports.clear();
    waits.stopOnceExists(QString());
    scanAndSettle(*watcher);
    EXPECT_EQ(titles(), QStringList(3 - hang, compileSucceeded));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(watcher->fileStats().contains(order[i].toStdString())) << i;
    EXPECT_EQ(tools_.beeper.beeps, 1);
}

INSTANTIATE_TEST_SUITE_P(HangsAt, WatcherStopInARunTest,
                         ::testing::Values(StopCase{"First", 0}, StopCase{"Middle", 1}, StopCase{"Last", 3}),
                         [](const auto &info) { return std::string(info.param.name); });

// A change while the folder's scan runs makes it due for exactly one more
// scan once that one is over, however many changes come.

TEST_F(WatcherBatchTest, ChangesDuringAScanGiveExactlyOneMoreScan)
{
    settings(1, 1);
    const QStringList order = sourcesInWalkOrder({"after s9", "ok"});
    CountedWalks files;
    Services counted = services();
    counted.files = &files;
    std::unique_ptr<Watcher> watcher = Watcher::initWithURL(QUrl::fromLocalFile(tree_.path()), counted);
    ASSERT_TRUE(watcher->isCompiling());
    EXPECT_EQ(files.walks, 1);
    // Saved again while its scan runs, three times over.
    setDate(order[1], {baseDate.seconds + 1, 0});
    for (int i = 0; i < 3; ++i)
        watcher->compileModifiedFiles();
    EXPECT_EQ(files.walks, 1) << "no scan while one runs";
    // Lets the first source's run end.
    write(QStringLiteral("s9.js"), "");
    ASSERT_TRUE(settle(*watcher));
    EXPECT_EQ(files.walks, 2);
    EXPECT_EQ(descriptions(), (QStringList{at(order[0]), at(order[1]), at(order[1])}));
}

// Removing a folder whose scan runs ends its compilers and drops what it had
// still to report.
TEST_F(WatcherBatchTest, DestroyingARecordStopsItsCompilersAndDropsItsReports)
{
    settings(1, 1);
    const QStringList order = sourcesInWalkOrder({"hang", "ok"});
    std::unique_ptr<Watcher> watcher = Watcher::initWithURL(QUrl::fromLocalFile(tree_.path()), services());
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(at(order[0]) + QStringLiteral(".running")); }));
    watcher.reset();
    ASSERT_TRUE(waitFor([&] { return services().processes->running() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(seen_.reports.isEmpty());
    EXPECT_TRUE(tools_.notifier.notifications.isEmpty());
    EXPECT_EQ(runs().size(), 1);
    EXPECT_EQ(tools_.beeper.beeps, 0);
}

namespace {

// Removing a folder while its scan of several files reports leaves nothing
// of that scan in the sink: it hears the scan end, stopped.
class WatcherRemovedMidScanTest : public WatcherBatchTest, public ::testing::WithParamInterface<int> {};

TEST_P(WatcherRemovedMidScanTest, LeavesNoScanBehindInTheSink)
{
    settings(1, 1);
    QList<QByteArray> words(GetParam(), "ok");
    words[1] = "hang";
    const QStringList order = sourcesInWalkOrder(words);
    std::unique_ptr<Watcher> watcher = Watcher::initWithURL(QUrl::fromLocalFile(tree_.path()), services());
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(at(order[1]) + QStringLiteral(".running")); }));
    ASSERT_TRUE(waitFor([&] { return !seen_.reports.isEmpty(); })) << "the scan has begun reporting";
    watcher.reset();

    ASSERT_EQ(seen_.summaries.size(), 1);
    EXPECT_TRUE(seen_.summaries.front().stopped);
    EXPECT_EQ(seen_.summaries.front().succeeded, 1);
    EXPECT_EQ(seen_.summaries.front().left, GetParam() - 1);
    EXPECT_EQ(tools_.reports().holdings().scans, 0);
    ASSERT_TRUE(waitFor([&] { return services().processes->running() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Files, WatcherRemovedMidScanTest, ::testing::Values(2, 6),
                         [](const auto &info) { return std::to_string(info.param) + "Files"; });

// One Stop ends the compiles of every folder: it beeps once, however many
// folders and compiles it ended, and the next Stop beeps again.
struct StopAcrossCase {
    const char *name;
    int folders;
    int hangingEach;
};

void PrintTo(const StopAcrossCase &row, std::ostream *out)
{
    *out << row.name;
}

class WatcherStopAcrossFoldersTest : public WatcherBatchTest,
                                     public ::testing::WithParamInterface<StopAcrossCase> {};

TEST_P(WatcherStopAcrossFoldersTest, BeepsOncePerStop)
{
    const StopAcrossCase &row = GetParam();
    settings(row.folders * row.hangingEach, 1);
    std::vector<std::unique_ptr<TemporaryFolder>> trees;
    QStringList hanging;
    for (int f = 0; f < row.folders; ++f) {
        trees.push_back(std::make_unique<TemporaryFolder>());
        ASSERT_TRUE(trees.back()->isValid());
        for (int i = 0; i < row.hangingEach; ++i) {
            hanging.append(trees.back()->filePath(QStringLiteral("h%1.coffee").arg(i)));
            QFile source(hanging.last());
            ASSERT_TRUE(source.open(QIODevice::WriteOnly));
            source.write("hang\n");
        }
    }
    const auto allHang = [&] {
        return waitFor([&] {
            return std::all_of(hanging.begin(), hanging.end(), [](const QString &source) {
                return QFileInfo::exists(source + QStringLiteral(".running"));
            });
        });
    };
    std::vector<std::unique_ptr<Watcher>> records;
    for (const auto &tree : trees)
        records.push_back(Watcher::initWithURL(QUrl::fromLocalFile(tree->path()), services()));
    const auto stopAndSettle = [&] {
        services().processes->stopAll();
        for (const auto &record : records)
            ASSERT_TRUE(settle(*record));
    };

    ASSERT_TRUE(allHang());
    stopAndSettle();
    EXPECT_EQ(seen_.reports.size(), hanging.size()) << "every compile stopped is reported";
    EXPECT_EQ(tools_.beeper.beeps, 1);

    // Saved again: the next Stop is a Stop of its own.
    for (const QString &source : hanging) {
        QFile::remove(source + QStringLiteral(".running"));
        const timespec later[2] = {{baseDate.seconds, 0}, {baseDate.seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(source).constData(), later, 0), 0);
    }
    for (const auto &record : records)
        record->compileModifiedFiles();
    ASSERT_TRUE(allHang());
    stopAndSettle();
    EXPECT_EQ(tools_.beeper.beeps, 2);
}

INSTANTIATE_TEST_SUITE_P(Stops, WatcherStopAcrossFoldersTest,
                         ::testing::Values(StopAcrossCase{"TwoFoldersOfOne", 2, 1},
                                           StopAcrossCase{"ThreeFoldersOfTwo", 3, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
