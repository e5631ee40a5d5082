#include "platform/process/PosixProcessRunner.h"

#include "platform/process/WaitObserver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QList>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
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

ProcessResult PosixProcessRunner::run(const QByteArray &program, const QList<QByteArray> &arguments)
{
    if (shuttingDown_) {
        ProcessResult result = notStarted(program, ECANCELED);
        result.startError = QStringLiteral("could not be started: Torvane is quitting");
        result.stopped = true;
        return result;
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return notStarted(program, errno);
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
        return notStarted(program, spawnError);
    }

    ::fcntl(readFd, F_SETFL, ::fcntl(readFd, F_GETFL) | O_NONBLOCK);
    PipeReader reader(readFd);
    QEventLoop loop;
    bool exited = false;
    int status = 0;
    bool statusKnown = false;
    auto reap = [&] {
        pid_t reaped;
        do {
            reaped = ::waitpid(pid, &status, WNOHANG);
        } while (reaped < 0 && errno == EINTR);
        if (reaped == pid || (reaped < 0 && errno == ECHILD)) {
            statusKnown = reaped == pid;
            exited = true;
            loop.quit();
        }
    };

    QSocketNotifier pipeNotifier(readFd, QSocketNotifier::Read);
    QObject::connect(&pipeNotifier, &QSocketNotifier::activated, &loop, [&] {
        reader.readAvailable(readBudget);
        if (!reader.open())
            pipeNotifier.setEnabled(false);
    });

    const int pidFd =
        exitWatch_ == ExitWatch::Polling ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::unique_ptr<QSocketNotifier> exitNotifier;
    std::unique_ptr<QTimer> exitPoll;
    if (pidFd >= 0) {
        ::fcntl(pidFd, F_SETFD, FD_CLOEXEC);
        exitNotifier = std::make_unique<QSocketNotifier>(pidFd, QSocketNotifier::Read);
        QObject::connect(exitNotifier.get(), &QSocketNotifier::activated, &loop, reap);
    } else {
        exitPoll = std::make_unique<QTimer>();
        exitPoll->setInterval(exitPollMilliseconds);
        QObject::connect(exitPoll.get(), &QTimer::timeout, &loop, reap);
        exitPoll->start();
    }

    QTimer killTimer;
    killTimer.setSingleShot(true);
    killTimer.setInterval(stopGraceMilliseconds);
    QObject::connect(&killTimer, &QTimer::timeout, &loop, [pid] { ::kill(-pid, SIGKILL); });
    const Running running{this, pid, &killTimer};
    Q_UNUSED(running);

    if (observer_)
        observer_->waitStarted(program, arguments);
    {
        // A nested loop, so QThread::loopLevel() is above one while it runs:
        // that is what makes the folder event source hold its deliveries. User
        // input is held until the child is gone.
        InputHold hold(observer_);
        loop.exec();
    }

    exitNotifier.reset();
    exitPoll.reset();
    if (!exited) {
        // Only an application exit ends the loop before the child did, and
        // once one is pending no event loop runs again: the child is stopped
        // and waited for here, without one, so that it neither outlives us
        // nor stays a zombie, and its outcome is still reported.
        shuttingDown_ = true;
        stop();
        const QDeadlineTimer killDeadline(stopGraceMilliseconds);
        bool killed = false;
        for (;;) {
            reap();
            if (exited)
                break;
            if (!killed && killDeadline.hasExpired()) {
                ::kill(-pid, SIGKILL);
                killed = true;
            }
            pollfd waits[2] = {{reader.open() ? readFd : -1, POLLIN, 0}, {pidFd, POLLIN, 0}};
            const int timeout = pidFd >= 0
                                    ? (killed ? -1 : int(qMax<qint64>(1, killDeadline.remainingTime())))
                                    : exitPollMilliseconds;
            if (::poll(waits, pidFd >= 0 ? 2 : 1, timeout) > 0 && (waits[0].revents & (POLLIN | POLLHUP)))
                reader.readAvailable(readBudget);
        }
    }
    if (pidFd >= 0)
        ::close(pidFd);
    ProcessResult result;
    if (stopping_) {
        // Whatever the child started goes with it.
        ::kill(-pid, SIGKILL);
        result.stopped = true;
        result.stoppedAfterMs = stoppedAfterMs_;
    }
    // Everything the child wrote is in the pipe by now. A grandchild may still
    // hold the write end open and go on writing: what it writes from here on
    // is not the child's, so only what the pipe holds now is read.
    pipeNotifier.setEnabled(false);
    reader.readAvailable(reader.pending());
    ::close(readFd);

    if (observer_)
        observer_->waitEnded();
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

PosixProcessRunner::Running::Running(PosixProcessRunner *runner, pid_t pid, QTimer *killTimer)
    : runner_(runner)
{
    runner_->child_ = pid;
    runner_->killTimer_ = killTimer;
    runner_->stopping_ = false;
    runner_->stoppedAfterMs_ = 0;
    runner_->started_.start();
}

PosixProcessRunner::Running::~Running()
{
    runner_->child_ = -1;
    runner_->killTimer_ = nullptr;
    runner_->stopping_ = false;
}

void PosixProcessRunner::stop()
{
    if (child_ <= 0 || stopping_)
        return;
    stopping_ = true;
    stoppedAfterMs_ = started_.elapsed();
    ::kill(-child_, SIGTERM);
    if (killTimer_)
        killTimer_->start();
}

void PosixProcessRunner::shutDown()
{
    shuttingDown_ = true;
    stop();
}
