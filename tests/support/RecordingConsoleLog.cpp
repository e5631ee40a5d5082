#include "support/RecordingConsoleLog.h"

void RecordingConsoleLog::log(const QString &text)
{
    records.append(text);
}
