#pragma once

#include "platform/desktop/ProblemReporter.h"

class ConsoleLog;

// Tells a problem to the console, for whoever reads the terminal or the
// journal, and to the log window, for the user at the desktop.
class LogReporter : public ProblemReporter {
public:
    // console must outlive the reporter.
    explicit LogReporter(ConsoleLog *console) : console_(console) {}

    void report(const QString &text) override;

private:
    ConsoleLog *console_;
};
