/*
 * Each event is stamped on arrival with its loop level, time and turn, and the waiting calls serve
 * the event loop in rounds until a condition holds.
 */
#include "RecordingFolderEventHandler.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

RecordingFolderEventHandler::RecordingFolderEventHandler()
{
    clock_.start();
}

void RecordingFolderEventHandler::handleFolderEvent(FolderEventSource *source, const QString &path)
{
    events_.push_back({path, QThread::currentThread()->loopLevel(), clock_.elapsed(), turn_});
    // The event is already stored, so a callback that asks has() or count() sees it.
    if (onEvent)
        onEvent(source, path);
}

QStringList RecordingFolderEventHandler::paths() const
{
    QStringList result;
    for (const Event &event : events_)
        result << event.path;
    return result;
}

int RecordingFolderEventHandler::count(const QString &path) const
{
    int n = 0;
    for (const Event &event : events_)
        n += event.path == path ? 1 : 0;
    return n;
}

void RecordingFolderEventHandler::clear()
{
    events_.clear();
    // turn_ runs on, so later events don't reuse earlier turn numbers.
    clock_.restart();
}

bool RecordingFolderEventHandler::waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        // Raised before serving: on a new object the first round's events carry turn 1.
        ++turn_;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

bool RecordingFolderEventHandler::waitForPath(const QString &path, int timeoutMs)
{
    return waitFor([&] { return has(path); }, timeoutMs);
}
