// The application watching, inside its own top-level event loop:
//   event_latency    a write directly inside a watched folder to the start of
//                    handleFolderEvent (median of 20), and its excess over the
//                    event source's latency
//   storm            5,000 plain files and one .coffee written into one watched
//                    folder within a second: scans of that folder, compiles of
//                    that file
//   idle             three watched 10,000-entry trees left alone for 30 s: CPU
//                    time, timer events, context switches
//   start_watch_10k  start of the event source on a tree of 10,000 folders,
//                    against inotifywait -r on the same tree until it says
//                    "Watches established"
//   list_edit_40k    main-thread time of adding a small folder beside a tree
//                    of 40,000 folders, against adding it to an empty list;
//                    list_edit_40k_lost: saves in the large tree during those
//                    additions that never reached the controller
//   poll_idle_200k   CPU per 30 s of a polled, untouched 200,000-entry tree,
//                    every thread of the process, as a share of one core
// Figures to run are named on the command line; none named runs all of them.
#include "BenchApp.h"
#include "BenchApplication.h"
#include "Harness.h"
#include "TreeGenerator.h"
#include "platform/watch/InotifyFolderEventSource.h"

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using bench::writeFile;

// The event source's latency in the application.
constexpr double kLatencyMs = 500;

// A generated tree in a temporary folder of its own.
struct Tree {
    // Removes the folder and all in it when the Tree goes, so whatever watches the tree should go
    // first. It also makes a Tree impossible to copy.
    QTemporaryDir scratch;
    QString root;
    TreeStats stats;

    Tree(const char *label, int entries, std::uint64_t seed, double folderShare = TreeShape().folderShare)
    {
        root = scratch.filePath(QStringLiteral("project"));
        const std::string path = QFile::encodeName(root).toStdString();
        ::mkdir(path.c_str(), 0755);
        TreeShape shape;
        shape.entries = entries;
        shape.seed = seed;
        shape.folderShare = folderShare;
        std::string error;
        stats = TreeGenerator(shape).generate(path, &error);
        // No entries is how the generator reports a failure. The Tree exists all the same, so
        // callers must ask isValid() before they use it.
        if (stats.entries == 0)
            bench::note(std::string(label) + ": could not build the tree: " + error);
        else
            bench::note(std::string(label) + " tree: " + TreeGenerator::describe(stats));
    }
    bool isValid() const { return stats.entries > 0; }
    // The root as file name bytes, for system calls and child processes; root itself is the form
    // that deliveries are compared with.
    std::string path() const { return QFile::encodeName(root).toStdString(); }
};

double lastDeliveryMs(const BenchApp &app)
{
    // With no delivery yet this is 0, which whenQuiet takes as a delivery long past, so it does
    // not wait for a first one.
    return app.deliveries().empty() ? 0 : app.deliveries().back().atMs;
}

// From the event loop: then() once the source has nothing pending and no
// delivery came for quietMs.
void whenQuiet(BenchApp &app, int quietMs, const std::function<void()> &then)
{
    // The result is dropped, so then() also runs when two minutes pass without quiet. app is held
    // by reference and must live until then.
    bench::whenTrue(
        [&app, quietMs] {
            // Silence alone would not do: a change may have been seen and still be waiting out the
            // source's latency.
            return !app.source()->hasActiveTimer() && app.source()->pendingCount() == 0 &&
                   bench::nowMs() - lastDeliveryMs(app) >= quietMs;
        },
        [then](bool) { then(); }, 120000, 10);
}

