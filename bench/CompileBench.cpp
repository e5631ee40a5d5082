// compile_overhead: 20 compile jobs of small files through compileCoffee (the
// batch, the runner's signals from the event loop, the outcome's log line and
// notification), against 20 runs of the same command line that the benchmark
// starts itself with posix_spawn, reading the output through a pipe as the
// job does. Node's own start-up is in both; what is left is ours.
#include "BenchApp.h"
#include "BenchApplication.h"
#include "Harness.h"
#include "compile/Watcher.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr int fileCount = 20;
constexpr int pairs = 7;

// One direct run of the compiler: its output read to the end through a pipe,
// then its exit awaited. False when it did not run or failed.
bool compileDirectly(const std::string &node, const std::string &coffee, const std::string &file)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    const char *argv[] = {node.c_str(), coffee.c_str(), "-c", file.c_str(), nullptr};
    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, node.c_str(), &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (error != 0) {
        ::close(fds[0]);
        return false;
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(fds[0], buffer, sizeof buffer);
        if (count > 0 || (count < 0 && errno == EINTR))
            continue;
        break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    bench::BenchApplication application(argc, argv);

    BenchApp app;
    QTemporaryDir scratch;
    const QString folder = scratch.filePath(QStringLiteral("small"));
    QDir().mkpath(folder);
    std::vector<QUrl> urls;
    std::vector<std::string> paths;
    for (int i = 0; i < fileCount; ++i) {
        const QString path = folder + QStringLiteral("/file%1.coffee").arg(i, 2, 10, QLatin1Char('0'));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        file.write(QStringLiteral("square%1 = (x) -> x * %1\nconsole.log square%1 3\n").arg(i).toUtf8());
        urls.push_back(QUrl::fromLocalFile(path));
        paths.push_back(QFile::encodeName(path).toStdString());
    }
    // Built with a compiler that does nothing, so the record's first scan costs
    // nothing worth counting.
    app.forgetCompiler();
    std::unique_ptr<Watcher> record = Watcher::initWithURL(QUrl::fromLocalFile(folder), app.services());
    bench::settle(*record);
    if (!app.useRealCompiler()) {
        bench::note("node and coffee must be on PATH; compile_overhead left out");
        return 1;
    }
    const std::string node = QStandardPaths::findExecutable(QStringLiteral("node")).toStdString();
    const std::string coffee = QStandardPaths::findExecutable(QStringLiteral("coffee")).toStdString();

    int failures = 0;
    auto ours = [&](int step) {
        const int before = app.notifier().succeeded();
        const double start = bench::nowMs();
        record->compileCoffee(urls[std::size_t(step)]);
        bench::settle(*record);
        const double elapsed = bench::nowMs() - start;
        failures += app.notifier().succeeded() - before == 1 ? 0 : 1;
        return elapsed;
    };
    auto reference = [&](int step) {
        const double start = bench::nowMs();
        failures += compileDirectly(node, coffee, paths[std::size_t(step)]) ? 0 : 1;
        return bench::nowMs() - start;
    };

    bench::PairedFigure figure;
    // Inside the application's own loop, as the compiles run in the
    // application.
    bench::runInTopLevelLoop([&](const std::function<void()> &finish) {
        // Node and the compiler script into the caches.
        ours(0);
        reference(0);
        failures = 0;
        // Compile by compile, ours and the direct run take turns, so that both
        // meet the same load of the machine.
        bench::note("compile_overhead: milliseconds for 20 compiles, ours then direct posix_spawn");
        figure = bench::measureInterleavedPairs(pairs, fileCount, ours, reference);
        finish();
    });
    if (failures > 0)
        bench::note(std::to_string(failures) + " compiles failed");
    bench::printRatio("compile_overhead", figure);
    return failures > 0 ? 1 : 0;
}
