// When and how the inotify source hands its batches over: coalescing by the
// latency, holding batches while paused (and only then: a nested event loop
// holds nothing), flushPending, stop, and an overflowing kernel queue.
#include "support/FolderEventSourceFixture.h"

#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMenu>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

class DeliveryTest : public FolderEventSourceFixture {};

int loopLevel()
{
    return QThread::currentThread()->loopLevel();
}

// Runs body inside an event loop of level 1, as the application's own loop is.
void runAtTopLevel(const std::function<void()> &body)
{
    QEventLoop topLevel;
    QTimer::singleShot(0, &topLevel, [&] {
        body();
        topLevel.quit();
    });
    topLevel.exec();
}

// ---- coalescing ---------------------------------------------------------------

TEST_F(DeliveryTest, ASaveOfManyFilesInOneFolderIsOneEvent)
{
    ASSERT_TRUE(tree.mkdirs("w"));
    source->setLatency(1.0);
    ASSERT_TRUE(startOn({"w"}));
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(tree.write(QStringLiteral("w/f%1.coffee").arg(i)));
    ASSERT_TRUE(waitAndSettle("w"));
    EXPECT_EQ(reported(), QStringList{"w"});
}

TEST_F(DeliveryTest, ABatchNamesEachFolderOnceAtThePlaceOfItsFirstChange)
{
    ASSERT_TRUE(tree.mkdirs("w/a") && tree.mkdirs("w/b") && tree.mkdirs("w/c"));
    source->setLatency(1.0);
    ASSERT_TRUE(startOn({"w"}));
    for (const char *file : {"w/a/1", "w/b/1", "w/a/2", "w/c/1", "w/b/2", "w/a/3"})
        ASSERT_TRUE(tree.write(QLatin1String(file)));
    ASSERT_TRUE(handler.waitFor([&] { return handler.events().size() >= 3; }));
    ASSERT_EQ(reported(), (QStringList{"w/a", "w/b", "w/c"}));
    // All three came in one delivery.
    EXPECT_EQ(handler.events().front().turn, handler.events().back().turn);
}

// If later changes restarted the timer, a folder saved to without pause would
// never be delivered.
TEST_F(DeliveryTest, ASteadyStreamOfChangesIsDeliveredOneLatencyAfterItsFirstChange)
{
    ASSERT_TRUE(tree.mkdirs("w"));
    source->setLatency(0.4);
    ASSERT_TRUE(startOn({"w"}));
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    for (int i = 0; !handler.has(tree.path("w")); ++i) {
        ASSERT_LT(sinceFirst.elapsed(), 20000) << "nothing delivered while changes kept coming";
        // A new folder each time, so that every change adds to the batch.
        ASSERT_TRUE(tree.mkdirs(QStringLiteral("w/s%1").arg(i)));
        handler.waitFor([&] { return handler.has(tree.path("w")); }, 40);
    }
    EXPECT_GE(handler.events().front().elapsedMs, 400);
    // The next batch again waits a full latency from its first change.
    handler.clear();
    ASSERT_TRUE(tree.write("w/next"));
    ASSERT_TRUE(handler.waitForPath(tree.path("w")));
    EXPECT_GE(handler.events().front().elapsedMs, 400);
}

// ---- pause and resume --------------------------------------------------------------

// Serves the event loop until the source holds a batch whose latency ran out
// during the pause, and nothing else is on its way to being due.
bool waitUntilHeld(RecordingFolderEventHandler &handler, InotifyFolderEventSource &source, qsizetype count)
{
    return handler.waitFor(
        [&] { return source.holdsBatch() && source.pendingCount() == count && !source.hasActiveTimer(); });
}

TEST_F(DeliveryTest, BatchesThatFallDueWhilePausedAreDeliveredOnceAfterResumeInOrder)
{
    ASSERT_TRUE(tree.mkdirs("w/a") && tree.mkdirs("w/b") && tree.mkdirs("w/c"));
    ASSERT_TRUE(startOn({"w"}));
    source->pause();
    ASSERT_TRUE(tree.write("w/a/1") && tree.write("w/b/1"));
    ASSERT_TRUE(waitUntilHeld(handler, *source, 2));
    // A second batch falls due during the same pause; a folder in both is
    // handed over once, at the place of its first change.
    ASSERT_TRUE(tree.write("w/c/1") && tree.write("w/a/2"));
    ASSERT_TRUE(waitUntilHeld(handler, *source, 3));
    EXPECT_TRUE(handler.events().empty());

    source->resume();
    EXPECT_TRUE(handler.events().empty()) << "delivered inside resume";
    ASSERT_TRUE(handler.waitFor([&] { return handler.events().size() >= 3; }));
    source->flushPending();
    EXPECT_EQ(reported(), (QStringList{"w/a", "w/b", "w/c"}));
    EXPECT_EQ(handler.events().front().turn, handler.events().back().turn) << "not one delivery";
    EXPECT_FALSE(source->holdsBatch());
    EXPECT_FALSE(source->hasActiveTimer());
}

