#include "compile/StopBeep.h"

#include "platform/process/ProcessRunner.h"

StopBeep::StopBeep(ProcessRunner &runner) : QObject(&runner)
{
}

StopBeep &StopBeep::of(ProcessRunner &runner)
{
    if (auto *own = runner.findChild<StopBeep *>(QString(), Qt::FindDirectChildrenOnly))
        return *own;
    return *new StopBeep(runner);
}

void StopBeep::started(int ticket)
{
    running_.insert(ticket);
}

void StopBeep::ended(int ticket)
{
    running_.erase(ticket);
}

bool StopBeep::claim(int ticket)
{
    if (stopped_.erase(ticket) > 0)
        return false;
    // The children still running were ended by the same Stop: their
    // reports come later and belong to this one.
    stopped_ = running_;
    stopped_.erase(ticket);
    return true;
}
