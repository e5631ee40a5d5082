// The compiles of many sources at once, against the compiler's own run over
// all of them in one process:
//   startup_200             the application launched (the torvane program, as a
//                           user starts it) with a stored folder of 200 sources
//                           in ten sub-folders, until every source's .js is
//                           written, against `node coffee -c DIR`; a first
//                           launch has made the compilers' code cache and
//                           start image
//   startup_200_one_by_one  the same with compileJobs 1 and filesPerCompile 1,
//                           one compiler run per file, one after another
//   startup_200_two_cores   the same as startup_200, both sides under
//                           `taskset -c 0,1`
//   startup_200_desktop     the same as startup_200 with a notification daemon
//                           (dunst) on a private session bus, until the last
//                           .js is written and the scan's summary has gone to
//                           the daemon
//   rss_after_2500          the application's resident memory (MiB) once a
//                           stored folder of 2,500 sources has been compiled at
//                           start with the daemon there, and the notifications'
//                           answers are in
//   checkout_500            500 of 2,000 watched sources rewritten at once by a
//                           thread of their own (a checkout), from the first
//                           write to the last report, against `node coffee -c`
//                           of those 500 files
//   warm_compiler_memory_checkout  what the compilers kept loaded after the
//                           checkout hold in memory together
//   warm_compiler_memory_idle  the same once the extras have been idle for
//                           the pool's idle limit (set short here) and ended
// Figures to run are named on the command line; none named runs all of them.
#include "BenchApp.h"
#include "BenchApplication.h"
#include "Harness.h"
#include "compile/Watcher.h"
#include "platform/process/CompilerImages.h"
#include "platform/store/KeyedArchiver.h"
#include "platform/store/SettingsUserDefaults.h"
#include "support/DesktopSession.h"
#include "support/NullServices.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

constexpr int pairs = 5;

// Sources of the size and shape a project's small modules have.
std::string sourceText(int module, int round)
{
    const std::string n = std::to_string(module);
    return "# module " + n + ", version " + std::to_string(round) + "\n" + "class Model" + n +
           "\n  constructor: (@name, @items = []) ->\n  add: (item) -> @items.push item\n" +
           "  total: -> @items.reduce ((sum, item) -> sum + item.price), 0\n" + "square" + n +
           " = (x) -> x * x\nmodule.exports = {Model" + n + ", square" + n + "}\n";
}

// count sources spread over ten sub-folders of root; their paths.
std::vector<std::string> makeProject(const QString &root, int count)
{
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        const QString folder = root + QStringLiteral("/part%1").arg(i % 10);
        QDir().mkpath(folder);
        const std::string path =
            QFile::encodeName(folder + QStringLiteral("/module%1.coffee").arg(i)).toStdString();
        bench::writeFile(path, sourceText(i, 0));
        paths.push_back(path);
    }
    return paths;
}

// The settings a user has after adding root: the tools, the stored folder
// list, and whatever else is asked for.
bool writeSettings(const QString &configHome, const QString &root, const std::string &node,
                   const std::string &coffee, int compileJobs, int filesPerCompile)
{
    QDir().mkpath(configHome + QStringLiteral("/Torvane"));
    nullparts::Set quiet;
    const std::unique_ptr<Watcher> record = Watcher::initWithURL(QUrl::fromLocalFile(root), quiet.services());
    bench::settle(*record);
    SettingsUserDefaults settings(configHome + QStringLiteral("/Torvane/Torvane.conf"));
    settings.setString(DefaultsKey::node, QString::fromStdString(node));
    settings.setString(DefaultsKey::coffee, QString::fromStdString(coffee));
    settings.setData(DefaultsKey::watchers, KeyedArchiver::archivedDataWithRootObject({record.get()}));
    if (compileJobs >= 0)
        settings.setInteger(DefaultsKey::compileJobs, compileJobs);
    if (filesPerCompile >= 0)
        settings.setInteger(DefaultsKey::filesPerCompile, filesPerCompile);
    return settings.synchronize();
}

// The outputs the compiler writes for sources.
std::vector<std::string> outputsOf(const std::vector<std::string> &sources)
{
    std::vector<std::string> outputs;
    for (const std::string &source : sources)
        outputs.push_back(source.substr(0, source.size() - std::string(".coffee").size()) + ".js");
    return outputs;
}

