/*
 * Times work in this process or in child processes and reduces the samples to medians. The
 * one-step and marker variants are thin wrappers over measureInterleavedPairs and msUntil, which
 * hold the actual logic. Child timings run from just before the spawn, and a negative number
 * stands for failure. whenTrue and after only queue work on the application object, so they need a
 * QCoreApplication and a running event loop, which runInTopLevelLoop provides.
 */
#include "Harness.h"

#include <algorithm>
#include <functional>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

extern char **environ;

namespace bench {

double nowMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Takes a copy because it sorts. An even count averages the middle two: 1, 2, 4, 10 give 3. No
// values give 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

PairedFigure measureInterleavedPairs(int pairs, int steps, const std::function<double(int step)> &ours,
                                     const std::function<double(int step)> &reference)
{
    std::vector<double> oursRuns;
    std::vector<double> referenceRuns;
    std::vector<double> ratios;
    for (int pair = 0; pair < pairs; ++pair) {
        double a = 0;
        double b = 0;
        for (int step = 0; step < steps; ++step) {
            // In pair 0 ours leads on steps 0, 2, 4, in pair 1 on steps 1, 3, 5, so over two pairs
            // each step is led once by either side.
            if ((step + pair) % 2 == 0) {
                a += ours(step);
                b += reference(step);
            } else {
                b += reference(step);
                a += ours(step);
            }
        }
        oursRuns.push_back(a);
        referenceRuns.push_back(b);
        // A reference of zero gives a ratio of 0 instead of a division by zero, and that 0 still
        // enters the median.
        ratios.push_back(b > 0 ? a / b : 0);
        char line[160];
        std::snprintf(line, sizeof line, "  pair %d: ours %.3f, reference %.3f, ratio %.3f", pair + 1, a, b,
                      ratios.back());
        note(line);
    }
    // The ratio is the median of the pairs' ratios, not the quotient of the two medians: pairs
    // 10/5, 12/4 and 20/10 give 2, while the medians 12 and 5 would give 2.4.
    return {median(ratios), median(oursRuns), median(referenceRuns)};
}

PairedFigure measurePairs(int pairs, const std::function<double()> &ours,
                          const std::function<double()> &reference)
{
    // With a single step the order depends on the pair number alone, so the lead changes from pair
    // to pair.
    return measureInterleavedPairs(
        pairs, 1, [&](int) { return ours(); }, [&](int) { return reference(); });
}

void printRatio(const std::string &name, const PairedFigure &figure)
{
    std::printf("%s: ratio %.3f (ours %.3f, reference %.3f)\n", name.c_str(), figure.ratio, figure.ours,
                figure.reference);
    // Standard output is buffered when it goes to a pipe or file; the flush makes the line appear
    // as soon as the figure is known.
    std::fflush(stdout);
}

void printValue(const std::string &name, double value, const std::string &unit, int decimals)
{
    std::printf("%s: value %.*f %s\n", name.c_str(), decimals, value, unit.c_str());
    std::fflush(stdout);
}

void note(const std::string &text)
{
    std::fprintf(stderr, "# %s\n", text.c_str());
}

void runInTopLevelLoop(const std::function<void(const std::function<void()> &finish)> &body)
{
    QEventLoop loop;
    bool finished = false;
    // The zero timer fires only once exec is running, which puts body inside the loop.
    QTimer::singleShot(0, &loop, [&] {
        // The finish function passed here is a temporary that ends when body returns, so a body
        // that finishes later must keep a copy of it, not a reference. What it refers to lives
        // until finish is called.
        body([&] {
            finished = true;
            loop.quit();
        });
    });
    // A quit that reaches every loop (the application's) must not end a
    // figure early; only finish does.
    while (!finished)
        loop.exec();
}

void whenTrue(const std::function<bool()> &condition, const std::function<void(bool)> &then, int timeoutMs,
              int pollMs)
{
    if (condition()) {
        // Even when the condition already holds, then is queued and not called from within
        // whenTrue, so callers meet the same order in both cases.
        QTimer::singleShot(0, QCoreApplication::instance(), [then] { then(true); });
        return;
    }
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(pollMs);
    const double deadline = nowMs() + timeoutMs;
    // Everything is captured by value, because the timer outlives this call.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, condition, then, deadline] {
        // The condition is looked at before the deadline, so one that comes true by the last check
        // still reports true.
        const bool holds = condition();
        if (!holds && nowMs() < deadline)
            return;
        // Stopped before then is called, which might run an event loop in which the timer would
        // fire again. deleteLater is used because this code runs inside the timer's own signal.
        timer->stop();
        timer->deleteLater();
        then(holds);
    });
    timer->start();
}

