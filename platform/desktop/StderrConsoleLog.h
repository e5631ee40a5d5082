#pragma once

#include "platform/desktop/ConsoleLog.h"

// Records on standard error, one a call:
// "yyyy-MM-dd HH:mm:ss.zzz torvane[pid] <text>\n", in local time.
class StderrConsoleLog : public ConsoleLog {
public:
    void log(const QString &text) override;
};