// A file still being written when the pause ends is not handed over then: a
// change that came during the pause waits a latency of its own, even for a
// folder of the held batch.
struct LateChange {
    const char *name;
    const char *file;
    QStringList expected;
};

void PrintTo(const LateChange &c, std::ostream *out)
{
    *out << c.name;
}

class PauseLateChangeTest : public DeliveryTest, public ::testing::WithParamInterface<LateChange> {};

TEST_P(PauseLateChangeTest, AChangeDuringThePauseWaitsItsOwnLatency)
{
    ASSERT_TRUE(tree.mkdirs("w/lib"));
    ASSERT_TRUE(startOn({"w"}));
    source->pause();
    ASSERT_TRUE(tree.write("w/app.coffee"));
    ASSERT_TRUE(waitUntilHeld(handler, *source, 1));
    QElapsedTimer sinceLate;
    sinceLate.start();
    ASSERT_TRUE(tree.write(QLatin1String(GetParam().file), "x = 2\n"));
    ASSERT_TRUE(handler.waitFor([&] { return source->pendingCount() == 2; }));
    qint64 lateWaitedMs = -1;
    handler.onEvent = [&](FolderEventSource *, const QString &) {
        if (handler.events().size() == 2)
            lateWaitedMs = sinceLate.elapsed();
    };
    source->resume();
    ASSERT_TRUE(handler.waitFor([&] { return handler.events().size() == 2; }));
    EXPECT_EQ(reported(), GetParam().expected);
    EXPECT_LT(handler.events()[0].turn, handler.events()[1].turn) << "handed over with the held batch";
    EXPECT_GE(lateWaitedMs, qint64(latency * 1000));
}

INSTANTIATE_TEST_SUITE_P(Changes, PauseLateChangeTest,
                         ::testing::Values(LateChange{"OtherFolder", "w/lib/x.coffee", {"w", "w/lib"}},
                                           LateChange{"SameFolder", "w/app.coffee", {"w", "w"}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DeliveryTest, PausesAreCountedAndOnlyTheLastResumeDelivers)
{
    ASSERT_TRUE(tree.mkdirs("w"));
    ASSERT_TRUE(startOn({"w"}));
    source->pause();
    source->pause();
    ASSERT_TRUE(tree.write("w/app.coffee"));
    ASSERT_TRUE(waitUntilHeld(handler, *source, 1));
    source->resume();
    // A delivery after a resume is queued: this would serve it.
    QCoreApplication::processEvents();
    EXPECT_TRUE(source->isPaused());
    EXPECT_TRUE(handler.events().empty());
    EXPECT_TRUE(source->holdsBatch());
    source->resume();
    EXPECT_FALSE(source->isPaused());
    // One resume too many changes nothing.
    source->resume();
    source->pause();
    EXPECT_TRUE(source->isPaused());
    QCoreApplication::processEvents();
    EXPECT_TRUE(handler.events().empty()) << "delivered while paused again";
    source->resume();
    ASSERT_TRUE(handler.waitForPath(tree.path("w")));
    EXPECT_EQ(reported(), QStringList{"w"});
}

// The way a compile uses it: the handler pauses, waits in a nested loop, and
// resumes when it is done; what it causes comes after it, not inside it.
TEST_F(DeliveryTest, ChangesDuringAPausedHandlerFollowAfterIt)
{
    ASSERT_TRUE(tree.mkdirs("w/out"));
    ASSERT_TRUE(startOn({"w"}));
    bool nested = false;
    handler.onEvent = [&](FolderEventSource *eventSource, const QString &path) {
        if (path != tree.path("w") || nested)
            return;
        nested = true;
        eventSource->pause();
        ASSERT_TRUE(tree.write("w/out/app.js"));
        QEventLoop loop;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            if (source->holdsBatch())
                loop.quit();
        });
        check.start(5);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
        EXPECT_EQ(handler.events().size(), 1u);
        eventSource->resume();
    };
    ASSERT_TRUE(tree.write("w/app.coffee"));
    ASSERT_TRUE(handler.waitFor([&] { return handler.events().size() == 2; }));
    EXPECT_EQ(reported(), (QStringList{"w", "w/out"}));
    EXPECT_LT(handler.events()[0].turn, handler.events()[1].turn);
}

// ---- nested loops hold nothing -----------------------------------------------------

// Enters a nested event loop of some kind, calls step every few milliseconds
// inside it, and leaves it once step says so (or after a generous bound).
using NestedLoop = void (*)(const std::function<bool()> &step);

