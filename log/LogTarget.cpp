/*
 * Forwards log text to one process-wide sink pointer, which is null until a sink registers.
 */
#include "log/LogTarget.h"

namespace {

LogSink *&registration()
{
    // Constant initialization makes the pointer usable even while other files' statics are being
    // built.
    static LogSink *sink = nullptr;
    return sink;
}

} // namespace

void LogTarget::appendLog(const QString &text, LogKind kind)
{
    if (LogSink *sink = registration())
        sink->writeText(text, kind);
}

void LogTarget::registerSink(LogSink *sink)
{
    registration() = sink;
}

void LogTarget::unregisterSink(LogSink *sink)
{
    if (registration() == sink)
        registration() = nullptr;
}

LogSink *LogTarget::registeredSink()
{
    return registration();
}
