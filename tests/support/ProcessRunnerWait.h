#pragma once

#include "platform/process/ProcessRunner.h"

#include <QByteArray>
#include <QList>

// Starts program on runner and serves the event loop until that ticket's
// finished has come, for a test that wants one child's result the way the old
// blocking run gave it. Other tickets' results go by untouched. Should the
// child not end within timeoutMs the test fails, the child is stopped, and
// the result says NotStarted with the reason in startError.
ProcessResult runToEnd(ProcessRunner &runner, const QByteArray &program, const QList<QByteArray> &arguments,
                       const QByteArray &workingFolder = {}, int timeoutMs = 60000);
