/*
 * Both recorders append each text to their own records list.
 */
#include "support/RecordingConsoleLog.h"

void RecordingConsoleLog::log(const QString &text)
{
    records.append(text);
}

void RecordingReporter::report(const QString &text)
{
    records.append(text);
}
