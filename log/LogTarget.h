#pragma once

#include <QString>

// What a line of the log reports, so the window can make failures stand out.
enum class LogKind { Plain, Failure };

// What the process-wide log writes into; the log window is one.
class LogSink {
public:
    virtual ~LogSink() = default;
    // Appends the time stamp, ": " and text as it stands (no line end added).
    virtual void writeText(const QString &text, LogKind kind) = 0;
};

// The process's one log, reachable from anywhere without a reference to the
// window that shows it. The sink registered last receives the lines; nothing
// is owned, and a sink unregisters itself before it goes.
namespace LogTarget {
// Hands text to the registered sink; dropped when there is none.
void appendLog(const QString &text, LogKind kind = LogKind::Plain);
void registerSink(LogSink *sink);
// Forgets sink if it is the registered one, so a later sink that already took
// its place stays registered.
void unregisterSink(LogSink *sink);
LogSink *registeredSink();
} // namespace LogTarget
