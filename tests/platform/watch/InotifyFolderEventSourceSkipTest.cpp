// What a listed folder leaves alone, on real inotify and on the poller: a
// change inside a folder the rule skips starts nothing, a folder the rule lets
// in again is heard, and the rule of a root holds whenever it was given,
// across stop, start and update.
#include "support/FolderEventSourceFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <tuple>
#include <vector>

namespace {

enum class Given { BeforeStart, WhileWatching, AcrossStopAndStart, AcrossUpdate };
enum class Watched { ByEvents, ByPolling };

void PrintTo(Given given, std::ostream *out)
{
    switch (given) {
    case Given::BeforeStart:
        *out << "BeforeStart";
        break;
    case Given::WhileWatching:
        *out << "WhileWatching";
        break;
    case Given::AcrossStopAndStart:
        *out << "AcrossStopAndStart";
        break;
    case Given::AcrossUpdate:
        *out << "AcrossUpdate";
        break;
    }
}

void PrintTo(Watched watched, std::ostream *out)
{
    *out << (watched == Watched::ByEvents ? "ByEvents" : "ByPolling");
}

class SkipTest : public FolderEventSourceFixture, public ::testing::WithParamInterface<Watched> {
protected:
    void SetUp() override
    {
        FolderEventSourceFixture::SetUp();
        // vendor by its name at any depth, gen only where the list says.
        ASSERT_TRUE(tree.mkdirs("w/vendor/deep") && tree.mkdirs("w/lib/vendor") && tree.mkdirs("w/src/gen") &&
                    tree.mkdirs("w/gen") && tree.mkdirs("w/node_modules/pkg") && tree.mkdirs("other"));
        if (GetParam() == Watched::ByPolling) {
            source->setPolledPaths({tree.path("w")});
            source->setPollInterval(20);
        }
    }

    bool polled() const { return GetParam() == Watched::ByPolling; }

    bool start(const QStringList &relativePaths)
    {
        return startOn(relativePaths) && (!polled() || settlePolling());
    }

    static SkippedFolders rule()
    {
        return SkippedFolders({"vendor/", "/src/gen", "*.min.coffee", "/moved/gen"}, QByteArray());
    }

    // Writes into every folder of w, the skipped ones first, and waits for
    // what is expected: on events, what a skipped one would have started has
    // come by then; a polled one is never listed.
    bool heardAfterWriting(const std::vector<const char *> &files, const QStringList &expected)
    {
        handler.clear();
        for (const char *file : files)
            EXPECT_TRUE(tree.write(QString::fromLatin1(file)));
        const bool heard = handler.waitFor([&] {
            return std::all_of(expected.cbegin(), expected.cend(),
                               [&](const QString &path) { return handler.has(tree.path(path)); });
        });
        source->flushPending();
        return heard;
    }