// This process's environment for a launch of the application, with its
// settings and runtime folders, the offscreen platform and the bus given.
std::vector<std::string> launchEnvironment(const QString &configHome, const QString &runtime,
                                           const std::string &busAddress)
{
    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        if (variable.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 ||
            variable.rfind("XDG_CONFIG_HOME=", 0) == 0 || variable.rfind("XDG_RUNTIME_DIR=", 0) == 0 ||
            variable.rfind("QT_QPA_PLATFORM=", 0) == 0)
            continue;
        environment.push_back(variable);
    }
    environment.push_back("XDG_CONFIG_HOME=" + QFile::encodeName(configHome).toStdString());
    environment.push_back("XDG_RUNTIME_DIR=" + QFile::encodeName(runtime).toStdString());
    environment.push_back("QT_QPA_PLATFORM=offscreen");
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
    return environment;
}

struct Tools {
    std::string node;
    std::string coffee;
};

// A folder of count sources in ten sub-folders, stored in the settings a user
// has after adding it, and a runtime folder for the launches: all in a
// scratch folder of its own. ready is false when the settings could not be
// written.
struct StoredFolder {
    StoredFolder(int count, const Tools &tools, int compileJobs = -1, int filesPerCompile = -1)
    {
        QDir().mkpath(root);
        outputs = outputsOf(makeProject(root, count));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ready = writeSettings(configHome, root, tools.node, tools.coffee, compileJobs, filesPerCompile);
    }

    QTemporaryDir scratch;
    const QString root = scratch.filePath(QStringLiteral("storefront"));
    const QString configHome = scratch.filePath(QStringLiteral("config"));
    const QString runtime = scratch.filePath(QStringLiteral("runtime"));
    std::vector<std::string> outputs;
    bool ready = false;
};

// Whether a compiler's start image has been made in the cache folder.
bool imageMade()
{
    const QDir images(QFile::decodeName(CompilerImages::folder()));
    return !images.entryList({QStringLiteral("*.image")}, QDir::Files).isEmpty();
}

// Launches the application on folder's settings and returns the milliseconds
// until every one of its outputs has been written (none is there at launch;
// with none, until its console says "started:"), then ends it; negative when
// it did not get there within a minute. The compiles run after the launch has
// returned to the event loop, so the console's "started:" says nothing of them.
// untilImageMade keeps the application running until it has made the start
// image its compilers start from at the next launch, as it does once idle.
double launchUntilCompiled(const std::vector<std::string> &prefix, const std::string &program,
                           const StoredFolder &folder, bool untilImageMade = false)
{
    const std::vector<std::string> &outputs = folder.outputs;
    for (const std::string &output : outputs)
        ::unlink(output.c_str());
    std::vector<std::string> argv = prefix;
    argv.push_back(program);
    // No session bus: the lock file keeps the one instance, and the missing
    // notification service is said once and costs nothing after.
    const std::vector<std::string> environment =
        launchEnvironment(folder.configHome, folder.runtime, "disabled:");
    // The outputs come in the walk's order, roughly: the first one missing is
    // where the next look starts.
    std::size_t written = 0;
    const auto allWritten = [&](const std::string &console) {
        // With nothing to compile, the launch is over once the watch is up.
        if (outputs.empty())
            return console.find(" started: ") != std::string::npos;
        while (written < outputs.size() && ::access(outputs[written].c_str(), F_OK) == 0)
            ++written;
        return written == outputs.size() && (!untilImageMade || imageMade());
    };
    std::string seen;
    const double elapsed = bench::msUntil(argv, &environment, allWritten, 60000, &seen, 2);
    if (elapsed < 0)
        bench::note("the application did not compile everything; its console said: " + seen.substr(0, 2000));
    return elapsed;
}

// The private desktop of the figures that need a notification daemon: one a
// failure stays on and the others leave after 10 s, as a desktop keeps them,
// with a monitor recording what is sent to it. False, with a note for figure,
// when it did not come up.
bool startDesktop(DesktopSession &desktop, const std::string &figure)
{
    if (desktop.start(DesktopSession::Parts{.shownSeconds = 10}) && desktop.startMonitor())
        return true;
    bench::note(figure + ": " + desktop.error().toStdString());
    return false;
}

