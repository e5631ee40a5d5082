#pragma once

#include "platform/process/ProcessRunner.h"

#include <QElapsedTimer>

#include <sys/types.h>

class QTimer;

// Runs a child with posix_spawn and waits for it in a nested event loop.
//
// The wait is a local QEventLoop that holds user input: the window keeps
// painting and timers keep firing, but neither a key, a click nor a drop is
// handled before the child has exited, except what the wait observer lets
// through (the control that stops the child, the Quit shortcut). The folder event source holds its
// deliveries while QThread::loopLevel() is above one, so it is this nested loop
// that keeps change events (and with them nested scans) out of a compile. That
// only works when run() is called from inside the application's main loop; a
// call made before the main loop runs waits at loop level one.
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
// - stopped set when stop() or shutDown() ended the child. An application
//   exit during the wait stops the child too and waits for it without an
//   event loop; no child outlives the wait, and after shutDown() none starts.
class PosixProcessRunner : public ProcessRunner {
public:
    // How the wait learns that the child has exited: a pidfd where the kernel
    // has one (Linux 5.3 on), else a short polling timer. Polling can be asked
    // for, so that the fallback is run where the kernel would not need it.
    enum class ExitWatch { Automatic, Polling };

    // The most output a run keeps; the rest is read and counted in outputCut.
    static constexpr qsizetype outputCap = 16 * 1024 * 1024;

    explicit PosixProcessRunner(ExitWatch exitWatch = ExitWatch::Automatic) : exitWatch_(exitWatch) {}

    ProcessResult run(const QByteArray &program, const QList<QByteArray> &arguments) override;
    // SIGTERM to the child's process group, SIGKILL two seconds later.
    void stop() override;
    void shutDown() override;
    void setWaitObserver(WaitObserver *observer) override { observer_ = observer; }

    // Whether a child is running right now.
    bool isRunning() const { return child_ > 0; }

private:
    // Marks the child as the running one for as long as run() waits for it.
    class Running {
    public:
        Running(PosixProcessRunner *runner, pid_t pid, QTimer *killTimer);
        ~Running();
        Running(const Running &) = delete;
        Running &operator=(const Running &) = delete;

    private:
        PosixProcessRunner *runner_;
    };

    ExitWatch exitWatch_;
    pid_t child_ = -1;
    bool stopping_ = false;
    bool shuttingDown_ = false;
    QElapsedTimer started_;
    qint64 stoppedAfterMs_ = 0;
    QTimer *killTimer_ = nullptr;
    WaitObserver *observer_ = nullptr;
};