    bool heardAfterWritingEverywhere(const QStringList &expected)
    {
        return heardAfterWriting({"w/vendor/deep/a.coffee", "w/lib/vendor/b.coffee", "w/src/gen/c.coffee",
                                  "w/src/d.min.coffee", "w/node_modules/pkg/e.coffee", "w/gen/f.coffee"},
                                 expected);
    }
};

TEST_P(SkipTest, AChangeInAFolderTheRuleSkipsStartsNothingAndOneInAFolderItLetsInIsHeard)
{
    ASSERT_TRUE(start({"w"}));
    // The default rule: only node_modules is left alone.
    const QStringList byDefault{"w/gen", "w/lib/vendor", "w/src", "w/src/gen", "w/vendor/deep"};
    EXPECT_TRUE(heardAfterWritingEverywhere(byDefault));
    EXPECT_EQ(reportedSorted(), byDefault);

    source->setSkipped(tree.path("w"), rule());
    ASSERT_TRUE(waitAndSettle("w/node_modules/pkg")) << "node_modules is let in, and found";
    // The file left alone in src starts nothing either.
    const QStringList byRule{"w/gen", "w/node_modules/pkg"};
    EXPECT_TRUE(heardAfterWritingEverywhere(byRule));
    EXPECT_EQ(reportedSorted(), byRule);

    source->setSkipped(tree.path("w"), SkippedFolders());
    ASSERT_TRUE(waitAndSettle("w/vendor/deep")) << "vendor is let in again, and found";
    EXPECT_TRUE(heardAfterWritingEverywhere(byDefault));
    EXPECT_EQ(reportedSorted(), byDefault);
}

TEST_P(SkipTest, AFolderCreatedOrRenamedToWhereTheRuleSkipsItIsLeftAlone)
{
    ASSERT_TRUE(tree.mkdirs("w/staging") && tree.mkdirs("w/elsewhere/gen"));
    source->setSkipped(tree.path("w"), rule());
    ASSERT_TRUE(start({"w"}));
    ASSERT_TRUE(tree.mkdirs("w/lib/new/vendor"));
    ASSERT_TRUE(waitAndSettle("w/lib/new"));
    ASSERT_TRUE(tree.rename("w/staging", "w/src/vendor"));
    // Its coming is a change of its parent all the same.
    ASSERT_TRUE(waitAndSettle("w/src"));
    // Moved to where a pattern anchored at the root names a folder inside
    // it; once it is found, w has been listed since.
    ASSERT_TRUE(tree.rename("w/elsewhere", "w/moved"));
    ASSERT_TRUE(waitAndSettle("w/moved"));
    const QStringList expected{"w/lib/new", "w/moved"};
    EXPECT_TRUE(heardAfterWriting({"w/lib/new/vendor/a.coffee", "w/src/vendor/b.coffee",
                                   "w/moved/gen/c.coffee", "w/moved/d.coffee", "w/lib/new/e.coffee"},
                                  expected));
    EXPECT_EQ(reportedSorted(), expected);
}

INSTANTIATE_TEST_SUITE_P(Watch, SkipTest, ::testing::Values(Watched::ByEvents, Watched::ByPolling));

class SkipRuleKeptTest : public FolderEventSourceFixture,
                         public ::testing::WithParamInterface<std::tuple<Given, Watched>> {};

TEST_P(SkipRuleKeptTest, TheRuleOfARootHoldsWheneverItWasGiven)
{
    const auto [given, watched] = GetParam();
    ASSERT_TRUE(tree.mkdirs("w/vendor") && tree.mkdirs("w/src") && tree.mkdirs("other"));
    if (watched == Watched::ByPolling) {
        source->setPolledPaths({tree.path("w")});
        source->setPollInterval(20);
    }
    // Given with the trailing "/" a list may carry.
    const auto setRule = [&] { source->setSkipped(tree.path("w") + "/", SkippedFolders({"vendor"}, {})); };
    if (given == Given::BeforeStart)
        setRule();
    ASSERT_TRUE(startOn({"w"}));
    switch (given) {
    case Given::BeforeStart:
        break;
    case Given::WhileWatching:
        setRule();
        break;
    case Given::AcrossStopAndStart:
        setRule();
        ASSERT_TRUE(source->stop());
        ASSERT_TRUE(startOn({"w"}));
        break;
    case Given::AcrossUpdate:
        setRule();
        ASSERT_TRUE(source->update({tree.path("other")}));
        ASSERT_TRUE(source->update({tree.path("other"), tree.path("w")}));
        break;
    }
    if (watched == Watched::ByPolling) {
        ASSERT_TRUE(settlePolling());
    }
    source->flushPending();
    handler.clear();
    ASSERT_TRUE(tree.write("w/vendor/a.coffee") && tree.write("w/src/b.coffee"));
    ASSERT_TRUE(waitAndSettle("w/src"));
    EXPECT_EQ(reportedSorted(), QStringList{"w/src"});
}

INSTANTIATE_TEST_SUITE_P(Watch, SkipRuleKeptTest,
                         ::testing::Combine(::testing::Values(Given::BeforeStart, Given::WhileWatching,
                                                              Given::AcrossStopAndStart, Given::AcrossUpdate),
                                            ::testing::Values(Watched::ByEvents, Watched::ByPolling)));

} // namespace
