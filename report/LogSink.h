#pragma once

#include "platform/report/Report.h"

#include <QString>

#include <optional>

// What the log's lines are written into; the log window is one.
class LogSink {
public:
    virtual ~LogSink() = default;
    // Appends the time stamp, ": " and text as it stands (no line end added).
    // link: the span of text that names a place in a source, which the log
    // shows as a link to it.
    virtual void writeText(const QString &text, LogKind kind,
                           const std::optional<SourceLocation> &link = std::nullopt) = 0;
};