// Runs the rounds one after another, each started from the callback of the one before. A write
// during the latency of an earlier one could share its delivery and look too fast.
void eventLatency()
{
    Tree tree("event_latency", 10000, 10000);
    if (!tree.isValid())
        return;
    // Declared after the tree and so destroyed before it, while the watched folders still exist.
    // The other figures keep the same order.
    BenchApp app;
    app.forgetCompiler();
    app.addFolders({tree.root});
    const std::string root = tree.path();

    constexpr int kRounds = 20;
    std::vector<double> latencies;
    bench::runInTopLevelLoop([&](const std::function<void()> &finish) {
        // Held by shared pointer because a round ends in callbacks that run after this function
        // has returned, and the last of them has to call it again.
        auto round = std::make_shared<std::function<void(int)>>();
        *round = [&, round, finish](int index) {
            if (index == kRounds) {
                finish();
                return;
            }
            // Deliveries from this index on can belong to the round. Like written and index it is
            // captured by value, as the callbacks outlive the call it is local to.
            const std::size_t before = app.deliveries().size();
            // Taken before the file is made, so the time of the write counts towards the latency.
            const double written = bench::nowMs();
            writeFile(root + "/touched-" + std::to_string(index) + ".txt", "x\n");
            bench::whenTrue(
                [&, before] {
                    // Deliveries for other folders are passed over; the file lies directly in the
                    // root, so only the root's own delivery answers it.
                    for (std::size_t i = before; i < app.deliveries().size(); ++i) {
                        if (app.deliveries()[i].path == tree.root)
                            return true;
                    }
                    return false;
                },
                [&, before, written, index, round](bool delivered) {
                    if (delivered) {
                        for (std::size_t i = before; i < app.deliveries().size(); ++i) {
                            if (app.deliveries()[i].path == tree.root) {
                                latencies.push_back(app.deliveries()[i].atMs - written);
                                // The first match is the sample. A later delivery for the same
                                // folder must not add a second one for this round.
                                break;
                            }
                        }
                    } else {
                        // A round without an event adds no sample, so the median can rest on fewer
                        // than 20.
                        bench::note("event_latency: no event within 10 s");
                    }
                    whenQuiet(app, 200, [round, index] { (*round)(index + 1); });
                },
                10000, 1);
        };
        whenQuiet(app, 500, [round] { (*round)(0); });
    });

    std::string samples = "event_latency samples (ms):";
    // Rounds to a tenth, then cuts the text: 503.26 becomes 503.3 and is shown as 503.30.
    for (double latency : latencies)
        samples += " " + std::to_string(int(latency * 10 + 0.5) / 10.0).substr(0, 6);
    bench::note(samples);
    const double median = bench::median(latencies);
    bench::printValue("event_latency", median, "ms");
    // A median of 503.3 ms gives 3.3. The figure means something only while kLatencyMs equals the
    // latency the source really uses.
    bench::printValue("event_latency_excess", median - kLatencyMs, "ms");
}

// Lets a second thread write the files while the main thread runs the application, then counts
// what the burst led to. Without the compiler's programs it prints no value at all.
void storm()
{
    QTemporaryDir scratch;
    const QString folder = scratch.filePath(QStringLiteral("storm"));
    const std::string root = QFile::encodeName(folder).toStdString();
    ::mkdir(root.c_str(), 0755);
    BenchApp app;
    if (!app.useRealCompiler()) {
        bench::note("storm: node and coffee must be on PATH");
        return;
    }
    app.addFolders({folder});
    const QString source = folder + QStringLiteral("/storm.coffee");

    constexpr int kFiles = 5000;
    constexpr int kSlices = 100;
    // 100 slices of 9 ms spread the writes over 900 ms, 50 plain files to a slice, which leaves
    // some room below the second.
    constexpr auto kSlice = std::chrono::milliseconds(9);
    // Atomic, as the writer sets these three while the event loop's condition reads them.
    std::atomic<bool> written{false};
    std::atomic<double> writtenAt{0};
    std::atomic<double> startedAt{0};
    // Lives outside the loop so that it can be joined after it; destroying a thread that was not
    // joined would end the process.
    std::thread writer;
    bench::runInTopLevelLoop([&](const std::function<void()> &finish) {
        whenQuiet(app, 300, [&, finish] {
            // A separate thread, so that the writes go on while the main
            // thread scans and compiles, as they do when another program
            // writes them.
            writer = std::thread([&] {
                const auto start = std::chrono::steady_clock::now();
                startedAt = bench::nowMs();
                for (int slice = 0; slice < kSlices; ++slice) {
                    // Slice 3 writes files 150 to 199. The bounds of neighbouring slices meet, so
                    // no number is left out or written twice.
                    for (int i = slice * kFiles / kSlices; i < (slice + 1) * kFiles / kSlices; ++i)
                        writeFile(root + "/plain-" + std::to_string(i) + ".txt", "plain\n");
                    // The source comes in the middle of the burst, after 2,550 plain files, with
                    // changes to the folder both before and after it.
                    if (slice == kSlices / 2)
                        writeFile(root + "/storm.coffee", "storm = (x) -> x + 1\n");
                    // The deadline is reckoned from the start, not from the end of the last slice,
                    // so a slow slice is caught up by shorter sleeps and does not stretch the
                    // burst.
                    std::this_thread::sleep_until(start + kSlice * (slice + 1));
                }
                // Stored before written is set: whoever sees written as true also sees the final
                // time.
                writtenAt = bench::nowMs();
                written = true;
            });
            bench::whenTrue(
                [&] {
                    // Quiet is counted from the later of the last delivery and the last write.
                    // Three seconds leave time for a late scan or compile to be counted.
                    return written && !app.source()->hasActiveTimer() && app.source()->pendingCount() == 0 &&
                           bench::nowMs() - std::max(lastDeliveryMs(app), writtenAt.load()) >= 3000;
                },
                [finish](bool) { finish(); }, 120000, 10);
        });
    });
    // Normally the thread is at its end by now. If the wait timed out, this holds on until the
    // last file is written, before the folder and the variables it uses go away.
    writer.join();

    const int scans = app.deliveriesFor(folder);
    std::string times = "storm: writes for " + std::to_string(int(writtenAt - startedAt)) +
                        " ms; scans of the folder at (ms after the first write):";
    for (const BenchApp::Delivery &delivery : app.deliveries()) {
        // Times are relative to the first write, so a delivery from before the storm would show as
        // a negative number.
        if (delivery.path == folder)
            times += " " + std::to_string(int(delivery.atMs - startedAt));
    }
    bench::note(times);
    bench::printValue("storm_scans", scans, "scans", 0);
    bench::printValue("storm_compiles", app.notifier().countFor(source), "compiles", 0);
}