void pollInside(QObject *context, const std::function<bool()> &step, const std::function<void()> &leave)
{
    auto *timer = new QTimer(context);
    QElapsedTimer bound;
    bound.start();
    QObject::connect(timer, &QTimer::timeout, context, [=]() mutable {
        if (step() || bound.elapsed() > 20000) {
            timer->stop();
            leave();
        }
    });
    timer->start(5);
}

void inEventLoop(const std::function<bool()> &step)
{
    QEventLoop loop;
    pollInside(&loop, step, [&] { loop.quit(); });
    loop.exec();
}

void inModalDialog(const std::function<bool()> &step)
{
    QDialog dialog;
    dialog.setModal(true);
    pollInside(&dialog, step, [&] { dialog.reject(); });
    dialog.exec();
}

void inMenu(const std::function<bool()> &step)
{
    QMenu menu;
    menu.addAction(QStringLiteral("Open"));
    pollInside(&menu, step, [&] { menu.close(); });
    menu.exec(QPoint(10, 10));
}

struct NestedCase {
    const char *name;
    NestedLoop run;
};

void PrintTo(const NestedCase &c, std::ostream *out)
{
    *out << c.name;
}

class NestedLoopTest : public DeliveryTest, public ::testing::WithParamInterface<NestedCase> {};

// A dialog left open, a menu held down: the changes made meanwhile are
// compiled meanwhile.
TEST_P(NestedLoopTest, ABatchThatFallsDueInsideIsDeliveredThere)
{
    ASSERT_TRUE(tree.mkdirs("w"));
    ASSERT_TRUE(startOn({"w"}));
    runAtTopLevel([&] {
        ASSERT_EQ(loopLevel(), 1);
        bool written = false;
        GetParam().run([&] {
            if (!written)
                written = tree.write("w/app.coffee");
            return handler.has(tree.path("w"));
        });
    });
    ASSERT_EQ(reported(), QStringList{"w"});
    EXPECT_GT(handler.events().front().loopLevel, 1);
}

