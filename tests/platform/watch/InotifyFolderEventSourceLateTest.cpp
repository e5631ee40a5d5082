// Listed folders that are closed at start and opened later: the source waits
// for a change of permissions of the folder or of the folder above it that
// keeps it closed, then watches it.
#include "support/FolderEventSourceFixture.h"
#include "support/WithoutCapabilities.h"

#include <QFile>

#include <gtest/gtest.h>

#include <linux/capability.h>

namespace {

// Takes away the two capabilities that let a thread pass permission checks, closes a folder by its
// mode, starts the source, opens the folder and checks that changes inside are then reported. The
// parameterised test closes a listed folder by its own mode or by that of its parent; the last
// test closes a folder inside a listed tree that is itself open. The capabilities have to go
// before the probe and the start, and the probe skips a test when the mode still does not keep the
// thread out.
struct ClosedCase {
    const char *name;
    const char *closed; // the folder whose mode keeps the listed one closed
    int mode;
};

void PrintTo(const ClosedCase &c, std::ostream *out)
{
    *out << c.name;
}

class ClosedFolderTest : public FolderEventSourceFixture, public ::testing::WithParamInterface<ClosedCase> {
protected:
    // Also runs after a skip or a failed assertion, so the folder does not stay closed. An owner
    // may change the mode of a folder it cannot enter, so this works while bypass_ is still in
    // force.
    void TearDown() override { tree.chmod(QLatin1String(GetParam().closed), 0755); }
    WithoutCapabilities bypass_{CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
};

TEST_P(ClosedFolderTest, IsWatchedOnceItsPermissionsOpenIt)
{
    const ClosedCase &c = GetParam();
    ASSERT_TRUE(tree.mkdirs("p/w/lib") && tree.write("p/w/lib/a.coffee"));
    ASSERT_TRUE(tree.chmod(QLatin1String(c.closed), c.mode));
    // Opening for reading needs search permission on p and read permission on p/w. Mode 0311 on
    // p/w fails the second, 0644 on p fails the first.
    const int probe = ::open(QFile::encodeName(tree.path("p/w")).constData(), O_RDONLY | O_DIRECTORY);
    if (probe >= 0) {
        ::close(probe);
        GTEST_SKIP() << "this thread passes permission checks";
    }
    ASSERT_TRUE(startOn({"p/w"}));
    EXPECT_TRUE(source->describe().contains(QStringLiteral("(missing)"))) << source->describe().toStdString();

    ASSERT_TRUE(tree.chmod(QLatin1String(c.closed), 0755));
    ASSERT_TRUE(waitAndSettle("p/w"));
    EXPECT_EQ(reported(), (QStringList{"p/w", "p/w/lib"})) << "as for a folder that has just appeared";
    EXPECT_TRUE(source->describe().contains(QStringLiteral("(events)"))) << source->describe().toStdString();

    handler.clear();
    ASSERT_TRUE(tree.write("p/w/lib/b.coffee"));
    ASSERT_TRUE(waitAndSettle("p/w/lib"));
    EXPECT_EQ(reported(), QStringList{"p/w/lib"});
}

INSTANTIATE_TEST_SUITE_P(Closed, ClosedFolderTest,
                         ::testing::Values(ClosedCase{"ListedFolderUnreadable", "p/w", 0},
                                           ClosedCase{"ListedFolderOnlySearchable", "p/w", 0311},
                                           ClosedCase{"ParentClosed", "p", 0},
                                           ClosedCase{"ParentOnlyReadable", "p", 0644}),
                         [](const auto &info) { return std::string(info.param.name); });

class LateFolderTest : public FolderEventSourceFixture {};

TEST_F(LateFolderTest, ASubFolderOpenedLaterIsWatched)
{
    WithoutCapabilities bypass{CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
    ASSERT_TRUE(tree.mkdirs("w/closed/deep"));
    ASSERT_TRUE(tree.chmod("w/closed", 0));
    const int probe = ::open(QFile::encodeName(tree.path("w/closed")).constData(), O_RDONLY | O_DIRECTORY);
    if (probe >= 0) {
        ::close(probe);
        // This fixture has no TearDown to reopen the folder, so the skip does it first.
        tree.chmod("w/closed", 0755);
        GTEST_SKIP() << "this thread passes permission checks";
    }
    ASSERT_TRUE(startOn({"w"}));
    ASSERT_TRUE(tree.chmod("w/closed", 0755));
    ASSERT_TRUE(waitAndSettle("w/closed/deep"));
    handler.clear();
    ASSERT_TRUE(tree.write("w/closed/deep/x.coffee"));
    ASSERT_TRUE(waitAndSettle("w/closed/deep"));
    EXPECT_EQ(reported(), QStringList{"w/closed/deep"});
}

} // namespace