// Counts every timer event the application's objects receive, by the class of
// the receiver, leaving out the one timer that ends the idle spell.
class TimerEventCounter : public QObject {
public:
    explicit TimerEventCounter(const QObject *ignored) : ignored_(ignored)
    {
        // A filter on the application object sees the events of all objects in the main thread;
        // timers in other threads stay uncounted.
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~TimerEventCounter() override { QCoreApplication::instance()->removeEventFilter(this); }

    int count() const { return count_; }
    QHash<QString, int> byClass() const { return byClass_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Timer && watched != ignored_) {
            ++count_;
            // The name is that of the nearest class with a meta-object of its own, so a class
            // without Q_OBJECT is counted under its base.
            ++byClass_[QString::fromLatin1(watched->metaObject()->className())];
        }
        // The event goes on to its receiver; counting must not change what the application does.
        return false;
    }

private:
    // Compared by address and never followed.
    const QObject *ignored_;
    int count_ = 0;
    QHash<QString, int> byClass_;
};

// User and system time of all the process's threads, finished ones included, but not of child
// processes. 1 s and 250,000 µs make 1250. It runs from the process's start, so callers take the
// difference of two readings.
double cpuMs()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (double(usage.ru_utime.tv_sec) + double(usage.ru_stime.tv_sec)) * 1e3 +
           (double(usage.ru_utime.tv_usec) + double(usage.ru_stime.tv_usec)) / 1e3;
}

// The file describes the main thread, so switches of other threads are not in the sum. If it
// cannot be opened the result is 0.
long long contextSwitches()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    long long total = 0;
    while (std::getline(status, line)) {
        // Both kinds are added up. Each needs its own test, as the longer name does not begin with
        // the shorter, and stoll skips the blanks after the colon.
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
            total += std::stoll(line.substr(line.find(':') + 1));
    }
    return total;
}

