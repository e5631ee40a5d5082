// save_to_js: a save of a .coffee file directly inside a watched 10,000-entry
// project to its new .js on disk, through the application's whole path (the
// event source's half-second wait, the scan of the tree, the compiler kept
// loaded under Node), printed beside `coffee --watch` on the same tree. The
// wait is the user's to choose, so the figures judged leave it out or set it
// short:
//   save_to_js_work  the save to its .js less the wait, against coffee --watch
//   save_to_js_fast  the same with "waitAfterChange" 0.05 s, the whole path,
//                    against coffee --watch
//   warm_compiler_memory  what the compilers kept loaded hold in memory
#include "BenchApp.h"
#include "BenchApplication.h"
#include "Harness.h"
#include "TreeGenerator.h"
#include "platform/store/DefaultsKey.h"
#include "platform/store/UserDefaults.h"
#include "platform/watch/InotifyFolderEventSource.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using bench::writeFile;

constexpr int rounds = 5;

bool fileContains(const std::string &path, const std::string &text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string content;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, std::size_t(count));
    ::close(fd);
    return content.find(text) != std::string::npos;
}

// From the event loop: saves the source with a value no earlier save used,
// then calls then with the milliseconds until the output holds the compiled
// value (negative after 30 s without it).
void saveAndAwait(const std::string &root, int value, const std::function<void(double)> &then)
{
    const std::string marker = "value = " + std::to_string(value);
    const std::string output = root + "/app.js";
    const double saved = bench::nowMs();
    writeFile(root + "/app.coffee", marker + "\nsquare = (x) -> x * value\n");
    bench::whenTrue([output, marker] { return fileContains(output, marker + ";"); },
                    [saved, then](bool done) { then(done ? bench::nowMs() - saved : -1); }, 30000, 1);
}

// Saves rounds + 1 times, the first as a warm-up, waiting settle() between
// saves; the milliseconds of the measured ones.
void saveRounds(const std::string &root, int firstValue,
                const std::function<void(const std::function<void()> &)> &settle, std::vector<double> &times,
                const std::function<void()> &finish)
{
    auto round = std::make_shared<std::function<void(int)>>();
    *round = [=, &times](int index) {
        if (index > rounds) {
            finish();
            return;
        }
        saveAndAwait(root, firstValue + index, [=, &times](double elapsed) {
            if (index > 0)
                times.push_back(elapsed);
            settle([round, index] { (*round)(index + 1); });
        });
    };
    settle([round] { (*round)(0); });
}

std::string samples(const std::vector<double> &times)
{
    std::string text;
    for (double time : times)
        text += " " + std::to_string(int(time));
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    bench::BenchApplication application(argc, argv);

    QTemporaryDir scratch;
    const QString folder = scratch.filePath(QStringLiteral("project"));
    const std::string root = QFile::encodeName(folder).toStdString();
    ::mkdir(root.c_str(), 0755);
    TreeShape shape;
    shape.entries = 10000;
    shape.seed = 40000;
    std::string error;
    const TreeStats stats = TreeGenerator(shape).generate(root, &error);
    if (stats.entries == 0) {
        bench::note("could not build the tree: " + error);
        return 1;
    }
    bench::note("save_to_js tree: " + TreeGenerator::describe(stats));

    std::vector<double> ours;
    std::vector<double> fast;
    double residentBytes = 0;
    {
        BenchApp app;
        app.forgetCompiler();
        app.addFolders({folder});
        if (!app.useRealCompiler()) {
            bench::note("node and coffee must be on PATH");
            return 1;
        }
        // Between saves, the scan that the new .js itself causes is let run.
        auto settle = [&app](const std::function<void()> &next) {
            bench::whenTrue(
                [&app] {
                    const double last = app.deliveries().empty() ? 0 : app.deliveries().back().atMs;
                    return !app.source()->hasActiveTimer() && bench::nowMs() - last > 300;
                },
                [next](bool) { next(); }, 30000, 10);
        };
        bench::runInTopLevelLoop(
            [&](const std::function<void()> &finish) { saveRounds(root, 1000, settle, ours, finish); });
        // Applied at once, as the Preferences set it.
        app.services().defaults->setString(DefaultsKey::waitAfterChange, QStringLiteral("0.05"));
        bench::runInTopLevelLoop(
            [&](const std::function<void()> &finish) { saveRounds(root, 3000, settle, fast, finish); });
        residentBytes = double(app.processes().residentBytes());
    }
    bench::note("save_to_js_fast samples (ms):" + samples(fast));
    bench::note("save_to_js samples (ms):" + samples(ours));
    bench::printValue("save_to_js", bench::median(ours), "ms");

    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    const QString coffee = QStandardPaths::findExecutable(QStringLiteral("coffee"));
    std::vector<double> reference;
    QProcess watcher;
    watcher.setProcessChannelMode(QProcess::MergedChannels);
    watcher.setWorkingDirectory(scratch.path());
    double lastOutput = bench::nowMs();
    QObject::connect(&watcher, &QProcess::readyRead, [&] {
        watcher.readAll();
        lastOutput = bench::nowMs();
    });
    watcher.start(node, {coffee, QStringLiteral("--watch"), QStringLiteral("--compile"), folder});
    if (!watcher.waitForStarted()) {
        bench::note("coffee --watch did not start");
        return 1;
    }
    bench::runInTopLevelLoop([&](const std::function<void()> &finish) {
        // Ready once its first compile of the tree is over and it has said
        // nothing for two seconds; the warm-up save proves it.
        auto settle = [&](const std::function<void()> &next) {
            bench::whenTrue([&] { return bench::nowMs() - lastOutput > 2000; }, [next](bool) { next(); },
                            120000, 10);
        };
        saveRounds(root, 2000, settle, reference, finish);
    });
    watcher.terminate();
    watcher.waitForFinished();
    bench::note("save_to_js_coffee_watch samples (ms):" + samples(reference));
    bench::printValue("save_to_js_coffee_watch", bench::median(reference), "ms");

    // Each of ours against the reference's median: the saves of the two are
    // not made side by side, so there are no pairs to take.
    const auto against = [&reference](const std::vector<double> &times, double less) {
        bench::PairedFigure figure;
        std::vector<double> ratios;
        std::vector<double> work;
        const double watch = bench::median(reference);
        for (const double time : times) {
            work.push_back(time - less);
            ratios.push_back(watch > 0 ? (time - less) / watch : 0);
        }
        figure.ratio = bench::median(ratios);
        figure.ours = bench::median(work);
        figure.reference = watch;
        return figure;
    };
    bench::printRatio("save_to_js_work", against(ours, 500));
    bench::printRatio("save_to_js_fast", against(fast, 0));
    bench::printValue("warm_compiler_memory", residentBytes / (1024 * 1024), "MB");
    return 0;
}
