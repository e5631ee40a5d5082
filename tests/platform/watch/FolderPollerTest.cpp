// The polling fallback on its own, on real folders: when its timer runs, that
// a change of any entry of a folder, however many it holds, changes that
// folder's digest, and that nothing made after a region is added is missed
// while its first listing is taken on the polling thread.
#include "platform/watch/FolderPoller.h"

#include "support/FolderEventSourceFixture.h"
#include "support/ScratchTree.h"
#include "support/Waiting.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(FolderPollerTest, ItsTimerRunsOnlyWhileItHasSomethingToPoll)
{
    ScratchTree tree;
    ASSERT_TRUE(tree.mkdirs("w"));
    ASSERT_TRUE(waitForNewChangeTimes());
    QStringList reports;
    FolderPoller poller([&](const QString &path) { reports << path; });
    EXPECT_FALSE(poller.timerActive());
    EXPECT_EQ(poller.interval(), 2000);
    poller.addRegion(1, QFile::encodeName(tree.path("w")), QStringLiteral("W"), false, false);
    EXPECT_TRUE(poller.timerActive());
    ASSERT_TRUE(waitFor([&] { return poller.listed(); }));
    ASSERT_TRUE(tree.write("w/x"));
    ASSERT_TRUE(passOver(poller));
    EXPECT_EQ(reports, QStringList{"W"});
    // A sub-region whose folder went is reported once and dropped.
    ASSERT_TRUE(tree.removeTree("w"));
    ASSERT_TRUE(passOver(poller));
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
    ASSERT_TRUE(passOver(poller));
    EXPECT_EQ(poller.folderCount(), 2);

    for (int i = 0; i < fileCount; i += 97) {
        reports.clear();
        ASSERT_TRUE(tree.touch(fileName(i)));
        ASSERT_TRUE(passOver(poller));
        EXPECT_EQ(reports, QStringList{"W"}) << fileName(i).toStdString();
    }
    reports.clear();
    ASSERT_TRUE(passOver(poller));
    EXPECT_TRUE(reports.isEmpty());
}

