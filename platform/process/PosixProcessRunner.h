#pragma once

#include "platform/process/ProcessRunner.h"

#include <deque>
#include <memory>
#include <vector>

class QEventLoop;

// Runs children with posix_spawn and waits for them in a nested event loop.
//
// The wait is a local QEventLoop that holds user input: the window keeps
// painting and timers keep firing, but neither a key, a click nor a drop is
// handled before the wait is over, except what the wait observer lets
// through (the control that stops the children, the Quit shortcut). The folder event source holds its
// deliveries while QThread::loopLevel() is above one, so it is this nested loop
// that keeps change events (and with them nested scans) out of a compile. That
// only works when the wait is called from inside the application's main loop; a
// call made before the main loop runs waits at loop level one.
//
// Several children may run at once (start(), then waitForAny() for each);
// each has its own pipe, its own output cap and its own process group, and
// every one of them is stopped, killed and reaped as a single one would be.
//
// Outcomes:
// - Exited / Signaled as waitpid reports them, with what the child wrote to its
//   standard output and standard error, interleaved in write order: the first
//   outputCap bytes, and the count of the rest in outputCut. Once the child
//   has exited, only what the pipe holds then is read; a grandchild that goes
//   on writing is not waited for.
// - NotStarted when the kernel refused to run the program (startErrno holds the
//   errno). This includes a path where nothing exists (ENOENT): callers that
//   must tell "missing" from "cannot run" test existence first.
//   startError is a phrase meant to follow the program's path in a message,
//   always starting with "could not be started: ", e.g.
//   "could not be started: it is a folder".
//   A working folder that cannot be entered sets workingFolderUnusable, with
//   a phrase such as "could not be started: its working folder is gone". The
//   folder is opened before the child starts and entered by that descriptor,
//   so one renamed or removed in between is still the one the child runs in.
// - stopped set when stop() or shutDown() ended the child. An application
//   exit during the wait stops the children too and waits for them without an
//   event loop; no child outlives the wait, and after shutDown() none starts.
class PosixProcessRunner : public ProcessRunner {
public:
    // How the wait learns that a child has exited: a pidfd where the kernel
    // has one (Linux 5.3 on), else a short polling timer. Polling can be asked
    // for, so that the fallback is run where the kernel would not need it.
    enum class ExitWatch { Automatic, Polling };

    // The most output a run keeps; the rest is read and counted in outputCut.
    static constexpr qsizetype outputCap = 16 * 1024 * 1024;

    explicit PosixProcessRunner(ExitWatch exitWatch = ExitWatch::Automatic);
    ~PosixProcessRunner() override;
    PosixProcessRunner(const PosixProcessRunner &) = delete;
    PosixProcessRunner &operator=(const PosixProcessRunner &) = delete;

    ProcessResult run(const QByteArray &program, const QList<QByteArray> &arguments,
                      const QByteArray &workingFolder = QByteArray()) override;
    int start(const QByteArray &program, const QList<QByteArray> &arguments,
              const QByteArray &workingFolder = QByteArray()) override;
    Finished waitForAny() override;
    int pending() const override;
    // The processors this process may run on, fewer where a CPU quota of its
    // control group allows less.
    int parallelism() const override;
    // SIGTERM to every running child's process group, SIGKILL two seconds later.
    void stop() override;
    void shutDown() override;
    void setWaitObserver(WaitObserver *observer) override { observer_ = observer; }
    void setProgress(const WaitProgress &progress) override;

    // Whether a child is running right now.
    bool isRunning() const { return !children_.empty(); }

private:
    struct Child;

    void reapAll();
    void collectExited();
    void waitWithoutLoop();

    ExitWatch exitWatch_;
    std::vector<std::unique_ptr<Child>> children_;
    std::deque<Finished> finished_;
    int lastTicket_ = 0;
    // Set by stop() until every child running then has been given back.
    bool stopRequested_ = false;
    bool shuttingDown_ = false;
    // The wait in progress, for the children's notifiers to end.
    QEventLoop *loop_ = nullptr;
    bool woken_ = false;
    WaitObserver *observer_ = nullptr;
};
