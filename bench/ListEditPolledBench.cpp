// A list edit beside a polled tree:
//   list_edit_polled  main-thread milliseconds of one list edit as the
//                     controller makes it (what is pending handed over, then
//                     update with one more small folder; again, then update
//                     with it gone), while a 200,000-entry tree is listed and
//                     polled (a network share, or a tree past an inotify
//                     limit); the median of the rounds. Polling must never
//                     hold the window: the target is under 50 ms.
#include "BenchApplication.h"
#include "Harness.h"
#include "TreeGenerator.h"
#include "platform/watch/InotifyFolderEventSource.h"

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class CountingHandler : public FolderEventHandler {
public:
    void handleFolderEvent(FolderEventSource *, const QString &) override { ++events; }
    long long events = 0;
};

QString generatedTree(const QTemporaryDir &scratch, const char *name, int entries, std::uint64_t seed)
{
    const QString root = scratch.filePath(QString::fromLatin1(name));
    const std::string path = QFile::encodeName(root).toStdString();
    ::mkdir(path.c_str(), 0755);
    TreeShape shape;
    shape.entries = entries;
    shape.seed = seed;
    std::string error;
    const TreeStats stats = TreeGenerator(shape).generate(path, &error);
    if (stats.entries == 0) {
        bench::note(std::string("list_edit_polled: could not build the tree: ") + error);
        return {};
    }
    bench::note(std::string("list_edit_polled ") + name + " tree: " + TreeGenerator::describe(stats));
    return root;
}

void listEditPolled()
{
    QTemporaryDir scratch;
    const QString big = generatedTree(scratch, "polled", 200000, 50000);
    const QString small = generatedTree(scratch, "small", 30, 50001);
    if (big.isEmpty() || small.isEmpty())
        return;
    std::unique_ptr<InotifyFolderEventSource> source = InotifyFolderEventSource::create();
    CountingHandler handler;
    source->setHandler(&handler);
    source->setPolledPaths({big});
    constexpr int rounds = 15;
    std::vector<double> edits;
    bench::runInTopLevelLoop([&](const std::function<void()> &finish) {
        const double startAt = bench::nowMs();
        source->start({big});
        bench::note("list_edit_polled: start took " + std::to_string(bench::nowMs() - startAt) +
                    " ms of the main thread");
        auto round = std::make_shared<std::function<void()>>();
        *round = [&, round, finish] {
            if (int(edits.size()) == rounds) {
                finish();
                return;
            }
            const double before = bench::nowMs();
            source->flushPending();
            source->update({big, small});
            source->flushPending();
            source->update({big});
            edits.push_back(bench::nowMs() - before);
            // Time for the poller to go on between edits, as between a
            // person's clicks.
            bench::after(200, *round);
        };
        // The first listing of the polled tree done, so that every edit
        // meets the same state.
        bench::whenTrue([&] { return source->polledFolderCount() > 1; }, [round](bool) { (*round)(); },
                        600000, 10);
    });
    std::string samples;
    for (double ms : edits)
        samples += " " + std::to_string(ms);
    bench::note("list_edit_polled: " + source->describe().toStdString());
    bench::note("list_edit_polled: milliseconds of the main thread per edit:" + samples);
    bench::printValue("list_edit_polled", bench::median(edits), "ms");
}

} // namespace

int main(int argc, char **argv)
{
    bench::BenchApplication application(argc, argv);
    listEditPolled();
    return 0;
}
