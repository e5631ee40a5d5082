// Cost of watching: how long start takes on big trees next to inotifywait -r on
// the same tree, our own memory per watched folder, how fast events are read,
// and the CPU an idle watch uses.
#include "platform/watch/InotifyFolderEventSource.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

class CountingHandler : public FolderEventHandler {
public:
    void handleFolderEvent(FolderEventSource *, const QString &) override { ++events; }
    long long events = 0;
};

// top/mid/leaf: every top folder holds 9 mids of 10 leaves, 100 folders a top.
struct BenchTree {
    // Owns the tree on disk: the folders are removed when the BenchTree is destroyed, for the
    // cached ones at process exit.
    QTemporaryDir dir;
    QString root;
    // Counts the root too: a request for 10,000 makes 100 tops of 1 + 9 + 90 folders, so this ends
    // at 10,001.
    int folders = 0;
    std::vector<std::string> leaves;
};

// Builds the tree on the first request for a size and returns the same one afterwards, so the
// benchmarks asking for 10,000 share one tree, with whatever files an earlier one left in it. The
// size is rounded down to whole hundreds; below 100 only the root is made and leaves stays empty.
BenchTree &treeOf(int folders)
{
    static std::map<int, std::unique_ptr<BenchTree>> trees;
    // A new size gets an empty pointer here, and the reference lets the code below fill that map
    // entry in place.
    auto &slot = trees[folders];
    if (slot)
        return *slot;
    slot = std::make_unique<BenchTree>();
    slot->root = slot->dir.path() + QStringLiteral("/tree");
    const std::string root = QFile::encodeName(slot->root).toStdString();
    ::mkdir(root.c_str(), 0755);
    slot->folders = 1;
    for (int top = 0; top < folders / 100; ++top) {
        const std::string t = root + "/top" + std::to_string(top);
        ::mkdir(t.c_str(), 0755);
        ++slot->folders;
        for (int mid = 0; mid < 9; ++mid) {
            const std::string m = t + "/mid" + std::to_string(mid);
            ::mkdir(m.c_str(), 0755);
            ++slot->folders;
            for (int leaf = 0; leaf < 10; ++leaf) {
                const std::string l = m + "/leaf" + std::to_string(leaf);
                ::mkdir(l.c_str(), 0755);
                ++slot->folders;
                slot->leaves.push_back(l);
            }
        }
    }
    return *slot;
}

// Seconds until inotifywait says its watches are set up, the best of a few runs.
double inotifywaitSetupSeconds(const QString &root)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("inotifywait"));
    if (program.isEmpty())
        return -1;
    double best = -1;
    for (int run = 0; run < 3; ++run) {
        QProcess process;
        // waitForReadyRead waits on the current read channel, and the line looked for comes on
        // standard error.
        process.setReadChannel(QProcess::StandardError);
        QElapsedTimer clock;
        clock.start();
        process.start(program, {"-r", "-m", "-e", "create", root});
        QByteArray seen;
        QDeadlineTimer deadline(600000);
        // The text may arrive split over several reads, so the search covers everything gathered
        // so far. An early exit of the process or ten minutes also end the wait.
        while (!seen.contains("Watches established") && !deadline.hasExpired() &&
               process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(100);
            seen += process.readAllStandardError();
        }
        const double seconds = clock.nsecsElapsed() / 1e9;
        // With -m the process goes on watching after its set-up, so it has to be killed; waiting
        // for its end keeps one run from overlapping the next.
        process.kill();
        process.waitForFinished();
        // One run without the text drops the earlier ones as well: the caller gets -1 and shows no
        // ratio.
        if (!seen.contains("Watches established"))
            return -1;
        if (best < 0 || seconds < best)
            best = seconds;
    }
    return best;
}

