// What the inotify source does where inotify cannot serve: a reached watch or
// instance limit (hit for real inside a user namespace of its own) and a tree it
// is told to poll.
#include "platform/desktop/ProblemReporter.h"
#include "support/FolderEventSourceFixture.h"
#include "support/LimitedNamespace.h"
#include "support/MissingTool.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class PrintingReporter : public ProblemReporter {
public:
    void report(const QString &text) override
    {
        texts << text;
        std::printf("console: %s\n", text.toUtf8().constData());
        std::fflush(stdout);
    }
    QStringList texts;
};

// ---- system limits, reached for real ----------------------------------------------

struct LimitCase {
    const char *name;
    const char *setting; // under /proc/sys/user of the new namespace
    const char *value;   // written there before the probe runs
    const char *mode;    // what describe must say about the tree
    const char *fixCommand;
};

void PrintTo(const LimitCase &c, std::ostream *out)
{
    *out << c.name;
}

class LimitTest : public FolderEventSourceFixture, public ::testing::WithParamInterface<LimitCase> {
protected:
    static constexpr const char *childVariable = "TORVANE_FES_LIMIT_CHILD";
    static constexpr int folderCount = 24;

    static QString folderName(int i) { return QStringLiteral("tree/f%1/sub").arg(i); }

    // The child half: runs inside the namespace whose limit is low, prints
    // what it saw, one "key: value" a line.
    void runAsChild(const QString &treeRoot)
    {
        PrintingReporter console;
        source->setReporter(&console);
        source->setPollInterval(200);
        source->setLatency(0.1);
        const bool started = source->start({treeRoot});
        std::printf("started: %d\n", started ? 1 : 0);
        std::printf("describe: %s\n", source->describe().toUtf8().constData());
        std::printf("polled: %lld\n", static_cast<long long>(source->polledFolderCount()));
        std::fflush(stdout);

        QStringList expected;
        for (int i = 0; i < folderCount; ++i) {
            const QString folder = treeRoot + QStringLiteral("/f%1/sub").arg(i);
            QFile file(folder + QStringLiteral("/x.coffee"));
            if (file.open(QIODevice::WriteOnly))
                file.write("x");
            expected << folder;
        }
        // A folder made after start, in the part that is not watched.
        QDir().mkpath(treeRoot + QStringLiteral("/f%1/late").arg(folderCount - 1));
        expected << treeRoot + QStringLiteral("/f%1/late").arg(folderCount - 1);
        handler.waitFor(
            [&] {
                return std::all_of(expected.cbegin(), expected.cend(),
                                   [&](const QString &path) { return handler.has(path); });
            },
            30000);
        int seen = 0;
        for (const QString &path : expected) {
            if (handler.has(path))
                ++seen;
            else
                std::printf("not reported: %s\n", path.toUtf8().constData());
        }
        std::printf("reported: %d of %lld\n", seen, static_cast<long long>(expected.size()));
        std::printf("console lines: %lld\n", static_cast<long long>(console.texts.size()));
        std::fflush(stdout);
    }
};

