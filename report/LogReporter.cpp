/*
 * Writes each problem to the console and, newline-terminated, to the log.
 */
#include "report/LogReporter.h"

#include "platform/desktop/ConsoleLog.h"
#include "platform/report/Report.h"

void LogReporter::report(const QString &text)
{
    console_->log(text);
    log_->log(text + QLatin1Char('\n'));
}
