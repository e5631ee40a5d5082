#pragma once

#include "platform/watch/InotifyFolderEventSource.h"

#include "support/RecordingFolderEventHandler.h"
#include "support/ScratchTree.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// Readable failure messages for the path lists the tests compare.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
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