// Times start with a clock of its own, so that creating the source does not count in the ratio.
// The inotifywait reference is taken before the timed loop and kept in a static map, so a further
// call for the same size does not measure it again.
void BM_Start(benchmark::State &state)
{
    BenchTree &tree = treeOf(static_cast<int>(state.range(0)));
    static std::map<int, double> reference;
    if (!reference.count(tree.folders))
        reference[tree.folders] = inotifywaitSetupSeconds(tree.root);

    double totalSeconds = 0;
    double bytes = 0;
    int watches = 0;
    for (auto _ : state) {
        auto source = InotifyFolderEventSource::create();
        // Read after create, so the bytes are those that start adds and not those of the source
        // object itself.
        const size_t before = mallinfo2().uordblks;
        QElapsedTimer clock;
        clock.start();
        source->start({tree.root});
        totalSeconds += clock.nsecsElapsed() / 1e9;
        // Converted before subtracting, because the unsigned values would wrap if the heap in use
        // had shrunk. Each iteration overwrites the figure, so the counter shows the last one.
        bytes = double(mallinfo2().uordblks) - double(before);
        watches = source->watchCount();
        // Tearing the watches down stays out of the benchmark's reported time, and the next
        // iteration starts from a new source.
        state.PauseTiming();
        source.reset();
        state.ResumeTiming();
    }
    const double ours = totalSeconds / double(state.iterations());
    state.counters["folders"] = tree.folders;
    state.counters["watches"] = watches;
    state.counters["bytes_per_folder"] = bytes / tree.folders;
    state.counters["inotifywait_s"] = reference[tree.folders];
    // A start of 2 s against a reference of 4 s gives 0.5; a reference of -1 adds no ratio at all.
    if (reference[tree.folders] > 0)
        state.counters["ratio_to_inotifywait"] = ours / reference[tree.folders];
}
BENCHMARK(BM_Start)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Touches as many files as the kernel queue holds comfortably, then times
// reading and coalescing them.
void BM_ReadEvents(benchmark::State &state)
{
    BenchTree &tree = treeOf(10000);
    const int files = 10000;
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i) {
        // The tree has 100 * 9 * 10 = 9,000 leaves, so files 0 to 8,999 get one each and the last
        // 1,000 go round again: f9000 lies beside f0.
        paths.push_back(tree.leaves[std::size_t(i) % tree.leaves.size()] + "/f" + std::to_string(i));
        const int fd = ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ::close(fd);
    }
    CountingHandler handler;
    // Created only after the files exist, so that making them raises no events in the measurement.
    auto source = InotifyFolderEventSource::create();
    source->setHandler(&handler);
    source->start({tree.root});
    // Goes up by a second before each touch, so within one call no two touches set the same time.
    long long stamp = 1000000;
    for (auto _ : state) {
        // The touches are made with the clock stopped; only flushPending is timed. No event loop
        // runs here, so it is this direct call that takes the events in.
        state.PauseTiming();
        for (const std::string &path : paths) {
            const timespec times[2] = {{++stamp, 0}, {stamp, 0}};
            ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
        state.ResumeTiming();
        source->flushPending();
    }
    state.SetItemsProcessed(state.iterations() * files);
    // The rate counts touched files, not handler calls. kIsRate divides by the elapsed time:
    // 10,000 files in 20 ms show as 500,000 per second.
    state.counters["events_per_s"] =
        benchmark::Counter(double(state.iterations() * files), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

// A started watch with nothing happening: CPU seconds used per second of
// waiting in the event loop.
void BM_IdleCpu(benchmark::State &state)
{
    BenchTree &tree = treeOf(10000);
    auto source = InotifyFolderEventSource::create();
    source->start({tree.root});
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        // The process clock adds up the CPU time of all threads, so work done off the main thread
        // would show as well.
        timespec cpuStart{}, cpuEnd{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuStart);
        QElapsedTimer clock;
        clock.start();
        QEventLoop loop;
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuEnd);
        // The nanosecond part may be negative and still add up: from 1.9 s to 2.1 s is 1 + (-0.8)
        // = 0.2 s.
        cpu += (cpuEnd.tv_sec - cpuStart.tv_sec) + (cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e9;
        wall += clock.nsecsElapsed() / 1e9;
    }
    state.counters["cpu_s_per_s"] = cpu / wall;
    state.counters["timer_running"] = source->hasActiveTimer() ? 1 : 0;
}
// Each iteration waits a full second, so the count is fixed rather than left to the library.
BENCHMARK(BM_IdleCpu)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // Has to exist before the benchmarks run, since the event loop and timer of BM_IdleCpu need an
    // application object.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
