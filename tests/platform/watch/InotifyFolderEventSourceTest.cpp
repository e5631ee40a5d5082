// What the inotify source reports for real changes on real temporary folders:
// which directory each change names, new folders, moves and renames, the
// watched folder itself going away and coming back, links and overlapping trees.
#include "support/FolderEventSourceFixture.h"

#include "platform/files/NativePath.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Runs a source on real folders in a scratch tree: a test builds the tree, starts the source,
// changes the disk and compares the reported directories with the expected ones. Comparing the
// whole list, and not just looking for one path, makes a surplus or repeated event fail as well.
// The handler gathers paths until it is cleared, so a test with several phases clears it before
// each change it wants to judge alone. Where nothing should be reported, a second change that must
// be reported marks the point at which the silence can be checked.
class InotifyFolderEventSourceTest : public FolderEventSourceFixture {};

// ---- which directory a change names ------------------------------------------

struct ReportCase {
    // Becomes the last part of the test's name, so it must be unique within its suite and hold
    // only letters, digits and underscores.
    const char *name;
    std::function<bool(const ScratchTree &)> prepare; // before start
    QString given;                                    // relative path passed to start
    std::function<bool(const ScratchTree &)> change;
    QString expected; // the one directory reported, relative
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case is shown as the raw bytes of the struct.
void PrintTo(const ReportCase &c, std::ostream *out)
{
    *out << c.name;
}

class ReportTest : public InotifyFolderEventSourceTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportTest, NamesTheChangedDirectoryOnceAfterTheLatency)
{
    const ReportCase &c = GetParam();
    ASSERT_TRUE(tree.mkdirs("w/a/b/c") && tree.write("w/old.txt") && tree.write("w/a/b/c/deep.txt"));
    ASSERT_TRUE(c.prepare(tree));
    // Longer than the 0.2 s that describe() gives where no test sets a latency, so the check at
    // the end can tell that this value is the one in force.
    source->setLatency(0.3);
    ASSERT_TRUE(startOn({c.given}));

    QElapsedTimer sinceChange;
    qint64 firstDelivery = -1;
    // Keeps the time of the first delivery only; -1 stands for none yet. It is installed after
    // start and before the change, so it measures this change alone.
    handler.onEvent = [&](FolderEventSource *, const QString &) {
        if (firstDelivery < 0)
            firstDelivery = sinceChange.elapsed();
    };
    // Must come before the change. Started after it, the clock would miss the time the change
    // itself took, and a delivery that waited the full 300 ms could measure as less.
    sinceChange.start();
    ASSERT_TRUE(c.change(tree));

    ASSERT_TRUE(waitAndSettle(c.expected)) << reported().join(QLatin1Char(' ')).toStdString();
    // One write can raise several kernel events, such as create, modify and close, yet the
    // directory must be listed once.
    EXPECT_EQ(reported(), QStringList{c.expected});
    // The first change of a batch waits the whole latency.
    EXPECT_GE(firstDelivery, 300);
}

// For cases that need nothing beyond the tree the test itself builds.
const auto always = [](const ScratchTree &) { return true; };

