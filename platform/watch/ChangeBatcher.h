#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>

// Gathers changed folders into batches: each folder once, in the order of its
// first change, delivered one latency after the first change of the batch.
// While paused (a compile runs, say), a batch whose latency runs out is held;
// batches held together name each folder once. The last resume hands them over
// from the event loop, not from inside resume, so that whoever resumes finishes
// first. Changes that come while a batch is held start the next batch, with a
// latency of its own: a file still being written is never handed over the
// moment the pause ends. Nothing else holds a batch: a modal dialog, a menu or
// any other nested event loop gets its changes on time.
class ChangeBatcher : public QObject {
    Q_OBJECT
public:
    using Deliver = std::function<void(const QString &path)>;
    using BatchEnded = std::function<void()>;

    explicit ChangeBatcher(Deliver deliverPath, BatchEnded batchEnded = {}, QObject *parent = nullptr);

    void setLatency(int milliseconds) { latencyTimer_.setInterval(milliseconds); }
    int latency() const { return latencyTimer_.interval(); }

    void add(const QString &path);
    // Delivers every change now, held, waiting for its latency or not, paused
    // or not.
    void deliver();
    // Drops the batch; a delivery in progress ends after the path it is at.
    // The pause count stays: it is the caller's, not the batch's.
    void clear();

    // Counted: each pause needs a resume of its own.
    void pause() { ++pauses_; }
    void resume();
    bool isPaused() const { return pauses_ > 0; }

    bool holds() const { return !due_.isEmpty(); }
    bool hasActiveTimer() const { return latencyTimer_.isActive(); }
    // Changes not delivered yet: the held ones and those waiting for their latency.
    qsizetype count() const { return due_.size() + pending_.size(); }

private:
    void onLatencyExpired();
    void deliverHeld();
    void deliverPaths(const QStringList &batch);

    Deliver deliver_;
    BatchEnded batchEnded_;
    // Past their latency, held by a pause.
    QStringList due_;
    QSet<QString> dueSet_;
    // Still within the latency of their batch's first change.
    QStringList pending_;
    QSet<QString> pendingSet_;
    QTimer latencyTimer_;
    int pauses_ = 0;
    // A delivery of the held batches is queued; one is enough.
    bool heldPosted_ = false;
    // Bumped by clear: a delivery in progress ends when it sees a new value.
    std::uint64_t generation_ = 0;
};
