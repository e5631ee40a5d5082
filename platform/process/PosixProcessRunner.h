#pragma once

#include "platform/process/ProcessRunner.h"

#include <QTimer>

#include <memory>
#include <vector>

// Runs children with posix_spawn and tells of each one's end through
// finished, from the event loop: no call here waits for a child, except
// shutDown() and the destructor, which must not return before every child is
// gone.
//
// Each child has its own pipe, its own output cap and its own process group,
// so that stopping it reaches whatever it started too. Its exit is seen
// through a pidfd where the kernel has one (Linux 5.3 on), else by polling.
//
// Outcomes:
// - Exited / Signaled as waitpid reports them, with what the child wrote to its
//   standard output and standard error, interleaved in write order: the first
//   outputCap bytes, and the count of the rest in outputCut. Once the child
//   has exited, only what the pipe holds then is read; a grandchild that goes
//   on writing is not waited for.
// - NotStarted when the kernel refused to run the program (startErrno holds the
//   errno). This includes a path where nothing exists (ENOENT): callers that
//   must tell "missing" from "cannot run" test existence first. startError
//   is a phrase meant to follow the program's path in a message, such as
//   "could not be started: it is a folder", or for a working folder that
//   cannot be entered (workingFolderUnusable) "could not be started: its
//   working folder is gone".
// - stopped set when stop() ended the child: SIGTERM to its process group,
//   SIGKILL two seconds later should it still run.
class PosixProcessRunner : public ProcessRunner {
    Q_OBJECT
public:
    // How the end of a child is seen: a pidfd where the kernel has one, else a
    // short polling timer. Polling can be asked for, so that the fallback is
    // run where the kernel would not need it.
    enum class ExitWatch { Automatic, Polling };

    // The most output a child's result keeps; the rest is read and counted in
    // outputCut.
    static constexpr qsizetype outputCap = 16 * 1024 * 1024;

    explicit PosixProcessRunner(ExitWatch exitWatch = ExitWatch::Automatic, QObject *parent = nullptr);
    // Kills whatever still runs and reaps it; tells no one.
    ~PosixProcessRunner() override;

    int start(const QByteArray &program, const QList<QByteArray> &arguments,
              const QByteArray &workingFolder = QByteArray()) override;
    // Tickets whose finished is still to come: the children that run, and the
    // starts that failed and are on their way back.
    int running() const override;
    // The processors this process may run on, fewer where a CPU quota of its
    // own control group allows less.
    int parallelism() const override;
    void stop(const QList<int> &tickets) override;
    void stopAll() override;
    void shutDown() override;

private:
    struct Child;

    void giveBackLater(int ticket, ProcessResult result);
    void collectLater();
    void collectExited();
    void pollExits();
    void tellObserver();
    void waitWithoutLoop();

    ExitWatch exitWatch_;
    std::vector<std::unique_ptr<Child>> children_;
    int lastTicket_ = 0;
    int failedOnTheirWay_ = 0;
    bool collectPosted_ = false;
    bool shutDown_ = false;
    // Only for the children that have no pidfd.
    QTimer exitPoll_;
};