// The walks go on while the thread that owns the poller is busy elsewhere, and
// what they find is reported on that thread once it serves its events again.
TEST(FolderPollerTest, WalksOffItsOwnersThreadAndReportsOnIt)
{
    ScratchTree tree;
    ASSERT_TRUE(tree.mkdirs("w/a/b"));
    ASSERT_TRUE(waitForNewChangeTimes());
    QStringList reports;
    QThread *reportedOn = nullptr;
    FolderPoller poller([&](const QString &path) {
        reports << path;
        reportedOn = QThread::currentThread();
    });
    poller.setInterval(20);
    poller.addRegion(1, QFile::encodeName(tree.path("w")), QStringLiteral("W"), true, false);
    // One step: a pass between the file's making and its writing would
    // rightly see two changes.
    ASSERT_TRUE(tree.mkdirs("made") && tree.write("made/x.coffee"));
    ASSERT_TRUE(tree.rename("made/x.coffee", "w/a/b/x.coffee"));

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

// The first listing runs on the polling thread, so a change right after the
// add may land before or after the listing reaches its folder: either way it
// is reported, once, and the folders nobody touched are not.
// Each change is one step: what is new is made outside the region and moved
// in, since a listing that came between a folder's making and the writing of
// its file would rightly see two changes.
struct EarlyChange {
    const char *name;
    std::function<bool(const ScratchTree &)> change;
    QStringList expected;
};

void PrintTo(const EarlyChange &c, std::ostream *out)
{
    *out << c.name;
}

class EarlyChangeTest : public ::testing::TestWithParam<EarlyChange> {};

TEST_P(EarlyChangeTest, AChangeRightAfterTheAddIsReportedOnce)
{
    ScratchTree tree;
    ASSERT_TRUE(tree.mkdirs("w/a/b") && tree.mkdirs("w/c") && tree.write("w/a/old.txt"));
    // Enough folders that the listing is still under way after the change.
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(tree.mkdirs(QStringLiteral("w/c/%1").arg(i)));
    ASSERT_TRUE(waitForNewChangeTimes());
    QStringList reports;
    FolderPoller poller([&](const QString &path) { reports << path; });
    poller.addRegion(1, QFile::encodeName(tree.path("w")), QStringLiteral("W"), true, false);
    ASSERT_TRUE(GetParam().change(tree));
    ASSERT_TRUE(passOver(poller));
    ASSERT_TRUE(passOver(poller));
    reports.sort();
    EXPECT_EQ(reports, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, EarlyChangeTest,
    ::testing::Values(
        EarlyChange{"FileRewritten", [](auto &t) { return t.rewriteInPlace("w/a/old.txt"); }, {"W/a"}},
        EarlyChange{"FileCreatedDeep",
                    [](auto &t) {
                        return t.mkdirs("made") && t.write("made/x.coffee") &&
                               t.rename("made/x.coffee", "w/a/b/x.coffee");
                    },
                    {"W/a/b"}},
        EarlyChange{"FolderMade",
                    [](auto &t) {
                        return t.mkdirs("made/new") && t.write("made/new/x.coffee") &&
                               t.rename("made/new", "w/a/new");
                    },
                    {"W/a", "W/a/new"}},
        EarlyChange{"FileRemoved", [](auto &t) { return t.remove("w/a/old.txt"); }, {"W/a"}}),
    [](const auto &info) { return std::string(info.param.name); });

// An entry that goes while the first listing is reading its folder, after
// the listing has read it: the folder's own time tells of the change, so the
// listing must hold the folder without the entry, or the next pass reports the
// same change again. The listing's progress is told by the reads of the
// folder that inotify reports, one for each batch of entries: by the second,
// every entry of the first batch has been looked at.
TEST(FolderPollerTest, AnEntryThatGoesWhileItsFolderIsFirstListedIsReportedOnce)
{
    ScratchTree tree;
    ASSERT_TRUE(tree.mkdirs("w"));
    // Many batches of entries, so that the listing goes on well after the
    // second read.
    for (int i = 0; i < 20000; ++i)
        ASSERT_TRUE(tree.write(QStringLiteral("w/f%1").arg(i)));
    const QByteArray folder = QFile::encodeName(tree.path("w"));
    QByteArray firstListed;
    {
        DIR *dir = ::opendir(folder.constData());
        ASSERT_NE(dir, nullptr);
        while (const dirent *entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                firstListed = entry->d_name;
                break;
            }
        }
        ::closedir(dir);
    }
    ASSERT_FALSE(firstListed.isEmpty());
    const int reads = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(reads, 0);
    ASSERT_GE(::inotify_add_watch(reads, folder.constData(), IN_ACCESS), 0);
    ASSERT_TRUE(waitForNewChangeTimes());

    QStringList reports;
    FolderPoller poller([&](const QString &path) { reports << path; });
    poller.addRegion(1, folder, QStringLiteral("W"), true, false);
    int accesses = 0;
    const QDeadlineTimer bound(30000);
    while (accesses < 2 && !bound.hasExpired()) {
        pollfd ready{reads, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        alignas(inotify_event) char events[4096];
        const ssize_t length = ::read(reads, events, sizeof events);
        for (ssize_t at = 0; at < length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + at);
            accesses += (event->mask & IN_ACCESS) != 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(reads);
    ASSERT_EQ(accesses, 2);
    ASSERT_TRUE(tree.remove(QStringLiteral("w/") + QFile::decodeName(firstListed)));

    ASSERT_TRUE(passOver(poller));
    ASSERT_TRUE(passOver(poller));
    EXPECT_EQ(reports, QStringList{"W"});
}

// A region added for a folder that has just appeared reports every folder of
// its first listing, as inotify reports a new folder's contents.
TEST(FolderPollerTest, AskedToReportWhatItFindsTheFirstListingNamesEveryFolder)
{
    ScratchTree tree;
    ASSERT_TRUE(tree.mkdirs("w/a"));
    QStringList reports;
    FolderPoller poller([&](const QString &path) { reports << path; });
    poller.addRegion(1, QFile::encodeName(tree.path("w")), QStringLiteral("W"), true, true);
    ASSERT_TRUE(passOver(poller));
    EXPECT_TRUE(poller.listed());
    EXPECT_EQ(poller.folderCount(), 2);
    reports.sort();
    EXPECT_EQ(reports, (QStringList{"W", "W/a"}));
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

// The packages a project installed are not the user's: the poller does not
// list them, so a change inside them reaches no one, while their folder
// coming or going is a change of the folder holding it.
TEST(FolderPollerTest, ADependencyFolderBelowTheRegionIsNotListed)
{
    ScratchTree tree;
    ASSERT_TRUE(tree.mkdirs("w/node_modules/pkg"));
    ASSERT_TRUE(tree.mkdirs("w/src"));
    ASSERT_TRUE(waitForNewChangeTimes());
    QStringList reports;
    FolderPoller poller([&](const QString &path) { reports << path; });
    poller.addRegion(1, QFile::encodeName(tree.path("w")), QStringLiteral("W"), true, false);
    ASSERT_TRUE(waitFor([&] { return poller.listed(); }));
    // What the first listing took for changes made around the call is not
    // this test's.
    ASSERT_TRUE(passOver(poller));
    reports.clear();
    ASSERT_TRUE(tree.write("w/node_modules/pkg/index.coffee"));
    ASSERT_TRUE(tree.write("w/node_modules/added.coffee"));
    ASSERT_TRUE(passOver(poller));
    EXPECT_TRUE(reports.isEmpty()) << reports.join(' ').toStdString();
    ASSERT_TRUE(tree.write("w/src/app.coffee"));
    ASSERT_TRUE(passOver(poller));
    EXPECT_EQ(reports, QStringList{"W/src"});
}
