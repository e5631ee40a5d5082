/*
 * Turns the runner's finished signal into a blocking call for tests: starts the program, waits for
 * the result of its ticket, and on a timeout fails the test, asks the runner to stop the run and
 * returns a result that carries only a start error.
 */
#include "support/ProcessRunnerWait.h"

#include "support/Waiting.h"

#include <QObject>

#include <gtest/gtest.h>

#include <optional>

ProcessResult runToEnd(ProcessRunner &runner, const QByteArray &program, const QList<QByteArray> &arguments,
                       const QByteArray &workingFolder, int timeoutMs)
{
    // Ticket 0 is none: the ticket is known only once start() returns, and
    // finished never comes from inside it.
    int ticket = 0;
    std::optional<ProcessResult> result;
    // Declared last so that it is destroyed first, ending the connection before the ticket and
    // result its lambda refers to are gone.
    QObject context;
    QObject::connect(&runner, &ProcessRunner::finished, &context,
                     [&](int ended, const ProcessResult &ending) {
                         if (ended == ticket && !result)
                             result = ending;
                     });
    ticket = runner.start(program, arguments, workingFolder);
    if (waitFor([&] { return result.has_value(); }, timeoutMs))
        return *result;
    ADD_FAILURE() << program.toStdString() << " did not end within " << timeoutMs << " ms";
    runner.stop({ticket});
    ProcessResult late;
    late.startError = QStringLiteral("did not end within %1 ms").arg(timeoutMs);
    return late;
}