TEST_P(LimitTest, SaysWhichLimitAndHowToRaiseItAndKeepsReportingByPolling)
{
    const LimitCase &c = GetParam();
    if (qEnvironmentVariableIsSet(childVariable)) {
        runAsChild(qEnvironmentVariable(childVariable));
        return;
    }
    const LimitedNamespace limits{QString::fromLatin1(c.setting), QString::fromLatin1(c.value)};
    if (const QString tool = LimitedNamespace::missingTool(); !tool.isEmpty())
        TORVANE_MISSING_TOOL() << tool.toStdString();
    if (const QString why = limits.whyUnavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();

    for (int i = 0; i < folderCount; ++i)
        ASSERT_TRUE(tree.mkdirs(folderName(i)));
    const LimitedNamespace::Run child = limits.runCurrentTest(childVariable, tree.path("tree"), 120000);
    ASSERT_TRUE(child.finished);
    const QString &output = child.output;
    SCOPED_TRACE(output.toStdString());
    ASSERT_EQ(child.exitCode, 0) << child.errors.toStdString();

    EXPECT_TRUE(output.contains("started: 1"));
    // Said once, in plain words, with the setting, its value and the fix.
    EXPECT_TRUE(output.contains("console lines: 1"));
    EXPECT_FALSE(output.contains("No space left on device"));
    EXPECT_FALSE(output.contains("Too many open files"));
    const QString consoleLine =
        output.section(QStringLiteral("console: "), 1).section(QLatin1Char('\n'), 0, 0);
    EXPECT_TRUE(consoleLine.contains(QStringLiteral("user.%1").arg(c.setting))) << consoleLine.toStdString();
    EXPECT_TRUE(consoleLine.contains(QStringLiteral(" %1 ").arg(c.value))) << consoleLine.toStdString();
    EXPECT_TRUE(consoleLine.contains(QLatin1String(c.fixCommand))) << consoleLine.toStdString();
    const QString describe = output.section(QStringLiteral("describe: "), 1).section(QLatin1Char('\n'), 0, 0);
    EXPECT_TRUE(describe.contains(QLatin1String(c.mode))) << describe.toStdString();
    EXPECT_TRUE(describe.contains(QLatin1String("limit reached"))) << describe.toStdString();
    EXPECT_FALSE(output.contains("polled: 0\n"));
    EXPECT_TRUE(output.contains(QStringLiteral("reported: %1 of %1").arg(folderCount + 1)));
}

INSTANTIATE_TEST_SUITE_P(Limits, LimitTest,
                         ::testing::Values(LimitCase{"Watches", "max_inotify_watches", "10", "(events, ",
                                                     "sudo sysctl user.max_inotify_watches=524288"},
                                           LimitCase{
                                               "Instances", "max_inotify_instances", "0",
                                               "(polled: inotify instance limit; changes seen within 0.2 s)",
                                               "sudo sysctl user.max_inotify_instances=1024"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- polling asked for on a local folder ---------------------------------------------

struct PollCase {
    const char *name;
    std::function<bool(const ScratchTree &)> change;
    QStringList expected;
};

void PrintTo(const PollCase &c, std::ostream *out)
{
    *out << c.name;
}

class PollingTest : public FolderEventSourceFixture, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollingTest, ReportsChangesAsEventsWould)
{
    const PollCase &c = GetParam();
    ASSERT_TRUE(tree.mkdirs("w/a/b") && tree.write("w/old.txt") && tree.write("w/a/b/deep.txt"));
    source->setPolledPaths({tree.path("w") + "/"});
    source->setPollInterval(200);
    ASSERT_TRUE(startOn({"w"}));
    EXPECT_EQ(source->watchCount(), 0);
    ASSERT_TRUE(settlePolling());
    EXPECT_EQ(source->polledFolderCount(), 3);
    EXPECT_TRUE(
        source->describe().contains(tree.path("w") + " (polled: asked for; changes seen within 0.2 s)"))
        << source->describe().toStdString();

    ASSERT_TRUE(c.change(tree));
    ASSERT_TRUE(handler.waitFor([&] { return handler.events().size() >= std::size_t(c.expected.size()); }));
    source->flushPending();
    EXPECT_EQ(reportedSorted(), c.expected);
}

// Changes inside the tree; a root that goes is a case of its own, since one
// that goes while the first listing runs takes the folders listed so far along.
// Each is one step: what is new is made outside the tree and moved in, since a
// pass that came between a file's making and its writing would rightly report
// two changes.
const PollCase insideChanges[] = {
    PollCase{"FileCreated",
             [](auto &t) {
                 return t.mkdirs("made") && t.write("made/app.coffee") &&
                        t.rename("made/app.coffee", "w/app.coffee");
             },
             {"w"}},
    PollCase{"FileRewrittenInPlace", [](auto &t) { return t.rewriteInPlace("w/old.txt"); }, {"w"}},
    PollCase{"FileTouched", [](auto &t) { return t.touch("w/old.txt"); }, {"w"}},
    PollCase{"FileInSubFolder",
             [](auto &t) {
                 return t.mkdirs("made") && t.write("made/x.coffee") &&
                        t.rename("made/x.coffee", "w/a/b/x.coffee");
             },
             {"w/a/b"}},
    PollCase{"NewFolderWithFile",
             [](auto &t) {
                 return t.mkdirs("made/new") && t.write("made/new/x.coffee") &&
                        t.rename("made/new", "w/a/new");
             },
             {"w/a", "w/a/new"}}};
const PollCase rootChanges[] = {
    PollCase{"WatchedFolderDeleted", [](auto &t) { return t.removeTree("w"); }, {"w"}},
    PollCase{"WatchedFolderRenamed", [](auto &t) { return t.rename("w", "w2"); }, {"w"}}};

std::string caseName(const ::testing::TestParamInfo<PollCase> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Changes, PollingTest, ::testing::ValuesIn(insideChanges), caseName);
INSTANTIATE_TEST_SUITE_P(RootChanges, PollingTest, ::testing::ValuesIn(rootChanges), caseName);

// The first listing of a polled tree is taken on the poller's thread: a change
// made right after the start may land before or after it reaches the folder,
// and is reported once either way.
class EarlyPollingTest : public PollingTest {};

TEST_P(EarlyPollingTest, ReportsAChangeMadeWhileTheFirstListingRuns)
{
    const PollCase &c = GetParam();
    ASSERT_TRUE(tree.mkdirs("w/a/b") && tree.write("w/old.txt") && tree.write("w/a/b/deep.txt"));
    ASSERT_TRUE(waitForNewChangeTimes());
    source->setPolledPaths({tree.path("w")});
    source->setPollInterval(200);
    ASSERT_TRUE(startOn({"w"}));
    ASSERT_TRUE(c.change(tree));
    ASSERT_TRUE(handler.waitFor([&] { return handler.events().size() >= std::size_t(c.expected.size()); }));
    ASSERT_TRUE(handler.waitFor([&] { return source->polledFoldersListed(); }));
    source->flushPending();
    EXPECT_EQ(reportedSorted(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Changes, EarlyPollingTest, ::testing::ValuesIn(insideChanges), caseName);

class PollingDefaultsTest : public FolderEventSourceFixture {};

TEST_F(PollingDefaultsTest, UsesTwoSecondsUnlessToldOtherwiseAndFollowsNoLinks)
{
    ASSERT_TRUE(tree.mkdirs("w/a"));
    ASSERT_TRUE(tree.symlink(".", "w/self") && tree.symlink("/usr", "w/a/usr"));
    source->setPolledPaths({tree.path("w")});
    ASSERT_TRUE(startOn({"w"}));
    ASSERT_TRUE(settlePolling());
    EXPECT_EQ(source->polledFolderCount(), 2);
    EXPECT_TRUE(source->describe().contains(QStringLiteral("changes seen within 2 s")))
        << source->describe().toStdString();
    EXPECT_TRUE(source->hasActiveTimer());
    ASSERT_TRUE(tree.write("w/a/x.coffee"));
    ASSERT_TRUE(waitAndSettle("w/a", 20000));
    EXPECT_EQ(reported(), QStringList{"w/a"});
    source->stop();
    EXPECT_FALSE(source->hasActiveTimer());
}

} // namespace
