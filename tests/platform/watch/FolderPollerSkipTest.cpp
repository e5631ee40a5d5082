// The poller on a region that lies below its listed folder, as the parts
// beyond a reached watch limit do: the listed folder's rule is read from the
// listed folder, not from the region, and a new rule that leaves the region
// itself alone lets the region go.
#include "platform/watch/FolderPoller.h"

#include "support/FolderEventSourceFixture.h"
#include "support/ScratchTree.h"
#include "support/Waiting.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

TEST(FolderPollerSkipTest, ARegionBelowTheListedFolderFollowsTheListedFoldersRule)
{
    ScratchTree tree;
    ASSERT_TRUE(tree.mkdirs("w/lib/gen") && tree.mkdirs("w/lib/lib/gen") && tree.mkdirs("w/lib/kept"));
    ASSERT_TRUE(waitForNewChangeTimes());
    QStringList reports;
    FolderPoller poller([&](const QString &path) { reports << path; });
    // Anchored at the listed folder w: lib/gen is left alone, lib/lib/gen is not.
    poller.addRegion(1, QFile::encodeName(tree.path("w/lib")), QStringLiteral("W/lib"), false, false,
                     SkippedFolders({"/lib/gen", "*.min.coffee"}, {}), "lib");
    ASSERT_TRUE(passOver(poller));
    reports.clear();
    for (const char *file : {"w/lib/gen/a.coffee", "w/lib/kept/b.min.coffee", "w/lib/lib/gen/c.coffee"})
        ASSERT_TRUE(tree.write(QString::fromLatin1(file)));
    ASSERT_TRUE(passOver(poller));
    EXPECT_EQ(reports, QStringList{"W/lib/lib/gen"});

    // A rule that lets lib/gen in finds it; one that leaves lib itself
    // alone drops the region.
    poller.setSkipped(1, SkippedFolders({"*.min.coffee"}, {}));
    reports.clear();
    ASSERT_TRUE(passOver(poller));
    EXPECT_EQ(reports, QStringList{"W/lib/gen"});
    poller.setSkipped(1, SkippedFolders({"/lib/"}, {}));
    EXPECT_EQ(poller.regionCount(), 0);
}

} // namespace
