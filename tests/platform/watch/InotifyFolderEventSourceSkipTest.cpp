// What a listed folder leaves alone, on real inotify and on the poller: a
// change inside a folder the rule skips starts nothing, a folder the rule lets
// in again is heard, and the rule of a root holds whenever it was given,
// across stop, start and update.
#include "support/FolderEventSourceFixture.h"

#include <gtest/gtest.h>

#include <ostream>
#include <tuple>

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
        return SkippedFolders({"vendor/", "/src/gen", "*.min.coffee"}, QByteArray());
    }

    // Writes into every folder of w, the skipped ones first, then waits for
    // the last of the others: what the skipped ones would have started has
    // come by then.
    QStringList heardAfterWritingEverywhere()
    {
        handler.clear();
        for (const char *file : {"w/vendor/deep/a.coffee", "w/lib/vendor/b.coffee", "w/src/gen/c.coffee",
                                 "w/src/d.min.coffee", "w/node_modules/pkg/e.coffee", "w/gen/f.coffee"})
            EXPECT_TRUE(tree.write(QString::fromLatin1(file)));
        EXPECT_TRUE(waitAndSettle("w/gen")) << reportedSorted().join(QLatin1Char(' ')).toStdString();
        return reportedSorted();
    }
};

TEST_P(SkipTest, AChangeInAFolderTheRuleSkipsStartsNothingAndOneInAFolderItLetsInIsHeard)
{
    ASSERT_TRUE(start({"w"}));
    // The default rule: only node_modules is left alone.
    EXPECT_EQ(heardAfterWritingEverywhere(),
              QStringList({"w/gen", "w/lib/vendor", "w/src", "w/src/gen", "w/vendor/deep"}));

    source->setSkipped(tree.path("w"), rule());
    ASSERT_TRUE(waitAndSettle("w/node_modules/pkg")) << "node_modules is let in, and found";
    EXPECT_EQ(heardAfterWritingEverywhere(), QStringList({"w/gen", "w/node_modules/pkg"}))
        << "the file left alone in src starts nothing either";

    source->setSkipped(tree.path("w"), SkippedFolders());
    ASSERT_TRUE(waitAndSettle("w/vendor/deep")) << "vendor is let in again, and found";
    EXPECT_EQ(heardAfterWritingEverywhere(),
              QStringList({"w/gen", "w/lib/vendor", "w/src", "w/src/gen", "w/vendor/deep"}));
}

TEST_P(SkipTest, AFolderCreatedOrRenamedToANameTheRuleSkipsIsLeftAlone)
{
    ASSERT_TRUE(tree.mkdirs("w/moved"));
    source->setSkipped(tree.path("w"), rule());
    ASSERT_TRUE(start({"w"}));
    ASSERT_TRUE(tree.mkdirs("w/lib/new/vendor"));
    ASSERT_TRUE(waitAndSettle("w/lib/new"));
    ASSERT_TRUE(tree.rename("w/moved", "w/src/vendor"));
    // Its coming is a change of its parent all the same.
    ASSERT_TRUE(waitAndSettle("w/src"));
    handler.clear();
    ASSERT_TRUE(tree.write("w/lib/new/vendor/a.coffee") && tree.write("w/src/vendor/b.coffee"));
    ASSERT_TRUE(tree.write("w/lib/new/c.coffee"));
    ASSERT_TRUE(waitAndSettle("w/lib/new"));
    EXPECT_EQ(reportedSorted(), QStringList{"w/lib/new"});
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
