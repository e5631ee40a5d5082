#include "log/LogTarget.h"

namespace {

LogSink *&registration()
{
    static LogSink *sink = nullptr;
    return sink;
}

} // namespace

void LogTarget::appendLog(const QString &text)
{
    if (LogSink *sink = registration())
        sink->writeText(text);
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
