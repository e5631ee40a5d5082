#include "platform/process/PosixProcessRunner.h"

#include "platform/process/CpuAllowance.h"
#include "platform/process/PipeReader.h"
#include "platform/process/ProcessSpawner.h"
#include "platform/process/StartFailure.h"
#include "platform/process/WaitObserver.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How much one wake-up of the pipe may read before the loop gets its turn
// again: a child that writes without pause must not starve painting.
constexpr qsizetype readBudget = 4 * 1024 * 1024;
// Only when the kernel has no pidfd_open (before Linux 5.3).
constexpr int exitPollMilliseconds = 5;
// How long a child asked to stop may take to end before it is killed.
constexpr int stopGraceMilliseconds = 2000;

} // namespace

struct PosixProcessRunner::Child {
    Child(int ticket, pid_t pid, int readFd)
        : ticket(ticket), pid(pid), readFd(readFd), reader(readFd, outputCap)
    {
    }
    ~Child()
    {
        pipeNotifier.reset();
        exitNotifier.reset();
        if (pidFd >= 0)
            ::close(pidFd);
        if (readFd >= 0)
            ::close(readFd);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Whether the child has exited, and then its status.
    bool reap()
    {
        if (exited)
            return true;
        pid_t reaped;
        do {
            reaped = ::waitpid(pid, &status, WNOHANG);
        } while (reaped < 0 && errno == EINTR);
        if (reaped == pid || (reaped < 0 && errno == ECHILD)) {
            statusKnown = reaped == pid;
            exited = true;
        }
        return exited;
    }

    ProcessResult result()
    {
        ProcessResult result;
        if (stopping) {
            // Whatever the child started goes with it.
            ::kill(-pid, SIGKILL);
            result.stopped = true;
            result.stoppedAfterMs = stoppedAfterMs;
        }
        // Everything the child wrote is in the pipe by now. A grandchild may
        // still hold the write end open and go on writing: what it writes from
        // here on is not the child's, so only what the pipe holds now is read.
        pipeNotifier->setEnabled(false);
        reader.readAvailable(reader.pending());
        result.output = reader.takeOutput();
        result.outputCut = reader.cut();
        if (statusKnown && WIFSIGNALED(status)) {
            result.outcome = ProcessResult::Outcome::Signaled;
            result.signal = WTERMSIG(status);
        } else {
            // A child reaped by someone else leaves no status: it counts as failed.
            result.outcome = ProcessResult::Outcome::Exited;
            result.exitStatus = statusKnown && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return result;
    }

    int ticket;
    pid_t pid;
    int readFd;
    int pidFd = -1;
    QByteArray program;
    QList<QByteArray> arguments;
    PipeReader reader;
    std::unique_ptr<QSocketNotifier> pipeNotifier;
    std::unique_ptr<QSocketNotifier> exitNotifier;
    QTimer killTimer;
    QElapsedTimer started;
    bool stopping = false;
    qint64 stoppedAfterMs = 0;
    bool exited = false;
    int status = 0;
    bool statusKnown = false;
};

PosixProcessRunner::PosixProcessRunner(ExitWatch exitWatch, QObject *parent)
    : ProcessRunner(parent), exitWatch_(exitWatch)
{
    exitPoll_.setInterval(exitPollMilliseconds);
    connect(&exitPoll_, &QTimer::timeout, this, &PosixProcessRunner::pollExits);
}

PosixProcessRunner::~PosixProcessRunner()
{
    // Nothing may outlive the runner, not even as a zombie.
    for (const std::unique_ptr<Child> &child : children_) {
        if (child->reap())
            continue;
        ::kill(-child->pid, SIGKILL);
        while (::waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

int PosixProcessRunner::start(const QByteArray &program, const QList<QByteArray> &arguments,
                              const QByteArray &workingFolder)
{
    const int ticket = ++lastTicket_;
    if (shutDown_) {
        giveBackLater(ticket, StartFailure::quitting());
        return ticket;
    }
    ProcessSpawner::Spawned spawned = ProcessSpawner::spawn(program, arguments, workingFolder);
    if (!spawned.started()) {
        giveBackLater(ticket, std::move(spawned.failure));
        return ticket;
    }

    auto owned = std::make_unique<Child>(ticket, spawned.pid, spawned.outputFd);
    Child *child = owned.get();
    child->program = program;
    child->arguments = arguments;
    child->started.start();

    child->pipeNotifier = std::make_unique<QSocketNotifier>(child->readFd, QSocketNotifier::Read);
    connect(child->pipeNotifier.get(), &QSocketNotifier::activated, child->pipeNotifier.get(), [child] {
        child->reader.readAvailable(readBudget);
        if (!child->reader.open())
            child->pipeNotifier->setEnabled(false);
    });

    child->pidFd =
        exitWatch_ == ExitWatch::Polling ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0));
    if (child->pidFd >= 0) {
        ::fcntl(child->pidFd, F_SETFD, FD_CLOEXEC);
        child->exitNotifier = std::make_unique<QSocketNotifier>(child->pidFd, QSocketNotifier::Read);
        // The child is given back from a call of its own: its notifier goes
        // with it, and is not deleted inside its own signal.
        connect(child->exitNotifier.get(), &QSocketNotifier::activated, this, [this, child] {
            if (child->reap()) {
                child->exitNotifier->setEnabled(false);
                collectLater();
            }
        });
    } else if (!exitPoll_.isActive()) {
        exitPoll_.start();
    }

    const pid_t pid = child->pid;
    child->killTimer.setSingleShot(true);
    child->killTimer.setInterval(stopGraceMilliseconds);
    connect(&child->killTimer, &QTimer::timeout, &child->killTimer, [pid] { ::kill(-pid, SIGKILL); });
    children_.push_back(std::move(owned));
    tellObserver();
    return ticket;
}

int PosixProcessRunner::running() const
{
    return int(children_.size()) + failedOnTheirWay_;
}

int PosixProcessRunner::parallelism() const
{
    return CpuAllowance::ofThisProcess();
}

void PosixProcessRunner::stop(const QList<int> &tickets)
{
    for (const std::unique_ptr<Child> &child : children_) {
        if (child->exited || child->stopping || !tickets.contains(child->ticket))
            continue;
        child->stopping = true;
        child->stoppedAfterMs = child->started.elapsed();
        ::kill(-child->pid, SIGTERM);
        child->killTimer.start();
    }
}

void PosixProcessRunner::stopAll()
{
    QList<int> tickets;
    for (const std::unique_ptr<Child> &child : children_)
        tickets.append(child->ticket);
    stop(tickets);
}

void PosixProcessRunner::shutDown()
{
    shutDown_ = true;
    stopAll();
    waitWithoutLoop();
    exitPoll_.stop();
    tellObserver();
}

void PosixProcessRunner::giveBackLater(int ticket, ProcessResult result)
{
    ++failedOnTheirWay_;
    QMetaObject::invokeMethod(
        this,
        [this, ticket, result = std::move(result)] {
            --failedOnTheirWay_;
            emit finished(ticket, result);
        },
        Qt::QueuedConnection);
}

void PosixProcessRunner::collectLater()
{
    if (collectPosted_)
        return;
    collectPosted_ = true;
    QMetaObject::invokeMethod(this, &PosixProcessRunner::collectExited, Qt::QueuedConnection);
}

void PosixProcessRunner::collectExited()
{
    collectPosted_ = false;
    const QPointer<PosixProcessRunner> alive(this);
    // One at a time, in the order they were started: whoever is told may
    // start, stop or shut down, and the list is looked at afresh after each.
    for (;;) {
        const auto it = std::find_if(children_.begin(), children_.end(),
                                     [](const std::unique_ptr<Child> &child) { return child->exited; });
        if (it == children_.end())
            break;
        const std::unique_ptr<Child> child = std::move(*it);
        children_.erase(it);
        const ProcessResult result = child->result();
        emit finished(child->ticket, result);
        if (!alive)
            return;
    }
    if (std::none_of(children_.begin(), children_.end(),
                     [](const std::unique_ptr<Child> &child) { return child->pidFd < 0; }))
        exitPoll_.stop();
    // After the slots, so that a child they started in place of the one that
    // ended follows it without a gap in between.
    tellObserver();
}

void PosixProcessRunner::pollExits()
{
    bool any = false;
    for (const std::unique_ptr<Child> &child : children_) {
        if (child->pidFd < 0)
            any = child->reap() || any;
    }
    if (any)
        collectLater();
}

void PosixProcessRunner::tellObserver()
{
    // The child that has run longest is the one shown.
    if (children_.empty())
        showLongestRunning(0, {}, {});
    else
        showLongestRunning(children_.front()->ticket, children_.front()->program,
                           children_.front()->arguments);
}

void PosixProcessRunner::waitWithoutLoop()
{
    // The application is ending and no event loop may run again: the children
    // are waited for here, their pipes read so that none blocks on a full one,
    // and killed once the grace is over, so that none outlives us or stays a
    // zombie.
    const QDeadlineTimer killDeadline(stopGraceMilliseconds);
    bool killed = false;
    for (;;) {
        children_.erase(std::remove_if(children_.begin(), children_.end(),
                                       [](const std::unique_ptr<Child> &child) {
                                           if (!child->reap())
                                               return false;
                                           ::kill(-child->pid, SIGKILL);
                                           return true;
                                       }),
                        children_.end());
        if (children_.empty())
            return;
        if (!killed && killDeadline.hasExpired()) {
            for (const std::unique_ptr<Child> &child : children_)
                ::kill(-child->pid, SIGKILL);
            killed = true;
        }
        std::vector<pollfd> waits;
        bool allPidFds = true;
        for (const std::unique_ptr<Child> &child : children_) {
            waits.push_back({child->reader.open() ? child->readFd : -1, POLLIN, 0});
            waits.push_back({child->pidFd, POLLIN, 0});
            allPidFds = allPidFds && child->pidFd >= 0;
        }
        const int timeout = allPidFds ? (killed ? -1 : int(qMax<qint64>(1, killDeadline.remainingTime())))
                                      : exitPollMilliseconds;
        if (::poll(waits.data(), nfds_t(waits.size()), timeout) <= 0)
            continue;
        for (std::size_t i = 0; i < children_.size(); ++i) {
            if (waits[2 * i].revents & (POLLIN | POLLHUP))
                children_[i]->reader.readAvailable(readBudget);
        }
    }
}

#include "moc_PosixProcessRunner.cpp"
