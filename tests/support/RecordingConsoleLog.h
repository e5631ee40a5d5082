#pragma once

#include "platform/desktop/ConsoleLog.h"
#include "platform/desktop/ProblemReporter.h"

#include <QStringList>

// Keeps every console record, in order, instead of writing it out.
class RecordingConsoleLog : public ConsoleLog {
public:
    void log(const QString &text) override;

    QStringList records;
};

// Keeps every problem a part reports, in order, for tests of that one part.
class RecordingReporter : public ProblemReporter {
public:
    void report(const QString &text) override;

    QStringList records;
};
