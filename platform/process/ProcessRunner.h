#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class WaitObserver;

// How one child process ended.
struct ProcessResult {
    enum class Outcome {
        Exited,     // exitStatus holds the status the child gave
        Signaled,   // signal holds the signal that killed it
        NotStarted, // the program exists but could not be run; startError says why
    };
    Outcome outcome = Outcome::NotStarted;
    int exitStatus = -1;
    int signal = 0;
    int startErrno = 0;
    QString startError;
    // Standard output and standard error, interleaved as the child wrote them,
    // up to a cap; outputCut counts the bytes past it that were dropped.
    QByteArray output;
    qint64 outputCut = 0;
    // Set when stop() or shutDown() ended the child, or kept it from starting.
    bool stopped = false;
    // How long the child had run when it was asked to stop.
    qint64 stoppedAfterMs = 0;

    bool succeeded() const { return outcome == Outcome::Exited && exitStatus == 0; }
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;

    // Runs program (a path; no shell, no search of PATH) with each argument
    // passed whole, and returns once the child has exited, with every byte it
    // wrote. The child inherits environment, working directory and standard
    // input. While it runs the window keeps painting, but no user input and no
    // change event is handled inside the wait.
    virtual ProcessResult run(const QByteArray &program, const QList<QByteArray> &arguments) = 0;

    // Ends the running child, if any, and everything it started: run() then
    // returns with stopped set. Nothing happens when no child runs.
    virtual void stop() {}
    // Stops the running child and starts no other: the application is ending.
    virtual void shutDown() {}
    // Who is told about each wait and decides which input it lets through;
    // none lets nothing through.
    virtual void setWaitObserver(WaitObserver *observer) { Q_UNUSED(observer); }
};
