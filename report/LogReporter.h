#pragma once

#include "platform/desktop/ProblemReporter.h"

class ConsoleLog;
class ReportSink;

// Tells a problem to the console, for whoever reads the terminal or the
// journal, and to the log, for the user at the desktop.
class LogReporter : public ProblemReporter {
public:
    // console and log must outlive the reporter.
    LogReporter(ConsoleLog *console, ReportSink *log) : console_(console), log_(log) {}

    void report(const QString &text) override;

private:
    ConsoleLog *console_;
    ReportSink *log_;
};