// How many Notify calls whose text holds text have been sent on desktop's bus.
int notificationsHolding(const DesktopSession &desktop, const QString &text)
{
    return int(desktop.monitorOutput().count(text.toUtf8()));
}

// The daemon's resident memory, in MiB.
long daemonResidentMiB(const DesktopSession &desktop)
{
    return bench::residentKiB(desktop.notificationDaemonProcessId()) / 1024;
}

// Launches the application on desktop's bus with folder's settings and
// returns the milliseconds until every one of its outputs has been written
// and a notification holding summary has gone to the daemon, then ends it;
// negative when it did not get there within two minutes. rssKiB, when given,
// gets the application's resident memory settleMs after that.
double launchOnDesktop(const StoredFolder &folder, const DesktopSession &desktop, const QString &summary,
                       long *rssKiB = nullptr, int settleMs = 0)
{
    const std::vector<std::string> &outputs = folder.outputs;
    for (const std::string &output : outputs)
        ::unlink(output.c_str());
    const std::vector<std::string> environment =
        launchEnvironment(folder.configHome, folder.runtime, desktop.busAddress().toStdString());
    const int summariesBefore = notificationsHolding(desktop, summary);
    std::size_t written = 0;
    long pid = -1;
    double doneAt = -1;
    const auto done = [&](const std::string &) {
        while (written < outputs.size() && ::access(outputs[written].c_str(), F_OK) == 0)
            ++written;
        if (written < outputs.size() || notificationsHolding(desktop, summary) <= summariesBefore)
            return false;
        if (doneAt < 0)
            doneAt = bench::nowMs();
        if (!rssKiB)
            return true;
        if (bench::nowMs() - doneAt < settleMs)
            return false;
        *rssKiB = bench::residentKiB(pid);
        return true;
    };
    std::string seen;
    const double start = bench::nowMs();
    const double elapsed = bench::msUntil({TORVANE_APP_PATH}, &environment, done, 120000, &seen, 2, &pid);
    if (elapsed < 0) {
        bench::note("the application did not compile and notify everything; its console said: " +
                    seen.substr(0, 2000));
        return -1;
    }
    return doneAt - start;
}

void startupDesktop(const Tools &tools)
{
    const std::string name = "startup_200_desktop";
    DesktopSession desktop;
    if (!startDesktop(desktop, name))
        return;
    const StoredFolder folder(200, tools);
    if (!folder.ready) {
        bench::note(name + ": the settings could not be written");
        return;
    }
    const QString summary = QStringLiteral("Compiled 200 files in storefront");
    bool failed = false;
    auto ours = [&] {
        const double ms = launchOnDesktop(folder, desktop, summary);
        failed = failed || ms < 0;
        return ms;
    };
    const std::vector<std::string> reference{tools.node, tools.coffee, "-c",
                                             QFile::encodeName(folder.root).toStdString()};
    auto directory = [&] {
        const double ms = bench::runToEnd(reference);
        failed = failed || ms < 0;
        return ms;
    };
    ours();
    directory();
    bench::note(name + ": milliseconds from launch to the last .js of 200 sources and the summary sent to "
                       "dunst on a private bus, ours then node coffee -c DIR");
    const bench::PairedFigure figure = bench::measurePairs(pairs, ours, directory);
    if (failed)
        bench::note(name + ": a run failed");
    bench::note(name + ": dunst's resident memory after the runs: " +
                std::to_string(daemonResidentMiB(desktop)) + " MiB");
    bench::printRatio(name, figure);
}

