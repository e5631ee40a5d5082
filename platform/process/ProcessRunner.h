#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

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
    // Set when stop() ended the child.
    bool stopped = false;
    // How long the child had run when it was asked to stop.
    qint64 stoppedAfterMs = 0;

    bool succeeded() const { return outcome == Outcome::Exited && exitStatus == 0; }
};
Q_DECLARE_METATYPE(ProcessResult)

// Runs children side by side and tells of each one's end by a signal. Nothing
// here waits for a child: the event loop goes on serving the windows, the
// change events and the bus while compilers run.
class ProcessRunner : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ProcessRunner() override = default;

    // Starts program (a path; no shell, no search of PATH) with each argument
    // passed whole, and returns a ticket (above 0) at once. The child inherits
    // environment and standard input, and the working folder unless
    // workingFolder names one (by its bytes) to run in; a relative program
    // path is still taken from this process's own working folder.
    // finished(ticket, …) follows exactly once for every ticket, from the
    // event loop and never from inside start(): also for a program that could
    // not be started. After shutDown() nothing starts: the ticket comes back
    // NotStarted and stopped.
    virtual int start(const QByteArray &program, const QList<QByteArray> &arguments,
                      const QByteArray &workingFolder = QByteArray()) = 0;
    // Starts the compiler script coffee under node with options (everything
    // that follows the script on its command line), as start(node, {coffee} +
    // options, workingFolder) does, which is what it does unless a runner
    // can keep a compiler loaded between runs. The same ticket, the same
    // finished, the same result: the files and the output are those of
    // `node coffee OPTIONS`.
    virtual int startCompile(const QByteArray &node, const QByteArray &coffee,
                             const QList<QByteArray> &options, const QByteArray &workingFolder);
    // Children started whose finished has not been emitted yet.
    virtual int running() const = 0;
    // How many children are worth running at once: the cores this process
    // may use.
    virtual int parallelism() const { return 1; }
    // Whether startCompile goes, as a rule, to a compiler that is already
    // loaded, so that a run costs little more than its files.
    virtual bool keepsCompilersLoaded() const { return false; }

    // Ends the children with these tickets and everything they started; each
    // comes back through finished with stopped set. Tickets already given
    // back, or unknown, are passed over.
    virtual void stop(const QList<int> &tickets) = 0;
    // Ends every running child, as stop() with every ticket out.
    virtual void stopAll() = 0;
    // The application is ending: ends every child, waits for them without an
    // event loop until they are gone, and starts no other. finished is not
    // emitted for the children it ended.
    virtual void shutDown() = 0;

    // Who is told when children begin to run and when none runs any more,
    // and of the progress their callers report; none is told nothing.
    virtual void setWaitObserver(WaitObserver *observer) { observer_ = observer; }
    WaitObserver *waitObserver() const { return observer_; }
    // What the running work goes through, as its caller counts it, for the
    // observer to show; an empty progress once that work is over.
    void setProgress(const WaitProgress &progress);

protected:
    // Tells the observer which child has run longest (ticket 0: none runs),
    // once each time that changes.
    void showLongestRunning(int ticket, const QByteArray &program, const QList<QByteArray> &arguments);

signals:
    void finished(int ticket, const ProcessResult &result);

private:
    WaitObserver *observer_ = nullptr;
    int shownTicket_ = 0;
};