// The last two cases fix the form of the reported path: it follows the path given to start, less a
// trailing slash. Given "w/", a write in w is reported as "w"; given "link", a write to
// w/a/x.coffee is reported as "link/a".
INSTANTIATE_TEST_SUITE_P(
    Changes, ReportTest,
    ::testing::Values(
        ReportCase{"FileCreatedInWatchedFolder", always, "w", [](auto &t) { return t.write("w/app.coffee"); },
                   "w"},
        ReportCase{"FileRewrittenInPlace", always, "w", [](auto &t) { return t.rewriteInPlace("w/old.txt"); },
                   "w"},
        ReportCase{"FileTouched", always, "w", [](auto &t) { return t.touch("w/old.txt"); }, "w"},
        ReportCase{"FileModeChanged", always, "w", [](auto &t) { return t.chmod("w/old.txt", 0600); }, "w"},
        ReportCase{"FileDeleted", always, "w", [](auto &t) { return t.remove("w/old.txt"); }, "w"},
        ReportCase{"FileRenamed", always, "w", [](auto &t) { return t.rename("w/old.txt", "w/new.txt"); },
                   "w"},
        ReportCase{"FileCreatedInSubFolder", always, "w", [](auto &t) { return t.write("w/a/x.coffee"); },
                   "w/a"},
        ReportCase{"FileRewrittenDeepDown", always, "w",
                   [](auto &t) { return t.rewriteInPlace("w/a/b/c/deep.txt"); }, "w/a/b/c"},
        ReportCase{"FileMovedBetweenSubFolders", always, "w",
                   [](auto &t) { return t.rename("w/a/b/c/deep.txt", "w/a/b/c/deeper.txt"); }, "w/a/b/c"},
        ReportCase{"GivenWithTrailingSlash", always, "w/", [](auto &t) { return t.write("w/app.coffee"); },
                   "w"},
        ReportCase{"GivenThroughSymlink", [](auto &t) { return t.symlink(t.path("w"), "link"); }, "link",
                   [](auto &t) { return t.write("w/a/x.coffee"); }, "link/a"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(InotifyFolderEventSourceTest, ReportsNothingThatHappenedBeforeStart)
{
    ASSERT_TRUE(tree.mkdirs("w/a") && tree.mkdirs("other"));
    ASSERT_TRUE(tree.write("w/before.txt") && tree.write("w/a/before.txt"));
    ASSERT_TRUE(startOn({"w", "other"}));
    // Made after start, this is the change that has to arrive. Once it has, anything reported for
    // the earlier files would be in the list beside it.
    ASSERT_TRUE(tree.write("other/after.txt"));
    ASSERT_TRUE(waitAndSettle("other"));
    EXPECT_EQ(reported(), QStringList{"other"});
}

// ---- new folders ------------------------------------------------------------

struct BurstCase {
    const char *name;
    // Passed on to the helper and also used to work out the expected folders, so both sides must
    // read the word alike.
    const char *mode;
    // Number of d folders. In "wide" mode each also holds an "inner", so 200 means 400 expected
    // folders.
    int count;
};

void PrintTo(const BurstCase &c, std::ostream *out)
{
    *out << c.name;
}

class NewFolderRaceTest : public InotifyFolderEventSourceTest,
                          public ::testing::WithParamInterface<BurstCase> {};

// A folder gets sub-folders and files before its watch can exist; every one of
// them must still be reported and watched.
TEST_P(NewFolderRaceTest, ReportsAndWatchesEveryFolderAHelperCreates)
{
    const BurstCase &c = GetParam();
    ASSERT_TRUE(tree.mkdirs("w"));
    ASSERT_TRUE(startOn({"w"}));
    QStringList folders;
    QString path = QStringLiteral("w");
    // Must give the very names the helper creates. With a count of 3, "nested" gives w/d0, w/d0/d1
    // and w/d0/d1/d2, while "wide" gives w/d0, w/d0/inner, w/d1, w/d1/inner and so on.
    for (int i = 0; i < c.count; ++i) {
        const QString name = QStringLiteral("d%1").arg(i);
        // Both sides are wrapped because comparing the bare char pointers would compare addresses,
        // not text.
        if (QLatin1String(c.mode) == QLatin1String("nested")) {
            path += QLatin1Char('/') + name;
            folders << path;
        } else {
            folders << QStringLiteral("w/") + name << QStringLiteral("w/%1/inner").arg(name);
        }
    }

    QProcess burst;
    burst.start(QStringLiteral(TORVANE_BINARY_DIR "/tests/helpers/burst-folders"),
                {tree.path("w"), QString::number(c.count), QLatin1String(c.mode)});
    // Events are read while the helper runs: that is the race.
    ASSERT_TRUE(handler.waitFor([&] { return burst.state() == QProcess::NotRunning; }, 60000));
    ASSERT_EQ(burst.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(burst.exitCode(), 0);

    // Reads the handler's paths afresh at each call, since it is polled while events come in and
    // used again after the handler is cleared. The set spares a scan of the whole list for each of
    // up to 400 folders.
    const auto allReported = [&] {
        const QStringList paths = handler.paths();
        const QSet<QString> seen(paths.cbegin(), paths.cend());
        return std::all_of(folders.cbegin(), folders.cend(),
                           [&](const QString &folder) { return seen.contains(tree.path(folder)); });
    };
    ASSERT_TRUE(handler.waitFor(allReported, 30000));

    // Every folder is watched from now on: a file in each names each.
    handler.clear();
    // Being reported once does not prove a watch, as a folder can be found by listing its parent.
    // Only a later write inside it shows that it is watched.
    for (const QString &folder : folders)
        ASSERT_TRUE(tree.write(folder + "/g.txt"));
    ASSERT_TRUE(handler.waitFor(allReported, 30000));
    source->flushPending();
    // Counted after the flush, so a second event still waiting for the latency would be delivered
    // and fail the count.
    for (const QString &folder : folders)
        EXPECT_EQ(handler.count(tree.path(folder)), 1) << folder.toStdString();
}

// At 200 levels the nested path grows by 10 x 3 + 90 x 4 + 100 x 5 = 890 characters below w, which
// leaves room under the Linux limit of 4096 for the scratch folder's own path.
INSTANTIATE_TEST_SUITE_P(Bursts, NewFolderRaceTest,
                         ::testing::Values(BurstCase{"Nested", "nested", 200},
                                           BurstCase{"Wide", "wide", 200}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- renames and moves of sub-folders -----------------------------------------

class RenameTwiceTest : public InotifyFolderEventSourceTest, public ::testing::WithParamInterface<bool> {};

// The deepest folder goes from w/a/b/c to w/a/x/c, w/a/y/c and at last w/z/y/c without being
// renamed itself, so its path has to follow from the renames of the folders above it.
TEST_P(RenameTwiceTest, LaterChangesDeepInsideUseTheNewPaths)
{
    // When false, nothing is flushed between the renames, so the source may read the first one
    // when the paths it names are already gone from the disk.
    const bool deliverBetween = GetParam();
    ASSERT_TRUE(tree.mkdirs("w/a/b/c"));
    ASSERT_TRUE(startOn({"w"}));
    // A failed ASSERT_TRUE returns from the lambda only, not from the test, and needs the lambda
    // to return nothing.
    const auto step = [&](const QString &from, const QString &to) {
        ASSERT_TRUE(tree.rename(from, to));
        if (deliverBetween)
            source->flushPending();
    };
    step("w/a/b", "w/a/x");
    step("w/a/x", "w/a/y");
    step("w/a", "w/z");
    // Delivers what the renames themselves caused, so that the clear below leaves only the probe
    // writes to be judged.
    source->flushPending();
    handler.clear();

    ASSERT_TRUE(tree.write("w/z/y/c/file.coffee"));
    ASSERT_TRUE(waitAndSettle("w/z/y/c"));
    EXPECT_EQ(reported(), QStringList{"w/z/y/c"});
    handler.clear();
    // One level higher: y was renamed directly and then moved along with its parent, whereas c
    // only moved along.
    ASSERT_TRUE(tree.write("w/z/y/file.coffee"));
    ASSERT_TRUE(waitAndSettle("w/z/y"));
    EXPECT_EQ(reported(), QStringList{"w/z/y"});
}

INSTANTIATE_TEST_SUITE_P(Timing, RenameTwiceTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "ReadBetweenRenames" : "ReadTogether"; });

struct MoveCase {
    const char *name;
    QString from;
    QString to;
    // Must be in sorted order, as it is compared with a sorted list. Its first entry is also the
    // one the test waits for, so it must not be empty.
    QStringList expectedByMove; // directories the move itself names
    QString probeFile;          // written after the move
    // Sorted too, and it includes "w" in each case because of the marker file.
    QStringList expectedByProbe;
    int watchDelta; // kernel watches gained by the move
};

void PrintTo(const MoveCase &c, std::ostream *out)
{
    *out << c.name;
}

class MoveTest : public InotifyFolderEventSourceTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MoveTest, KeepsWatchesAndPathsRight)
{
    const MoveCase &c = GetParam();
    ASSERT_TRUE(tree.mkdirs("w/a/m/s") && tree.mkdirs("w/b") && tree.mkdirs("outside/m/s"));
    ASSERT_TRUE(startOn({"w"}));
    // Taken after start, so the difference later counts only what the move added or released.
    const int watchesBefore = source->watchCount();

    ASSERT_TRUE(tree.rename(c.from, c.to));
    ASSERT_TRUE(waitAndSettle(c.expectedByMove.first()));
    EXPECT_EQ(reportedSorted(), c.expectedByMove);
    EXPECT_EQ(source->watchCount() - watchesBefore, c.watchDelta);

    handler.clear();
    // For the move out of the tree this write must stay unheard. If the watches had been left on
    // the moved folders, their directory would show up next to "w".
    ASSERT_TRUE(tree.write(c.probeFile));
    // A change the tree certainly reports, after the probe.
    ASSERT_TRUE(tree.write("w/marker.txt"));
    ASSERT_TRUE(waitAndSettle("w"));
    EXPECT_EQ(reportedSorted(), c.expectedByProbe);
}

// The moved folder m holds s, so two watches are at stake: +2 when both come in, 0 when they only
// change place, -2 when both leave. Folders coming in from outside are new and are reported
// themselves; a move within the tree names just the two parents.
INSTANTIATE_TEST_SUITE_P(
    Moves, MoveTest,
    ::testing::Values(
        MoveCase{
            "IntoTheTree", "outside/m", "w/m", {"w", "w/m", "w/m/s"}, "w/m/s/new.txt", {"w", "w/m/s"}, 2},
        MoveCase{"AcrossTheTree", "w/a/m", "w/b/m", {"w/a", "w/b"}, "w/b/m/s/new.txt", {"w", "w/b/m/s"}, 0},
        MoveCase{"OutOfTheTree", "w/a/m", "outside/moved", {"w/a"}, "outside/moved/s/new.txt", {"w"}, -2}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the watched folder itself ----------------------------------------------

struct SelfCase {
    const char *name;
    // Makes the listed path stop naming the folder it named at start. The struct serves two suites
    // with different trees, so the paths inside the lambdas belong to the suite that uses them.
    std::function<bool(const ScratchTree &)> away;
    // Runs after away on the same tree and makes the listed path name a folder again, though not
    // necessarily the same one.
    std::function<bool(const ScratchTree &)> back;
};

void PrintTo(const SelfCase &c, std::ostream *out)
{
    *out << c.name;
}

class WatchedFolderTest : public InotifyFolderEventSourceTest,
                          public ::testing::WithParamInterface<SelfCase> {};

TEST_P(WatchedFolderTest, GoingAwayAndComingBackEachGiveOneEventWithItsOwnPath)
{
    const SelfCase &c = GetParam();
    // Two levels above the listed folder, so that its parent and its grandparent can each be
    // renamed or deleted as well.
    ASSERT_TRUE(tree.mkdirs("gp/p/w") && tree.write("gp/p/w/app.coffee"));
    ASSERT_TRUE(startOn({"gp/p/w"}));

    ASSERT_TRUE(c.away(tree));
    ASSERT_TRUE(waitAndSettle("gp/p/w"));
    // One event even where much happened: deleting w removes app.coffee and then the folder, and
    // deleting gp removes the whole chain.
    EXPECT_EQ(reported(), QStringList{"gp/p/w"});

    handler.clear();
    ASSERT_TRUE(c.back(tree));
    ASSERT_TRUE(waitAndSettle("gp/p/w"));
    EXPECT_EQ(reported(), QStringList{"gp/p/w"});

    // And it is watched again, sub-folders included.
    handler.clear();
    // A write straight into the folder first, then a new sub-folder, then a write inside that.
    // Waiting for lib before the clear keeps its own appearance out of the last comparison.
    ASSERT_TRUE(tree.write("gp/p/w/later.coffee"));
    ASSERT_TRUE(waitAndSettle("gp/p/w"));
    ASSERT_TRUE(tree.mkdirs("gp/p/w/lib"));
    ASSERT_TRUE(waitAndSettle("gp/p/w/lib"));
    handler.clear();
    ASSERT_TRUE(tree.write("gp/p/w/lib/x.coffee"));
    ASSERT_TRUE(waitAndSettle("gp/p/w/lib"));
    EXPECT_EQ(reported(), QStringList{"gp/p/w/lib"});
}

// The last case brings back a folder with another inode, so holding on to the old w, now at
// gp/p/old, would miss the later writes. In GrandparentDeleted no part of gp/p/w is left, so its
// return can only be noticed from above gp.
INSTANTIATE_TEST_SUITE_P(
    AwayAndBack, WatchedFolderTest,
    ::testing::Values(SelfCase{"Renamed", [](auto &t) { return t.rename("gp/p/w", "gp/p/w2"); },
                               [](auto &t) { return t.rename("gp/p/w2", "gp/p/w"); }},
                      SelfCase{"Deleted", [](auto &t) { return t.removeTree("gp/p/w"); },
                               [](auto &t) { return t.mkdirs("gp/p/w"); }},
                      SelfCase{"ParentRenamed", [](auto &t) { return t.rename("gp/p", "gp/q"); },
                               [](auto &t) { return t.rename("gp/q", "gp/p"); }},
                      SelfCase{"GrandparentRenamed", [](auto &t) { return t.rename("gp", "gp2"); },
                               [](auto &t) { return t.rename("gp2", "gp"); }},
                      SelfCase{"GrandparentDeleted", [](auto &t) { return t.removeTree("gp"); },
                               [](auto &t) { return t.mkdirs("gp/p/w"); }},
                      SelfCase{"ReplacedByAnotherFolder",
                               [](auto &t) { return t.rename("gp/p/w", "gp/p/old") && t.mkdirs("gp/p/new"); },
                               [](auto &t) { return t.rename("gp/p/new", "gp/p/w"); }}),
    [](const auto &info) { return std::string(info.param.name); });

// A folder given as a link: watched at its target, reported under the link.
class LinkedRootTest : public InotifyFolderEventSourceTest, public ::testing::WithParamInterface<SelfCase> {};

// The test writes to the real folders but expects paths that begin with "link", the only path
// given to start.
TEST_P(LinkedRootTest, ChangesOfTheTargetOrTheLinkAreReportedUnderTheLink)
{
    const SelfCase &c = GetParam();
    ASSERT_TRUE(tree.mkdirs("w/sub") && tree.mkdirs("other") && tree.symlink(tree.path("w"), "link"));
    ASSERT_TRUE(startOn({"link"}));

    ASSERT_TRUE(c.away(tree));
    ASSERT_TRUE(waitAndSettle("link"));
    EXPECT_EQ(reported(), QStringList{"link"});
    handler.clear();
    ASSERT_TRUE(c.back(tree));
    ASSERT_TRUE(waitAndSettle("link"));
    // A folder that comes back is reported together with the sub-folders it holds. In
    // WatchedFolderTest the returning folder has none, hence the single path there.
    EXPECT_EQ(reported(), (QStringList{"link", "link/sub"}));

    // Whatever happened, the link's present target is what is watched.
    handler.clear();
    // The write to other comes first. In LinkRetargeted that folder was the target for a while,
    // and a watch left on it would add "link" to the list.
    ASSERT_TRUE(tree.write("other/x.coffee") && tree.write("w/sub/x.coffee"));
    ASSERT_TRUE(waitAndSettle("link/sub"));
    EXPECT_EQ(reported(), QStringList{"link/sub"});
}

// Renaming "next" over "link" replaces the link in one step, so there is no moment without a link,
// unlike in LinkRemoved. The interim target is empty, which is why away names "link" alone in that
// case as well.
INSTANTIATE_TEST_SUITE_P(
    AwayAndBack, LinkedRootTest,
    ::testing::Values(
        SelfCase{"TargetRenamed", [](auto &t) { return t.rename("w", "w2"); },
                 [](auto &t) { return t.rename("w2", "w"); }},
        SelfCase{"LinkRemoved", [](auto &t) { return t.remove("link"); },
                 [](auto &t) { return t.symlink(t.path("w"), "link"); }},
        SelfCase{"LinkRetargeted",
                 [](auto &t) { return t.symlink(t.path("other"), "next") && t.rename("next", "link"); },
                 [](auto &t) { return t.symlink(t.path("w"), "next") && t.rename("next", "link"); }}),
    [](const auto &info) { return std::string(info.param.name); });

// A link on the way to the listed folder, such as "current" pointing at a
// release: replacing it (ln -s v2 cur.tmp; mv -T cur.tmp cur) is reported under
// the listed path, and from then on the new target is what is watched.
struct LinkAboveCase {
    const char *name;
    QString link;   // relative path of the link
    // Must begin with the link's path, because the test cuts that many characters off its front to
    // get the part below the link.
    QString listed; // relative path given to start, through the link
};

void PrintTo(const LinkAboveCase &c, std::ostream *out)
{
    *out << c.name;
}

class LinkAboveTest : public InotifyFolderEventSourceTest,
                      public ::testing::WithParamInterface<LinkAboveCase> {};

TEST_P(LinkAboveTest, RepointingItWatchesWhatTheListedPathNowNames)
{
    const LinkAboveCase &c = GetParam();
    const QString below = c.listed.mid(c.link.size()); // "/proj" or "/x/proj"
    // v1 and v2 get the same folders below them, so the listed path is valid before and after the
    // switch and only the real folder behind it differs.
    ASSERT_TRUE(tree.mkdirs(QStringLiteral("v1") + below + QStringLiteral("/lib")));
    ASSERT_TRUE(tree.mkdirs(QStringLiteral("v2") + below + QStringLiteral("/lib")));
    // All but the last part of the path: "apps/cur" gives "apps", which has to exist before the
    // link can be made. "cur" has no slash, lies at the top of the tree and needs nothing.
    const QString linkFolder =
        c.link.contains(QLatin1Char('/')) ? c.link.section(QLatin1Char('/'), 0, -2) : QString();
    if (!linkFolder.isEmpty())
        ASSERT_TRUE(tree.mkdirs(linkFolder));
    ASSERT_TRUE(tree.symlink(tree.path(QStringLiteral("v1")), c.link));
    ASSERT_TRUE(startOn({c.listed}));

    ASSERT_TRUE(tree.symlink(tree.path(QStringLiteral("v2")), c.link + QStringLiteral(".tmp")));
    ASSERT_TRUE(tree.rename(c.link + QStringLiteral(".tmp"), c.link));
    ASSERT_TRUE(waitAndSettle(c.listed));
    // Only asks that the listed path is among those reported, since folders found below it may be
    // named along with it.
    EXPECT_TRUE(reported().contains(c.listed)) << reported().join(QLatin1Char(' ')).toStdString();

    handler.clear();
    // Written before the file in v2, so that an event from a watch left on the old target would
    // have its chance to appear by the time the new one is heard.
    ASSERT_TRUE(tree.write(QStringLiteral("v1") + below + QStringLiteral("/lib/old.coffee")));
    ASSERT_TRUE(tree.write(QStringLiteral("v2") + below + QStringLiteral("/lib/new.coffee")));
    ASSERT_TRUE(waitAndSettle(c.listed + QStringLiteral("/lib")));
    EXPECT_EQ(reported(), QStringList{c.listed + QStringLiteral("/lib")})
        << "the old target is no longer watched";
}

INSTANTIATE_TEST_SUITE_P(Depths, LinkAboveTest,
                         ::testing::Values(LinkAboveCase{"Parent", "cur", "cur/proj"},
                                           LinkAboveCase{"TwoAbove", "apps/cur", "apps/cur/x/proj"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- names that are not UTF-8 ----------------------------------------------

// A folder named in Latin-1 with a sub-folder of bytes that are no text at all,
// given and reported as NativePath text: each event names the folder by its
// own bytes, whether inotify or the poller serves the tree.
class NotUtf8Test : public InotifyFolderEventSourceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NotUtf8Test, EventsNameTheFoldersByTheirOwnBytes)
{
    const bool polled = GetParam();
    // The byte E9 is an accented e in Latin-1, but in UTF-8 it opens a three-byte sequence that
    // does not follow here. FF and FE, used below, occur nowhere in UTF-8.
    const QString folder = NativePath::toText("caf\xe9");
    const QString sub = folder + QLatin1Char('/') + NativePath::toText("\xff\xfe");
    ASSERT_TRUE(tree.mkdirs(sub));
    if (polled) {
        source->setPolledPaths({tree.path(folder)});
        source->setPollInterval(50);
    }
    ASSERT_TRUE(startOn({folder}));
    // The description is for reading, so the undecodable byte shows as the replacement character
    // U+FFFD. The reported paths are compared with the NativePath text, which must keep the byte.
    EXPECT_TRUE(source->describe().contains(QStringLiteral("caf\ufffd (") +
                                            (polled ? QStringLiteral("polled") : QStringLiteral("events"))))
        << source->describe().toStdString();
    // A poller notices a change by comparing with an earlier listing, so the first write has to
    // wait until there is one.
    ASSERT_TRUE(settlePolling());

    ASSERT_TRUE(tree.write(folder + QStringLiteral("/app.coffee")));
    ASSERT_TRUE(waitAndSettle(folder)) << reported().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(reported(), QStringList{folder});
    handler.clear();
    // The sub-folder's path carries undecodable bytes in both of its parts, so joining the two
    // must preserve each.
    ASSERT_TRUE(tree.write(sub + QStringLiteral("/lib.coffee")));
    ASSERT_TRUE(waitAndSettle(sub)) << reported().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(reported(), QStringList{sub});
}

INSTANTIATE_TEST_SUITE_P(Modes, NotUtf8Test, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Polled" : "Events"; });

TEST_F(InotifyFolderEventSourceTest, AFolderMissingAtStartIsReportedWhenItAppears)
{
    // Neither later nor later/w exists, so the source has to start waiting further up. The mkdirs
    // then makes three levels in quick succession, and lib may exist before anything in the new
    // chain is watched.
    ASSERT_TRUE(startOn({"later/w"}));
    ASSERT_TRUE(tree.mkdirs("later/w/lib"));
    ASSERT_TRUE(waitAndSettle("later/w"));
    handler.clear();
    ASSERT_TRUE(tree.write("later/w/lib/x.coffee"));
    ASSERT_TRUE(waitAndSettle("later/w/lib"));
    EXPECT_EQ(reported(), QStringList{"later/w/lib"});
}

// Listed siblings share every guard above them; each must still hear only
// what concerns it, whether it is there, gone or back.
TEST_F(InotifyFolderEventSourceTest, ManyListedSiblingsEachHearTheirOwnComingAndGoing)
{
    // Divided by i % 3 into three groups of 100: 0 is there throughout, 1 is there and then
    // removed, 2 is missing at start and then created.
    constexpr int siblings = 300;
    QStringList listed;
    for (int i = 0; i < siblings; ++i) {
        const QString name = QStringLiteral("p/s%1").arg(i);
        if (i % 3 != 2)
            ASSERT_TRUE(tree.mkdirs(name));
        listed << name;
    }
    ASSERT_TRUE(startOn(listed));
    ASSERT_TRUE(tree.write("p/unlisted.txt"));
    // Serves as the marker: once s0 is heard, an event wrongly raised for a sibling by the file in
    // p would be in the list too.
    ASSERT_TRUE(tree.write("p/s0/a.coffee"));
    ASSERT_TRUE(waitAndSettle("p/s0"));
    EXPECT_EQ(reported(), QStringList{"p/s0"}) << "a change in the parent concerns none of them";

    handler.clear();
    QStringList expected;
    for (int i = 0; i < siblings; ++i) {
        const QString name = listed[i];
        if (i % 3 == 1) {
            ASSERT_TRUE(tree.removeTree(name)); // gone
            expected << name;
        } else if (i % 3 == 2) {
            ASSERT_TRUE(tree.mkdirs(name)); // there at last
            expected << name;
        }
    }
    // Text order, to match the sorted report: p/s10 comes before p/s2.
    expected.sort();
    // Waits for equality with all 200 paths, so a duplicate that arrives early makes it time out.
    // One that arrives late is caught after the flush.
    ASSERT_TRUE(handler.waitFor([&] { return reportedSorted() == expected; }))
        << reportedSorted().join(QLatin1Char(' ')).toStdString();
    source->flushPending();
    EXPECT_EQ(reportedSorted(), expected) << "each once";

    // The ones that came are watched; the ones that went are awaited.
    handler.clear();
    // s2 belongs to the group that was created and s1 to the group that was removed, so this tries
    // one of each.
    ASSERT_TRUE(tree.write("p/s2/b.coffee"));
    ASSERT_TRUE(tree.mkdirs("p/s1"));
    ASSERT_TRUE(
        handler.waitFor([&] { return handler.has(tree.path("p/s2")) && handler.has(tree.path("p/s1")); }));
    source->flushPending();
    EXPECT_EQ(reportedSorted(), (QStringList{"p/s1", "p/s2"}));
}

// ---- links -------------------------------------------------------------------

TEST_F(InotifyFolderEventSourceTest, FolderLinksAreNeverFollowed)
{
    ASSERT_TRUE(tree.mkdirs("w/a/b"));
    ASSERT_TRUE(startOn({"w"}));
    // Counted before there are any links, as the number that must hold after they are added. The
    // source is then stopped so that the second start walks the tree anew with the links in place.
    const int realFolders = source->watchCount();
    source->stop();

    // The targets "." and ".." count from the folder that holds the link, so self, up and top all
    // lead back to w, and a walk that followed them would go round in circles. dev and rootfs lead
    // out of the scratch tree altogether.
    ASSERT_TRUE(tree.symlink(".", "w/self"));
    ASSERT_TRUE(tree.symlink("..", "w/a/up"));
    ASSERT_TRUE(tree.symlink(tree.path("w"), "w/a/b/top"));
    ASSERT_TRUE(tree.symlink("/dev", "w/dev"));
    ASSERT_TRUE(tree.symlink("/", "w/a/rootfs"));
    ASSERT_TRUE(tree.symlink("w/a/loop2", "w/a/loop1") && tree.symlink("w/a/loop1", "w/a/loop2"));
    ASSERT_TRUE(startOn({"w"}));
    EXPECT_EQ(source->watchCount(), realFolders);

    // A change reached through a link is a change of the real folder.
    ASSERT_TRUE(tree.write("w/self/through-link.txt"));
    ASSERT_TRUE(waitAndSettle("w"));
    EXPECT_EQ(reported(), QStringList{"w"});
    // A link to a folder made later is not descended into either.
    ASSERT_TRUE(tree.symlink("/usr", "w/a/usr"));
    ASSERT_TRUE(waitAndSettle("w/a"));
    // The new link is reported as a change of w/a, the folder that holds it, without adding a
    // watch.
    EXPECT_EQ(source->watchCount(), realFolders);
}

// ---- overlapping trees ---------------------------------------------------------

struct OverlapCase {
    const char *name;
    QStringList given;
    QString changedFile;
    QString expected;
};

void PrintTo(const OverlapCase &c, std::ostream *out)
{
    *out << c.name;
}

class OverlapTest : public InotifyFolderEventSourceTest, public ::testing::WithParamInterface<OverlapCase> {};

// With w and w/lib both listed, a write in w/lib concerns two trees but must give one event. The
// single-entry comparison fails if each tree reports it.
TEST_P(OverlapTest, AChangeIsReportedOnceWhicheverTreesHoldIt)
{
    const OverlapCase &c = GetParam();
    ASSERT_TRUE(tree.mkdirs("w/lib/deep"));
    ASSERT_TRUE(startOn(c.given));
    ASSERT_TRUE(tree.write(c.changedFile));
    ASSERT_TRUE(waitAndSettle(c.expected));
    EXPECT_EQ(reported(), QStringList{c.expected});
}

// The cases vary the order of the list, repeat a folder and spell it once with a slash, as none of
// these may alter the path or the number of events.
INSTANTIATE_TEST_SUITE_P(
    Trees, OverlapTest,
    ::testing::Values(OverlapCase{"InSubTree", {"w", "w/lib"}, "w/lib/x.coffee", "w/lib"},
                      OverlapCase{"InSubTreeListedFirst", {"w/lib", "w"}, "w/lib/x.coffee", "w/lib"},
                      OverlapCase{"BelowSubTree", {"w", "w/lib"}, "w/lib/deep/x.coffee", "w/lib/deep"},
                      OverlapCase{"InOuterTree", {"w", "w/lib"}, "w/x.coffee", "w"},
                      OverlapCase{"SameFolderTwice", {"w", "w"}, "w/x.coffee", "w"},
                      OverlapCase{"SameFolderWithSlash", {"w/", "w"}, "w/lib/x.coffee", "w/lib"}),
    [](const auto &info) { return std::string(info.param.name); });

// The trees share kernel watches; when one of them lets go of its folders the
// other must keep every one it still needs.
TEST_F(InotifyFolderEventSourceTest, OneTreeLettingGoLeavesTheOverlappingTreeWhole)
{
    ASSERT_TRUE(tree.mkdirs("w/lib/deep"));
    ASSERT_TRUE(startOn({"w", "w/lib"}));

    // Takes the inner listed folder from its path while the outer tree still holds it under a new
    // name. So w is reported as changed and w/lib as gone.
    ASSERT_TRUE(tree.rename("w/lib", "w/lib2"));
    ASSERT_TRUE(waitAndSettle("w/lib"));
    EXPECT_EQ(reportedSorted(), (QStringList{"w", "w/lib"}));

    handler.clear();
    // lib2 and deep now belong to the outer tree alone. Had the inner tree removed the shared
    // kernel watches when it let go, this write would go unheard.
    ASSERT_TRUE(tree.write("w/lib2/deep/x.coffee"));
    ASSERT_TRUE(waitAndSettle("w/lib2/deep"));
    EXPECT_EQ(reported(), QStringList{"w/lib2/deep"});

    handler.clear();
    ASSERT_TRUE(tree.rename("w/lib2", "w/lib"));
    ASSERT_TRUE(waitAndSettle("w/lib"));
    handler.clear();
    // Both trees hold these two folders again, and each write must still be reported once.
    ASSERT_TRUE(tree.write("w/lib/deep/y.coffee"));
    ASSERT_TRUE(tree.write("w/lib/y.coffee"));
    ASSERT_TRUE(waitAndSettle("w/lib"));
    EXPECT_EQ(reportedSorted(), (QStringList{"w/lib", "w/lib/deep"}));
}

// ---- start, stop, describe ----------------------------------------------------

TEST_F(InotifyFolderEventSourceTest, StartAndStopAnswerAsTheContractSays)
{
    ASSERT_TRUE(tree.mkdirs("w"));
    // Before start there is nothing to stop or flush, and both say so by returning false. An empty
    // list is refused and leaves the source not watching.
    EXPECT_FALSE(source->stop());
    EXPECT_FALSE(source->flushPending());
    EXPECT_FALSE(source->start({}));
    EXPECT_FALSE(source->isWatching());
    EXPECT_TRUE(startOn({"w"}));
    // A second start is refused while the first one runs; only after stop does it succeed again,
    // as the last line checks.
    EXPECT_FALSE(startOn({"w"}));
    EXPECT_TRUE(source->flushPending());
    EXPECT_TRUE(source->stop());
    EXPECT_EQ(source->watchCount(), 0);
    EXPECT_FALSE(source->stop());
    EXPECT_TRUE(startOn({"w"}));
}

TEST_F(InotifyFolderEventSourceTest, DescribeNamesEachTreeWithItsMode)
{
    ASSERT_TRUE(tree.mkdirs("w/lib") && tree.mkdirs("p"));
    source->setPolledPaths({tree.path("p")});
    // One folder for each mode. The missing one does not make start fail; it is listed as awaited.
    ASSERT_TRUE(startOn({"w", "gone/w", "p"}));
    const QString text = source->describe();
    EXPECT_FALSE(text.contains(QLatin1Char('\n')));
    EXPECT_TRUE(text.contains(tree.path("w") + " (events)")) << text.toStdString();
    EXPECT_TRUE(text.contains(tree.path("gone/w") + " (missing)")) << text.toStdString();
    // The bracket is left open in the expected text, so more may follow the word "polled".
    EXPECT_TRUE(text.contains(tree.path("p") + " (polled")) << text.toStdString();
    EXPECT_TRUE(text.contains("latency 0.2 s")) << text.toStdString();
    // The number is asked of the source and not written out, so the check holds however many
    // watches the missing folder needs above it.
    EXPECT_TRUE(text.contains(QStringLiteral("%1 inotify watches").arg(source->watchCount())))
        << text.toStdString();
}

} // namespace
