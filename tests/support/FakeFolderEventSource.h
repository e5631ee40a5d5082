#pragma once

#include "platform/watch/FolderEventSource.h"

#include <QHash>
#include <QObject>
#include <QStringList>

// An event source that watches nothing: it records what the controller asks of
// it, and delivers the changes a test queues or sends. While paused it holds
// what is sent, as the real source holds batches that fall due, and hands it
// over from the event loop after the last resume.
class FakeFolderEventSource : public FolderEventSource {
public:
    void setHandler(FolderEventHandler *handler) override;
    void setLatency(double seconds) override;
    bool flushPending() override;
    void pause() override;
    void resume() override;
    bool stop() override;
    bool start(const QStringList &paths) override;
    bool update(const QStringList &paths) override;
    QString describe() const override;
    // What states holds for path, or else Events for a watched one.
    WatchState watchState(const QString &path) const override;
    // Kept in skippedRules, by root as given.
    void setSkipped(const QString &root, const SkippedFolders &skipped) override;

    // A change that happened but has not been delivered yet.
    void queue(const QString &path) { pending_.append(path); }
    // Hands one event to the handler now, as a batch of its own.
    void deliver(const QString &path) { deliverBatch({path}); }
    // Hands the paths over as one batch, then ends it; held while paused.
    void deliverBatch(const QStringList &paths);

    bool watching() const { return watching_; }
    bool paused() const { return pauses_ > 0; }
    // What was sent during a pause and is not handed over yet.
    const QStringList &held() const { return held_; }
    const QStringList &watchedPaths() const { return paths_; }
    // Every call in order: "setHandler", "setLatency 0.5", "flush", "pause",
    // "resume", "stop", "start a|b", "update a|b".
    QStringList calls;
    QHash<QString, WatchState> states;
    QHash<QString, SkippedFolders> skippedRules;

private:
    void handOver(const QStringList &paths);

    FolderEventHandler *handler_ = nullptr;
    int pauses_ = 0;
    QStringList held_;
    // Context of the queued hand-over after the last resume; it goes with the source.
    QObject queue_;
    bool watching_ = false;
    QStringList paths_;
    QStringList pending_;
};
