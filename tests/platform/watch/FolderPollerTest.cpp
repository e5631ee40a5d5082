// The polling fallback on its own, on real folders: when its timer runs, and
// that a change of any entry of a folder, however many it holds, changes that
// folder's digest.
#include "platform/watch/FolderPoller.h"

#include "support/ScratchTree.h"
#include "support/Waiting.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(FolderPollerTest, ItsTimerRunsOnlyWhileItHasSomethingToPoll)
{
    ScratchTree tree;
    ASSERT_TRUE(tree.mkdirs("w"));
    QStringList reports;
    FolderPoller poller([&](const QString &path) { reports << path; });
    EXPECT_FALSE(poller.timerActive());
    EXPECT_EQ(poller.interval(), 2000);
    poller.addRegion(1, QFile::encodeName(tree.path("w")), QStringLiteral("W"), false, false);
    EXPECT_TRUE(poller.timerActive());
    ASSERT_TRUE(tree.write("w/x"));
    poller.pollNow();
    EXPECT_EQ(reports, QStringList{"W"});
    // A sub-region whose folder went is reported once and dropped.
    ASSERT_TRUE(tree.removeTree("w"));
    poller.pollNow();
    EXPECT_EQ(reports, (QStringList{"W", "W"}));
    EXPECT_EQ(poller.regionCount(), 0);
    EXPECT_FALSE(poller.timerActive());
}

// Far more entries than one read of the directory returns, so the files
// touched below lie in every part of the listing, hidden ones included.
TEST(FolderPollerTest, AChangeOfAnyEntryOfALargeFolderIsReported)
{
    ScratchTree tree;
    ASSERT_TRUE(tree.mkdirs("w/sub"));
    constexpr int fileCount = 2000;
    const auto fileName = [](int i) {
        return QStringLiteral("w/%1file-with-a-long-name-to-fill-the-buffer-%2")
            .arg(i % 7 == 0 ? QStringLiteral(".") : QString())
            .arg(i);
    };
    for (int i = 0; i < fileCount; ++i)
        ASSERT_TRUE(tree.write(fileName(i)));
    QStringList reports;
    FolderPoller poller([&](const QString &path) { reports << path; });
    poller.addRegion(1, QFile::encodeName(tree.path("w")), QStringLiteral("W"), true, false);
    EXPECT_EQ(poller.folderCount(), 2);

    for (int i = 0; i < fileCount; i += 97) {
        reports.clear();
        ASSERT_TRUE(tree.touch(fileName(i)));
        poller.pollNow();
        EXPECT_EQ(reports, QStringList{"W"}) << fileName(i).toStdString();
    }
    reports.clear();
    poller.pollNow();
    EXPECT_TRUE(reports.isEmpty());
}

// The walks go on while the thread that owns the poller is busy elsewhere, and
// what they find is reported on that thread once it serves its events again.
TEST(FolderPollerTest, WalksOffItsOwnersThreadAndReportsOnIt)
{
    ScratchTree tree;
    ASSERT_TRUE(tree.mkdirs("w/a/b"));
    QStringList reports;
    QThread *reportedOn = nullptr;
    FolderPoller poller([&](const QString &path) {
        reports << path;
        reportedOn = QThread::currentThread();
    });
    poller.setInterval(20);
    poller.addRegion(1, QFile::encodeName(tree.path("w")), QStringLiteral("W"), true, false);
    ASSERT_TRUE(tree.write("w/a/b/x.coffee"));

    // Not serving events here at all: only another thread can be walking.
    const std::uint64_t before = poller.walkCount();
    QDeadlineTimer bound(30000);
    while (poller.walkCount() < before + 2 && !bound.hasExpired())
        std::this_thread::yield();
    ASSERT_GE(poller.walkCount(), before + 2);
    EXPECT_TRUE(reports.isEmpty()) << "nothing is reported outside the owner's event loop";

    ASSERT_TRUE(waitFor([&] { return !reports.isEmpty(); }));
    EXPECT_EQ(reports, QStringList{"W/a/b"});
    EXPECT_EQ(reportedOn, QThread::currentThread());
}

TEST(FolderPollerTest, SaysHowLongAChangeMayTakeToBeSeen)
{
    ScratchTree tree;
    ASSERT_TRUE(tree.mkdirs("w/a"));
    FolderPoller poller([](const QString &) {});
    poller.addRegion(1, QFile::encodeName(tree.path("w")), QStringLiteral("W"), true, false);
    // A walk of two folders costs far less than a twentieth of the interval.
    EXPECT_EQ(poller.delayMs(1), FolderPoller::defaultIntervalMs);
    poller.removeRegions(1);
    EXPECT_FALSE(poller.timerActive());
}

} // namespace
