#pragma once

#include "platform/ConsoleLog.h"

#include <QStringList>

// Keeps every console record, in order, instead of writing it out.
class RecordingConsoleLog : public ConsoleLog {
public:
    void log(const QString &text) override;

    QStringList records;
};
