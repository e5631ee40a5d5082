#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <deque>

class WaitObserver;
struct WaitProgress;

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
    // NotStarted because the working folder asked for could not be entered
    // (startErrno says why); the program itself was not tried.
    bool workingFolderUnusable = false;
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
    // wrote. The child inherits environment and standard input, and the
    // working folder unless workingFolder names one (by its bytes) to run in;
    // a relative program path is still taken from this process's own working
    // folder. While it runs the window keeps painting, but no user input and
    // no change event is handled inside the wait.
    virtual ProcessResult run(const QByteArray &program, const QList<QByteArray> &arguments,
                              const QByteArray &workingFolder = QByteArray()) = 0;

    // Several children at once. start() starts one as run() would and
    // returns at once with a ticket; waitForAny() waits, the way run() does,
    // until one of the children started has ended, and gives its ticket and
    // result. Each child is given back exactly once.
    struct Finished {
        int ticket = 0;
        ProcessResult result;
    };
    // A runner that cannot run children side by side runs each one to its end
    // here, so its children still come back in the order they were started.
    virtual int start(const QByteArray &program, const QList<QByteArray> &arguments,
                      const QByteArray &workingFolder = QByteArray())
    {
        ended_.push_back({++lastTicket_, run(program, arguments, workingFolder)});
        return lastTicket_;
    }
    virtual Finished waitForAny()
    {
        Finished finished = std::move(ended_.front());
        ended_.pop_front();
        return finished;
    }
    // Children started and not yet given back by waitForAny().
    virtual int pending() const { return int(ended_.size()); }
    // How many children are worth running at once: the cores this process
    // may use.
    virtual int parallelism() const { return 1; }

    // Ends every running child and everything it started: each comes back
    // with stopped set, and until all of them have come back, a child started
    // comes back at once, stopped and not run. Nothing happens when no child
    // runs.
    virtual void stop() {}
    // Stops the running children and starts no other: the application is ending.
    virtual void shutDown() {}
    // Who is told about each wait and decides which input it lets through;
    // none lets nothing through.
    virtual void setWaitObserver(WaitObserver *observer) { Q_UNUSED(observer); }
    // What the coming waits work through, as their caller counts it, for the
    // observer to show; an empty progress once that work is over.
    virtual void setProgress(const WaitProgress &progress) { Q_UNUSED(progress); }

private:
    std::deque<Finished> ended_;
    int lastTicket_ = 0;
};
