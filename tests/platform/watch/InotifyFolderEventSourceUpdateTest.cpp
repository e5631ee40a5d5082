// Changing the watched list in place: trees that stay keep their watches and
// whatever the kernel has queued for them, only new trees are armed, and trees
// no longer listed are let go.
#include "support/FolderEventSourceFixture.h"

#include <gtest/gtest.h>

namespace {

// Each test has the source watch folders of the fixture's tree, swaps the list through update(),
// then checks the watch count, the description or the folders reported after new writes. The
// writes come before or after the swap, depending on whether queued, pending or later changes are
// under test.
class UpdateTest : public FolderEventSourceFixture {
protected:
    // Order and duplicates in the list pass through unchanged, as tests below depend on both. The
    // result is update()'s own: false for an empty list.
    bool updateTo(const QStringList &relativePaths)
    {
        QStringList paths;
        for (const QString &relative : relativePaths)
            paths << tree.path(relative);
        return source->update(paths);
    }
};

TEST_F(UpdateTest, AKeptTreeLosesNothingTheKernelQueuedBeforeTheUpdate)
{
    ASSERT_TRUE(tree.mkdirs("a/src") && tree.mkdirs("b") && tree.mkdirs("c"));
    ASSERT_TRUE(startOn({"a", "b"}));
    // Queued in the kernel and not read yet when the list changes.
    ASSERT_TRUE(tree.write("a/src/x.coffee"));
    // Only a is in both lists. Arming it afresh could lose the write above, as a new watch tells
    // nothing of earlier changes.
    ASSERT_TRUE(updateTo({"a", "c"}));
    ASSERT_TRUE(waitAndSettle("a/src"));
    EXPECT_EQ(reported(), QStringList{"a/src"});
}

TEST_F(UpdateTest, ChangesReadButNotDeliveredStayPending)
{
    ASSERT_TRUE(tree.mkdirs("a") && tree.mkdirs("b"));
    source->setLatency(30);
    ASSERT_TRUE(startOn({"a"}));
    ASSERT_TRUE(tree.write("a/x.coffee"));
    // A pending count of 1 shows the change has left the kernel's queue, and the long latency
    // holds it undelivered across the update.
    ASSERT_TRUE(handler.waitFor([&] { return source->pendingCount() == 1; }));
    ASSERT_TRUE(updateTo({"a", "b"}));
    EXPECT_EQ(source->pendingCount(), 1);
    ASSERT_TRUE(source->flushPending());
    EXPECT_EQ(reported(), QStringList{"a"});
}

TEST_F(UpdateTest, OnlyNewTreesAreArmedAndRemovedOnesLetGo)
{
    ASSERT_TRUE(tree.mkdirs("big/1/2/3") && tree.mkdirs("big/4") && tree.mkdirs("small/s") &&
                tree.mkdirs("gone/g"));
    ASSERT_TRUE(startOn({"big", "gone"}));
    const int bigAndGone = source->watchCount();
    ASSERT_TRUE(updateTo({"big"}));
    const int big = source->watchCount();
    EXPECT_LT(big, bigAndGone);
    // small is new yet listed first, so the description has to follow the list, not the order of
    // arming.
    ASSERT_TRUE(updateTo({"small", "big"}));
    EXPECT_GT(source->watchCount(), big);
    EXPECT_TRUE(source->describe().startsWith(QStringLiteral("2 folders")))
        << source->describe().toStdString();
    EXPECT_LT(source->describe().indexOf(tree.path("small")), source->describe().indexOf(tree.path("big")))
        << "described in list order";

    // gone is written first, so an event from a watch left on it would be queued ahead of the two
    // waited for.
    ASSERT_TRUE(tree.write("gone/g/x"));
    ASSERT_TRUE(tree.write("small/s/x"));
    ASSERT_TRUE(tree.write("big/1/2/3/x"));
    ASSERT_TRUE(handler.waitFor(
        [&] { return handler.has(tree.path("small/s")) && handler.has(tree.path("big/1/2/3")); }));
    source->flushPending();
    EXPECT_FALSE(handler.has(tree.path("gone/g")));
}

TEST_F(UpdateTest, AFolderListedTwiceIsTwoTreesAndKeepsOneWhenListedOnce)
{
    ASSERT_TRUE(tree.mkdirs("a/sub"));
    ASSERT_TRUE(startOn({"a"}));
    const int once = source->watchCount();
    ASSERT_TRUE(updateTo({"a", "a"}));
    EXPECT_EQ(source->watchCount(), once) << "the kernel gives both trees one watch per folder";
    EXPECT_TRUE(source->describe().startsWith(QStringLiteral("2 folders")));
    // Both trees share one watch per folder, so dropping the second tree's watches outright would
    // blind the one that stays.
    ASSERT_TRUE(updateTo({"a"}));
    EXPECT_TRUE(source->describe().startsWith(QStringLiteral("1 folder,")));
    ASSERT_TRUE(tree.write("a/sub/x"));
    ASSERT_TRUE(waitAndSettle("a/sub"));
    EXPECT_EQ(reported(), QStringList{"a/sub"}) << "the tree that stayed still watches the whole folder";
}

TEST_F(UpdateTest, AnEmptyListStopsAndAListStartsAgain)
{
    ASSERT_TRUE(tree.mkdirs("a"));
    // No startOn() comes first: update() also starts an idle source.
    EXPECT_TRUE(updateTo({"a"}));
    EXPECT_TRUE(source->isWatching());
    EXPECT_FALSE(source->update({}));
    EXPECT_FALSE(source->isWatching());
    EXPECT_TRUE(updateTo({"a"}));
    ASSERT_TRUE(tree.write("a/x"));
    ASSERT_TRUE(waitAndSettle("a"));
    EXPECT_EQ(reported(), QStringList{"a"});
}

} // namespace