void after(int ms, const std::function<void()> &then)
{
    QTimer::singleShot(ms, Qt::PreciseTimer, QCoreApplication::instance(), then);
}

// posix_spawn does not search PATH, so the first argument has to be a path to the program, such as
// findProgram returns.
double runToEnd(const std::vector<std::string> &argv)
{
    std::vector<char *> arguments;
    for (const std::string &argument : argv)
        arguments.push_back(const_cast<char *>(argument.c_str()));
    arguments.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const double start = nowMs();
    pid_t pid = -1;
    const int error = posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double elapsed = nowMs() - start;
    // An exit code other than 0 or an end by a signal gives -1, so a failed run never passes for a
    // fast one.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

double msUntilErrorSays(const std::vector<std::string> &argv, const std::vector<std::string> *environment,
                        const std::string &marker, double timeoutMs, std::string *seen)
{
    // The -1 for lookEveryMs means that the search is repeated only when something was written,
    // and that the end of standard error ends the wait.
    return msUntil(
        argv, environment,
        [&](const std::string &written) { return written.find(marker) != std::string::npos; }, timeoutMs,
        seen, -1);
}

double msUntil(const std::vector<std::string> &argv, const std::vector<std::string> *environment,
               const std::function<bool(const std::string &errorSoFar)> &done, double timeoutMs,
               std::string *seen, int lookEveryMs, long *child)
{
    std::vector<char *> arguments;
    for (const std::string &argument : argv)
        arguments.push_back(const_cast<char *>(argument.c_str()));
    arguments.push_back(nullptr);
    std::vector<char *> variables;
    if (environment) {
        for (const std::string &variable : *environment)
            variables.push_back(const_cast<char *>(variable.c_str()));
        variables.push_back(nullptr);
    }

    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy made by adddup2 stays open as
    // its standard error. The parent closes its own write end after the spawn, as otherwise the
    // read would never see the end of the stream.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const double start = nowMs();
    pid_t pid = -1;
    const int error = posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(),
                                  environment ? variables.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (error != 0) {
        ::close(fds[0]);
        return -1;
    }
    // Set before the first wait, so that done can already use the process id.
    if (child)
        *child = long(pid);
    std::string written;
    double elapsed = -1;
    char buffer[64 * 1024];
    bool open = true;
    for (;;) {
        // poll ignores a negative descriptor, so once standard error has ended this becomes a
        // plain sleep between looks.
        pollfd wait{open ? fds[0] : -1, POLLIN, 0};
        const double left = timeoutMs - (nowMs() - start);
        if (left <= 0)
            break;
        // Sleeps no longer than the time left: with 30 ms left and a look every 50 ms, it waits
        // 30.
        const int ready = ::poll(&wait, 1, lookEveryMs < 0 ? int(left) : std::min(int(left), lookEveryMs));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0) {
            const ssize_t count = ::read(fds[0], buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                // The child closed its standard error: only a look at what it
                // did can still end the wait.
                if (lookEveryMs < 0)
                    break;
                open = false;
            } else {
                written.append(buffer, std::size_t(count));
            }
        }
        // Also reached when poll timed out with nothing read, which is how done gets its regular
        // looks.
        if (done(written)) {
            elapsed = nowMs() - start;
            break;
        }
    }
    ::kill(pid, SIGTERM);
    // The signal is sent on success and timeout alike. A child that had already ended keeps its
    // process id until this waitpid, so the signal cannot reach another process.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    // Filled after a timeout too, but left untouched when the pipe or the spawn failed.
    if (seen)
        *seen = std::move(written);
    return elapsed;
}

std::string findProgram(const std::string &name)
{
    return QStandardPaths::findExecutable(QString::fromStdString(name)).toStdString();
}

bool writeFile(const std::string &path, const std::string &content)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A short write counts as a failure; the rest is not written in a second call.
    const bool written = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
    // close comes first in the condition, so the descriptor is released even when the write
    // failed.
    return ::close(fd) == 0 && written;
}

long residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // From "VmRSS:   5120 kB" the cut after six characters, the trim and the split leave 5120.
        // A process without such a line gives -1.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

} // namespace bench