void rssAfter2500(const Tools &tools)
{
    const std::string name = "rss_after_2500";
    DesktopSession desktop;
    if (!startDesktop(desktop, name))
        return;
    // What a launch over one source holds, for the details: where memory starts.
    const auto measure = [&](int count, const QString &summary) {
        const StoredFolder folder(count, tools);
        if (!folder.ready)
            return -1.0;
        std::vector<double> samples;
        for (int i = 0; i < 3; ++i) {
            long kib = -1;
            if (launchOnDesktop(folder, desktop, summary, &kib, 3000) < 0 || kib < 0)
                return -1.0;
            samples.push_back(double(kib) / 1024.0);
        }
        return bench::median(samples);
    };
    const double start = measure(1, QStringLiteral("Compile Succeeded"));
    const double after = measure(2500, QStringLiteral("Compiled 2500 files in storefront"));
    if (start < 0 || after < 0) {
        bench::note(name + ": a run failed");
        return;
    }
    bench::note(name + ": resident MiB after a start-up compile of 1 source: " + std::to_string(start) +
                ", of 2,500: " + std::to_string(after) +
                "; dunst's: " + std::to_string(daemonResidentMiB(desktop)));
    bench::printValue(name, after, "MiB");
}

void startup(const std::string &name, const Tools &tools, int compileJobs, int filesPerCompile, bool twoCores)
{
    const StoredFolder folder(200, tools, compileJobs, filesPerCompile);
    if (!folder.ready) {
        bench::note(name + ": the settings could not be written");
        return;
    }
    std::vector<std::string> prefix;
    if (twoCores) {
        const std::string taskset = bench::findProgram("taskset");
        if (taskset.empty()) {
            bench::note(name + ": taskset is not installed");
            return;
        }
        prefix = {taskset, "-c", "0,1"};
    }
    std::vector<std::string> reference = prefix;
    reference.insert(reference.end(),
                     {tools.node, tools.coffee, "-c", QFile::encodeName(folder.root).toStdString()});

    bool failed = false;
    auto ours = [&] {
        const double ms = launchUntilCompiled(prefix, TORVANE_APP_PATH, folder);
        failed = failed || ms < 0;
        return ms;
    };
    auto directory = [&] {
        const double ms = bench::runToEnd(reference);
        failed = failed || ms < 0;
        return ms;
    };
    // Node, the compiler and the application into the caches, and the
    // compilers' code cache and start image made, as after a first day's use.
    if (launchUntilCompiled(prefix, TORVANE_APP_PATH, folder, true) < 0)
        bench::note(name + ": the warm-up launch did not make the compilers' start image");
    directory();
    {
        // What the launch itself costs, with the sources' compiles left out:
        // the same application over a folder of nothing.
        const StoredFolder empty(0, tools, compileJobs, filesPerCompile);
        if (empty.ready) {
            std::vector<double> launches;
            for (int i = 0; i < pairs; ++i)
                launches.push_back(launchUntilCompiled(prefix, TORVANE_APP_PATH, empty));
            bench::note(name + ": the launch alone, over an empty folder: " +
                        std::to_string(bench::median(launches)) + " ms");
        }
    }
    bench::note(name +
                ": milliseconds from launch to the last .js of 200 sources, ours then node coffee -c DIR");
    const bench::PairedFigure figure = bench::measurePairs(pairs, ours, directory);
    if (failed)
        bench::note(name + ": a run failed");
    bench::printRatio(name, figure);
}

