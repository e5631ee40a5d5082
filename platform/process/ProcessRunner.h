#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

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
    // Standard output and standard error, interleaved as the child wrote them.
    QByteArray output;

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
};
