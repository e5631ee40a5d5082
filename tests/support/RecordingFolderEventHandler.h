#pragma once

#include "platform/watch/FolderEventSource.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

// Keeps every event a source hands over, with what a test needs to check the
// delivery rules: when it came, from which event-loop level, and in which turn
// of the test's waiting loop (events of one batch share a turn).
class RecordingFolderEventHandler : public FolderEventHandler {
public:
    struct Event {
        QString path;
        int loopLevel = 0;
        qint64 elapsedMs = 0; // since construction or the last clear
        int turn = 0;
    };

    RecordingFolderEventHandler();

    void handleFolderEvent(FolderEventSource *source, const QString &path) override;

    const std::vector<Event> &events() const { return events_; }
    QStringList paths() const;
    int count(const QString &path) const;
    bool has(const QString &path) const { return count(path) > 0; }
    void clear();

    // Serves the event loop until condition holds or timeoutMs has passed;
    // returns whether it holds. Each round is a new turn.
    bool waitFor(const std::function<bool()> &condition, int timeoutMs = 15000);
    bool waitForPath(const QString &path, int timeoutMs = 15000);
    // Starts a new turn without serving the event loop.
    void nextTurn() { ++turn_; }

    // Run inside each handleFolderEvent call, after recording.
    std::function<void(FolderEventSource *, const QString &)> onEvent;

private:
    std::vector<Event> events_;
    QElapsedTimer clock_;
    int turn_ = 0;
};
