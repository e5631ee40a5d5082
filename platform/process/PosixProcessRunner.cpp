#include "platform/process/PosixProcessRunner.h"

#include "platform/process/WaitObserver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr qsizetype readChunk = 256 * 1024;
// How much one wake-up of the pipe may read before the loop gets its turn
// again: a child that writes without pause must not starve painting.
constexpr qsizetype readBudget = 4 * 1024 * 1024;
// Only when the kernel has no pidfd_open (before Linux 5.3).
constexpr int exitPollMilliseconds = 5;
// How long a child asked to stop may take to end before it is killed.
constexpr int stopGraceMilliseconds = 2000;

QString reasonFor(const QByteArray &program, int error)
{
    struct stat info {};
    const bool exists = ::stat(program.constData(), &info) == 0;
    switch (error) {
    case EACCES:
        if (exists && S_ISDIR(info.st_mode))
            return QStringLiteral("it is a folder");
        if (exists && ::access(program.constData(), X_OK) != 0)
            return QStringLiteral("it is not executable (no run permission)");
        if (!exists)
            return QStringLiteral("a folder on its path may not be entered (no permission)");
        return QStringLiteral("programs may not be run from where it is (the disk does not allow it)");
    case ENOENT:
        if (exists)
            return QStringLiteral("the interpreter named on its first line does not exist");
        return QStringLiteral("there is nothing at this path");
    case ENOEXEC:
        return QStringLiteral("it is not a program this system can run (a script needs a \"#!\" first line)");
    case ENOTDIR:
        return QStringLiteral("a part of its path is not a folder");
    case ELOOP:
        return QStringLiteral("its path goes through too many symbolic links (a link may point to itself)");
    case ENAMETOOLONG:
        return QStringLiteral("its path is too long");
    case ETXTBSY:
        return QStringLiteral("it is being written right now; try again when that has ended");
    case E2BIG:
        return QStringLiteral("its argument list is too long");
    case ENOMEM:
    case EAGAIN:
        return QStringLiteral(
            "the system has no memory or processes to spare; close some programs and try again");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("too many files are open; close some programs and try again");
    case EPERM:
        return QStringLiteral("the system does not permit running it");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

ProcessResult notStarted(const QByteArray &program, int error)
{
    ProcessResult result;
    result.outcome = ProcessResult::Outcome::NotStarted;
    result.startErrno = error;
    result.startError = QStringLiteral("could not be started: ") + reasonFor(program, error);
    return result;
}

QString workingFolderReason(int error)
{
    switch (error) {
    case ENOENT:
        return QStringLiteral("is gone");
    case ENOTDIR:
        return QStringLiteral("is not a folder");
    case EACCES:
    case EPERM:
        return QStringLiteral("may not be entered (no permission)");
    case ELOOP:
        return QStringLiteral("goes through too many symbolic links");
    case ENAMETOOLONG:
        return QStringLiteral("has too long a path");
    default:
        return QStringLiteral("could not be entered (%1)").arg(QString::fromLocal8Bit(std::strerror(error)));
    }
}

ProcessResult workingFolderUnusable(int error)
{
    ProcessResult result;
    result.outcome = ProcessResult::Outcome::NotStarted;
    result.startErrno = error;
    result.startError =
        QStringLiteral("could not be started: its working folder ") + workingFolderReason(error);
    result.workingFolderUnusable = true;
    return result;
}

// Whether this thread, as it is now, may make the folder its working folder.
// AT_EACCESS, so that the effective rights are asked, as fchdir uses them.
int enterError(int folderFd)
{
    return ::faccessat(folderFd, ".", X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

enum class InputKind { None, Deferred, Refused };

InputKind inputKind(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
        return InputKind::Deferred;
    // The drag source waits for an answer, and its data is gone once the drag
    // has ended: a drop during the wait can only be turned down.
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return InputKind::Refused;
    default:
        return InputKind::None;
    }
}

// Holds user input until the wait is over and then posts it again, in order,
// whether the window system delivered it or code posted it. Input reaches a
// widget through its window; the window is let hand it on, and it is held
// where it arrives at the widget, so that the observer can let the input for
// one control through while the rest waits.
class InputHold : public QObject {
public:
    explicit InputHold(WaitObserver *observer) : observer_(observer)
    {
        if (QCoreApplication *app = QCoreApplication::instance())
            app->installEventFilter(this);
    }

    ~InputHold() override
    {
        if (QCoreApplication *app = QCoreApplication::instance())
            app->removeEventFilter(this);
        for (auto &[receiver, event] : held_) {
            if (receiver)
                QCoreApplication::postEvent(receiver, event.release());
        }
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Answering "taken" keeps an application shortcut from firing now; the
        // key press itself comes back after the wait and finds its shortcut then.
        if (event->type() == QEvent::ShortcutOverride) {
            if (observer_ && observer_->takesInputDuringWait(watched, event))
                return false;
            event->accept();
            return true;
        }
        const InputKind kind = inputKind(event->type());
        if (kind == InputKind::None || watched->isWindowType())
            return false;
        if (observer_ && observer_->takesInputDuringWait(watched, event))
            return false;
        switch (kind) {
        case InputKind::None:
            return false;
        case InputKind::Refused:
            event->ignore();
            return true;
        case InputKind::Deferred:
            held_.emplace_back(QPointer<QObject>(watched), std::unique_ptr<QEvent>(event->clone()));
            return true;
        }
        return false;
    }

private:
    WaitObserver *observer_;
    std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> held_;
};

// Reads what is in the pipe now, without waiting for more.
class PipeReader {
public:
    explicit PipeReader(int fd) : fd_(fd) {}

    bool open() const { return open_; }
    QByteArray takeOutput() { return std::move(output_); }
    qint64 cut() const { return cut_; }

    // Reads up to budget bytes of what is in the pipe now. Past the cap the
    // bytes are read (so the writer never blocks) and only counted.
    void readAvailable(qsizetype budget)
    {
        while (open_ && budget > 0) {
            const qsizetype room = PosixProcessRunner::outputCap - output_.size();
            const qsizetype chunk = std::min(budget, readChunk);
            ssize_t count;
            if (room > 0) {
                const qsizetype want = std::min(chunk, room);
                const qsizetype before = output_.size();
                output_.resize(before + want);
                count = ::read(fd_, output_.data() + before, size_t(want));
                output_.resize(before + std::max<ssize_t>(count, 0));
            } else {
                scratch_.resize(readChunk);
                count = ::read(fd_, scratch_.data(), size_t(chunk));
                cut_ += std::max<ssize_t>(count, 0);
            }
            if (count > 0) {
                budget -= count;
            } else if (count == 0) {
                open_ = false;
            } else if (errno != EINTR) {
                // EAGAIN: drained for now. Anything else: nothing more can come.
                if (errno != EAGAIN)
                    open_ = false;
                return;
            }
        }
    }

    // What the pipe holds right now; a writer that goes on adds to it.
    qsizetype pending() const
    {
        int bytes = 0;
        return ::ioctl(fd_, FIONREAD, &bytes) == 0 ? bytes : 0;
    }

private:
    int fd_;
    bool open_ = true;
    QByteArray output_;
    QByteArray scratch_;
    qint64 cut_ = 0;
};

} // namespace

struct PosixProcessRunner::Child {
    Child(int ticket, pid_t pid, int readFd) : ticket(ticket), pid(pid), readFd(readFd), reader(readFd) {}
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

PosixProcessRunner::PosixProcessRunner(ExitWatch exitWatch) : exitWatch_(exitWatch)
{
}

PosixProcessRunner::~PosixProcessRunner()
{
    // Nothing may outlive the runner: whatever still runs is ended and reaped.
    if (!children_.empty()) {
        shuttingDown_ = true;
        stop();
        waitWithoutLoop();
    }
}

ProcessResult PosixProcessRunner::run(const QByteArray &program, const QList<QByteArray> &arguments,
                                      const QByteArray &workingFolder)
{
    const int ticket = start(program, arguments, workingFolder);
    // Others' children that end first wait for their own caller.
    std::deque<Finished> others;
    for (;;) {
        Finished finished = waitForAny();
        if (finished.ticket == ticket) {
            for (auto it = others.rbegin(); it != others.rend(); ++it)
                finished_.push_front(std::move(*it));
            return std::move(finished.result);
        }
        others.push_back(std::move(finished));
    }
}

int PosixProcessRunner::start(const QByteArray &givenProgram, const QList<QByteArray> &arguments,
                              const QByteArray &workingFolder)
{
    QByteArray program = givenProgram;
    const int ticket = ++lastTicket_;
    auto refuse = [&](ProcessResult result) {
        finished_.push_back({ticket, std::move(result)});
        return ticket;
    };
    if (shuttingDown_ || stopRequested_) {
        ProcessResult result = notStarted(program, ECANCELED);
        result.startError = shuttingDown_ ? QStringLiteral("could not be started: Torvane is quitting")
                                          : QStringLiteral("could not be started: it was stopped");
        result.stopped = true;
        return refuse(std::move(result));
    }

    // Opened here, so that what stands in the way is known for certain and
    // the child enters this very folder.
    int folderFd = -1;
    if (!workingFolder.isEmpty()) {
        folderFd = ::open(workingFolder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0)
            return refuse(workingFolderUnusable(errno));
        if (const int error = enterError(folderFd)) {
            ::close(folderFd);
            return refuse(workingFolderUnusable(error));
        }
        // The child resolves the program's path after it has changed folder.
        if (!program.startsWith('/') && !program.isEmpty()) {
            char here[PATH_MAX];
            if (::getcwd(here, sizeof here))
                program = QByteArray(here) + '/' + program;
        }
    }
    const auto closeFolder = [&folderFd] {
        if (folderFd >= 0)
            ::close(folderFd);
        folderFd = -1;
    };

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        const int error = errno;
        closeFolder();
        return refuse(notStarted(program, error));
    }
    const int readFd = fds[0];
    const int writeFd = fds[1];
    // A larger pipe means fewer wake-ups for a chatty child; the default size
    // works too, so a refusal is fine.
    ::fcntl(readFd, F_SETPIPE_SZ, 1024 * 1024);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies (and on the pipe itself should it
    // already sit at 1 or 2), so the child gets exactly these two.
    posix_spawn_file_actions_adddup2(&actions, writeFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeFd, STDERR_FILENO);
    if (folderFd >= 0)
        posix_spawn_file_actions_addfchdir_np(&actions, folderFd);

    // The child starts with nothing blocked and nothing ignored, as a shell
    // would start it, whatever this process does with its own signals. It
    // leads a process group of its own, so that stopping it reaches whatever
    // it started too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    sigset_t allSignals;
    sigfillset(&allSignals);
    sigdelset(&allSignals, SIGKILL);
    sigdelset(&allSignals, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &allSignals);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char *> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char *>(program.constData()));
    for (const QByteArray &argument : arguments)
        argv.push_back(const_cast<char *>(argument.constData()));
    argv.push_back(nullptr);

    // glibc runs the child with vfork semantics and hands back an exec failure
    // as the return value, so "could not be started" needs no probing of ours.
    pid_t pid = -1;
    const int spawnError =
        posix_spawn(&pid, program.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Only the child may hold the write end, so the stream ends when it does.
    ::close(writeFd);
    if (spawnError != 0) {
        ::close(readFd);
        // The folder's mode may have changed since it was looked at.
        const bool folderRefused = folderFd >= 0 && enterError(folderFd) != 0;
        closeFolder();
        return refuse(folderRefused ? workingFolderUnusable(spawnError) : notStarted(program, spawnError));
    }
    closeFolder();

    ::fcntl(readFd, F_SETFL, ::fcntl(readFd, F_GETFL) | O_NONBLOCK);
    auto owned = std::make_unique<Child>(ticket, pid, readFd);
    Child *child = owned.get();
    child->program = program;
    child->arguments = arguments;
    child->started.start();
    auto wake = [this] {
        woken_ = true;
        if (loop_)
            loop_->quit();
    };

    child->pipeNotifier = std::make_unique<QSocketNotifier>(readFd, QSocketNotifier::Read);
    QObject::connect(child->pipeNotifier.get(), &QSocketNotifier::activated, child->pipeNotifier.get(),
                     [child] {
                         child->reader.readAvailable(readBudget);
                         if (!child->reader.open())
                             child->pipeNotifier->setEnabled(false);
                     });

    child->pidFd =
        exitWatch_ == ExitWatch::Polling ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (child->pidFd >= 0) {
        ::fcntl(child->pidFd, F_SETFD, FD_CLOEXEC);
        child->exitNotifier = std::make_unique<QSocketNotifier>(child->pidFd, QSocketNotifier::Read);
        QObject::connect(child->exitNotifier.get(), &QSocketNotifier::activated, child->exitNotifier.get(),
                         [child, wake] {
                             if (child->reap()) {
                                 child->exitNotifier->setEnabled(false);
                                 wake();
                             }
                         });
    }

    child->killTimer.setSingleShot(true);
    child->killTimer.setInterval(stopGraceMilliseconds);
    QObject::connect(&child->killTimer, &QTimer::timeout, &child->killTimer,
                     [pid] { ::kill(-pid, SIGKILL); });
    children_.push_back(std::move(owned));
    return ticket;
}

int PosixProcessRunner::pending() const
{
    return int(children_.size() + finished_.size());
}

void PosixProcessRunner::reapAll()
{
    for (const std::unique_ptr<Child> &child : children_)
        child->reap();
}

void PosixProcessRunner::collectExited()
{
    for (auto it = children_.begin(); it != children_.end();) {
        Child &child = **it;
        if (!child.exited) {
            ++it;
            continue;
        }
        ProcessResult result;
        if (child.stopping) {
            // Whatever the child started goes with it.
            ::kill(-child.pid, SIGKILL);
            result.stopped = true;
            result.stoppedAfterMs = child.stoppedAfterMs;
        }
        // Everything the child wrote is in the pipe by now. A grandchild may still
        // hold the write end open and go on writing: what it writes from here on
        // is not the child's, so only what the pipe holds now is read.
        child.pipeNotifier->setEnabled(false);
        child.reader.readAvailable(child.reader.pending());
        result.output = child.reader.takeOutput();
        result.outputCut = child.reader.cut();
        if (child.statusKnown && WIFSIGNALED(child.status)) {
            result.outcome = ProcessResult::Outcome::Signaled;
            result.signal = WTERMSIG(child.status);
        } else {
            // A child reaped by someone else leaves no status: it counts as failed.
            result.outcome = ProcessResult::Outcome::Exited;
            result.exitStatus = child.statusKnown && WIFEXITED(child.status) ? WEXITSTATUS(child.status) : -1;
        }
        finished_.push_back({child.ticket, std::move(result)});
        it = children_.erase(it);
    }
}

void PosixProcessRunner::waitWithoutLoop()
{
    // Only an application exit ends a wait's loop before a child did, and
    // once one is pending no event loop runs again: the children are stopped
    // and waited for here, without one, so that none outlives us or stays a
    // zombie, and their outcomes are still reported.
    const QDeadlineTimer killDeadline(stopGraceMilliseconds);
    bool killed = false;
    for (;;) {
        reapAll();
        collectExited();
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

PosixProcessRunner::Finished PosixProcessRunner::waitForAny()
{
    // Children that ended since the last wait need none.
    reapAll();
    collectExited();
    if (finished_.empty() && !children_.empty()) {
        std::unique_ptr<QTimer> exitPoll;
        QEventLoop loop;
        if (std::any_of(children_.begin(), children_.end(),
                        [](const auto &child) { return child->pidFd < 0; })) {
            exitPoll = std::make_unique<QTimer>();
            exitPoll->setInterval(exitPollMilliseconds);
            QObject::connect(exitPoll.get(), &QTimer::timeout, &loop, [this, &loop] {
                bool any = false;
                for (const std::unique_ptr<Child> &child : children_)
                    any = child->reap() || any;
                if (any) {
                    woken_ = true;
                    loop.quit();
                }
            });
            exitPoll->start();
        }
        // The child that has run longest is the one a wait is about.
        const Child &oldest = *children_.front();
        if (observer_)
            observer_->waitStarted(oldest.program, oldest.arguments);
        loop_ = &loop;
        woken_ = false;
        {
            // A nested loop, so QThread::loopLevel() is above one while it runs:
            // that is what makes the folder event source hold its deliveries. User
            // input is held until a child is gone.
            InputHold hold(observer_);
            loop.exec();
        }
        loop_ = nullptr;
        exitPoll.reset();
        if (!woken_) {
            shuttingDown_ = true;
            stop();
            waitWithoutLoop();
        }
        collectExited();
        if (observer_)
            observer_->waitEnded();
    }
    if (finished_.empty()) {
        // Nothing was started: there is nothing to wait for.
        ProcessResult result = notStarted(QByteArray(), ECHILD);
        result.stopped = true;
        return {0, std::move(result)};
    }
    Finished finished = std::move(finished_.front());
    finished_.pop_front();
    if (children_.empty() && finished_.empty())
        stopRequested_ = false;
    return finished;
}

void PosixProcessRunner::stop()
{
    bool any = false;
    for (const std::unique_ptr<Child> &child : children_) {
        if (child->exited || child->stopping)
            continue;
        any = true;
        child->stopping = true;
        child->stoppedAfterMs = child->started.elapsed();
        ::kill(-child->pid, SIGTERM);
        child->killTimer.start();
    }
    if (any)
        stopRequested_ = true;
}

void PosixProcessRunner::shutDown()
{
    shuttingDown_ = true;
    stop();
}

void PosixProcessRunner::setProgress(const WaitProgress &progress)
{
    if (observer_)
        observer_->progressChanged(progress);
}

int PosixProcessRunner::parallelism() const
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    // A quota of the control group ("max" when there is none) caps what the
    // processors allowed can be used for.
    QFile quota(QStringLiteral("/sys/fs/cgroup/cpu.max"));
    if (quota.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = quota.readAll().simplified().split(' ');
        bool limited = false;
        bool hasPeriod = false;
        const qint64 allowed = fields.value(0).toLongLong(&limited);
        const qint64 period = fields.value(1).toLongLong(&hasPeriod);
        if (limited && hasPeriod && allowed > 0 && period > 0)
            cores = std::min(cores, int(std::max<qint64>(1, (allowed + period - 1) / period)));
    }
    return std::max(cores, 1);
}
