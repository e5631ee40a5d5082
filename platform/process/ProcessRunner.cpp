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

#include "moc_ProcessRunner.cpp"