// Watches three trees at once, waits until the application has settled and then only reads
// counters at both ends of the spell. Anything that runs in between, even a note, would be part of
// the figure.
void idle()
{
    Tree first("idle 1", 10000, 20001);
    Tree second("idle 2", 10000, 20002);
    Tree third("idle 3", 10000, 20003);
    if (!first.isValid() || !second.isValid() || !third.isValid())
        return;
    BenchApp app;
    app.forgetCompiler();
    app.addFolders({first.root, second.root, third.root});
    bench::note("idle: watching with " + std::to_string(app.source()->watchCount()) + " watches, " +
                std::to_string(app.source()->polledFolderCount()) + " folders polled");

    constexpr int kIdleMs = 30000;
    double cpu = 0;
    long long switches = 0;
    int timerEvents = 0;
    QHash<QString, int> byClass;
    bool timerRunning = false;
    bench::runInTopLevelLoop([&](const std::function<void()> &finish) {
        whenQuiet(app, 2000, [&, finish] {
            // The measuring runs from here; the polling helper is gone by now.
            auto *end = new QTimer(QCoreApplication::instance());
            end->setSingleShot(true);
            end->setTimerType(Qt::PreciseTimer);
            // In place before the first readings, so that setting it up is not charged to the idle
            // spell.
            auto *counter = new TimerEventCounter(end);
            const double cpuBefore = cpuMs();
            const long long switchesBefore = contextSwitches();
            // The readings are copied into the handler, since the function that took them returns
            // long before the timer fires.
            QObject::connect(end, &QTimer::timeout, end,
                             [&, end, counter, cpuBefore, switchesBefore, finish] {
                                 // CPU time is read first, so the work of the other readings is
                                 // not in it.
                                 cpu = cpuMs() - cpuBefore;
                                 switches = contextSwitches() - switchesBefore;
                                 timerEvents = counter->count();
                                 byClass = counter->byClass();
                                 timerRunning = app.source()->hasActiveTimer();
                                 delete counter;
                                 // The timer is still sending its signal here, so it may be
                                 // deleted only once control is back in the event loop.
                                 end->deleteLater();
                                 finish();
                             });
            end->start(kIdleMs);
        });
    });
    std::string classes;
    for (auto it = byClass.cbegin(); it != byClass.cend(); ++it)
        classes += " " + it.key().toStdString() + "=" + std::to_string(it.value());
    bench::note("idle: timer events by receiver:" + (classes.empty() ? std::string(" none") : classes) +
                "; a source timer running at the end: " + (timerRunning ? "yes" : "no"));
    bench::printValue("idle_cpu", cpu, "ms");
    bench::printValue("idle_timer_events", timerEvents, "events", 0);
    bench::printValue("idle_context_switches", double(switches), "switches", 0);
}

// Milliseconds from spawning inotifywait -r on root until it reports its
// watches set up; negative when it never does.
double inotifywaitReady(const std::string &program, const std::string &root)
{
    // With -m it goes on watching instead of leaving at the first event, so the awaited line ends
    // the measurement and not an early exit.
    return bench::msUntilErrorSays({program, "-r", "-m", root}, nullptr, "Watches established", 60000);
}

// Times the source's start against inotifywait in pairs on one tree. The 71,429 entries at the
// default share of 0.14 round to 10,000 folders. Without inotifywait there is nothing to compare
// with and no ratio is printed.
void startWatch10k()
{
    // As many entries as it takes for 10,000 of them to be folders.
    Tree tree("start_watch_10k", 71429, 30000);
    if (!tree.isValid())
        return;
    const std::string inotifywait = bench::findProgram("inotifywait");
    if (inotifywait.empty()) {
        bench::note("start_watch_10k: inotifywait is not installed");
        return;
    }
    const std::string root = tree.path();
    bench::PairedFigure figure;
    int watches = 0;
    auto ours = [&] {
        // A new source for every run, so no watch is left from the one before. Creating and
        // destroying it lie outside the measured time.
        std::unique_ptr<InotifyFolderEventSource> source = InotifyFolderEventSource::create();
        const double start = bench::nowMs();
        source->start({tree.root});
        const double elapsed = bench::nowMs() - start;
        // Read after the clock has stopped; the note at the end shows the number from the last
        // run.
        watches = source->watchCount();
        return elapsed;
    };
    bench::runInTopLevelLoop([&](const std::function<void()> &finish) {
        ours(); // the tree into the kernel's caches, for both alike
        inotifywaitReady(inotifywait, root);
        bench::note("start_watch_10k: milliseconds until watching, ours then inotifywait -r");
        figure = bench::measurePairs(7, ours, [&] { return inotifywaitReady(inotifywait, root); });
        finish();
    });
    bench::note("start_watch_10k: " + std::to_string(watches) + " watches for the root, its " +
                std::to_string(tree.stats.folders) + " folders and the folders above it");
    bench::printRatio("start_watch_10k", figure);
}

