/*
 * Sends a problem to console and log, adding the log's line end.
 */
#include "log/LogReporter.h"

#include "log/LogTarget.h"
#include "platform/desktop/ConsoleLog.h"

void LogReporter::report(const QString &text)
{
    console_->log(text);
    LogTarget::appendLog(text + QLatin1Char('\n'));
}
