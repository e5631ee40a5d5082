#include "platform/process/ProcessRunner.h"

#include "platform/process/WaitObserver.h"

namespace {

// finished travels through queued connections too (a caller on another
// thread, or one that answers later): the result must be known by name.
const int processResultType = qRegisterMetaType<ProcessResult>();

} // namespace

int ProcessRunner::startCompile(const QByteArray &node, const QByteArray &coffee,
                                const QList<QByteArray> &options, const QByteArray &workingFolder)
{
    return start(node, QList<QByteArray>{coffee} + options, workingFolder);
}

void ProcessRunner::setProgress(const WaitProgress &progress)
{
    if (observer_)
        observer_->progressChanged(progress);
}

void ProcessRunner::showLongestRunning(int ticket, const QByteArray &program,
                                       const QList<QByteArray> &arguments)
{
    if (ticket == shownTicket_)
        return;
    shownTicket_ = ticket;
    if (!observer_)
        return;
    if (ticket == 0)
        observer_->waitEnded();
    else
        observer_->waitStarted(program, arguments);
}

#include "moc_ProcessRunner.cpp"