// Folders of root down to a few levels, for saves spread over a tree.
std::vector<std::string> someFolders(const std::string &root, std::size_t count)
{
    std::vector<std::string> folders{root};
    // The list is also the queue: folders found are appended and opened in turn. It is walked by
    // index because appending may move its elements.
    for (std::size_t next = 0; next < folders.size() && folders.size() < count; ++next) {
        QDir dir(QFile::decodeName(QByteArray::fromStdString(folders[next])));
        // Symbolic links are left out, as they could lead out of the tree or round in a circle.
        for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
            folders.push_back(folders[next] + "/" + QFile::encodeName(name).toStdString());
            if (folders.size() >= count)
                break;
        }
    }
    return folders;
}

// First times additions with nothing else going on, then repeats them with saves in the large tree
// to see whether any go missing. Half of the 80,000 entries are folders, which makes the 40,000.
void listEdit40k()
{
    Tree big("list_edit_40k", 80000, 40000, 0.5);
    if (!big.isValid())
        return;
    constexpr int pairs = 7;
    std::vector<std::unique_ptr<Tree>> smalls;
    std::vector<std::unique_ptr<Tree>> extras;
    // Two trees for each of the 7 pairs and one over, 15 in all. Both measured functions take the
    // next unused one, so no tree is added twice, and measurePairs must not call them more than 15
    // times together.
    for (int i = 0; i < 2 * pairs + 1; ++i)
        smalls.push_back(std::make_unique<Tree>("list_edit_40k small", 30, 40100 + std::uint64_t(i)));
    for (int i = 0; i < pairs; ++i)
        extras.push_back(std::make_unique<Tree>("list_edit_40k small", 30, 40200 + std::uint64_t(i)));
    BenchApp app;
    app.forgetCompiler();
    app.addFolders({big.root});
    bench::note("list_edit_40k: " + std::to_string(app.source()->watchCount()) +
                " watches beside the small folder");

    // Saves into the large tree while each addition runs, from another thread:
    // every one of them must reach the controller afterwards.
    const std::vector<std::string> folders = someFolders(big.path(), 64);
    struct Save {
        std::string folder;
        double atMs;
    };
    std::vector<Save> saves;
    int saveNumber = 0;
    int nextSmall = 0;
    bench::PairedFigure figure;
    bench::runInTopLevelLoop([&](const std::function<void()> &finish) {
        auto ours = [&] {
            const double start = bench::nowMs();
            // The list keeps what earlier rounds added, so it holds the large tree and a growing
            // number of small ones.
            app.addFolders({smalls[std::size_t(nextSmall++)]->root});
            return bench::nowMs() - start;
        };
        auto reference = [&] {
            // A new application each time, so the list is empty again. It is set up before the
            // clock starts and torn down after it has stopped.
            BenchApp alone;
            alone.forgetCompiler();
            const double start = bench::nowMs();
            alone.addFolders({smalls[std::size_t(nextSmall++)]->root});
            return bench::nowMs() - start;
        };
        figure = bench::measurePairs(pairs, ours, reference);
        // Then the same additions again with saves going on: each addition
        // now also hands over what was saved before it, which scans the large
        // tree, so these are not timed.
        for (int round = 0; round < pairs; ++round) {
            // Tells the saver to stop; atomic because the two threads share it.
            std::atomic<bool> editing{true};
            // Touched by the saver alone until the join, so it needs no lock. The same goes for
            // saveNumber, which carries on from round to round.
            std::vector<Save> written;
            std::thread saver([&] {
                while (editing) {
                    // The saves go round the folders: with 64 of them, save 70 lands in folder 6.
                    // The running number also gives each save a new file name.
                    const std::string &folder = folders[std::size_t(saveNumber) % folders.size()];
                    // Taken before the write, so a delivery that the write brings about cannot
                    // have an earlier time.
                    const double at = bench::nowMs();
                    writeFile(folder + "/saved-" + std::to_string(saveNumber++) + ".coffee", "x = 1\n");
                    written.push_back({folder, at});
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
            app.addFolders({extras[std::size_t(round)]->root});
            // Cleared once the addition has returned, so saves cover all of it; the saver may
            // finish one more before the join.
            editing = false;
            saver.join();
            saves.insert(saves.end(), written.begin(), written.end());
        }
        whenQuiet(app, 1000, finish);
    });
    int lost = 0;
    for (const Save &save : saves) {
        const QString folder = QFile::decodeName(QByteArray::fromStdString(save.folder));
        // One delivery covers all earlier saves in its folder. With saves at 100 and 110 ms, a
        // delivery at 600 accounts for both, while one at 90 accounts for neither and would leave
        // them lost.
        const bool delivered =
            std::any_of(app.deliveries().begin(), app.deliveries().end(),
                        [&](const auto &d) { return d.path == folder && d.atMs >= save.atMs; });
        lost += delivered ? 0 : 1;
    }
    bench::note(
        "list_edit_40k: milliseconds of the main thread, adding beside the large tree then to an empty "
        "list; " +
        std::to_string(saves.size()) + " saves during the additions");
    bench::printRatio("list_edit_40k", figure);
    bench::printValue("list_edit_40k_lost", lost, "saves", 0);
}

// The same sum as cpuMs() for the calling thread alone. Two readings can be compared only when
// taken on the same thread.
double threadCpuMs()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return (double(usage.ru_utime.tv_sec) + double(usage.ru_stime.tv_sec)) * 1e3 +
           (double(usage.ru_utime.tv_usec) + double(usage.ru_stime.tv_usec)) / 1e3;
}

// Uses the source by itself, without the application around it, so the CPU time is that of polling
// and of an otherwise empty event loop.
void pollIdle200k()
{
    Tree tree("poll_idle_200k", 200000, 50000);
    if (!tree.isValid())
        return;
    std::unique_ptr<InotifyFolderEventSource> source = InotifyFolderEventSource::create();
    // The same path is named for polling and given to start(), so the whole tree is polled.
    source->setPolledPaths({tree.root});
    constexpr int idleMs = 30000;
    double cpu = 0;
    double mainCpu = 0;
    bench::runInTopLevelLoop([&](const std::function<void()> &finish) {
        source->start({tree.root});
        bench::note("poll_idle_200k: " + source->describe().toStdString());
        // Read after start() has returned, so what that call does on this thread is left out.
        const double cpuBefore = cpuMs();
        const double mainBefore = threadCpuMs();
        bench::after(idleMs, [&, cpuBefore, mainBefore, finish] {
            cpu = cpuMs() - cpuBefore;
            mainCpu = threadCpuMs() - mainBefore;
            bench::note("poll_idle_200k: after 30 s " + source->describe().toStdString());
            finish();
        });
    });
    bench::note("poll_idle_200k: " + std::to_string(int(cpu)) + " ms of CPU in 30 s, " +
                std::to_string(int(mainCpu)) + " ms of it on the main thread");
    // CPU time over wall time: 300 ms in 30,000 is 0.01 of a core, hence the three decimals.
    bench::printValue("poll_idle_200k", cpu / idleMs, "cores", 3);
}

} // namespace

int main(int argc, char **argv)
{
    // Must exist before any figure runs, as they use its event loop and the application instance.
    bench::BenchApplication application(argc, argv);

    const std::vector<std::pair<std::string, void (*)()>> figures{{"event_latency", eventLatency},
                                                                  {"storm", storm},
                                                                  {"idle", idle},
                                                                  {"start_watch_10k", startWatch10k},
                                                                  {"list_edit_40k", listEdit40k},
                                                                  {"poll_idle_200k", pollIdle200k}};
    // A set, so a name given twice runs once. The order of the runs is that of the table, not of
    // the command line.
    std::set<std::string> wanted(argv + 1, argv + argc);
    // All names are checked before the first run, so a mistyped one ends the program at once and
    // not after minutes of measuring.
    for (const std::string &name : wanted) {
        if (std::none_of(figures.begin(), figures.end(),
                         [&](const auto &figure) { return figure.first == name; })) {
            std::fprintf(stderr, "unknown figure %s\n", name.c_str());
            return 2;
        }
    }
    for (const auto &[name, run] : figures) {
        if (wanted.empty() || wanted.count(name))
            run();
    }
    // Also the result when a figure gave up, for want of a program or a tree; its notes tell that,
    // not the exit status.
    return 0;
}
