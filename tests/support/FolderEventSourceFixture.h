#pragma once

#include "platform/watch/FolderPoller.h"
#include "platform/watch/InotifyFolderEventSource.h"

#include "support/RecordingFolderEventHandler.h"
#include "support/ScratchTree.h"
#include "support/Waiting.h"

#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <ostream>
#include <thread>

// Readable failure messages for the path lists the tests compare.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

// Waits for the clock that stamps changes to move on, so that everything made
// so far is older than what a polled tree's first listing counts as a change
// since it was added (which otherwise includes changes of the same tick). One
// tick of the coarse clock is not enough: the kernel may stamp a change with
// a fine-grained time ahead of that clock (for a file whose times were just
// read, and no older than that for every change after it), and a late tick
// can leave the coarse clock behind such a stamp. The precise clock read now
// is no older than any stamp given so far: once the coarse clock passes it,
// every change made so far is older than a region added from then on.
inline bool waitForNewChangeTimes()
{
    timespec start{};
    ::clock_gettime(CLOCK_REALTIME, &start);
    const QDeadlineTimer bound(10000);
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > start.tv_sec || (now.tv_sec == start.tv_sec && now.tv_nsec > start.tv_nsec))
            return true;
        if (bound.hasExpired())
            return false;
        std::this_thread::yield();
    }
}

// One whole pass of poller after everything done so far, with what it found
// reported.
inline ::testing::AssertionResult passOver(FolderPoller &poller)
{
    const std::uint64_t pass = poller.askForPass();
    if (!waitFor([&] { return poller.passDone(pass); }))
        return ::testing::AssertionFailure() << "no pass within the bound";
    poller.reportFound();
    return ::testing::AssertionSuccess();
}

// A source on a scratch tree with a recording handler; paths in the helpers
// are relative to the scratch tree's root.
class FolderEventSourceFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tree.isValid());
        source->setHandler(&handler);
        source->setLatency(latency);
    }

    bool startOn(const QStringList &relativePaths)
    {
        QStringList paths;
        for (const QString &relative : relativePaths)
            paths << tree.path(relative);
        return source->start(paths);
    }

    // Waits for the path, then delivers whatever else was read, so that a
    // check of the whole list afterwards sees everything the change caused.
    bool waitAndSettle(const QString &relative, int timeoutMs = 15000)
    {
        const bool arrived = handler.waitForPath(tree.path(relative), timeoutMs);
        source->flushPending();
        return arrived;
    }

    // Waits for the first listings of the polled trees, then hands over and
    // forgets what they found, so that a test sees only its own changes.
    bool settlePolling()
    {
        const bool listed = handler.waitFor([&] { return source->polledFoldersListed(); });
        source->flushPending();
        handler.clear();
        return listed;
    }

    // The reported paths relative to the scratch root ("" for the root).
    QStringList reported() const
    {
        QStringList relative;
        for (const QString &path : handler.paths())
            relative << (path == tree.root() ? QString() : path.mid(tree.root().size() + 1));
        return relative;
    }

    QStringList reportedSorted() const
    {
        QStringList relative = reported();
        relative.sort();
        return relative;
    }

    static constexpr double latency = 0.2;
    ScratchTree tree;
    RecordingFolderEventHandler handler;
    std::unique_ptr<InotifyFolderEventSource> source = InotifyFolderEventSource::create();
};