void checkout500(const Tools &tools)
{
    QTemporaryDir scratch;
    const QString root = scratch.filePath(QStringLiteral("project"));
    const std::vector<std::string> sources = makeProject(root, 2000);
    BenchApp app;
    if (!app.useRealCompiler())
        return;
    app.addFolders({root});
    // A scan of many shows on the desktop as one summary: what was compiled
    // is told by the outputs, and the reports are in once the record is idle.
    const std::vector<std::string> outputs = outputsOf(sources);
    if (!std::all_of(outputs.begin(), outputs.end(),
                     [](const std::string &output) { return ::access(output.c_str(), F_OK) == 0; })) {
        bench::note("checkout_500: the first compile of the project did not succeed for every source");
        return;
    }
    const Watcher &record = *app.paths().content().front();
    // Every fourth source, so that every sub-folder changes.
    std::vector<std::string> changed;
    std::vector<std::string> changedOutputs;
    for (std::size_t i = 0; i < sources.size(); i += 4) {
        changed.push_back(sources[i]);
        changedOutputs.push_back(outputs[i]);
    }
    const auto writtenAt = [](const std::string &file) {
        struct stat info {};
        return ::stat(file.c_str(), &info) == 0 ? info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec
                                                : -1;
    };

    int round = 0;
    bool failed = false;
    auto ours = [&] {
        ++round;
        double elapsed = -1;
        std::thread checkout;
        bench::runInTopLevelLoop([&](const std::function<void()> &finishing) {
            // The body returns before the reports are in: what the callbacks
            // use is theirs.
            const std::function<void()> finish = finishing;
            std::vector<long long> before;
            for (const std::string &output : changedOutputs)
                before.push_back(writtenAt(output));
            const double start = bench::nowMs();
            // Written by a thread of their own, as a checkout is by another
            // program: the application hears of the first write while the
            // rest are still being written.
            checkout = std::thread([&changed, round] {
                for (std::size_t i = 0; i < changed.size(); ++i)
                    bench::writeFile(changed[i], sourceText(int(i) * 4, round));
            });
            std::size_t rewritten = 0;
            const auto allReported = [&, before, rewritten]() mutable {
                while (rewritten < before.size() && writtenAt(changedOutputs[rewritten]) != before[rewritten])
                    ++rewritten;
                return rewritten == before.size() && !record.isCompiling();
            };
            bench::whenTrue(
                allReported,
                [&elapsed, start, finish](bool done) {
                    elapsed = done ? bench::nowMs() - start : -1;
                    // The reports are in; let the scans that the
                    // outputs' own events start run out first.
                    bench::after(1500, finish);
                },
                120000, 1);
        });
        checkout.join();
        failed = failed || elapsed < 0;
        return elapsed;
    };
    std::vector<std::string> reference{tools.node, tools.coffee, "-c"};
    reference.insert(reference.end(), changed.begin(), changed.end());
    auto direct = [&] {
        const double ms = bench::runToEnd(reference);
        failed = failed || ms < 0;
        return ms;
    };
    ours();
    direct();
    bench::note("checkout_500: milliseconds from the first of 500 writes to the last report, ours (with the "
                "event source's 500 ms latency) then node coffee -c of the 500 files");
    const bench::PairedFigure figure = bench::measurePairs(pairs, ours, direct);
    if (failed)
        bench::note("checkout_500: a run failed");
    bench::printRatio("checkout_500", figure);
    // One compiler for each run at once is kept loaded after the checkout.
    bench::note("checkout_500: " + std::to_string(app.processes().warmProcessIds().size()) +
                " compilers kept loaded");
    bench::printValue("warm_compiler_memory_checkout",
                      double(app.processes().residentBytes()) / (1024 * 1024), "MB");
    // The extras end after the idle limit; a short one spares the benchmark
    // the user's half a minute.
    WarmCompilerPool &pool = app.processes();
    pool.setIdleLimit(1000);
    bool retired = false;
    bench::runInTopLevelLoop([&](const std::function<void()> &finish) {
        bench::whenTrue([&pool] { return pool.warmProcessIds().size() <= 1; },
                        [&retired, finish](bool done) {
                            retired = done;
                            finish();
                        },
                        60000, 50);
    });
    if (!retired) {
        bench::note("warm_compiler_memory_idle: the idle compilers did not end");
        return;
    }
    bench::note("checkout_500: " + std::to_string(pool.warmProcessIds().size()) + " compiler kept once idle");
    bench::printValue("warm_compiler_memory_idle", double(pool.residentBytes()) / (1024 * 1024), "MB");
}

} // namespace

int main(int argc, char **argv)
{
    bench::BenchApplication application(argc, argv);
    const Tools tools{bench::findProgram("node"), bench::findProgram("coffee")};
    if (tools.node.empty() || tools.coffee.empty()) {
        bench::note("node and coffee must be on PATH");
        return 1;
    }
    std::set<std::string> wanted(argv + 1, argv + argc);
    auto runs = [&](const std::string &name) { return wanted.empty() || wanted.contains(name); };
    if (runs("startup_200"))
        startup("startup_200", tools, -1, -1, false);
    if (runs("startup_200_one_by_one"))
        startup("startup_200_one_by_one", tools, 1, 1, false);
    if (runs("startup_200_two_cores"))
        startup("startup_200_two_cores", tools, -1, -1, true);
    if (runs("startup_200_desktop"))
        startupDesktop(tools);
    if (runs("rss_after_2500"))
        rssAfter2500(tools);
    if (runs("checkout_500"))
        checkout500(tools);
    return 0;
}
