#pragma once

#include <QString>

// The console diagnostics: one time-stamped record a call. The text is written
// as it stands, never used as a format.
class ConsoleLog {
public:
    virtual ~ConsoleLog() = default;
    virtual void log(const QString &text) = 0;
};