INSTANTIATE_TEST_SUITE_P(NestedLoops, NestedLoopTest,
                         ::testing::Values(NestedCase{"EventLoop", inEventLoop},
                                           NestedCase{"ModalDialog", inModalDialog},
                                           NestedCase{"Menu", inMenu}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- flushPending ----------------------------------------------------------------

TEST_F(DeliveryTest, FlushPendingDeliversInsideTheCallWhatWasNotReadYet)
{
    ASSERT_TRUE(tree.mkdirs("w/lib"));
    ASSERT_TRUE(startOn({"w"}));
    ASSERT_TRUE(tree.write("w/app.coffee") && tree.write("w/lib/x.coffee"));
    // No event processing in between: the queue is read inside the call.
    EXPECT_TRUE(source->flushPending());
    EXPECT_EQ(reported(), (QStringList{"w", "w/lib"}));
    EXPECT_EQ(source->pendingCount(), 0);
    EXPECT_FALSE(source->hasActiveTimer());
}

TEST_F(DeliveryTest, FlushPendingDeliversWhatWasAlreadyRead)
{
    ASSERT_TRUE(tree.mkdirs("w"));
    source->setLatency(30);
    ASSERT_TRUE(startOn({"w"}));
    ASSERT_TRUE(tree.write("w/app.coffee"));
    ASSERT_TRUE(handler.waitFor([&] { return source->pendingCount() == 1; }));
    EXPECT_TRUE(handler.events().empty());
    EXPECT_TRUE(source->flushPending());
    EXPECT_EQ(reported(), QStringList{"w"});
}

TEST_F(DeliveryTest, FlushPendingWhilePausedDeliversEverythingAndThePauseGoesOn)
{
    ASSERT_TRUE(tree.mkdirs("w/a") && tree.mkdirs("w/b"));
    ASSERT_TRUE(startOn({"w"}));
    source->pause();
    ASSERT_TRUE(tree.write("w/a/1"));
    ASSERT_TRUE(waitUntilHeld(handler, *source, 1));
    ASSERT_TRUE(tree.write("w/b/1"));
    // Held, and read but within its latency, and not read at all yet.
    ASSERT_TRUE(handler.waitFor([&] { return source->pendingCount() == 2; }));
    ASSERT_TRUE(tree.write("w/unread"));
    EXPECT_TRUE(source->flushPending());
    EXPECT_EQ(reported(), (QStringList{"w/a", "w/b", "w"}));
    EXPECT_EQ(source->pendingCount(), 0);
    EXPECT_TRUE(source->isPaused());

    handler.clear();
    ASSERT_TRUE(tree.write("w/a/2"));
    ASSERT_TRUE(waitUntilHeld(handler, *source, 1));
    source->resume();
    ASSERT_TRUE(handler.waitForPath(tree.path("w/a")));
    EXPECT_EQ(reported(), QStringList{"w/a"});
}

// A flush hands over what the poller has found, and never waits for a walk
// of a polled tree: that goes on and is delivered by the next batch.
TEST_F(DeliveryTest, FlushPendingHandsOverWhatThePollerFound)
{
    ASSERT_TRUE(tree.mkdirs("p"));
    source->setPolledPaths({tree.path("p")});
    source->setPollInterval(20);
    source->setLatency(30);
    ASSERT_TRUE(startOn({"p"}));
    ASSERT_TRUE(settlePolling());
    ASSERT_TRUE(tree.write("p/app.coffee"));
    // Found and waiting for its latency, far off.
    ASSERT_TRUE(handler.waitFor([&] { return source->pendingCount() == 1; }));
    EXPECT_TRUE(handler.events().empty());
    EXPECT_TRUE(source->flushPending());
    EXPECT_EQ(reported(), QStringList{"p"});
}

// ---- stop ----------------------------------------------------------------------

TEST_F(DeliveryTest, StopDropsChangesNotYetDelivered)
{
    ASSERT_TRUE(tree.mkdirs("w") && tree.mkdirs("other"));
    ASSERT_TRUE(startOn({"w"}));
    ASSERT_TRUE(tree.write("w/app.coffee"));
    ASSERT_TRUE(handler.waitFor([&] { return source->pendingCount() == 1; }));
    ASSERT_TRUE(tree.write("w/unread.coffee"));
    EXPECT_TRUE(source->stop());
    EXPECT_EQ(source->pendingCount(), 0);
    EXPECT_FALSE(source->hasActiveTimer());
    EXPECT_FALSE(source->flushPending());

    ASSERT_TRUE(startOn({"other"}));
    ASSERT_TRUE(tree.write("other/x.coffee"));
    ASSERT_TRUE(waitAndSettle("other"));
    EXPECT_EQ(reported(), QStringList{"other"});
}

TEST_F(DeliveryTest, StopInsideTheHandlerDropsTheRestOfTheBatch)
{
    ASSERT_TRUE(tree.mkdirs("w/a") && tree.mkdirs("w/b"));
    ASSERT_TRUE(startOn({"w"}));
    handler.onEvent = [&](FolderEventSource *eventSource, const QString &) { eventSource->stop(); };
    ASSERT_TRUE(tree.write("w/a/1") && tree.write("w/b/1"));
    EXPECT_TRUE(source->flushPending());
    EXPECT_EQ(reported(), QStringList{"w/a"});
    EXPECT_FALSE(source->isWatching());
}

// ---- an overflowing kernel queue ------------------------------------------------

long long maxQueuedEvents()
{
    QFile file(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return file.readAll().trimmed().toLongLong();
}

TEST_F(DeliveryTest, AnOverflowReportsEveryListedFolderAndWalksTheTreesAgain)
{
    const long long limit = maxQueuedEvents();
    if (limit <= 0 || limit > 200000)
        GTEST_SKIP() << "fs.inotify.max_queued_events is " << limit
                     << ": too many changes to force an overflow";
    ASSERT_TRUE(tree.mkdirs("w/old/inner") && tree.mkdirs("w/keep") && tree.mkdirs("quiet"));
    ASSERT_TRUE(startOn({"w", "quiet"}));
    const int watchesBefore = source->watchCount();

    // The event loop does not run here, so nothing is read while each write
    // queues a creation, a modification and a close: far past the limit.
    for (long long i = 0; i < limit / 2 + 100; ++i)
        ASSERT_TRUE(tree.write(QStringLiteral("w/keep/f%1").arg(i)));
    // These come after the queue is full: only walking the tree again finds them.
    ASSERT_TRUE(tree.mkdirs("w/new/deeper") && tree.write("w/new/deeper/x.coffee"));
    ASSERT_TRUE(tree.removeTree("w/old"));

    ASSERT_TRUE(handler.waitFor(
        [&] { return handler.has(tree.path("quiet")) && handler.has(tree.path("w/new/deeper")); }));
    source->flushPending();
    EXPECT_TRUE(handler.has(tree.path("w")));
    EXPECT_TRUE(handler.has(tree.path("w/new")));
    EXPECT_EQ(source->watchCount(), watchesBefore);

    handler.clear();
    ASSERT_TRUE(tree.write("w/new/deeper/y.coffee"));
    ASSERT_TRUE(waitAndSettle("w/new/deeper"));
    EXPECT_EQ(reported(), QStringList{"w/new/deeper"});
}

} // namespace
